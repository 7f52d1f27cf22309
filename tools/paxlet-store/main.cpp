// paxlet-store: manage the certificate stores and providers of a profile.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CertificateOperations.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Profile.h"
#include "paxlet/Providers.h"
#include "paxlet/Secret.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"

namespace {

using paxlet::Bytes;

const char kUsage[] =
    "Usage: paxlet-store COMMAND [OPTIONS]\n"
    "\n"
    "Manage the certificate stores and cryptographic providers of the profile\n"
    "(PAXLET_HOME, default ~/.local/share/paxlet). Commands:\n"
    "  import     add a certificate with its private key\n"
    "  list       show the certificates of a store\n"
    "  delete     remove a certificate from a store\n"
    "  provider   add or list providers\n"
    "\n"
    "Run 'paxlet-store COMMAND --help' for the options of a command.\n";

const char kImportUsage[] =
    "Usage: paxlet-store import --cert CERT --key KEY [options]\n"
    "       paxlet-store import --pkcs12 FILE.p12 [--password-file FILE] [options]\n"
    "\n"
    "Stores the private key in a provider's key container and the certificate\n"
    "in a store, linked to that key. CERT may be PEM or DER; KEY is PEM.\n"
    "  --store NAME          store to add to: MY (default), CA, ROOT\n"
    "  --provider NAME       provider for the key (default: Paxlet Software Provider)\n"
    "  --container NAME      key container (default: derived from the thumbprint)\n"
    "  --keyspec KIND        exchange (default) or signature\n"
    "  --container-only      keep the certificate only in the key container,\n"
    "                        as USB keys keep their SM2 certificates\n"
    "  --password-file FILE  first line is the PKCS#12 password (default: empty)\n";

const char kListUsage[] =
    "Usage: paxlet-store list [--store NAME] [--machine]\n"
    "\n"
    "Lists the certificates of a store (MY by default) with the key each is\n"
    "linked to. --machine reads the local machine's store.\n";

const char kDeleteUsage[] =
    "Usage: paxlet-store delete --thumbprint HEX [--store NAME] [--machine]\n"
    "\n"
    "Removes the certificate with that SHA-1 thumbprint (40 hexadecimal digits,\n"
    "as 'list' shows it). The private key stays in its container.\n";

const char kProviderUsage[] =
    "Usage: paxlet-store provider add --name NAME --kind software|token\n"
    "                                 [--module PATH] [--impl hardware|software|removable]\n"
    "                                 [--token LABEL] [--login auto|protected|marker]\n"
    "       paxlet-store provider list\n"
    "\n"
    "A token provider needs --module, the PKCS#11 module that reaches the token.\n";

struct Failure {
  std::string text;
  HRESULT code = 0;
};

// Writes the message to stderr and adds the result code as eight hex digits only when it is
// nonzero. It returns 1, the exit status for an operation that failed, and commands return that
// value straight to main.
int Fail(const std::string& text, HRESULT code = 0) {
  if (code) std::fprintf(stderr, "paxlet-store: error: %s (0x%08x)\n", text.c_str(), static_cast<unsigned>(code));
  else std::fprintf(stderr, "paxlet-store: error: %s\n", text.c_str());
  return 1;
}

// Prints the problem and then the command's full usage text, and returns 2, which keeps
// command-line mistakes apart from failed operations (1).
int UsageError(const std::string& text, const char* usage) {
  std::fprintf(stderr, "paxlet-store: %s\n\n%s", text.c_str(), usage);
  return 2;
}

// --name value pairs and bare flags; false on an unknown or incomplete option.
bool ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flags, std::map<std::string, std::string>& out, std::string& error) {
  // Scanning starts at first, the index just past the command words: 2 for commands, 3 for
  // provider subcommands. A repeated option overwrites the earlier value, and flags are stored as
  // "1", so callers test for them with count().
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      out[arg] = "1";
    } else if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
      if (i + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
      }
      // The next argument is taken as the value exactly as written, even when it begins with "--",
      // so "--store --machine" gives the store name "--machine".
      out[arg] = argv[++i];
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

