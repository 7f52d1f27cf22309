/*
 * Software steps around the key's own operations, built on OpenSSL and the SM2 toolkit: DigestInfo
 * prefixes and digest lengths, SM3 and the SM2 Z value, raw RSA public exponentiation with PKCS#1
 * v1.5 encryption padding and signature recovery, SM2 signature checks and encryption with a
 * public point, and certificate facts. Keys arrive as big-endian byte strings (n and e, or x and
 * y). Each function builds the OpenSSL object it needs and frees it before returning. OpenSSL
 * failures come back as SoftFailure, a device-range code, while malformed input gets its own
 * PKCS#11 or module code.
 */
#include "crypto/SoftCrypto.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "paxlet/OpenSslPtr.h"
#include "paxlet/Sm2Toolkit.h"

namespace p11 {
namespace {

using ossl::BnCtxPtr;
using ossl::BnPtr;
using ossl::BufferPtr;
using ossl::EvpPkeyCtxPtr;
using ossl::EvpPkeyPtr;
using ossl::SecretBnPtr;
using ossl::X509Ptr;

// Left-pads with zeros to ulLen; the result is empty when the number does not fit.
Bytes BnToBytes(const BIGNUM* bn, size_t ulLen) {
  Bytes out(ulLen, 0);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(ulLen)) < 0) out.clear();
  return out;
}

// The SM2 public key as an EVP_PKEY; null when the point is not on the curve.
EvpPkeyPtr Sm2PublicKey(const Bytes& x, const Bytes& y) {
  // Each coordinate is right-aligned in 32 bytes of an uncompressed point 04 || X || Y; a 31-byte
  // x goes in at offset 2.
  if (x.size() > 32 || y.size() > 32) return nullptr;
  unsigned char point[65] = {0x04};
  std::memcpy(point + 1 + 32 - x.size(), x.data(), x.size());
  std::memcpy(point + 33 + 32 - y.size(), y.data(), y.size());
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  EvpPkeyPtr key(pkey);
  EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The public check rejects a point that is not on the curve, so an off-curve key never reaches
  // the caller.
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return nullptr;
  return key;
}

CK_RV SoftFailure() { return DeviceRv(static_cast<uint32_t>(CKR_FUNCTION_FAILED)); }

}  // namespace

// The DER header placed before the hash in a PKCS#1 v1.5 DigestInfo. It is empty for other
// mechanisms such as SM3, which have no such header.
Bytes DigestInfoPrefix(CK_MECHANISM_TYPE mech) {
  static const uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  static const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  switch (mech) {
    case CKM_MD5: return Bytes(kMd5, kMd5 + sizeof(kMd5));
    case CKM_SHA_1: return Bytes(kSha1, kSha1 + sizeof(kSha1));
    case CKM_SHA256: return Bytes(kSha256, kSha256 + sizeof(kSha256));
    default: return Bytes();
  }
}

// The default of 32 covers SHA-256 and SM3, and any other mechanism too.
size_t DigestLength(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_MD5: return 16;
    case CKM_SHA_1: return 20;
    default: return 32;
  }
}

Bytes Sm3(const uint8_t* pb, size_t ulLen) {
  Bytes out(32, 0);
  unsigned int ulOut = 0;
  // An empty result marks failure.
  if (EVP_Digest(pb, ulLen, out.data(), &ulOut, EVP_sm3(), nullptr) != 1) out.clear();
  return out;
}

CK_RV Sm2Z(const uint8_t* pbId, size_t ulIdLen, const Bytes& x, const Bytes& y, Bytes& z) {
  // The ID's bit length must fit in 16 bits, as the SM2 Z value requires: 8191 bytes is 65528
  // bits.
  if (ulIdLen >= 8192 || x.size() > 32 || y.size() > 32) return CKR_MECHANISM_PARAM_INVALID;
  unsigned char xy[64] = {};
  // Coordinates are right-aligned in their 32-byte halves; an empty one stays all zero.
  if (!x.empty()) std::memcpy(xy + 32 - x.size(), x.data(), x.size());
  if (!y.empty()) std::memcpy(xy + 64 - y.size(), y.data(), y.size());
  z.assign(32, 0);
  if (paxlet::sm2::ComputeZ(xy, pbId, ulIdLen, z.data())) return CKR_OK;
  z.clear();
  return SoftFailure();
}

