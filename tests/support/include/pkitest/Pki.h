// Test PKI: issues RSA and SM2 certificates at test time, so no key is
// ever committed. Every later test suite builds its fixtures with this.
//
//   pkitest::CertSpec ca;  ca.subject = {{"CN", "Test Root"}};  ca.isCa = true;
//   auto root = pkitest::IssueSelfSigned(ca);
//   pkitest::CertSpec user;
//   user.subject = {{"C", "CN"}, {"O", "Test"}, {"CN", "Zhang San"}};  // encoded order
//   user.keyUsage = pkitest::kDigitalSignature;
//   user.serial = {0x00, 0x80, 0xA1};                                   // content octets
//   auto alice = pkitest::Issue(user, root);
//   alice.WritePem(dir + "/alice.pem");  alice.WriteKeyPem(dir + "/alice.key");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paxlet/OpenSslPtr.h"
#include "paxlet/OpenSslTypes.h"

namespace pkitest {

enum class KeyAlg { Rsa, Sm2 };

// Key-usage bits as they appear in the first byte of the extension.
constexpr int kDigitalSignature = 0x80;
constexpr int kNonRepudiation = 0x40;
constexpr int kKeyEncipherment = 0x20;
constexpr int kDataEncipherment = 0x10;
constexpr int kKeyCertSign = 0x04;
constexpr int kCrlSign = 0x02;

// A new key pair; RSA keys are 2048 bits unless told otherwise.
paxlet::EvpPkeyPtr GenerateKey(KeyAlg alg, int bits = 2048);
// A new reference to a key made once per process (fast fixtures).
paxlet::EvpPkeyPtr SharedKey(KeyAlg alg);

struct CertSpec {
  KeyAlg alg = KeyAlg::Rsa;
  // Name components in encoded order (the first is the outermost RDN).
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test"}};
  // Content octets of the serial INTEGER, written as given (most
  // significant first); a leading 00 is kept when the next octet is >= 0x80.
  std::vector<uint8_t> serial{0x01};
  // Validity as seconds relative to now.
  int64_t notBeforeOffset = -3600;
  int64_t notAfterOffset = 365LL * 86400;
  // -1: no key-usage extension; otherwise the bits above.
  int keyUsage = kDigitalSignature | kKeyEncipherment;
  // No subject key identifier when false; explicit bytes when given.
  bool withSubjectKeyId = true;
  std::vector<uint8_t> subjectKeyId;
  bool isCa = false;
  // The key to certify; a shared key of alg when null.
  EVP_PKEY* key = nullptr;
  // RSA signature digest (SHA-256 by default); SM2 always signs with SM3.
  const EVP_MD* digest = nullptr;
};

struct Issued {
  paxlet::X509Ptr cert;
  paxlet::EvpPkeyPtr key;

  paxlet::Bytes Der() const;
  std::string Pem() const;
  std::string KeyPem() const;
  void WritePem(const std::string& path) const;
  void WriteDer(const std::string& path) const;
  void WriteKeyPem(const std::string& path) const;  // mode 0600
};

// Throws std::runtime_error when OpenSSL refuses (a broken fixture is a
// test setup error, not a case to handle).
Issued IssueSelfSigned(const CertSpec& certSpec);
Issued Issue(const CertSpec& certSpec, const Issued& issuer);

// A fresh empty folder under the test's temporary directory.
std::string MakeTempDir(const std::string& stem);
// Writes bytes to a file (throws on failure).
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);

}  // namespace pkitest