// Writes two lowercase digits per byte, high nibble first. With reverse the last byte comes first,
// so {0x01, 0xAB} gives "01ab", or "ab01" reversed.
std::string Hex(const Bytes& bytes, bool reverse = false) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[reverse ? bytes.size() - 1 - i : i];
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The SHA-1 property is read into a 20-byte buffer and shown as 40 uppercase hex digits, the form
// that list prints and delete accepts.
std::string Thumbprint(PCCERT_CONTEXT cert) {
  Bytes sha1(20);
  DWORD cb = 20;
  CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha1.data(), &cb);
  return Upper(Hex(sha1));
}

bool ReadFile(const std::string& path, Bytes& out, std::string& error) {
  // On failure error only names the path, and the caller decides whether to print it.
  HRESULT hr = paxlet::ReadWholeFile(path, out, 16u << 20);
  if (FAILED(hr)) error = "cannot read " + path;
  return SUCCEEDED(hr);
}

paxlet::X509Ptr ParseCertificate(const Bytes& data) {
  paxlet::X509Ptr cert;
  // Any result other than ORVA_OK gives an empty pointer, which callers treat as "not a
  // certificate".
  if (ConvertCertDataToX509(&cert, static_cast<DWORD>(data.size()), data.data()) != ORVA_OK) return nullptr;
  return cert;
}

std::string NameText(PCCERT_CONTEXT cert, bool issuer) {
  WCHAR* raw = nullptr;
  // The subject is requested as an X.500 string, while the issuer call passes no format. The
  // unique_ptr takes over the returned buffer whether or not the call succeeded, and "?" is
  // printed in place of a name that cannot be read.
  HRESULT hr = issuer ? GetCertIssuer(cert, &raw, nullptr) : GetCertSubject(cert, &raw, nullptr, CERT_X500_NAME_STR);
  std::unique_ptr<WCHAR[]> text(raw);
  return SUCCEEDED(hr) ? paxlet::Utf16ToUtf8(text.get()) : std::string("?");
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm v {};
  // Returns "?" when the time cannot be converted. Otherwise the 32-byte buffer holds the
  // 23-character "YYYY-MM-DD HH:MM:SS UTC" form.
  if (!ASN1_TIME_to_tm(t, &v)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &v);
  return buf;
}

DWORD StoreLocation(const std::map<std::string, std::string>& opts) {
  // The --machine flag selects the local machine's stores; without it the current user's stores
  // are used.
  return opts.count("--machine") ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
}

std::u16string StoreName(const std::map<std::string, std::string>& opts) {
  auto it = opts.find("--store");
  // Without --store the name defaults to MY, as the usage texts say.
  return paxlet::Utf8ToUtf16(it == opts.end() ? "MY" : it->second);
}

// Turns the last error from a failed CertOpenStore into a hint, and callers still pass the raw
// code to Fail.
std::string StoreOpenError(HRESULT code) {
  if (code == E_ACCESSDENIED) return "you may not change this store";
  if (code == E_INVALIDARG) return "a store name has only letters, digits and '_'";
  return "cannot open the store";
}

// ---- import ------------------------------------------------------------------

