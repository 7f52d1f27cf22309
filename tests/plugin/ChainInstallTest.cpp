// CA chain installation: NP_Install through the dlopen'd plug-in, and the
// chain-document import one level down for the documents that must fail.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CertificateChain.h"
#include "Fixture.h"
#include "NpapiHost.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Providers.h"
#include "paxlet/WinReg.h"

using nphost::Browser;
using nphost::CallResult;
using nphost::Value;

namespace {

// Folder the tests read the authority's files from: the operation root and CA in PEM, the CA's
// key, and the withdrawn- certificates. Its value comes from a compile-time definition.
const std::string kAuthority = PAXLET_CHAIN_AUTHORITY;

// Returns the whole file as bytes. Binary mode means nothing is translated. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Parses the first PEM certificate in the file. An empty or unreadable file gives a null pointer.
paxlet::X509Ptr ReadPem(const std::string& path) {
  std::string text = ReadText(path);
  paxlet::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return paxlet::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Every file below a folder with its content, to compare machine states.
void Snapshot(const std::string& dir, std::map<std::string, std::string>& out) {
  // A folder gets a key ending in "/" with empty content and is then walked, so a new empty folder
  // also shows up as a difference. A folder that cannot be opened adds nothing.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is read as a file and not walked. If
    // lstat fails, the zeroed mode also lands in the file branch.
    lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[path + "/"] = "";
      Snapshot(path, out);
    } else {
      out[path] = ReadText(path);
    }
  }
}

// Lists a system store read-only and returns one owning reference per certificate. A store that
// fails to open gives an empty list, which the tests' count checks then catch.
std::vector<paxlet::CertContextRef> StoreCerts(DWORD dwLocation, const char16_t* name) {
  std::vector<paxlet::CertContextRef> certs;
  paxlet::CertStoreRef store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, dwLocation | CERT_STORE_READONLY_FLAG, name));
  if (!store) return certs;
  PCCERT_CONTEXT p = nullptr;
  while ((p = CertEnumCertificatesInStore(store.Get(), p)) != nullptr)
    certs.emplace_back(CertDuplicateCertificateContext(p));
  return certs;
}

// SHA-1 of the DER as 40 uppercase hex digits, high nibble first: a digest byte 0xA7 becomes "A7".
// This text names registry keys and fills entry points.
std::string Thumbprint(const paxlet::Bytes& der) {
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), d);
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool HasThumbprint(const std::vector<paxlet::CertContextRef>& certs, const std::string& thumb) {
  for (const auto& c : certs)
    if (Thumbprint(paxlet::Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded)) == thumb) return true;
  return false;
}

// Self-signed here means only that the encoded issuer and subject names are byte-identical. No
// signature is checked.
bool IsSelfSigned(PCCERT_CONTEXT c) {
  const paxlet::CertFields* f = paxlet::CertContextFields(c);
  return f->issuer.cb == f->subject.cb && std::memcmp(f->issuer.pb, f->subject.pb, f->issuer.cb) == 0;
}

// The serialized store element the registry keeps for a certificate.
std::string Element(const paxlet::Bytes& der) {
  std::string out;
  // Three 32-bit words follow in little-endian order, then the DER. put32 writes the low byte
  // first, so a length of 0x0312 becomes 12 03 00 00.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  put32(32);
  put32(1);
  put32(static_cast<uint32_t>(der.size()));
  out.append(der.begin(), der.end());
  return out;
}

std::string B64(const std::string& bytes) {
  // Makes room for the encoded text plus the terminator EVP_EncodeBlock writes, then trims to the
  // length it returns. For example, 5 input bytes need 4*((5+2)/3)+1 = 9 bytes and leave 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()))));
  return out;
}

