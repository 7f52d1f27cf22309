/*
 * Wraps OpenSSL 3 EVP and BIGNUM calls for SM2 sign, verify, encrypt and decrypt on raw 32-byte
 * values, and for raw RSA public and private operations and key generation. Each call builds a
 * fresh EVP_PKEY from an OSSL_PARAM_BLD through FromData and frees it on return. Nothing is shared
 * between calls. SM2 signatures move between raw r||s and DER, and SM2 ciphertexts between the 04
 * || x1 || y1 || C2 || C3 string and DER, through the paxlet sm2 helpers. Every failure comes back
 * as false or a null key.
 */
#include "crypto/SoftCrypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "paxlet/OpenSslPtr.h"
#include "paxlet/Sm2Toolkit.h"

namespace skf {
namespace {

namespace sm2 = paxlet::sm2;

// Makes the params from the builder and imports them as a key of the named type. The selection
// decides whether only the public part or the whole pair is loaded. Any failure yields null.
ossl::EvpPkeyPtr FromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return nullptr;
  }
  return ossl::EvpPkeyPtr(key);
}

// The point is given uncompressed: 04 || x || y, 65 bytes, on the SM2 group.
ossl::EvpPkeyPtr Sm2Public(const uint8_t x[32], const uint8_t y[32]) {
  uint8_t point[65];
  point[0] = 0x04;
  std::memcpy(point + 1, x, 32);
  std::memcpy(point + 33, y, 32);
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
    return nullptr;
  }
  return FromData("SM2", EVP_PKEY_PUBLIC_KEY, bld.get());
}

ossl::EvpPkeyPtr Sm2Private(const uint8_t d[32]) {
  // Rejects an out-of-range d before any OpenSSL object is built.
  if (!sm2::PrivateValueInRange(d, 32)) return nullptr;
  ossl::SecretBnPtr bn(BN_bin2bn(d, 32, nullptr));
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn || !bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn.get()) != 1) {
    return nullptr;
  }
  return FromData("SM2", EVP_PKEY_KEYPAIR, bld.get());
}

}  // namespace

// A zero count succeeds without calling RAND_bytes.
bool RandomBytes(uint8_t* pb, size_t cb) { return cb == 0 || RAND_bytes(pb, static_cast<int>(cb)) == 1; }

// The first EVP_PKEY_sign call only sizes the DER buffer, and the second updates n to the real
// length. e is signed as given, with no digest computed here. The DER result is then split into
// 32-byte r and s.
bool Sm2SignDigest(const uint8_t d[32], const uint8_t e[32], uint8_t rs[64]) {
  ossl::EvpPkeyPtr key = Sm2Private(d);
  if (!key) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &n, e, 32) != 1) return false;
  Bytes der(n);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &n, e, 32) != 1) return false;
  return sm2::DerSignatureToRaw(der.data(), n, rs);
}

bool Sm2VerifyDigest(const uint8_t x[32], const uint8_t y[32], const uint8_t e[32], const uint8_t rs[64]) {
  ossl::EvpPkeyPtr key = Sm2Public(x, y);
  Bytes der;
  // Any failure, including a signature that does not verify, gives false with no distinction.
  if (!key || !sm2::RawSignatureToDer(rs, &der)) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e, 32) == 1;
}

bool Sm2Encrypt(const uint8_t x[32], const uint8_t y[32], const uint8_t* pbPlain, size_t cbPlain, Bytes& cipher) {
  ossl::EvpPkeyPtr key = Sm2Public(x, y);
  if (!key || cbPlain == 0) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, pbPlain, cbPlain) != 1) {
    return false;
  }
  Bytes der(n);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, pbPlain, cbPlain) != 1) return false;
  sm2::Cipher c;
  // Requiring C2 to be exactly as long as the plaintext fixes every offset: a 20-byte plaintext
  // gives a 117-byte string.
  if (!sm2::CipherFromDer(der.data(), n, &c) || c.ciphertext.size() != cbPlain) return false;
  // The key's layout: 04 || x1 || y1 || C2 || C3.
  cipher.assign(1, 0x04);
  cipher.insert(cipher.end(), c.x, c.x + 32);
  cipher.insert(cipher.end(), c.y, c.y + 32);
  cipher.insert(cipher.end(), c.ciphertext.begin(), c.ciphertext.end());
  cipher.insert(cipher.end(), c.hash, c.hash + 32);
  return true;
}