int Import(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  std::string error;
  // --machine is accepted here as well, and it picks the location of both the target store and the
  // CA store.
  if (!ParseOptions(
          argc, argv, 2,
          {"--cert", "--key", "--pkcs12", "--password-file", "--store", "--provider", "--container", "--keyspec"},
          {"--container-only", "--help", "--machine"}, opts, error))
    return UsageError(error, kImportUsage);
  // --help is checked only after parsing, so an unknown option still produces a usage error first.
  if (opts.count("--help")) return std::printf("%s", kImportUsage), 0;
  bool p12 = opts.count("--pkcs12") != 0;
  // Exactly one source is allowed: --pkcs12 alone, or --cert together with --key. For example,
  // --cert without --key passes the first test (p12 false, cert present) but fails the second, and
  // --pkcs12 with --key fails the third.
  if (p12 == (opts.count("--cert") != 0) || (!p12 && !opts.count("--key")) || (p12 && opts.count("--key")))
    return UsageError("give either --cert and --key, or --pkcs12", kImportUsage);
  // Exchange is the default key spec, and any --keyspec value other than the two accepted words is
  // a usage error.
  DWORD dwKeySpec = AT_KEYEXCHANGE;
  if (opts.count("--keyspec")) {
    if (opts["--keyspec"] == "signature") dwKeySpec = AT_SIGNATURE;
    else if (opts["--keyspec"] != "exchange") return UsageError("--keyspec is exchange or signature", kImportUsage);
  }
  std::string provider = opts.count("--provider") ? opts["--provider"] : paxlet::kDefaultSoftwareProvider;
  bool containerOnly = opts.count("--container-only") != 0;

  paxlet::X509Ptr cert;
  paxlet::EvpPkeyPtr key;
  std::vector<paxlet::X509Ptr> chain;
  if (p12) {
    Bytes data;
    if (!ReadFile(opts["--pkcs12"], data, error)) return Fail(error);
    paxlet::SecretString password;  // its first line
    if (opts.count("--password-file")) {
      Bytes pw;
      if (!ReadFile(opts["--password-file"], pw, error)) return Fail(error);
      size_t n = 0;
      while (n < pw.size() && pw[n] != '\r' && pw[n] != '\n') ++n;
      password.assign(reinterpret_cast<const char*>(pw.data()), n);
      paxlet::WipeMemory(pw.data(), pw.size());
    }
    const unsigned char* p = data.data();
    ossl::Pkcs12Ptr bag(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!bag) return Fail("not a PKCS#12 file: " + opts["--pkcs12"]);
    // The MAC is checked first so that a wrong password gets its own message instead of the
    // general parse failure. A file with no MAC skips this check.
    if (PKCS12_mac_present(bag.get()) && !PKCS12_verify_mac(bag.get(), password.c_str(), -1))
      return Fail("wrong password for " + opts["--pkcs12"]);
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* pCa = nullptr;
    int ok = PKCS12_parse(bag.get(), password.c_str(), &k, &c, &pCa);
    // The password is dropped as soon as parsing is done, before any result is looked at.
    password.clear();
    // Each output of PKCS12_parse is placed in an owning pointer before ok is tested, so whatever
    // it produced is released on every early return below.
    key.reset(k);
    cert.reset(c);
    ossl::X509StackPtr ca(pCa);
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
      X509* pChainCert = sk_X509_value(ca.get(), i);
      // The extra reference lets chain hold its own copy, so the certificates survive when ca
      // frees the stack at the end of this block.
      X509_up_ref(pChainCert);  // the stack keeps its own reference
      chain.emplace_back(pChainCert);
    }
    if (!ok) return Fail("cannot read " + opts["--pkcs12"] + " (unsupported encryption or damaged file)");
    if (!cert || !key) return Fail("the PKCS#12 file must hold a certificate and its private key");
  } else {
    Bytes data;
    if (!ReadFile(opts["--cert"], data, error)) return Fail(error);
    cert = ParseCertificate(data);
    if (!cert) return Fail("not a certificate: " + opts["--cert"]);
    Bytes keyData;
    if (!ReadFile(opts["--key"], keyData, error)) return Fail(error);
    paxlet::BioPtr bio(BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The key bytes are cleansed whether or not parsing succeeded.
    OPENSSL_cleanse(keyData.data(), keyData.size());
    if (!key) return Fail("not an unencrypted PEM private key: " + opts["--key"]);
  }
  // Both input paths end here. The key must belong to the certificate, and this is checked before
  // any store or container is touched.
  if (X509_check_private_key(cert.get(), key.get()) != 1) return Fail("the key does not match the certificate");

  // The certificate is encoded again from the parsed X509, so PEM and PKCS#12 input both end up as
  // DER in the context.
  Bytes der = paxlet::EncodeCertificate(cert.get());
  paxlet::CertContextRef context(
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  if (!context) return Fail("the certificate cannot be encoded");
  std::string thumb = Thumbprint(context.Get());
  // Without --container the name is "paxlet-" followed by the first 16 thumbprint digits, so the
  // same certificate always maps to the same container.
  std::string container = opts.count("--container") ? opts["--container"] : "paxlet-" + thumb.substr(0, 16);

  paxlet::ProviderInfo info;
  // The provider must exist and be a software provider; token providers are refused before
  // anything is written.
  if (FAILED(paxlet::FindProvider(provider, info))) return Fail("no provider named \"" + provider + "\"");
  if (info.kind != paxlet::ProviderKind::Software)
    return Fail("keys are not imported into token providers; provision the token with its own tool");

  paxlet::CertStoreRef store;
  // In store mode the profile directory is created with mode 0700, the store is opened and a
  // duplicate is refused, all before the key is stored. An already imported certificate therefore
  // leaves every container unchanged. Container-only mode skips all of this.
  if (!containerOnly) {
    HRESULT hr = paxlet::MakeDirectories(paxlet::ProfileRoot(), 0700);
    if (FAILED(hr)) return Fail("cannot create the profile " + paxlet::ProfileRoot(), hr);
    std::u16string name = StoreName(opts);
    store.Reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, StoreLocation(opts), name.c_str()));
    if (!store) return Fail(StoreOpenError(paxlet::LastErrorResult()), paxlet::LastErrorResult());
    paxlet::CertContextRef existing(
        CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, context.Get(), nullptr));
    if (existing) return Fail("the certificate " + thumb + " is already in the store");
  }

  // The same key pair already in the container (an import cut off before
  // its certificate was stored) is taken as it is; a different one is refused.
  HRESULT hr = paxlet::ImportKeyPair(provider, container, dwKeySpec, key.get(), containerOnly ? &der : nullptr, false);
  // S_FALSE marks a key that was already in the container, and it is remembered so that a later
  // failure does not delete that key. The DER is passed only in container-only mode, where the
  // container keeps the certificate.
  bool keyWasThere = hr == S_FALSE;
  if (hr == NTE_EXISTS)
    return Fail("container \"" + container + "\" of \"" + provider + "\" already holds another " +
                (dwKeySpec == AT_SIGNATURE ? "signature" : "exchange") + " key; choose --container");
  if (hr == NTE_BAD_ALGID) return Fail("only RSA and SM2 keys are supported");
  if (FAILED(hr)) return Fail("cannot store the private key", hr);

  if (!containerOnly) {
    std::u16string wContainer = paxlet::Utf8ToUtf16(container), wProvider = paxlet::Utf8ToUtf16(provider);
    // The property links the certificate to its container, provider, provider type and key spec,
    // with the flags field zero. wContainer and wProvider are locals so their buffers stay valid
    // until the property is set.
    CRYPT_KEY_PROV_INFO keyInfo{&wContainer[0], &wProvider[0], info.dwType, 0, dwKeySpec};
    if (!CertSetCertificateContextProperty(context.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo) ||
        !CertAddCertificateContextToStore(store.Get(), context.Get(), CERT_STORE_ADD_NEW, nullptr)) {
      HRESULT code = paxlet::LastErrorResult();
      // Nothing half-written: the key goes again unless it was there before.
      if (!keyWasThere) paxlet::DeleteKeyPair(provider, container, dwKeySpec);
      return Fail("cannot add the certificate to the store", code);
    }
    // CA certificates that came with a PKCS#12 file go to the CA store.
    if (!chain.empty()) {
      paxlet::CertStoreRef ca(
          CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, StoreLocation(opts), u"CA"));
      for (const paxlet::X509Ptr& c : chain) {
        Bytes caDer = paxlet::EncodeCertificate(c.get());
        if (!ca ||
            !CertAddEncodedCertificateToStore(ca.Get(), X509_ASN_ENCODING, caDer.data(),
                                              static_cast<DWORD>(caDer.size()), CERT_STORE_ADD_USE_EXISTING, nullptr))
          std::fprintf(stderr, "paxlet-store: warning: a CA certificate of the file was not stored\n");
      }
    }
    std::printf("imported %s into store %s, key in \"%s\" container \"%s\" (%s)\n", thumb.c_str(),
                paxlet::Utf16ToUtf8(StoreName(opts)).c_str(), provider.c_str(), container.c_str(),
                dwKeySpec == AT_SIGNATURE ? "signature" : "exchange");
  } else {
    // No store is named, because in this mode the certificate went only into the container.
    std::printf("imported %s into \"%s\" container \"%s\" (%s) only\n", thumb.c_str(), provider.c_str(),
                container.c_str(), dwKeySpec == AT_SIGNATURE ? "signature" : "exchange");
  }
  return 0;
}

