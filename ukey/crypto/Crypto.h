// The key's cryptography, all through OpenSSL 3 EVP. Every routine returns a
// UKR_* code and leaves its outputs empty on failure.
#ifndef UKEY_CRYPTO_H
#define UKEY_CRYPTO_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devlib/UKeyDeviceLib.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Secret.h"

namespace ukey {

using Bytes = std::vector<uint8_t>;

using Pkey = ossl::EvpPkeyPtr;

// PIN-derived keys, the token key, private key PEM and symmetric keys: bytes
// that are wiped whenever their storage is released.
using SecretBytes = paxlet::SecretBytes;

UK_RV RandomBytes(uint8_t* out, size_t size);
UK_RV Pbkdf2Sha256(const uint8_t* pin, size_t pinLen, const Bytes& salt, uint32_t iterations, SecretBytes& out);
bool ConstantTimeEqual(const Bytes& a, const Bytes& b);
// HMAC-SHA256(key, label): splits one stretched PIN secret into independent keys.
UK_RV HmacSha256(const SecretBytes& key, const std::string& label, SecretBytes& out);

// AES-256-GCM for the key folder's secrets. Seal writes nonce (12 random
// bytes, fresh per call) || ciphertext || tag (16); aad binds the sealed data
// to what it is (its role or file name), so a sealed file moved elsewhere
// does not open. Open fails with UKR_STORAGE on any change of the bytes.
constexpr size_t kSealOverhead = 12 + 16;
UK_RV SealAesGcm(const SecretBytes& key, const std::string& aad, const uint8_t* plain, size_t len, Bytes& out);
UK_RV OpenAesGcm(const SecretBytes& key, const std::string& aad, const uint8_t* sealed, size_t len, SecretBytes& out);

// Keys. algorithm is UK_ALG_RSA or UK_ALG_SM2.
UK_RV GenerateKey(uint32_t algorithm, uint32_t bits, Pkey& out);
UK_RV ImportRsaPrivate(const UK_RSA_PRIVATE_KEY_BLOB& blob, Pkey& out);
UK_RV ImportSm2Private(const uint8_t d[32], Pkey& out);
UK_RV ImportRsaPublic(const uint8_t* modulus, size_t modLen, const uint8_t* exponent, size_t expLen, Pkey& out);
UK_RV ImportSm2Public(const uint8_t x[32], const uint8_t y[32], Pkey& out);
bool IsSm2(const EVP_PKEY* key);
uint32_t KeyBits(const EVP_PKEY* key);
// RSA: a = modulus (bits/8 bytes), b = exponent (4 bytes); SM2: a = X, b = Y (32 bytes each).
UK_RV ExportPublic(const EVP_PKEY* key, Bytes& a, Bytes& b);
// PEM (PKCS#8 private, SubjectPublicKeyInfo public) for the key folder.
UK_RV EncodePrivatePem(EVP_PKEY* key, SecretBytes& pem);
UK_RV EncodePublicPem(EVP_PKEY* key, std::string& pem);
UK_RV DecodePrivatePem(const SecretBytes& pem, Pkey& out);
UK_RV DecodePublicPem(const Bytes& pem, Pkey& out);
// The public half of a key pair.
UK_RV PublicOnly(EVP_PKEY* key, Pkey& out);

// RSA. Sign/verify take the block the caller prepared (DigestInfo || hash);
// hashAlg != 0 hashes the data first and lets the key add the DigestInfo.
UK_RV RsaSign(EVP_PKEY* key, uint32_t hashAlg, const uint8_t* in, size_t inLen, Bytes& out);
UK_RV RsaVerify(EVP_PKEY* key, uint32_t hashAlg, const uint8_t* in, size_t inLen, const uint8_t* sig, size_t sigLen);
UK_RV RsaPrivateRaw(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out);
UK_RV RsaPublicRaw(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out);
UK_RV RsaDecrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out);
UK_RV RsaEncrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out);

// SM2. Signatures are r || s (64 bytes); ciphertexts 04 || x || y || C2 || C3.
UK_RV Sm2SignDigest(EVP_PKEY* key, const uint8_t* e, size_t eLen, Bytes& out);
UK_RV Sm2SignMessage(EVP_PKEY* key, const uint8_t* msg, size_t msgLen, Bytes& out);
UK_RV Sm2VerifyDigest(EVP_PKEY* key, const uint8_t* e, size_t eLen, const uint8_t* sig, size_t sigLen);
UK_RV Sm2VerifyMessage(EVP_PKEY* key, const uint8_t* msg, size_t msgLen, const uint8_t* sig, size_t sigLen);
UK_RV Sm2Encrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out);
UK_RV Sm2Decrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out);

// SM2Cipher DER (SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 })
// <-> the key's 04 || x || y || C2 || C3 form.
bool Sm2CipherFromDer(const uint8_t* der, size_t len, Bytes& c1c2c3);
bool Sm2CipherToDer(const uint8_t* c1c2c3, size_t len, Bytes& der);

// Hashes: UK_ALG_MD5, SHA1, SHA256, SM3.
const EVP_MD* HashByAlg(uint32_t alg);

class HashState {
 public:
  UK_RV Init(uint32_t alg);
  UK_RV Update(const uint8_t* data, size_t len);
  size_t Size() const;
  UK_RV Final(uint8_t* out);

 private:
  ossl::EvpMdCtxPtr m_ctx;
};

// Block ciphers for the Sym* calls and the cipher APDUs.
class SymCipher {
 public:
  // algorithm UK_ALG_DES/3DES/AES/SM4, mode UK_SYM_ECB/CBC.
  UK_RV Init(uint32_t algorithm, uint32_t mode, bool padding, const uint8_t* key, size_t keyLen, const uint8_t* iv,
             bool encrypt);
  size_t BlockSize() const { return m_block; }
  // Exact output of Update for inLen more bytes.
  size_t UpdateSize(size_t inLen) const;
  UK_RV Update(const uint8_t* in, size_t inLen, uint8_t* out, size_t& outLen);
  UK_RV Final(Bytes& out);

 private:
  ossl::EvpCipherCtxPtr m_ctx;
  size_t m_block = 0;
  size_t m_held = 0;  // bytes of input not yet turned into output
  bool m_padding = false;
  bool m_encrypt = true;
};

}  // namespace ukey

#endif  // UKEY_CRYPTO_H
