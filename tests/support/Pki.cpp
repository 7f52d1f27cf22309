/*
 * Builds X.509 test certificates and keys with OpenSSL and writes them to files. Make is the one
 * path behind IssueSelfSigned and Issue. It takes the caller's key, adding a reference of its own,
 * or else the per-algorithm key from SharedKey. It then fills in serial, validity, names and
 * extensions from the CertSpec, and signs with its own key when self-signed or with the issuer's
 * key otherwise. Issued turns the result into DER or PEM text, and its Write methods go through
 * WriteFile. Every failure throws through Die, so a caller gets either a complete result or an
 * exception.
 */
#include "pkitest/Pki.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace pkitest {
namespace {

// Every helper here reports failure through this exception, with "pkitest: " before the text, and
// never through a return value.
[[noreturn]] void Die(const std::string& what) { throw std::runtime_error("pkitest: " + what); }

const char kSm2Id[] = "1234567812345678";

void AddName(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& parts) {
  for (const auto& [key, value] : parts) {
    // A key that OpenSSL does not know as a name field, or a value it rejects, aborts the whole
    // certificate.
    if (!X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
      Die("bad name component " + key);
  }
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No config database is given, so the value strings must be complete on their own. The context
  // carries issuer and subject so that values such as "hash" can be worked out from the
  // certificates.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) Die("extension " + value);
  X509_add_ext(cert, ext.get(), -1);
}

// The text always starts with "critical", and bits are added in table order. Example:
// kDigitalSignature | kKeyEncipherment gives "critical,digitalSignature,keyEncipherment".
std::string KeyUsageText(int bits) {
  static const std::pair<int, const char*> kNames[] = {{kDigitalSignature, "digitalSignature"},
                                                       {kNonRepudiation, "nonRepudiation"},
                                                       {kKeyEncipherment, "keyEncipherment"},
                                                       {kDataEncipherment, "dataEncipherment"},
                                                       {0x08, "keyAgreement"},
                                                       {kKeyCertSign, "keyCertSign"},
                                                       {kCrlSign, "cRLSign"}};
  std::string text = "critical";
  for (const auto& [bit, name] : kNames)
    if (bits & bit) text += std::string(",") + name;
  return text;
}

Issued Make(const CertSpec& certSpec, X509* issuerCert, EVP_PKEY* issuerKey, bool selfSigned) {
  Issued out;
  EVP_PKEY* key = certSpec.key;
  if (key) {
    // The caller keeps its own reference, so Issued takes one more before its smart pointer adopts
    // the key.
    EVP_PKEY_up_ref(key);
    out.key.reset(key);
  } else {
    out.key = SharedKey(certSpec.alg);
  }
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // Version fields count from zero, so 2 makes an X.509 v3 certificate, which the extensions below
  // need.
  X509_set_version(c, 2);
  // The serial goes in as its encoded INTEGER so a leading 00 stays exactly
  // as asked for.
  std::vector<uint8_t> der{0x02, static_cast<uint8_t>(certSpec.serial.size())};
  der.insert(der.end(), certSpec.serial.begin(), certSpec.serial.end());
  const unsigned char* p = der.data();
  ossl::Asn1IntegerPtr serial(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
  if (!serial) Die("serial");
  X509_set_serialNumber(c, serial.get());
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(certSpec.notBeforeOffset));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(certSpec.notAfterOffset));
  AddName(X509_get_subject_name(c), certSpec.subject);
  // The subject is filled in before this line, so a self-signed certificate copies its own
  // finished name as issuer.
  X509_set_issuer_name(c, selfSigned ? X509_get_subject_name(c) : X509_get_subject_name(issuerCert));
  X509_set_pubkey(c, out.key.get());
  X509* extIssuer = selfSigned ? c : issuerCert;
  if (certSpec.isCa) AddExtension(c, extIssuer, NID_basic_constraints, "critical,CA:TRUE");
  // A negative keyUsage leaves the extension out altogether.
  if (certSpec.keyUsage >= 0) AddExtension(c, extIssuer, NID_key_usage, KeyUsageText(certSpec.keyUsage));
  if (certSpec.withSubjectKeyId) {
    // An empty subjectKeyId lets OpenSSL derive the identifier from the public key, while given
    // bytes are encoded exactly as supplied and marked non-critical.
    if (certSpec.subjectKeyId.empty()) {
      AddExtension(c, extIssuer, NID_subject_key_identifier, "hash");
    } else {
      ossl::Asn1OctetStringPtr ski(ASN1_OCTET_STRING_new());
      ASN1_OCTET_STRING_set(ski.get(), certSpec.subjectKeyId.data(), static_cast<int>(certSpec.subjectKeyId.size()));
      X509_add1_ext_i2d(c, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT);
    }
  }
  EVP_PKEY* signer = selfSigned ? out.key.get() : issuerKey;
  paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  paxlet::EvpPkeyCtxPtr kctx;  // the SM2 context md uses but does not own
  bool sm2 = EVP_PKEY_is_a(signer, "SM2");
  // An SM2 signer always uses SM3, whatever certSpec.digest says. Otherwise a null digest falls
  // back to SHA-256.
  const EVP_MD* digest = sm2 ? EVP_sm3() : (certSpec.digest ? certSpec.digest : EVP_sha256());
  if (!md) Die("digest context");
  if (sm2) {
    // SM2 signatures carry the default distinguishing ID, which OpenSSL 3
    // no longer sets by itself.
    kctx.reset(EVP_PKEY_CTX_new(signer, nullptr));
    if (!kctx || EVP_PKEY_CTX_set1_id(kctx.get(), kSm2Id, 16) <= 0) Die("SM2 id");
    // md does not take ownership of the context, so kctx keeps it alive while signing.
    // EVP_DigestSignInit then works on this context, so the ID set above stays in force.
    EVP_MD_CTX_set_pkey_ctx(md.get(), kctx.get());
    pctx = kctx.get();
  }
  if (EVP_DigestSignInit(md.get(), &pctx, digest, nullptr, signer) <= 0 || X509_sign_ctx(c, md.get()) <= 0)
    Die("signing");
  return out;
}

}  // namespace