// ---- list and delete -----------------------------------------------------------

int List(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  std::string error;
  if (!ParseOptions(argc, argv, 2, {"--store"}, {"--help", "--machine"}, opts, error))
    return UsageError(error, kListUsage);
  if (opts.count("--help")) return std::printf("%s", kListUsage), 0;
  std::u16string name = StoreName(opts);
  // The store is opened read-only, so list never changes it.
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                           StoreLocation(opts) | CERT_STORE_READONLY_FLAG, name.c_str()));
  if (!store) return Fail(StoreOpenError(paxlet::LastErrorResult()), paxlet::LastErrorResult());
  CertContextList certs;
  // certs is filled with owning context references. The count line is printed even for an empty
  // store, as "0 certificates".
  ExtractCertificatesFromStore(store.Get(), certs);
  std::printf("store %s: %zu certificate%s\n", paxlet::Utf16ToUtf8(name).c_str(), certs.size(),
              certs.size() == 1 ? "" : "s");
  for (const paxlet::CertContextRef& c : certs) {
    const X509* x = paxlet::CertContextX509(c.Get());
    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;
    GetCertSerialNumber(&pbSerial, c.Get(), &cbSerial);
    // The serial buffer is owned by a unique_ptr and printed through Hex with reverse set, so the
    // last stored byte comes first.
    std::unique_ptr<BYTE[]> serial(pbSerial);
    std::printf("\n%s\n", Thumbprint(c.Get()).c_str());
    std::printf("  subject:   %s\n", NameText(c.Get(), false).c_str());
    std::printf("  issuer:    %s\n", NameText(c.Get(), true).c_str());
    std::printf("  serial:    %s\n", Hex(Bytes(pbSerial, pbSerial + cbSerial), true).c_str());
    std::printf("  valid:     %s to %s\n", TimeText(X509_get0_notBefore(x)).c_str(),
                TimeText(X509_get0_notAfter(x)).c_str());
    DWORD cb = 0;
    // The first call, with no buffer, only returns the size, and the second call fills the buffer.
    // A certificate without the property prints "key: none".
    if (CertGetCertificateContextProperty(c.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
      std::vector<uint8_t> buffer(cb);
      CertGetCertificateContextProperty(c.Get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb);
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
      // The names are stored as UTF-16 and converted for output. Any key spec other than signature
      // is shown as exchange.
      std::printf("  key:       \"%s\" container \"%s\" (%s)\n", paxlet::Utf16ToUtf8(info->pwszProvName).c_str(),
                  paxlet::Utf16ToUtf8(info->pwszContainerName).c_str(),
                  info->dwKeySpec == AT_SIGNATURE ? "signature" : "exchange");
    } else {
      std::printf("  key:       none\n");
    }
  }
  return 0;
}