std::string Bundle(const std::vector<const pkitest::Issued*>& certs) {
  // Builds a signed-data PKCS#7 with an empty data content that carries only the given
  // certificates, in order. PKCS7_add_certificate takes its own reference, so freeing p7 leaves
  // the callers' certificates intact.
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (auto* c : certs) PKCS7_add_certificate(p7, c->cert.get());
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  PKCS7_free(p7);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Writes a root into the registry the way an earlier installation did.
void PlantRegistryRoot(const paxlet::Bytes& der) {
  HKEY hKey = nullptr;
  // The key is named by the thumbprint below kRootCertificatesKey, where the first test looks for
  // installed roots. A failed ASSERT returns only from this helper, so the calling test carries
  // on.
  std::u16string path = std::u16string(kRootCertificatesKey) + u"\\" + paxlet::Utf8ToUtf16(Thumbprint(der));
  ASSERT_EQ(0,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
  std::string blob = Element(der);
  EXPECT_EQ(0, RegSetValueExW(hKey, u"Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                              static_cast<DWORD>(blob.size())));
  RegCloseKey(hKey);
}

void PlantInStore(DWORD dwLocation, const char16_t* name, const paxlet::Bytes& der) {
  // The store is opened writable. CERT_STORE_ADD_NEW makes the add fail when the same certificate
  // is already there, so planting a duplicate into one store fails the assertion.
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, dwLocation, name));
  ASSERT_TRUE(store);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
}

paxlet::Bytes ReadDer(const std::string& path) {
  std::string s = ReadText(path);
  return paxlet::Bytes(s.begin(), s.end());
}

class ChainInstallTest : public ProfileTest {
 protected:
  // Any test can call NP_Install only after this point. A failed initialize or a missing
  // NP_Install export stops the test here.
  void SetUp() override {
    ProfileTest::SetUp();
    // Both display variables are removed so every run sees the same display-less environment,
    // whatever shell started it.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Root of the machine-wide state the installation writes; the snapshots compare this tree.
    m_machine = m_home + "/machine";
    ASSERT_EQ(NPERR_NO_ERROR, browser.Initialize());
    install = reinterpret_cast<void (*)()>(browser.Symbol("NP_Install"));
    ASSERT_NE(nullptr, install);
  }
  // The withdrawn certificates the generator wrote: {file, is root}.
  std::vector<std::pair<std::string, bool>> Withdrawn() {
    // Files are picked by the withdrawn- prefix and flagged as roots when the name contains -root.
    // Their order is whatever readdir gives, not sorted.
    std::vector<std::pair<std::string, bool>> files;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(kAuthority.c_str()), closedir);
    while (dirent* e = readdir(d.get())) {
      std::string name = e->d_name;
      if (name.rfind("withdrawn-", 0) == 0)
        files.emplace_back(kAuthority + "/" + name, name.find("-root") != std::string::npos);
    }
    return files;
  }

  Browser browser;
  void (*install)() = nullptr;
  std::string m_machine;
};

TEST_F(ChainInstallTest, InstallsRootsIntoRegistryAndIntermediatesIntoCA) {
  install();
  auto roots = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  auto cas = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
  EXPECT_EQ(6u, roots.size());  // three per document
  EXPECT_EQ(3u, cas.size());    // the bundles' intermediates
  // Roots and intermediates are told apart only by issuer equal to subject, as IsSelfSigned
  // compares.
  for (const auto& c : roots) EXPECT_TRUE(IsSelfSigned(c.Get()));
  for (const auto& c : cas) EXPECT_FALSE(IsSelfSigned(c.Get()));
  paxlet::X509Ptr root = ReadPem(kAuthority + "/operation-root.pem");
  paxlet::X509Ptr ca = ReadPem(kAuthority + "/operation-ca.pem");
  ASSERT_TRUE(root && ca);
  EXPECT_TRUE(HasThumbprint(roots, Thumbprint(paxlet::EncodeCertificate(root.get()))));
  EXPECT_TRUE(HasThumbprint(cas, Thumbprint(paxlet::EncodeCertificate(ca.get()))));
  // Roots live in the registry, under their thumbprint.
  HKEY hKey = nullptr;
  std::u16string path = std::u16string(kRootCertificatesKey) + u"\\" +
                        paxlet::Utf8ToUtf16(Thumbprint(paxlet::EncodeCertificate(root.get())));
  // Opening the key by the recomputed thumbprint shows the key name is exactly that 40-digit text.
  // The size query passes null data, so it reads only the byte count.
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &hKey));
  DWORD cb = 0;
  EXPECT_EQ(0, RegQueryValueExW(hKey, u"Blob", nullptr, nullptr, nullptr, &cb));
  EXPECT_GT(cb, 500u);
  RegCloseKey(hKey);
}

