#include "crypto/SoftCrypto.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "paxlet/OpenSslPtr.h"

namespace skf {
namespace {

// The SM2 curve's a, b, xG, yG (GM/T 0003 recommended parameters).
const uint8_t kCurveABGxGy[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

}  // namespace

// d in [1, n - 2]: outside it there is no key (0, n and above) or the
// signature's (1 + d)^-1 does not exist (n - 1).
bool Sm2PrivateInRange(const uint8_t d[32]) {
  static const uint8_t kOrderMinus2[32] = {
      0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x21};
  bool bZero = true;
  for (int i = 0; i < 32; ++i) bZero = bZero && d[i] == 0;
  return !bZero && std::memcmp(d, kOrderMinus2, 32) <= 0;  // big-endian, equal lengths
}

namespace {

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
  if (!Sm2PrivateInRange(d)) return nullptr;
  ossl::SecretBnPtr bn(BN_bin2bn(d, 32, nullptr));
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn || !bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn.get()) != 1) {
    return nullptr;
  }
  return FromData("SM2", EVP_PKEY_KEYPAIR, bld.get());
}

// r and s as a DER ECDSA-Sig-Value and back.
bool SigToDer(const uint8_t rs[64], Bytes& der) {
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  ossl::BnPtr r(BN_bin2bn(rs, 32, nullptr));
  ossl::BnPtr s(BN_bin2bn(rs + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // The signature owns both numbers now.
  r.release();
  s.release();
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return false;
  der.resize(static_cast<size_t>(n));
  uint8_t* p = der.data();
  return i2d_ECDSA_SIG(sig.get(), &p) == n;
}

bool BnTo32(const BIGNUM* bn, uint8_t* out) { return BN_bn2binpad(bn, out, 32) == 32; }

// SM2Ciphertext ::= SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING }
using SeqPtr = ossl::Asn1SequenceAnyPtr;

}  // namespace

bool RandomBytes(uint8_t* pb, size_t cb) { return cb == 0 || RAND_bytes(pb, static_cast<int>(cb)) == 1; }

bool Sm3(const uint8_t* pb, size_t cb, uint8_t out[32]) {
  unsigned int n = 0;
  return EVP_Digest(pb, cb, out, &n, EVP_sm3(), nullptr) == 1 && n == 32;
}

bool Sm2Z(const uint8_t x[32], const uint8_t y[32], const uint8_t* pbId, size_t cbId, uint8_t z[32]) {
  if (cbId >= 8192) return false;  // ENTL is 16 bits of bit length
  Bytes in;
  uint16_t entl = static_cast<uint16_t>(cbId * 8);
  in.push_back(static_cast<uint8_t>(entl >> 8));
  in.push_back(static_cast<uint8_t>(entl));
  in.insert(in.end(), pbId, pbId + cbId);
  in.insert(in.end(), kCurveABGxGy, kCurveABGxGy + sizeof kCurveABGxGy);
  in.insert(in.end(), x, x + 32);
  in.insert(in.end(), y, y + 32);
  return Sm3(in.data(), in.size(), z);
}

bool Sm2SignDigest(const uint8_t d[32], const uint8_t e[32], uint8_t rs[64]) {
  ossl::EvpPkeyPtr key = Sm2Private(d);
  if (!key) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &n, e, 32) != 1) return false;
  Bytes der(n);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &n, e, 32) != 1) return false;
  const uint8_t* p = der.data();
  ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
  if (!sig) return false;
  return BnTo32(ECDSA_SIG_get0_r(sig.get()), rs) && BnTo32(ECDSA_SIG_get0_s(sig.get()), rs + 32);
}