int Delete(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  std::string error;
  if (!ParseOptions(argc, argv, 2, {"--thumbprint", "--store"}, {"--help", "--machine"}, opts, error))
    return UsageError(error, kDeleteUsage);
  if (opts.count("--help")) return std::printf("%s", kDeleteUsage), 0;
  std::string hex;
  // Colons and spaces are stripped, so a thumbprint written as "AB:CD:..." or in spaced groups is
  // accepted, and letters may be in either case.
  for (char c : opts["--thumbprint"])
    if (c != ':' && c != ' ') hex += c;
  Bytes sha1;
  // Only exactly 40 hex digits are converted. Otherwise the loop never runs, sha1 stays empty, and
  // the size check below reports the usage error.
  bool allHex = hex.size() == 40 && std::all_of(hex.begin(), hex.end(),
                                                [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
  for (size_t i = 0; allHex && i < 40; i += 2)
    sha1.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  if (sha1.size() != 20) return UsageError("--thumbprint takes 40 hexadecimal digits", kDeleteUsage);
  std::u16string name = StoreName(opts);
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                           StoreLocation(opts) | CERT_STORE_OPEN_EXISTING_FLAG, name.c_str()));
  if (!store) return Fail(StoreOpenError(paxlet::LastErrorResult()), paxlet::LastErrorResult());
  CRYPT_HASH_BLOB blob{20, sha1.data()};
  // The search matches the 20-byte SHA-1 hash, the same value that list prints as the thumbprint.
  // Only the certificate is removed; its key container stays as it is.
  PCCERT_CONTEXT cert =
      CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  if (!cert) return Fail("no certificate " + Upper(hex) + " in store " + paxlet::Utf16ToUtf8(name));
  if (!CertDeleteCertificateFromStore(cert)) return Fail("cannot delete the certificate", paxlet::LastErrorResult());
  std::printf("deleted %s from store %s\n", Upper(hex).c_str(), paxlet::Utf16ToUtf8(name).c_str());
  return 0;
}