// Each call makes a new key. Nothing is cached here, unlike SharedKey.
paxlet::EvpPkeyPtr GenerateKey(KeyAlg alg, int bits) {
  EVP_PKEY* key = nullptr;
  if (alg == KeyAlg::Rsa) {
    paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0)
      Die("RSA key");
  } else {
    paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0) Die("SM2 key");
  }
  return paxlet::EvpPkeyPtr(key);
}

paxlet::EvpPkeyPtr SharedKey(KeyAlg alg) {
  static std::mutex lock;
  static std::map<KeyAlg, paxlet::EvpPkeyPtr> keys;
  std::lock_guard<std::mutex> guard(lock);
  // Each algorithm gets one key for the life of the process, made on first use under the mutex.
  auto& key = keys[alg];
  if (!key) key = GenerateKey(alg);
  // The map keeps its own reference, so the returned pointer needs one more. Without it, the
  // caller's free would leave the cached key dangling.
  EVP_PKEY_up_ref(key.get());
  return paxlet::EvpPkeyPtr(key.get());
}

Issued IssueSelfSigned(const CertSpec& certSpec) { return Make(certSpec, nullptr, nullptr, true); }

Issued Issue(const CertSpec& certSpec, const Issued& issuer) {
  return Make(certSpec, issuer.cert.get(), issuer.key.get(), false);
}

paxlet::Bytes Issued::Der() const { return paxlet::EncodeCertificate(cert.get()); }

// The PEM text is copied out of the BIO's buffer before the BIO is freed at the end of the method.
std::string Issued::Pem() const {
  paxlet::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Issued::KeyPem() const {
  paxlet::BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is written unencrypted; WriteKeyPem therefore uses mode
  // 0600.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void Issued::WritePem(const std::string& path) const { WriteFile(path, Pem()); }
void Issued::WriteDer(const std::string& path) const {
  paxlet::Bytes der = Der();
  WriteFile(path, std::string(der.begin(), der.end()));
}
void Issued::WriteKeyPem(const std::string& path) const { WriteFile(path, KeyPem(), 0600); }

std::string MakeTempDir(const std::string& stem) {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty, otherwise /tmp. Example: stem "pki" gives
  // "/tmp/pki.XXXXXX" before mkdtemp fills in the X's.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
  // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated buffer rather
  // than the string's own storage.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) Die("mkdtemp");
  return std::string(buf.data());
}

void WriteFile(const std::string& path, const std::string& bytes, unsigned mode) {
  // O_CLOEXEC keeps the descriptor from reaching programs that forked children exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("open " + path);
  // A short write counts as failure. The descriptor is closed first, and only then does Die throw.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (!ok) Die("write " + path);
}

}  // namespace pkitest