TEST_F(ChainInstallTest, SecondRunChangesNothing) {
  // The first run writes the state, and the second must leave every file and folder
  // byte-identical. The non-empty check stops two empty snapshots from passing as equal.
  install();
  std::map<std::string, std::string> first, second;
  Snapshot(m_machine, first);
  install();
  Snapshot(m_machine, second);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST_F(ChainInstallTest, WithdrawnCertificatesAreRemovedFirst) {
  auto withdrawn = Withdrawn();
  // Exactly 17 withdrawn files are expected. Roots go into the registry; the others go into both
  // the machine and the user CA store.
  ASSERT_EQ(17u, withdrawn.size());
  for (const auto& [file, bRoot] : withdrawn) {
    paxlet::Bytes der = ReadDer(file);
    if (bRoot) {
      PlantRegistryRoot(der);
    } else {
      PlantInStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", der);
      PlantInStore(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", der);
    }
  }
  // A bystander with a withdrawn CA's names but another serial stays.
  pkitest::CertSpec certSpec;
  // It has the same subject and issuer names as a withdrawn CA but a different serial, so its DER
  // and thumbprint differ. Removal must therefore match on more than names to leave it.
  certSpec.subject = {{"C", "CN"}, {"O", "Paxlet Test Authority"}, {"CN", "Paxlet Withdrawn RSA CA P"}};
  certSpec.serial = {0x0A, 0x0B, 0x0C, 0x0E, 0x01};
  certSpec.isCa = true;
  pkitest::CertSpec issuerSpec;
  issuerSpec.subject = {{"C", "CN"}, {"O", "Paxlet Test Authority"}, {"CN", "Paxlet Withdrawn RSA Root P"}};
  pkitest::Issued bystander = pkitest::Issue(certSpec, pkitest::IssueSelfSigned(issuerSpec));
  PlantInStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", bystander.Der());

  // Checks the planting took effect before the install runs.
  EXPECT_EQ(4u + 3u, StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT").size());
  install();
  auto roots = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  auto machineCas = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
  auto userCas = StoreCerts(CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
  // Each withdrawn thumbprint must be gone from all three stores. The file name is printed on
  // failure.
  for (const auto& [file, bRoot] : withdrawn) {
    std::string thumb = Thumbprint(ReadDer(file));
    EXPECT_FALSE(HasThumbprint(roots, thumb)) << file;
    EXPECT_FALSE(HasThumbprint(machineCas, thumb)) << file;
    EXPECT_FALSE(HasThumbprint(userCas, thumb)) << file;
  }
  EXPECT_TRUE(HasThumbprint(machineCas, Thumbprint(bystander.Der())));
  // Afterwards only the six installed roots remain. The machine CA store holds the three installed
  // intermediates plus the bystander.
  EXPECT_EQ(6u, roots.size());
  EXPECT_EQ(3u + 1u, machineCas.size());
}

// A bidder's certificate issued under the installed chain: its chain now
// ends at a trusted root read from the stores, and its signature verifies
// through the plug-in.
TEST_F(ChainInstallTest, ChainEndsAtTheInstalledRoot) {
  // Rebuilds the operation CA as an issuer from its PEM certificate and key, so a leaf can be
  // issued under the chain the plug-in installs.
  paxlet::X509Ptr caCert = ReadPem(kAuthority + "/operation-ca.pem");
  std::string keyText = ReadText(kAuthority + "/operation-ca.key");
  paxlet::BioPtr bio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  pkitest::Issued ca;
  ca.cert.reset(X509_dup(caCert.get()));
  ca.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ca.cert && ca.key);
  pkitest::CertSpec certSpec;
  certSpec.subject = {{"C", "CN"}, {"O", "Bidder Ltd"}, {"CN", "Bidder One"}};
  certSpec.keyUsage = pkitest::kDigitalSignature;
  pkitest::Issued leaf = pkitest::Issue(certSpec, ca);
  AddToMy(leaf, paxlet::kDefaultSoftwareProvider, "bidder", AT_SIGNATURE);

  auto chainVerifies = [&] {
    // The trusted set is the machine ROOT store. X509_STORE_add_cert takes its own reference, so
    // the temporary list may be destroyed after the loop.
    ossl::X509StorePtr trusted(X509_STORE_new());
    for (const auto& c : StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"))
      X509_STORE_add_cert(trusted.get(), const_cast<X509*>(paxlet::CertContextX509(c.Get())));
    // Borrowed from the contexts, which own the certificates.
    ossl::X509BorrowedStackPtr untrusted(sk_X509_new_null());
    // Kept as a named local declared before ctx, so the contexts that own the stacked certificates
    // outlive the verification context.
    auto cas = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
    for (const auto& c : cas) sk_X509_push(untrusted.get(), const_cast<X509*>(paxlet::CertContextX509(c.Get())));
    ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf.cert.get(), untrusted.get());
    return X509_verify_cert(ctx.get()) == 1;
  };
  // Before installation no stored root ends the chain, so verification fails. After it, the same
  // leaf verifies.
  EXPECT_FALSE(chainVerifies());
  install();
  EXPECT_TRUE(chainVerifies());

  NPObject* obj = browser.ScriptableObject(browser.NewInstance());
  ASSERT_NE(nullptr, obj);
  // Selects the leaf by subject and issuer text, signs "bid" with SHA-256, then verifies that
  // signature detached against the same text. Every step must report success.
  CallResult sel = browser.Call(
      obj, "SelectSignCert",
      {Value::Str("CN=Bidder One"), Value::Str("Paxlet Test Operation CA"), Value::Str(""), Value::Str("")});
  ASSERT_TRUE(sel.bOk && sel.bValue);
  CallResult sig = browser.Call(obj, "SignMsgPKCS7", {Value::Str("bid"), Value::Str("SHA-256"), Value::Bool(false)});
  ASSERT_TRUE(sig.bOk);
  CallResult ok = browser.Call(obj, "VerifyMsgSignaturePKCS7Detached", {Value::Str(sig.strValue), Value::Str("bid")});
  EXPECT_TRUE(ok.bOk && ok.bValue);
  Browser::Release(obj);
}

// The machine's stores are public data: after an installation by root any
// user lists the same certificates in them, and their files are written
// whole (no temporary stays behind).
TEST_F(ChainInstallTest, AnyUserListsTheInstalledStores) {
  install();
  const std::string ca = m_machine + "/stores/CA";
  struct stat st {};
  ASSERT_EQ(0, stat(ca.c_str(), &st));
  // The CA store folder must be 0755 and each entry 0644 so other users can read them. A name
  // containing .tmp means a write was left unfinished.
  EXPECT_EQ(0755u, st.st_mode & 07777) << ca;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(ca.c_str()), closedir);
  ASSERT_TRUE(d);
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name[0] == '.') continue;  // ".", "..", the store's lock
    EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
    ASSERT_EQ(0, stat((ca + "/" + name).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777) << name;
  }
  const size_t nCas = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA").size();
  const size_t nRoots = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT").size();
  ASSERT_EQ(3u, nCas);
  // Becoming another user needs root; otherwise the test ends after the mode and count checks.
  if (geteuid() != 0) return;  // the listing as another user needs root to become one
  // Only the way to the machine folder is opened for others, as it is on a
  // real system; the stores keep the modes the installation gave them.
  ASSERT_EQ(0, chmod(m_home.c_str(), 0711));
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    // Groups are dropped first, then the group, then the user: once setuid succeeds, the process
    // can no longer change its groups. Pointing both home variables at a missing folder leaves
    // only the machine stores to supply certificates.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    setenv("HOME", "/nonexistent", 1);
    setenv("PAXLET_HOME", "/nonexistent/paxlet", 1);
    const size_t counts[2] = {StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA").size(),
                              StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT").size()};
    // The counts travel back through the pipe. _exit skips the test framework's teardown in the
    // forked copy. Exit 3 means dropping privileges failed, and 4 means a short write.
    _exit(write(report[1], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts) ? 0 : 4);
  }
  // The parent closes its write end, so a child that dies without writing gives a short read
  // instead of a hang.
  close(report[1]);
  size_t counts[2] = {0, 0};
  EXPECT_EQ(static_cast<ssize_t>(sizeof counts), read(report[0], counts, sizeof counts));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(nCas, counts[0]) << "certificates of the machine's CA store that nobody sees";
  EXPECT_EQ(nRoots, counts[1]) << "roots that nobody sees";
}

// Without the right to change the machine's state nothing changes, and
// NP_Install still returns.
TEST_F(ChainInstallTest, UnprivilegedCallerChangesNothing) {
  // Plants state an installation would delete: the first withdrawn file as a registry root and one
  // non-root withdrawn certificate in the machine CA store. Any change then shows in the
  // snapshots.
  PlantRegistryRoot(ReadDer(Withdrawn()[0].first));  // something that would be deleted
  for (const auto& [file, bRoot] : Withdrawn())
    if (!bRoot) {
      PlantInStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", ReadDer(file));
      break;
    }
  std::map<std::string, std::string> before, after;
  Snapshot(m_machine, before);
  // As root, the tree is made world-readable and a child drops to group and user 65534 to run
  // NP_Install. Otherwise write permission is removed from the machine tree for the call, and the
  // owner's write bit is restored afterwards so teardown can delete it.
  if (geteuid() == 0) {
    // Root may write anywhere: run the installation as nobody, who may read
    // the machine's state but not change it.
    std::system(("chmod -R a+rX '" + m_home + "'").c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      setenv("HOME", "/nonexistent", 1);
      install();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  } else {
    std::system(("chmod -R a-w '" + m_machine + "'").c_str());
    install();
    std::system(("chmod -R u+w '" + m_machine + "'").c_str());
  }
  Snapshot(m_machine, after);
  // Compares both the set of paths and their contents, so any added, removed or rewritten file
  // counts as a change.
  EXPECT_EQ(before, after);
}

// ---- chain documents that must fail, and the shapes that must not --------------

struct DocumentTest : ProfileTest {
  // root1 and root2 are separate self-signed CAs, and inter is a CA issued by root1.
  void SetUp() override {
    ProfileTest::SetUp();
    pkitest::CertSpec r1;
    r1.subject = {{"CN", "Doc Root One"}};
    r1.isCa = true;
    root1 = pkitest::IssueSelfSigned(r1);
    pkitest::CertSpec r2;
    r2.subject = {{"CN", "Doc Root Two"}};
    r2.isCa = true;
    root2 = pkitest::IssueSelfSigned(r2);
    pkitest::CertSpec c;
    c.subject = {{"CN", "Doc CA"}};
    c.isCa = true;
    inter = pkitest::Issue(c, root1);
  }
  // Builds one Certificate element. The entry point defaults to the thumbprint and the content to
  // Base64 of Element(der). An empty override means the default, so tests write empty content as a
  // single space.
  std::string Cert(const pkitest::Issued& cert, const std::string& entryOverride = "",
                   const std::string& contentOverride = "") {
    return "<Certificate SerialNum=\"01\"><ImportPath>" +
           std::string("SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates") + "</ImportPath><EntryPoint>" +
           (entryOverride.empty() ? Thumbprint(cert.Der()) : entryOverride) + "</EntryPoint><Content>" +
           (contentOverride.empty() ? B64(Element(cert.Der())) : contentOverride) + "</Content></Certificate>";
  }
  // Bundle of root1 then inter, Base64-encoded.
  std::string P7b() { return "<P7bContent>" + B64(Bundle({&root1, &inter})) + "</P7bContent>"; }
  HRESULT Import(const std::string& doc) {
    return ImportCertificateChainfromBlobData(reinterpret_cast<const BYTE*>(doc.data()), doc.size());
  }
  pkitest::Issued root1, root2, inter;
};

TEST_F(DocumentTest, DamagedDocumentsInstallNothing) {
  struct Row {
    const char* label;
    std::string doc;
    // Rows marked 1 accept any failing HRESULT; the rest must match exactly.
    HRESULT expected;  // 1: any failure
  } rows[] = {
      {"not XML", "this is not xml", ORVA_E_CHAIN_DOCUMENT},
      {"unclosed", "<root><RootCACertificate>", ORVA_E_CHAIN_DOCUMENT},
      {"binary", std::string("\x00\xff\x10<", 4), ORVA_E_CHAIN_DOCUMENT},
      {"no RootCACertificate", "<root>" + P7b() + "</root>", E_INVALIDARG},
      {"two children",
       "<root><RootCACertificate><Certificate><a>x</a><b>y</b></Certificate></RootCACertificate>" + P7b() + "</root>",
       ORVA_E_CHAIN_DOCUMENT},
      {"second root broken",
       "<root><RootCACertificate>" + Cert(root1) + Cert(root2, "", "!!!!") + "</RootCACertificate>" + P7b() + "</root>",
       ORVA_E_CHAIN_DOCUMENT},
      {"Base64 of garbage",
       "<root><RootCACertificate>" + Cert(root1, "", "AAAAAAAA") + "</RootCACertificate>" + P7b() + "</root>",
       ORVA_E_CHAIN_DOCUMENT},
      {"empty content", "<root><RootCACertificate>" + Cert(root1, "", " ") + "</RootCACertificate>" + P7b() + "</root>",
       1},
      {"entry point not the thumbprint",
       "<root><RootCACertificate>" + Cert(root1, Thumbprint(root2.Der())) + "</RootCACertificate>" + P7b() + "</root>",
       ORVA_E_CHAIN_DOCUMENT},
      {"no P7bContent", "<root><RootCACertificate>" + Cert(root1) + "</RootCACertificate></root>", E_INVALIDARG},
      {"P7bContent not PKCS#7",
       "<root><RootCACertificate>" + Cert(root1) + "</RootCACertificate><P7bContent>" + B64(Element(root1.Der())) +
           "</P7bContent></root>",
       1},
      {"entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]><r><RootCACertificate>&b;</RootCACertificate></r>",
       1},
  };
  // After each row no file may exist under the machine folder; folders alone are allowed. The
  // state is not reset between rows, so a file written by an earlier row also fails every later
  // one.
  for (const Row& row : rows) {
    HRESULT hr = Import(row.doc);
    if (row.expected == 1) {
      EXPECT_TRUE(FAILED(hr)) << row.label;
    } else {
      EXPECT_EQ(row.expected, hr) << row.label;
    }
    std::map<std::string, std::string> state;
    Snapshot(m_home + "/machine", state);
    size_t files = 0;
    for (const auto& [path, content] : state) files += path.back() != '/';
    EXPECT_EQ(0u, files) << row.label << ": something was written";
  }
  // A null buffer with a non-zero length is refused with E_INVALIDARG.
  EXPECT_EQ(E_INVALIDARG, ImportCertificateChainfromBlobData(nullptr, 10));
}

TEST_F(DocumentTest, ShapesTheDocumentsMayTake) {
  // Any name for the last top-level node, a comment and declaration before it.
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><AnyName>\n  <RootCACertificate>" +
                    Cert(root1) + "<!-- between --></RootCACertificate>" + P7b() + "</AnyName>";
  ASSERT_EQ(ORVA_OK, Import(doc));
  auto roots = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  auto cas = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
  EXPECT_TRUE(HasThumbprint(roots, Thumbprint(root1.Der())));
  ASSERT_EQ(1u, cas.size());  // root1 in the bundle is self-signed: not added
  EXPECT_TRUE(HasThumbprint(cas, Thumbprint(inter.Der())));
  // Again: the intermediate already there counts as success.
  ASSERT_EQ(ORVA_OK, Import(doc));

  // A name that merely contains RootCACertificate, standing first, is taken.
  std::string prefixed = "<r><OldRootCACertificate>" + Cert(root2) + "</OldRootCACertificate><RootCACertificate>" +
                         Cert(root1) + "</RootCACertificate>" + P7b() + "</r>";
  // The profile is torn down and rebuilt so the next document starts from empty stores.
  ProfileTest::TearDown();
  ProfileTest::SetUp();
  ASSERT_EQ(ORVA_OK, Import(prefixed));
  roots = StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  // Only the first element whose name contains RootCACertificate is used. root2 from
  // OldRootCACertificate is installed, and root1 from the later element is not.
  EXPECT_TRUE(HasThumbprint(roots, Thumbprint(root2.Der())));
  EXPECT_FALSE(HasThumbprint(roots, Thumbprint(root1.Der())));
}

TEST_F(DocumentTest, SerialTextMatchesLeastSignificantByteFirst) {
  pkitest::CertSpec certSpec;
  certSpec.subject = {{"C", "CN"}, {"CN", "Serial CA"}};
  // The serial is given as the bytes 0A 0B 0C 0D, in that order.
  certSpec.serial = {0x0A, 0x0B, 0x0C, 0x0D};
  certSpec.isCa = true;
  pkitest::Issued ca = pkitest::Issue(certSpec, root1);
  PlantInStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", ca.Der());
  // Text that differs only in the last pair deletes nothing, yet the call still returns ORVA_OK.
  // The text in the spec's byte order then removes the certificate.
  EXPECT_EQ(ORVA_OK, DeleteIntermediateCert(u"CN=Doc Root One", u"0A0B0C0E", u"CN=Serial CA"));
  EXPECT_EQ(1u, StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA").size());
  EXPECT_EQ(ORVA_OK, DeleteIntermediateCert(u"CN=Doc Root One", u"0A0B0C0D", u"CN=Serial CA"));
  EXPECT_EQ(0u, StoreCerts(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA").size());
  // A root key already gone is a failure the caller only traces.
  EXPECT_TRUE(FAILED(DeleteTrustedRootCert(u"CN=x", u"00112233445566778899AABBCCDDEEFF00112233", u"01", u"CN=x")));
}

}  // namespace