bool Sm2VerifyDigest(const uint8_t x[32], const uint8_t y[32], const uint8_t e[32], const uint8_t rs[64]) {
  ossl::EvpPkeyPtr key = Sm2Public(x, y);
  Bytes der;
  if (!key || !SigToDer(rs, der)) return false;
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e, 32) == 1;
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
  const uint8_t* p = der.data();
  SeqPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(n)));
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return false;
  const ASN1_TYPE* t[4];
  for (int i = 0; i < 4; ++i) t[i] = sk_ASN1_TYPE_value(seq.get(), i);
  if (t[0]->type != V_ASN1_INTEGER || t[1]->type != V_ASN1_INTEGER || t[2]->type != V_ASN1_OCTET_STRING ||
      t[3]->type != V_ASN1_OCTET_STRING || ASN1_STRING_length(t[2]->value.octet_string) != 32 ||
      static_cast<size_t>(ASN1_STRING_length(t[3]->value.octet_string)) != cbPlain) {
    return false;
  }
  ossl::BnPtr bx(ASN1_INTEGER_to_BN(t[0]->value.integer, nullptr));
  ossl::BnPtr by(ASN1_INTEGER_to_BN(t[1]->value.integer, nullptr));
  cipher.assign(97 + cbPlain, 0);
  cipher[0] = 0x04;
  if (!bx || !by || !BnTo32(bx.get(), &cipher[1]) || !BnTo32(by.get(), &cipher[33])) return false;
  std::memcpy(&cipher[65], ASN1_STRING_get0_data(t[3]->value.octet_string), cbPlain);
  std::memcpy(&cipher[65 + cbPlain], ASN1_STRING_get0_data(t[2]->value.octet_string), 32);
  return true;
}

bool Sm2Decrypt(const uint8_t d[32], const uint8_t* pbCipher, size_t cbCipher, Bytes& plain) {
  if (cbCipher <= 97 || pbCipher[0] != 0x04) return false;
  size_t cbC2 = cbCipher - 97;
  ossl::EvpPkeyPtr key = Sm2Private(d);
  if (!key) return false;
  // Rebuild the DER form OpenSSL takes.
  SeqPtr seq(sk_ASN1_TYPE_new_null());
  if (!seq) return false;
  auto pushInteger = [&](const uint8_t* v) {
    ossl::BnPtr bn(BN_bin2bn(v, 32, nullptr));
    ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
    ASN1_TYPE* t = i ? ASN1_TYPE_new() : nullptr;
    if (t == nullptr) {
      ASN1_INTEGER_free(i);
      return false;
    }
    ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
    return sk_ASN1_TYPE_push(seq.get(), t) > 0;
  };
  auto pushOctets = [&](const uint8_t* v, size_t n) {
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    ASN1_TYPE* t = o ? ASN1_TYPE_new() : nullptr;
    if (t == nullptr || ASN1_OCTET_STRING_set(o, v, static_cast<int>(n)) != 1) {
      ASN1_OCTET_STRING_free(o);
      ASN1_TYPE_free(t);
      return false;
    }
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
    return sk_ASN1_TYPE_push(seq.get(), t) > 0;
  };
  if (!pushInteger(pbCipher + 1) || !pushInteger(pbCipher + 33) || !pushOctets(pbCipher + 65 + cbC2, 32) ||
      !pushOctets(pbCipher + 65, cbC2)) {
    return false;
  }
  unsigned char* der = nullptr;
  int nDer = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  if (nDer <= 0) return false;
  ossl::BufferPtr derOwner(der);
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der, nDer) != 1) {
    return false;
  }
  plain.assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der, nDer) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  plain.resize(n);
  return true;
}

bool RsaPublicRaw(const uint8_t* pbN, size_t cbN, const uint8_t* pbE, size_t cbE, const uint8_t* pbIn, size_t cbIn,
                  Bytes& out) {
  ossl::BnPtr n(BN_bin2bn(pbN, static_cast<int>(cbN), nullptr));
  ossl::BnPtr e(BN_bin2bn(pbE, static_cast<int>(cbE), nullptr));
  ossl::BnPtr in(BN_bin2bn(pbIn, static_cast<int>(cbIn), nullptr));
  ossl::BnPtr r(BN_new());
  ossl::BnCtxPtr ctx(BN_CTX_new());
  if (!n || !e || !in || !r || !ctx || BN_is_zero(n.get()) || BN_cmp(in.get(), n.get()) >= 0) return false;
  if (BN_mod_exp(r.get(), in.get(), e.get(), n.get(), ctx.get()) != 1) return false;
  size_t cbMod = static_cast<size_t>(BN_num_bytes(n.get()));
  out.assign(cbMod, 0);
  return BN_bn2binpad(r.get(), out.data(), static_cast<int>(cbMod)) == static_cast<int>(cbMod);
}

bool RsaPrivateRaw(const RsaPrivateParts& k, const uint8_t* pbIn, size_t cbIn, Bytes& out) {
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return false;
  std::vector<ossl::SecretBnPtr> owned;
  auto push = [&](const char* name, const Bytes& v) {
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
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) return false;
  auto get = [&](const char* name, Bytes& v) {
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