bool Sm2Decrypt(const uint8_t d[32], const uint8_t* pbCipher, size_t cbCipher, SecretBytes& plain) {
  // 97 is 1 + 32 + 32 + 32, so at least one C2 byte is required. A 113-byte input gives cbC2 16
  // and puts the hash at 81.
  if (cbCipher <= 97 || pbCipher[0] != 0x04) return false;
  size_t cbC2 = cbCipher - 97;
  ossl::EvpPkeyPtr key = Sm2Private(d);
  if (!key) return false;
  sm2::Cipher c;
  std::memcpy(c.x, pbCipher + 1, 32);
  std::memcpy(c.y, pbCipher + 33, 32);
  c.ciphertext.assign(pbCipher + 65, pbCipher + 65 + cbC2);
  std::memcpy(c.hash, pbCipher + 65 + cbC2, 32);
  Bytes der;
  if (!sm2::CipherToDer(c, &der)) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1) {
    return false;
  }
  // The first call gives an upper bound; resize below trims to the length the second call reports.
  plain.assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der.data(), der.size()) != 1) {
    paxlet::WipeAndClear(plain);
    return false;
  }
  plain.resize(n);
  return true;
}

bool RsaPublicRaw(const uint8_t* pbN, size_t cbN, const uint8_t* pbE, size_t cbE, const uint8_t* pbIn, size_t cbIn,
                  Bytes& out) {
  // Inputs are unsigned big-endian. The input must be numerically below a nonzero n.
  ossl::BnPtr n(BN_bin2bn(pbN, static_cast<int>(cbN), nullptr));
  ossl::BnPtr e(BN_bin2bn(pbE, static_cast<int>(cbE), nullptr));
  ossl::BnPtr in(BN_bin2bn(pbIn, static_cast<int>(cbIn), nullptr));
  ossl::BnPtr r(BN_new());
  ossl::BnCtxPtr ctx(BN_CTX_new());
  if (!n || !e || !in || !r || !ctx || BN_is_zero(n.get()) || BN_cmp(in.get(), n.get()) >= 0) return false;
  if (BN_mod_exp(r.get(), in.get(), e.get(), n.get(), ctx.get()) != 1) return false;
  size_t cbMod = static_cast<size_t>(BN_num_bytes(n.get()));
  // BN_bn2binpad left-pads, so the output is always n's byte length: 128 bytes for a 1024-bit
  // modulus.
  out.assign(cbMod, 0);
  return BN_bn2binpad(r.get(), out.data(), static_cast<int>(cbMod)) == static_cast<int>(cbMod);
}

bool RsaPrivateRaw(const RsaPrivateParts& k, const uint8_t* pbIn, size_t cbIn, SecretBytes& out) {
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return false;
  // Each BIGNUM is kept alive in owned, because the builder refers to it until FromData turns the
  // builder into params.
  std::vector<ossl::SecretBnPtr> owned;
  auto push = [&](const char* name, const SecretBytes& v) {
    owned.emplace_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    return owned.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, owned.back().get()) == 1;
  };
  if (!push(OSSL_PKEY_PARAM_RSA_N, k.n) || !push(OSSL_PKEY_PARAM_RSA_E, k.e) || !push(OSSL_PKEY_PARAM_RSA_D, k.d) ||
      !push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p) || !push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q) ||
      !push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp) || !push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq) ||
      !push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv)) {
    return false;
  }
  ossl::EvpPkeyPtr key = FromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
  if (!key) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  // RSA_NO_PADDING gives the bare c^d mod n, so padding is left to the callers.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, pbIn, cbIn) != 1) {
    return false;
  }
  out.assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, pbIn, cbIn) != 1) return false;
  out.resize(n);
  return true;
}

bool RsaGenerate(unsigned bits, RsaPrivateParts& k) {
  // Uses OpenSSL's default public exponent. The parts come back minimal-length, without leading
  // zeros.
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) return false;
  auto get = [&](const char* name, SecretBytes& v) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return false;
    ossl::SecretBnPtr owner(bn);
    v.assign(static_cast<size_t>(BN_num_bytes(bn)), 0);
    BN_bn2bin(bn, v.data());
    return true;
  };
  return get(OSSL_PKEY_PARAM_RSA_N, k.n) && get(OSSL_PKEY_PARAM_RSA_E, k.e) && get(OSSL_PKEY_PARAM_RSA_D, k.d) &&
         get(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p) && get(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q) &&
         get(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp) && get(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq) &&
         get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv);
}

}  // namespace skf
