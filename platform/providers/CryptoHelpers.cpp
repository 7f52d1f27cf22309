// Digest tables and the SM2 formats shared by the providers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <cstring>

#include "ProviderBackend.h"
#include "paxlet/Sm2Toolkit.h"

namespace paxlet {

// True for a key typed SM2, and also for a generic EC key whose group parameter reads "SM2", so
// keys from either form are treated alike.
bool IsSm2Key(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  char group[32] = {0};
  size_t n = 0;
  return EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &n) &&
         std::string(group) == "SM2";
}

// A key with no public half is never reported as SM2.
bool BackendKey::IsSm2() const { return m_publicKey && IsSm2Key(m_publicKey.get()); }

// Unknown algorithm IDs give nullptr, which CryptCreateHash turns into NTE_BAD_ALGID.
const EVP_MD* DigestOfAlgId(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    case CALG_SM3: return EVP_sm3();
    default: return nullptr;
  }
}

// Digests without an entry, SM3 among them, give an empty prefix.
Bytes DigestInfoPrefix(const EVP_MD* md) {
  // DER of SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING (len) }
  // up to the digest bytes (PKCS#1, section 9.2 notes).
  switch (EVP_MD_get_type(md)) {
    case NID_md5:
      return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case NID_sha1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case NID_sha256:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case NID_sha384:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case NID_sha512:
      return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default: return {};
  }
}

// Z is computed only from an uncompressed 65-byte point (0x04, then 32 bytes of x and 32 of y).
// Any other encoding or size is NTE_BAD_KEY. The toolkit's default identity is hashed in with the
// coordinates.
HRESULT Sm2ComputeZ(EVP_PKEY* pKey, uint8_t z[32]) {
  uint8_t pub[65];
  size_t cbPub = 0;
  if (!pKey || !EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &cbPub) ||
      cbPub != 65 || pub[0] != 0x04)
    return NTE_BAD_KEY;
  const auto* id = reinterpret_cast<const unsigned char*>(sm2::kDefaultId);
  return sm2::ComputeZ(pub + 1, id, sm2::kDefaultIdLen, z) ? S_OK : NTE_FAIL;
}

HRESULT Sm2RawToDer(const uint8_t* raw, Bytes& der) {
  return sm2::RawSignatureToDer(raw, &der) ? S_OK : NTE_BAD_SIGNATURE;
}

HRESULT Sm2DerToRaw(const uint8_t* der, size_t cb, Bytes& raw) {
  // The output is sized to 64 bytes (r then s, 32 each) before the toolkit writes into it.
  raw.assign(64, 0);
  return sm2::DerSignatureToRaw(der, cb, raw.data()) ? S_OK : NTE_BAD_SIGNATURE;
}

HRESULT Sm2CipherToDer(const uint8_t* pb, size_t cb, Bytes& der) {
  // The input is laid out as x (32 bytes), y (32), hash (32), then the ciphertext, so at least 97
  // bytes are needed. For example, cb = 100 leaves 3 bytes of ciphertext.
  if (!pb || cb < 96 + 1) return NTE_BAD_DATA;
  sm2::Cipher cipher;
  std::memcpy(cipher.x, pb, 32);
  std::memcpy(cipher.y, pb + 32, 32);
  std::memcpy(cipher.hash, pb + 64, 32);
  cipher.ciphertext.assign(pb + 96, pb + cb);
  return sm2::CipherToDer(cipher, &der) ? S_OK : NTE_BAD_DATA;
}

// x and y must each point to 32 bytes. They are joined behind 0x04 into the uncompressed point
// form that Sm2ComputeZ also expects.
EvpPkeyPtr Sm2PublicKeyFromXY(const uint8_t* x, const uint8_t* y) {
  uint8_t pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, x, 32);
  std::memcpy(pub + 33, y, 32);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub),
                         OSSL_PARAM_construct_end()};
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  // Any failure while building the key gives nullptr rather than an error code.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    return nullptr;
  return EvpPkeyPtr(key);
}

}  // namespace paxlet
