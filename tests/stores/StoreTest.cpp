// The file-backed stores: order, dispositions, properties, access and bad files.
#include <dirent.h>
#include <linux/capability.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixture.h"
#include "paxlet/LastError.h"
#include "paxlet/Profile.h"

namespace {

class StoreTest : public ProfileTest {
 protected:
  // The current user's MY store, kept as a folder of files inside the profile.
  std::string MyFolder() const { return m_home + "/stores/MY"; }
  // Lists the store's files, skipping dot entries, sorted by name. The result is empty if the
  // folder does not exist.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(MyFolder().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the uppercase hex SHA-1 of each certificate, in enumeration order. Each snprintf
  // writes two digits plus a null, and the last null lands in hex[40]. Enumeration releases each
  // previous context and ends with a null return, so nothing is left held.
  static std::vector<std::string> Thumbprints(HCERTSTORE store) {
    std::vector<std::string> out;
    PCCERT_CONTEXT p = nullptr;
    while ((p = CertEnumCertificatesInStore(store, p)) != nullptr) {
      BYTE sha1[20];
      DWORD cb = sizeof sha1;
      EXPECT_TRUE(CertGetCertificateContextProperty(p, CERT_SHA1_HASH_PROP_ID, sha1, &cb));
      char hex[41];
      for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", sha1[i]);
      out.push_back(hex);
    }
    // Enumeration must end by reporting CRYPT_E_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    return out;
  }
  static pkitest::Issued Cert(const std::string& cn) {
    pkitest::CertSpec certSpec;
    certSpec.subject = {{"CN", cn}};
    return pkitest::IssueSelfSigned(certSpec);
  }
};

TEST_F(StoreTest, AddsEnumeratesInThumbprintOrderAndSurvivesReopening) {
  std::vector<std::string> added;
  {
    // The name is given in lowercase, yet the reopen below with "MY" sees the same four
    // certificates.
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"my"));
    ASSERT_TRUE(store);
    for (const char* cn : {"one", "two", "three", "four"}) {
      auto cert = Context(Cert(cn));
      PCCERT_CONTEXT stored = nullptr;
      ASSERT_TRUE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, &stored));
      // Releases the store's returned copy at the end of each iteration.
      paxlet::CertContextRef hold(stored);
      ASSERT_TRUE(stored);
      EXPECT_NE(cert.Get(), stored);  // the store keeps its own copy
    }
    // Read before the store is closed, then compared with a fresh read-only open.
    added = Thumbprints(store.Get());
  }
  ASSERT_EQ(4u, added.size());
  // Sorted output shows the enumeration follows thumbprint order, not the order certificates were
  // added.
  EXPECT_TRUE(std::is_sorted(added.begin(), added.end()));
  paxlet::CertStoreRef again(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                           CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
  EXPECT_EQ(added, Thumbprints(again.Get()));
  // Exactly one file per certificate.
  EXPECT_EQ(4u, Files().size());  // no properties, so no side files
}