CK_RV RsaPublicRaw(const Bytes& n, const Bytes& e, const uint8_t* pbIn, size_t ulIn, Bytes& out) {
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr bnN(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  BnPtr bnE(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  // Uses a clearing big number because the input may be a padded plaintext.
  SecretBnPtr bnIn(BN_bin2bn(pbIn, static_cast<int>(ulIn), nullptr));  // a padded plaintext when encrypting
  BnPtr bnOut(BN_new());
  if (!ctx || !bnN || !bnE || !bnIn || !bnOut || BN_is_zero(bnN.get())) return SoftFailure();
  // Input not below the modulus is data error rather than a failure, and RsaRecoverPkcs1 turns it
  // into a bad signature.
  if (BN_cmp(bnIn.get(), bnN.get()) >= 0) return CKR_DATA_INVALID;
  if (BN_mod_exp(bnOut.get(), bnIn.get(), bnE.get(), bnN.get(), ctx.get()) != 1) return SoftFailure();
  // Padded to the modulus length, so the output always has n.size() bytes.
  out = BnToBytes(bnOut.get(), n.size());
  return out.empty() ? SoftFailure() : CKR_OK;
}

CK_RV RsaPublicEncrypt(const Bytes& n, const Bytes& e, const uint8_t* pbIn, size_t ulIn, Bytes& out) {
  size_t k = n.size();
  // Checking k < 11 first stops k - 11 from wrapping. A 256-byte modulus takes at most 245 bytes
  // of input.
  if (k < 11 || ulIn > k - 11) return ORVA_RV_RSA_LENGTH;
  SecureBytes block(k, 0);
  block[1] = 0x02;
  // Block layout is 00 02 PS 00 M; for k 256 and 32 input bytes, PS is 221 bytes. It is never
  // shorter than 8, given the length check above.
  size_t ulPad = k - 3 - ulIn;
  if (RAND_bytes(block.data() + 2, static_cast<int>(ulPad)) != 1) return SoftFailure();
  // Bit 1 forced on keeps every padding byte non-zero.
  for (size_t i = 0; i < ulPad; ++i) block[2 + i] |= 0x02;
  block[2 + ulPad] = 0x00;
  if (ulIn != 0) std::memcpy(block.data() + 3 + ulPad, pbIn, ulIn);
  return RsaPublicRaw(n, e, block.data(), block.size(), out);
}

CK_RV RsaRecoverPkcs1(const Bytes& n, const Bytes& e, const uint8_t* pbSig, size_t ulSig, Bytes& content) {
  if (ulSig != n.size()) return ORVA_RV_RSA_LENGTH;
  Bytes block;
  CK_RV rv = RsaPublicRaw(n, e, pbSig, ulSig, block);
  // A signature not below the modulus is reported as an invalid signature.
  if (rv == CKR_DATA_INVALID) return CKR_SIGNATURE_INVALID;
  if (rv != CKR_OK) return rv;
  size_t i = 2;
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x01) return ORVA_RV_RSA_BLOCK;
  while (i < block.size() && block[i] != 0x00) ++i;
  // The 00 separator must exist and the 01-type padding must be at least 8 bytes long. A separator
  // at index 10 gives exactly 8, and the content starts at index 11.
  if (i == block.size() || i - 2 < 8) return ORVA_RV_RSA_BLOCK;
  content.assign(block.begin() + i + 1, block.end());
  return CKR_OK;
}

CK_RV RsaVerifyPkcs1(const Bytes& n, const Bytes& e, const uint8_t* pbSig, size_t ulSig, const Bytes& expected) {
  Bytes content;
  CK_RV rv = RsaRecoverPkcs1(n, e, pbSig, ulSig, content);
  if (rv != CKR_OK) return rv;
  // The whole recovered content must match, e.g. DigestInfo prefix plus hash.
  return content == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV Sm2VerifyDigest(const Bytes& x, const Bytes& y, const uint8_t* pbDigest, size_t ulDigest, const uint8_t* pbSig,
                      size_t ulSig) {
  // The signature is raw r || s, 32 bytes each; it is turned into DER for OpenSSL.
  if (ulSig != 64) return CKR_SIGNATURE_LEN_RANGE;
  EvpPkeyPtr key = Sm2PublicKey(x, y);
  // An unusable public point is reported as a bad key handle.
  if (!key) return CKR_KEY_HANDLE_INVALID;
  Bytes der;
  if (!paxlet::sm2::RawSignatureToDer(pbSig, &der)) return SoftFailure();
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // A context or init failure becomes -1, so it reaches SoftFailure rather than the
  // invalid-signature path.
  int ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
               ? EVP_PKEY_verify(ctx.get(), der.data(), der.size(), pbDigest, ulDigest)
               : -1;
  if (ok == 1) return CKR_OK;
  return ok == 0 ? CKR_SIGNATURE_INVALID : SoftFailure();
}

CK_RV Sm2Encrypt(const Bytes& x, const Bytes& y, const uint8_t* pbIn, size_t ulIn, Bytes& out) {
  // Empty plaintext is refused before any key is built.
  if (ulIn == 0) return CKR_DATA_LEN_RANGE;
  EvpPkeyPtr key = Sm2PublicKey(x, y);
  if (!key) return CKR_KEY_HANDLE_INVALID;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t ulDer = 0;
  // The first call with no output buffer only asks how large the DER ciphertext will be.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_encrypt(ctx.get(), nullptr, &ulDer, pbIn, ulIn) != 1) {
    return SoftFailure();
  }
  Bytes der(ulDer);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &ulDer, pbIn, ulIn) != 1) return SoftFailure();
  // OpenSSL answers SEQUENCE { x, y, C3, C2 }; the key's order is 04 x y C2 C3.
  paxlet::sm2::Cipher cipher;
  if (!paxlet::sm2::CipherFromDer(der.data(), ulDer, &cipher)) return SoftFailure();
  paxlet::sm2::CipherToC1C2C3(cipher, &out);
  return CKR_OK;
}

