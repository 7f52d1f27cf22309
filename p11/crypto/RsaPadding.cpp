// OpenSSL 3 keeps the padding steps alone (without a private key in hand)
// only in its older RSA interface, which it marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/RsaPadding.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <memory>

#include "paxlet/OpenSslPtr.h"

namespace p11 {
namespace {

// Bit 31 moves CKR_FUNCTION_FAILED (0x6) into the device range as 0x80000006.
CK_RV SoftFailure() { return DeviceRv(static_cast<uint32_t>(CKR_FUNCTION_FAILED)); }

struct RsaFree {
  void operator()(RSA* p) const { RSA_free(p); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// Modulus and exponent come as big-endian bytes. When RSA_set0_key succeeds the RSA owns both
// numbers; otherwise they are freed here.
RsaPtr PublicRsa(const Bytes& n, const Bytes& e) {
  RsaPtr rsa(RSA_new());
  BIGNUM* bnN = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bnE = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  if (!rsa || bnN == nullptr || bnE == nullptr || RSA_set0_key(rsa.get(), bnN, bnE, nullptr) != 1) {
    BN_free(bnN);
    BN_free(bnE);
    return nullptr;
  }
  return rsa;
}

// If EVP_PKEY_assign_RSA fails, the RSA is still held by rsa and is freed on return.
ossl::EvpPkeyPtr PublicKey(const Bytes& n, const Bytes& e) {
  RsaPtr rsa = PublicRsa(n, e);
  ossl::EvpPkeyPtr key(EVP_PKEY_new());
  if (!rsa || !key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return nullptr;
  rsa.release();  // the key owns it now
  return key;
}

}  // namespace

const EVP_MD* HashOfMechanism(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA224: return EVP_sha224();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

const EVP_MD* HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1: return EVP_sha1();
    case CKG_MGF1_SHA224: return EVP_sha224();
    case CKG_MGF1_SHA256: return EVP_sha256();
    case CKG_MGF1_SHA384: return EVP_sha384();
    case CKG_MGF1_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Example: a 2048-bit modulus gives (2048 + 6) / 8 = 256 bytes, so with a 32-byte SHA-256 hash the
// salt can be at most 256 - 32 - 2 = 222 bytes.
bool PssSaltFits(size_t ulModBits, size_t ulHash, size_t ulSalt) {
  // The encoded message has modBits - 1 bits: hash, salt and two octets.
  size_t ulEmLen = (ulModBits + 6) / 8;
  // The first test stops the unsigned subtraction from wrapping when the hash alone is too long.
  return ulHash + 2 <= ulEmLen && ulSalt <= ulEmLen - ulHash - 2;
}

CK_RV PssEncode(const Bytes& n, const EVP_MD* md, const EVP_MD* mgf, size_t ulSalt, const uint8_t* pbHash,
                size_t ulHash, Bytes& block) {
  // The hash must have exactly the size of md, e.g. 32 bytes for SHA-256.
  if (md == nullptr || mgf == nullptr || ulHash != static_cast<size_t>(EVP_MD_get_size(md))) return CKR_DATA_LEN_RANGE;
  // The padding reads only the modulus size; any exponent completes the key.
  static const Bytes kExponent = {0x01, 0x00, 0x01};
  RsaPtr rsa = PublicRsa(n, kExponent);
  if (!rsa) return SoftFailure();
  // The bit count is taken from n itself, so leading zero bytes in the stored modulus do not
  // change it.
  if (!PssSaltFits(static_cast<size_t>(RSA_bits(rsa.get())), ulHash, ulSalt)) return CKR_MECHANISM_PARAM_INVALID;
  // RSA_size gives the modulus length in bytes without leading zeros.
  Bytes em(static_cast<size_t>(RSA_size(rsa.get())), 0);
  if (RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), em.data(), pbHash, md, mgf, static_cast<int>(ulSalt)) != 1) {
    return SoftFailure();
  }
  // The private operation takes a block of the modulus length as the key stores it.
  if (em.size() > n.size()) return SoftFailure();
  // Zero bytes are added in front to match n's stored length: a 257-byte n with a leading zero
  // gives one zero, then 256 encoded bytes.
  block.assign(n.size() - em.size(), 0);
  block.insert(block.end(), em.begin(), em.end());
  return CKR_OK;
}

CK_RV PssVerify(const Bytes& n, const Bytes& e, const EVP_MD* md, const EVP_MD* mgf, size_t ulSalt,
                const uint8_t* pbHash, size_t ulHash, const uint8_t* pbSig, size_t ulSig) {
  // The signature must be exactly as long as the stored modulus.
  if (ulSig != n.size()) return CKR_SIGNATURE_LEN_RANGE;
  if (md == nullptr || mgf == nullptr || ulHash != static_cast<size_t>(EVP_MD_get_size(md))) return CKR_DATA_LEN_RANGE;
  ossl::EvpPkeyPtr key = PublicKey(n, e);
  if (!key) return SoftFailure();
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Every PSS setting must be accepted, or the check is not attempted at all.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(ulSalt)) != 1) {
    return SoftFailure();
  }
  int ok = EVP_PKEY_verify(ctx.get(), pbSig, ulSig, pbHash, ulHash);
  // Both a mismatch (0) and an error (negative) are reported as an invalid signature.
  return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV OaepDecode(const EVP_MD* md, const EVP_MD* mgf, const Bytes& label, const SecureBytes& block, SecureBytes& out) {
  if (md == nullptr || mgf == nullptr || block.empty()) return SoftFailure();
  // The message can be no longer than the block, so a block-sized buffer always suffices.
  SecureBytes message(block.size(), 0);
  // Constant time in OpenSSL: a wrong block tells nothing about where it went wrong.
  int nLen = RSA_padding_check_PKCS1_OAEP_mgf1(message.data(), static_cast<int>(message.size()), block.data(),
                                               static_cast<int>(block.size()), static_cast<int>(block.size()),
                                               label.data(), static_cast<int>(label.size()), md, mgf);
  if (nLen < 0) return CKR_ENCRYPTED_DATA_INVALID;
  message.resize(static_cast<size_t>(nLen));
  // out is replaced only once decoding has succeeded.
  out = std::move(message);
  return CKR_OK;
}

}  // namespace p11