TEST_F(StoreTest, DispositionsAndPropertiesPersist) {
  auto alice = Cert("alice");
  auto cert = Context(alice);
  std::u16string container = u"c1", provider = u"Paxlet Software Provider";
  // info points into container and provider, which outlive the property call.
  CRYPT_KEY_PROV_INFO info{&container[0], &provider[0], PROV_RSA_FULL, 0, AT_SIGNATURE};
  ASSERT_TRUE(CertSetCertificateContextProperty(cert.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  {
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    ASSERT_TRUE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr));
    // A second ADD_NEW is refused with CRYPT_E_EXISTS. USE_EXISTING then succeeds and returns the
    // stored context, and the store still holds one certificate.
    EXPECT_FALSE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
    PCCERT_CONTEXT existing = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_USE_EXISTING, &existing));
    paxlet::CertContextRef hold(existing);
    EXPECT_EQ(1u, Thumbprints(store.Get()).size());
  }
  // After the first store is closed, the property must come back from the files.
  paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
  paxlet::CertContextRef found(CertEnumCertificatesInStore(store.Get(), nullptr));
  ASSERT_TRUE(found);
  DWORD cb = 0;
  // A null buffer asks only for the size.
  ASSERT_TRUE(CertGetCertificateContextProperty(found.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  std::vector<uint8_t> buffer(cb);
  DWORD small = 4;
  // 4 bytes is too small. The call fails with ERROR_MORE_DATA and sets small to the full size.
  EXPECT_FALSE(CertGetCertificateContextProperty(found.Get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &small));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(cb, small);
  ASSERT_TRUE(CertGetCertificateContextProperty(found.Get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb));
  // The buffer holds the structure together with the strings it points to, so it is read only
  // while buffer lives.
  const auto* read = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_EQ(u"c1", std::u16string(read->pwszContainerName));
  EXPECT_EQ(provider, std::u16string(read->pwszProvName));
  EXPECT_EQ(AT_SIGNATURE, read->dwKeySpec);

  // Deleting removes both files; the context stays usable until released.
  PCCERT_CONTEXT victim = CertDuplicateCertificateContext(found.Get());
  ASSERT_TRUE(CertDeleteCertificateFromStore(victim));
  // Both the certificate file and its properties file are gone.
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Thumbprints(store.Get()).empty());
  // The released store entry does not invalidate found, whose encoding is still readable.
  EXPECT_GT(found->cbCertEncoded, 0u);
}

TEST_F(StoreTest, ReadOnlyAndUnwritableStoresAnswerAccessDenied) {
  auto cert = Context(Cert("x"));
  // CA was never written. Opening it read-only gives an empty store instead of failing, and adding
  // to it is refused.
  paxlet::CertStoreRef ro(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"CA"));
  ASSERT_TRUE(ro);  // a missing store opened read-only is empty
  EXPECT_FALSE(CertAddCertificateContextToStore(ro.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  std::string machine = m_home + "/machine/stores/ROOT";
  ASSERT_EQ(S_OK, paxlet::MakeDirectories(machine, 0700));
  // Mode 0500 allows reading and entering the folder but not writing to it.
  chmod(machine.c_str(), 0500);
  // Bit 0: a writable open of the unwritable store was not refused with
  // access denied; bit 1: its read-only open failed.
  auto check = [] {
    int failures = 0;
    HCERTSTORE denied =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
    // The writable open must return null with ERROR_ACCESS_DENIED. If it opens anyway, the next
    // line closes it.
    if (denied != nullptr || GetLastError() != ERROR_ACCESS_DENIED) failures |= 1;
    if (denied) CertCloseStore(denied, 0);
    paxlet::CertStoreRef readable(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                                CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"ROOT"));
    if (!readable) failures |= 2;
    return failures;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(0, check());
  } else {
    // Permissions do not bind root while it may override them: a child
    // gives up that right, and the folder's modes then hold as for anyone.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // Capability version 3 uses two data words, covering up to 64 capabilities in 32-bit halves.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (syscall(SYS_capget, &header, data) != 0) _exit(100);
      // cap / 32 selects the word and cap % 32 the bit. Both capabilities are cleared from the
      // effective and the permitted sets.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // access() checks with the permitted set for root: drop it there too.
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
      }
      if (syscall(SYS_capset, &header, data) != 0) _exit(101);
      // Exit codes 100 and 101 mark a failed capget or capset and can never be confused with
      // check's masks of 0 to 3.
      _exit(check());
    }
    int status = 0;
    // The parent waits for the child. Anything other than a normal exit with 0 fails the test.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  // Restores write permission so TearDown can remove the folder.
  chmod(machine.c_str(), 0700);
}

