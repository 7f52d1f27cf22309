// Digest tables and the SM2 formats shared by the providers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <cstring>

#include "ProviderBackend.h"

namespace paxlet {

bool IsSm2Key(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  char group[32] = {0};
  size_t n = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &n) && std::string(group) == "SM2";
}

bool BackendKey::IsSm2() const { return m_publicKey && IsSm2Key(m_publicKey.get()); }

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

Bytes DigestInfoPrefix(const EVP_MD* md) {
  // DER of SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING (len) }
  // up to the digest bytes (PKCS#1, section 9.2 notes).
  switch (EVP_MD_get_type(md)) {
    case NID_md5: return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case NID_sha1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case NID_sha256: return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case NID_sha384: return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case NID_sha512: return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default: return {};
  }
}

HRESULT Sm2ComputeZ(EVP_PKEY* pKey, uint8_t z[32]) {
  static const char kId[] = "1234567812345678";
  uint8_t pub[65];
  size_t cbPub = 0;
  if (!pKey || !EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &cbPub) ||
      cbPub != 65 || pub[0] != 0x04)
    return NTE_BAD_KEY;
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::BnPtr a(BN_new()), b(BN_new()), p(BN_new()), gx(BN_new()), gy(BN_new());
  if (!group || !a || !b || !p || !gx || !gy || !EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) ||
      !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(), nullptr))
    return NTE_FAIL;
  uint8_t buf[2 + 16 + 32 * 6];
  size_t n = 0;
  buf[n++] = 0x00;
  buf[n++] = 0x80;  // ENTL: 16 bytes = 128 bits
  std::memcpy(buf + n, kId, 16);
  n += 16;
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    if (BN_bn2binpad(v, buf + n, 32) != 32) return NTE_FAIL;
    n += 32;
  }
  std::memcpy(buf + n, pub + 1, 64);
  n += 64;
  unsigned int cb = 0;
  return EVP_Digest(buf, n, z, &cb, EVP_sm3(), nullptr) && cb == 32 ? S_OK : NTE_FAIL;
}

HRESULT Sm2RawToDer(const uint8_t* raw, Bytes& der) {
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  ossl::BnPtr r(BN_bin2bn(raw, 32, nullptr));
  ossl::BnPtr s(BN_bin2bn(raw + 32, 32, nullptr));
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return E_OUTOFMEMORY;
  r.release();  // the signature owns both now
  s.release();
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return NTE_BAD_SIGNATURE;
  der.resize(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return S_OK;
}

HRESULT Sm2DerToRaw(const uint8_t* der, size_t cb, Bytes& raw) {
  const unsigned char* p = der;
  ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(cb)));
  if (!sig) return NTE_BAD_SIGNATURE;
  raw.assign(64, 0);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
    return NTE_BAD_SIGNATURE;
  return S_OK;
}

HRESULT Sm2CipherToDer(const uint8_t* pb, size_t cb, Bytes& der) {
  // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
  if (!pb || cb < 96 + 1) return NTE_BAD_DATA;
  auto appendLen = [](Bytes& out, size_t n) {
    if (n < 0x80) {
      out.push_back(static_cast<uint8_t>(n));
    } else {
      Bytes len;
      for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(0x80 | len.size()));
      out.insert(out.end(), len.begin(), len.end());
    }
  };
  auto integer = [&](Bytes& out, const uint8_t* v) {
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    bool pad = v[skip] & 0x80;
    out.push_back(0x02);
    appendLen(out, 32 - skip + (pad ? 1 : 0));
    if (pad) out.push_back(0);
    out.insert(out.end(), v + skip, v + 32);
  };
  auto octets = [&](Bytes& out, const uint8_t* v, size_t n) {
    out.push_back(0x04);
    appendLen(out, n);
    out.insert(out.end(), v, v + n);
  };
  Bytes body;
  integer(body, pb);
  integer(body, pb + 32);
  octets(body, pb + 64, 32);
  octets(body, pb + 96, cb - 96);
  der.clear();
  der.push_back(0x30);
  appendLen(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  return S_OK;
}

EvpPkeyPtr Sm2PublicKeyFromXY(const uint8_t* x, const uint8_t* y) {
  uint8_t pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, x, 32);
  std::memcpy(pub + 33, y, 32);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub), OSSL_PARAM_construct_end()};
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    return nullptr;
  return EvpPkeyPtr(key);
}

}  // namespace paxlet