// Fills facts from a DER certificate. It returns true only if subject, issuer and serial encode to
// non-empty DER and both validity dates convert.
bool ParseCertificate(const Bytes& der, CERT_FACTS& facts) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  // The i2d functions allocate their output; BufferPtr frees it once the bytes have been copied
  // out.
  auto encode = [](const auto* obj, auto fn) {
    unsigned char* pOut = nullptr;
    int n = fn(obj, &pOut);
    BufferPtr owned(pOut);
    Bytes out;
    if (n > 0) out.assign(pOut, pOut + n);
    return out;
  };
  facts.subject = encode(X509_get_subject_name(cert.get()), i2d_X509_NAME);
  facts.issuer = encode(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
  facts.serial = encode(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
  // Formats a time as year/month/day hh:mm:ss GMT, with month, day and time fields zero-padded to
  // two digits.
  auto date = [](const ASN1_TIME* t, std::string& text) {
    struct tm tmv {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1) return false;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d/%02d/%02d %02d:%02d:%02d GMT", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    text = buf;
    return true;
  };
  return !facts.subject.empty() && !facts.issuer.empty() && !facts.serial.empty() &&
         date(X509_get0_notBefore(cert.get()), facts.notBefore) && date(X509_get0_notAfter(cert.get()), facts.notAfter);
}

}  // namespace p11