// ---- providers -------------------------------------------------------------------

int Provider(int argc, char** argv) {
  // The subcommand is argv[2]. Without one, sub is empty and ends in the "add or list" usage
  // error.
  std::string sub = argc > 2 ? argv[2] : "";
  if (sub == "--help" || sub == "-h") return std::printf("%s", kProviderUsage), 0;
  std::map<std::string, std::string> opts;
  std::string error;
  if (sub == "list") {
    // list takes no options other than --help.
    if (!ParseOptions(argc, argv, 3, {}, {"--help"}, opts, error)) return UsageError(error, kProviderUsage);
    if (opts.count("--help")) return std::printf("%s", kProviderUsage), 0;
    std::vector<std::string> warnings;
    for (const paxlet::ProviderInfo& p : paxlet::InstalledProviders(&warnings)) {
      // Removable is tested before hardware, so a provider with both bits set shows as removable,
      // and one with neither bit shows as software.
      const char* impl = (p.dwImpType & CRYPT_IMPL_REMOVABLE)  ? "removable"
                         : (p.dwImpType & CRYPT_IMPL_HARDWARE) ? "hardware"
                                                               : "software";
      std::printf("%s\n  kind: %s%s, type %u, impl %s\n", p.strName.c_str(),
                  p.kind == paxlet::ProviderKind::Token ? "token" : "software", p.bBuiltIn ? " (built in)" : "",
                  p.dwType, impl);
      if (!p.strModule.empty()) std::printf("  module: %s\n", p.strModule.c_str());
      if (!p.strTokenLabel.empty()) std::printf("  token: %s\n", p.strTokenLabel.c_str());
    }
    // Warnings from reading the installed providers go to stderr after the list and do not change
    // the exit status.
    for (const std::string& w : warnings) std::fprintf(stderr, "paxlet-store: warning: %s\n", w.c_str());
    return 0;
  }
  if (sub != "add") return UsageError("provider takes 'add' or 'list'", kProviderUsage);
  // add accepts only these valued options and --help. A missing --name is caught by the name check
  // below, and other missing values by the INI parse.
  if (!ParseOptions(argc, argv, 3, {"--name", "--kind", "--module", "--impl", "--token", "--login"}, {"--help"}, opts,
                    error))
    return UsageError(error, kProviderUsage);
  if (opts.count("--help")) return std::printf("%s", kProviderUsage), 0;
  // Build the entry as providers.ini would hold it, so the tool and the file
  // accept exactly the same values.
  std::string section = "[" + opts["--name"] + "]\nkind=" + opts["--kind"] + "\n";
  if (opts.count("--module")) section += "module=" + opts["--module"] + "\n";
  if (opts.count("--impl")) section += "impl=" + opts["--impl"] + "\n";
  else if (opts["--kind"] == "token") section += "impl=removable\n";
  if (opts.count("--token")) section += "token=" + opts["--token"] + "\n";
  if (opts.count("--login")) section += "login=" + opts["--login"] + "\n";
  // A missing --name reads as an empty string and fails here, after the section text is built but
  // before it is parsed.
  if (!paxlet::ValidProviderName(opts["--name"]))
    return UsageError("--name is missing or not a valid name", kProviderUsage);
  std::vector<std::string> warnings;
  auto parsed = paxlet::ParseProvidersIni(section, &warnings);
  // Any warning, or any count of parsed entries other than one, rejects the provider. Each warning
  // is printed from just after its first ": ".
  if (!warnings.empty() || parsed.size() != 1) {
    for (const std::string& w : warnings)
      std::fprintf(stderr, "paxlet-store: %s\n", w.substr(w.find(": ") + 2).c_str());
    return UsageError("the provider was not added", kProviderUsage);
  }
  const paxlet::ProviderInfo& info = parsed.front();
  struct stat st {};
  // The module path is checked for existence only for token providers, and only when it contains a
  // slash; a bare module name is saved without a check.
  if (info.kind == paxlet::ProviderKind::Token && info.strModule.find('/') != std::string::npos &&
      ::stat(info.strModule.c_str(), &st) != 0)
    return Fail("the module " + info.strModule + " does not exist");
  // Each known failure of SaveProvider gets its own message: NTE_EXISTS for a built-in name,
  // ERROR_INVALID_DATA for a providers.ini that cannot be read back.
  HRESULT hr = paxlet::SaveProvider(info);
  if (hr == NTE_EXISTS) return Fail("\"" + info.strName + "\" is a built-in provider");
  if (hr == NormalizeResultCode(ERROR_INVALID_DATA))
    return Fail("providers.ini has entries this tool cannot read back; fix them first (see 'provider list')", hr);
  if (FAILED(hr)) return Fail("cannot write providers.ini", hr);
  std::printf("provider \"%s\" saved\n", info.strName.c_str());
  return 0;
}