TEST_F(StoreTest, BadFilesAreSkippedAndBadNamesRefused) {
  auto good = Cert("good");
  {
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    paxlet::Bytes der = good.Der();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    // 40 characters is the length of a hex SHA-1, so this file is named like a stored certificate
    // but holds only half the DER.
    std::string stem = MyFolder() + "/" + std::string(40, 'A');
    pkitest::WriteFile(stem + ".cer", std::string(der.begin(), der.begin() + der.size() / 2));  // truncated
    pkitest::WriteFile(MyFolder() + "/" + std::string(40, 'B') + ".cer", "not a certificate");
    std::string thumb = Thumbprints(store.Get()).front();
    // A properties file with a bad line, attached to the one real certificate.
    pkitest::WriteFile(MyFolder() + "/" + thumb + ".props", "provider=x\ngarbage line\n");
  }
  paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
  // After reopening only the real certificate is listed. The damaged files are skipped and do not
  // make the open fail.
  ASSERT_EQ(1u, Thumbprints(store.Get()).size());
  paxlet::CertContextRef only(CertEnumCertificatesInStore(store.Get(), nullptr));
  DWORD cb = 0;
  // The bad properties file yields no key provider property.
  EXPECT_FALSE(CertGetCertificateContextProperty(only.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));

  // A parent path, an empty name, a slash and a trailing space are each refused with a null store
  // and E_INVALIDARG.
  for (const char16_t* name : {u"../MY", u"", u"a/b", u"MY "}) {
    EXPECT_EQ(nullptr, CertOpenSystemStore(0, name)) << paxlet::Utf16ToUtf8(name);
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
  }
  // A DER header that claims more content than the three bytes supplied.
  const BYTE junk[] = {0x30, 0x82, 0x01};
  EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk));
}