// Older PKCS#12 files use ciphers that OpenSSL keeps in its legacy provider;
// loading it replaces the implicit default, so that is loaded too. Both are
// unloaded when the command returns.
class Providers {
 public:
  // Either load may return null, and the destructor then skips that pointer.
  Providers() : m_pLegacy(OSSL_PROVIDER_load(nullptr, "legacy")), m_pDefault(OSSL_PROVIDER_load(nullptr, "default")) {}
  // The providers are unloaded in the reverse order of loading.
  ~Providers() {
    if (m_pDefault != nullptr) OSSL_PROVIDER_unload(m_pDefault);
    if (m_pLegacy != nullptr) OSSL_PROVIDER_unload(m_pLegacy);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

 private:
  OSSL_PROVIDER* m_pLegacy;
  OSSL_PROVIDER* m_pDefault;
};

}  // namespace

int main(int argc, char** argv) {
  // Created before dispatch, so both OpenSSL providers are loaded for every command and stay
  // loaded until main returns.
  Providers providers;
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "import") return Import(argc, argv);
  if (command == "list") return List(argc, argv);
  if (command == "delete") return Delete(argc, argv);
  if (command == "provider") return Provider(argc, argv);
  if (command == "--help" || command == "-h" || command == "help") return std::printf("%s", kUsage), 0;
  // A missing or unknown command exits with 2 and the general usage, and help exits with 0. Any
  // other exit status is the one the command returned: 0, 1 or 2.
  return UsageError(command.empty() ? "no command given" : "unknown command " + command, kUsage);
}