TEST_F(StoreTest, MemoryStoresHoldReferencesOnly) {
  paxlet::CertStoreRef mem(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  ASSERT_TRUE(mem);
  auto cert = Context(Cert("m"));
  ASSERT_TRUE(CertAddCertificateContextToStore(mem.Get(), cert.Get(), CERT_STORE_ADD_ALWAYS, nullptr));
  // ADD_ALWAYS followed by REPLACE_EXISTING still leaves one certificate, and nothing is written
  // to the MY folder.
  ASSERT_TRUE(CertAddCertificateContextToStore(mem.Get(), cert.Get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  EXPECT_EQ(1u, Thumbprints(mem.Get()).size());
  EXPECT_TRUE(Files().empty());
  paxlet::CertContextRef found(
      CertFindCertificateInStore(mem.Get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert.Get(), nullptr));
  EXPECT_TRUE(found);
}

}  // namespace

namespace {

paxlet::Bytes NameDer(const X509_NAME* name) {
  unsigned char* p = nullptr;
  // Passing a null *p makes i2d allocate the buffer, which owned frees. A negative n on failure
  // gives empty bytes.
  int n = i2d_X509_NAME(name, &p);
  ossl::BufferPtr owned(p);
  return paxlet::Bytes(p, p + (n > 0 ? n : 0));
}

// Copies the cb bytes at pb.
paxlet::Bytes View(const paxlet::ByteView& v) { return paxlet::Bytes(v.pb, v.pb + v.cb); }

// Stored certificates are read by walking their encoding; every field the
// filters use must say what OpenSSL's full parse says.
TEST_F(StoreTest, FieldsReadFromStoreFilesAgreeWithOpenSsl) {
  struct Row {
    const char* name;
    pkitest::KeyAlg alg;
    std::vector<uint8_t> serial;
    int keyUsage;
    bool withSkid;
  };
  // The padded serial keeps its leading zero, because without it the 0x80 byte would read as
  // negative. keyUsage -1 is the row without a key usage extension.
  const Row rows[] = {
      {"rsa, padded serial", pkitest::KeyAlg::Rsa, {0x00, 0x80, 0xA1}, pkitest::kDigitalSignature, true},
      {"rsa, one-octet serial, no key usage", pkitest::KeyAlg::Rsa, {0x05}, -1, true},
      {"rsa, data encipherment only, no key id", pkitest::KeyAlg::Rsa, {0x7F, 0x01}, pkitest::kDataEncipherment, false},
      {"rsa, crl sign only",
       pkitest::KeyAlg::Rsa,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
       pkitest::kCrlSign,
       true},
      {"sm2", pkitest::KeyAlg::Sm2, {0x00, 0xFF}, pkitest::kKeyEncipherment | pkitest::kNonRepudiation, true},
  };
  // The OpenSSL objects are kept so each stored field can be compared with a full parse after the
  // store is reopened.
  std::vector<pkitest::Issued> issued;
  {
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    for (const Row& row : rows) {
      pkitest::CertSpec certSpec;
      certSpec.alg = row.alg;
      certSpec.subject = {{"C", "CN"}, {"O", "Fields"}, {"CN", row.name}};
      certSpec.serial = row.serial;
      certSpec.keyUsage = row.keyUsage;
      certSpec.withSubjectKeyId = row.withSkid;
      issued.push_back(pkitest::IssueSelfSigned(certSpec));
      auto cert = Context(issued.back());
      ASSERT_TRUE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr));
    }
  }
  // A fresh open ensures that the fields come from the store files.
  paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
  for (size_t i = 0; i < issued.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    X509* x = issued[i].cert.get();
    paxlet::Bytes der = issued[i].Der();
    BYTE sha1[20];
    X509_digest(x, EVP_sha1(), sha1, nullptr);
    CRYPT_HASH_BLOB blob{20, sha1};
    paxlet::CertContextRef stored(
        CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
    ASSERT_TRUE(stored);
    // Fields read by walking the stored encoding. The pointers in each view refer to that
    // encoding.
    const paxlet::CertFields* f = paxlet::CertContextFields(stored.Get());
    ASSERT_NE(nullptr, f);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // The first i2d call gives the length and the second writes the DER. Skipping the tag and
    // length bytes leaves the content. For example, {00 80 A1} encodes as 02 03 00 80 A1, and from
    // index 2 on it equals the row's serial. Every serial here is short enough for a one-byte
    // length.
    paxlet::Bytes serialDer(static_cast<size_t>(i2d_ASN1_INTEGER(serial, nullptr)));
    unsigned char* p = serialDer.data();
    i2d_ASN1_INTEGER(serial, &p);
    EXPECT_EQ(paxlet::Bytes(serialDer.begin() + 2, serialDer.end()), View(f->serial));
    EXPECT_EQ(rows[i].serial, View(f->serial));

    EXPECT_EQ(NameDer(X509_get_subject_name(x)), View(f->subject));
    EXPECT_EQ(NameDer(X509_get_issuer_name(x)), View(f->issuer));
    // false selects the subject name, returned as an X509_NAME that must re-encode identically.
    EXPECT_EQ(NameDer(X509_get_subject_name(x)), NameDer(paxlet::CertContextName(stored.Get(), false)));

    char oid[80];
    // The final argument 1 gives the dotted numeric form that the field holds.
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(X509_get_signature_nid(x)), 1);
    EXPECT_EQ(oid, f->strSignatureAlgOid);

    EXPECT_EQ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) != 0, f->bHasKeyUsage);
    if (f->bHasKeyUsage) {
      // Only the low byte of the key usage bits is compared.
      EXPECT_EQ(X509_get_key_usage(x) & 0xFF, f->bKeyUsage);
    }
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x);
    EXPECT_EQ(skid != nullptr, f->bHasSubjectKeyId);
    if (skid) {
      EXPECT_EQ(paxlet::Bytes(ASN1_STRING_get0_data(skid), ASN1_STRING_get0_data(skid) + ASN1_STRING_length(skid)),
                View(f->subjectKeyId));
    }

    paxlet::Bytes spki;
    // The stored public key info must equal OpenSSL's DER of the same key.
    ASSERT_EQ(S_OK, paxlet::CertPublicKeyInfo(stored.Get(), spki));
    unsigned char* q = nullptr;
    int n = i2d_PUBKEY(X509_get0_pubkey(x), &q);
    ossl::BufferPtr owned(q);
    EXPECT_EQ(paxlet::Bytes(q, q + n), spki);

    // Validity follows the encoded times; the full parse is still there on demand.
    EXPECT_EQ(0, CertVerifyTimeValidity(nullptr, stored.Get()));
    FILETIME early = paxlet::FileTimeFromUnix(time(nullptr) - 7200);
    FILETIME late = paxlet::FileTimeFromUnix(time(nullptr) + 400LL * 86400);
    EXPECT_EQ(-1, CertVerifyTimeValidity(&early, stored.Get()));
    EXPECT_EQ(1, CertVerifyTimeValidity(&late, stored.Get()));
    // The full parse re-encodes to the original DER.
    EXPECT_EQ(der, paxlet::EncodeCertificate(paxlet::CertContextX509(stored.Get())));
  }
}

}  // namespace
