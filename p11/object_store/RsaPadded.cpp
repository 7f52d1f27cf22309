/*
 * Builds the Init calls for RSA mechanisms whose padding the module does itself. ReadPssParams
 * checks a mechanism's PSS parameters against the modulus and turns them into a PSS_CHOICE.
 * CPssInput then either hashes the incoming data or collects a ready hash of exactly the chosen
 * length. The sign operation PSS-encodes that hash and has the key raise the block with
 * RawSignWithKey, while the verify operation checks the signature on the host against the modulus
 * and exponent. OAEP decryption gathers exactly one modulus-length ciphertext, has the key apply
 * the bare private operation, and decodes the padding here; each Init hands over op only once its
 * operation is ready.
 */
#include "object_store/RsaPadded.h"

#include <cstring>

#include "crypto/RsaPadding.h"
#include "paxlet/OpenSslPtr.h"

namespace p11 {
namespace {

// Upper bound on the OAEP label taken from the caller's parameters; a longer label is refused with
// CKR_MECHANISM_PARAM_INVALID.
constexpr CK_ULONG kOaepLabelMax = 0x10000;

// The hash a PSS mechanism computes itself; 0 for CKM_RSA_PKCS_PSS.
CK_MECHANISM_TYPE OwnHash(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_SHA1_RSA_PKCS_PSS: return CKM_SHA_1;
    case CKM_SHA256_RSA_PKCS_PSS: return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS_PSS: return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS_PSS: return CKM_SHA512;
    // CKM_RSA_PKCS_PSS and every non-PSS mechanism land here, so IsRsaPssMechanism can treat 0 as
    // "no hash of its own".
    default: return 0;
  }
}

// Only called with one of OwnHash's four nonzero results, so the default is not reached from this
// file.
CK_RSA_PKCS_MGF_TYPE MgfOfHash(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1: return CKG_MGF1_SHA1;
    case CKM_SHA256: return CKG_MGF1_SHA256;
    case CKM_SHA384: return CKG_MGF1_SHA384;
    case CKM_SHA512: return CKG_MGF1_SHA512;
    default: return 0;
  }
}

// Bit length of a big-endian modulus, ignoring leading zero bytes. For example, {0x00, 0x0F, 0xFF}
// skips one byte, starts at 16 bits, and drops four for the zero top bits of 0x0F, giving 12. An
// all-zero or empty value gives 0.
size_t ModulusBits(const Bytes& n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  size_t ulBits = (n.size() - i) * 8;
  for (uint8_t top = n[i]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) --ulBits;
  return ulBits;
}

// The hash, the MGF1 hash and the salt length one PSS operation uses, as accepted by
// ReadPssParams.
struct PSS_CHOICE {
  const EVP_MD* md = nullptr;
  const EVP_MD* mgf = nullptr;
  size_t ulSalt = 0;
  bool bHashes = false;  // the mechanism hashes the data itself
};

// CK_RSA_PKCS_PSS_PARAMS as PKCS#11 has them: a mechanism with a hash of its
// own takes only that hash and its MGF1; the salt must fit the key.
CK_RV ReadPssParams(const CK_MECHANISM& mech, const Bytes& n, PSS_CHOICE& choice) {
  // The parameter must be exactly one CK_RSA_PKCS_PSS_PARAMS; it is copied into a local before any
  // field is read.
  if (mech.pParameter == nullptr || mech.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_RSA_PKCS_PSS_PARAMS params;
  std::memcpy(&params, mech.pParameter, sizeof(params));
  CK_MECHANISM_TYPE own = OwnHash(mech.mechanism);
  // For CKM_SHA256_RSA_PKCS_PSS, hashAlg must be CKM_SHA256 and mgf must be CKG_MGF1_SHA256. Bare
  // CKM_RSA_PKCS_PSS (own 0) accepts any pair that HashOfMechanism and HashOfMgf both recognise.
  if (own != 0 && (params.hashAlg != own || params.mgf != MgfOfHash(own))) return CKR_MECHANISM_PARAM_INVALID;
  choice.md = HashOfMechanism(params.hashAlg);
  choice.mgf = HashOfMgf(params.mgf);
  if (choice.md == nullptr || choice.mgf == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  // The salt length is checked against the modulus bits and the digest size here, so a salt that
  // cannot fit the key is refused at Init rather than at Final.
  if (!PssSaltFits(ModulusBits(n), static_cast<size_t>(EVP_MD_get_size(choice.md)), params.sLen)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  choice.ulSalt = params.sLen;
  choice.bHashes = own != 0;
  return CKR_OK;
}

// What a PSS operation signs or checks: the hash it computes over the data,
// or the caller's ready hash (at most the hash's length is taken).
class CPssInput {
 public:
  // With bHashes false no digest context is made, and whether m_ctx is empty is what Update and
  // Digest later use to pick their path.
  CK_RV Init(const PSS_CHOICE& choice) {
    m_choice = choice;
    if (!choice.bHashes) return CKR_OK;
    m_ctx.reset(EVP_MD_CTX_new());
    return m_ctx && EVP_DigestInit_ex(m_ctx.get(), choice.md, nullptr) == 1 ? CKR_OK : CKR_HOST_MEMORY;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen) {
    if (m_ctx) return ulLen == 0 || EVP_DigestUpdate(m_ctx.get(), pb, ulLen) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    // Raw path: the input may total at most the hash length. With SHA-256 (32 bytes), updates of
    // 20 and then 13 bytes fail on the second, because 13 > 32 - 20. m_hash never grows past the
    // length, so the subtraction cannot wrap.
    if (ulLen > HashLength() - m_hash.size()) return CKR_DATA_LEN_RANGE;
    if (ulLen != 0) m_hash.insert(m_hash.end(), pb, pb + ulLen);
    return CKR_OK;
  }
  CK_RV Digest(SecureBytes& hash) {
    if (m_ctx) {
      // Sized for the largest digest first, then trimmed to the length the digest actually
      // produced.
      hash.assign(EVP_MAX_MD_SIZE, 0);
      unsigned int ulLen = 0;
      if (EVP_DigestFinal_ex(m_ctx.get(), hash.data(), &ulLen) != 1) return CKR_FUNCTION_FAILED;
      hash.resize(ulLen);
      return CKR_OK;
    }
    // A ready hash shorter than the digest size is only caught here, at Final.
    if (m_hash.size() != HashLength()) return CKR_DATA_LEN_RANGE;
    hash = m_hash;
    return CKR_OK;
  }
  const PSS_CHOICE& Choice() const { return m_choice; }

 private:
  size_t HashLength() const { return static_cast<size_t>(EVP_MD_get_size(m_choice.md)); }
  PSS_CHOICE m_choice;
  ossl::EvpMdCtxPtr m_ctx;
  SecureBytes m_hash;
};

// PSS signing: the block padded here, raised on the key.
class CRsaPssSignOperation final : public CCryptoOperation {
 public:
  // n is the key's modulus; its byte size is the signature length, and the private key on the
  // device is addressed by loc.
  CRsaPssSignOperation(const DEVICE_REF& dev, uint32_t loc, Bytes n) : m_dev(dev), m_loc(loc), m_n(std::move(n)) {}
  CK_RV Init(const PSS_CHOICE& choice) { return m_input.Init(choice); }
  // Nothing comes out of Update; Final yields a signature as long as the modulus, e.g. 256 bytes
  // for a 2048-bit key.
  CK_RV OutputLength(size_t, bool bFinal, size_t& ulOut) override {
    ulOut = bFinal ? m_n.size() : 0;
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    out.clear();
    return m_input.Update(pb, ulLen);
  }
  CK_RV Final(SecureBytes& out) override {
    SecureBytes hash;
    CK_RV rv = m_input.Digest(hash);
    if (rv != CKR_OK) return rv;
    const PSS_CHOICE& c = m_input.Choice();
    Bytes block, sig;
    // PssEncode builds the padded block from the hash; the device then applies only the raw
    // private operation to it at m_loc.
    rv = PssEncode(m_n, c.md, c.mgf, c.ulSalt, hash.data(), hash.size(), block);
    if (rv == CKR_OK) rv = m_dev.pDev->RawSignWithKey(m_dev.hDev, m_loc, block.data(), block.size(), sig);
    if (rv != CKR_OK) return rv;
    out.assign(sig.begin(), sig.end());
    return CKR_OK;
  }

 private:
  DEVICE_REF m_dev;
  uint32_t m_loc;
  Bytes m_n;
  CPssInput m_input;
};

// Verification runs entirely on the host with the modulus and public exponent; m_input is the base
// class's CPssInput, and Check receives its digest together with the signature.
class CRsaPssVerifyOperation final : public CDigestVerifyOperation<CPssInput> {
 public:
  CRsaPssVerifyOperation(Bytes n, Bytes e) : m_n(std::move(n)), m_e(std::move(e)) {}
  CK_RV Init(const PSS_CHOICE& choice) { return m_input.Init(choice); }
  // A PSS signature carries no data to recover.
  CK_RV Recover(const uint8_t*, size_t, SecureBytes&) override { return CKR_MECHANISM_INVALID; }

 private:
  CK_RV Check(const SecureBytes& hash, const uint8_t* pbSig, size_t ulSig) override {
    const PSS_CHOICE& c = m_input.Choice();
    return PssVerify(m_n, m_e, c.md, c.mgf, c.ulSalt, hash.data(), hash.size(), pbSig, ulSig);
  }
  Bytes m_n, m_e;
};

// OAEP: the bare private operation on the key, the padding checked here.
class CRsaOaepDecryptOperation final : public CCryptoOperation {
 public:
  // ulModLen is the modulus byte length, md is the OAEP hash applied to the label, and mgf is the
  // hash driving MGF1.
  CRsaOaepDecryptOperation(const DEVICE_REF& dev, uint32_t loc, size_t ulModLen, const EVP_MD* md, const EVP_MD* mgf,
                           Bytes label)
      : m_dev(dev), m_loc(loc), m_ulModLen(ulModLen), m_md(md), m_mgf(mgf), m_label(std::move(label)) {}
  // Final may write up to a modulus length; the decoded message is shorter by the padding.
  CK_RV OutputLength(size_t, bool bFinal, size_t& ulOut) override {
    ulOut = bFinal ? m_ulModLen : 0;
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    out.clear();
    // Ciphertext may arrive over several updates but may total at most one modulus length; m_data
    // never exceeds it, so the subtraction cannot wrap.
    if (ulLen > m_ulModLen - m_data.size()) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (ulLen != 0) m_data.insert(m_data.end(), pb, pb + ulLen);
    return CKR_OK;
  }
  CK_RV Final(SecureBytes& out) override {
    // Only a complete ciphertext, e.g. exactly 256 bytes for a 2048-bit key, is sent to the
    // device.
    if (m_data.size() != m_ulModLen) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    SecureBytes block;
    CK_RV rv = m_dev.pDev->DecryptWithKey(m_dev.hDev, m_loc, true, m_data.data(), m_data.size(), block);
    if (rv != CKR_OK) return rv;
    // OaepDecode needs a full modulus-length block; any other size from the device is reported as
    // invalid ciphertext.
    if (block.size() != m_ulModLen) return CKR_ENCRYPTED_DATA_INVALID;
    return OaepDecode(m_md, m_mgf, m_label, block, out);
  }

 private:
  DEVICE_REF m_dev;
  uint32_t m_loc;
  size_t m_ulModLen;
  const EVP_MD* m_md;
  const EVP_MD* m_mgf;
  Bytes m_label;
  SecureBytes m_data;
};

}  // namespace

// True for bare PSS and for the four PSS mechanisms that hash the data themselves.
bool IsRsaPssMechanism(CK_MECHANISM_TYPE mech) { return mech == CKM_RSA_PKCS_PSS || OwnHash(mech) != 0; }

CK_RV RsaPssSignInit(const CK_MECHANISM& mech, const CP11Object& key, uint32_t loc, const DEVICE_REF& dev,
                     OperationPtr& op) {
  if (!dev.pDev->HasRawRsaSign(dev.hDev)) return CKR_MECHANISM_INVALID;
  Bytes n = key.GetBytes(CKA_MODULUS);
  PSS_CHOICE choice;
  CK_RV rv = ReadPssParams(mech, n, choice);
  if (rv != CKR_OK) return rv;
  // op is replaced only after Init succeeds, so on failure the caller's op is left as it was.
  auto sign = std::make_unique<CRsaPssSignOperation>(dev, loc, std::move(n));
  rv = sign->Init(choice);
  if (rv == CKR_OK) op = std::move(sign);
  return rv;
}

CK_RV RsaPssVerifyInit(const CK_MECHANISM& mech, const CP11Object& key, const DEVICE_REF& dev, OperationPtr& op) {
  if (!dev.pDev->HasRawRsaSign(dev.hDev)) return CKR_MECHANISM_INVALID;
  Bytes n = key.GetBytes(CKA_MODULUS);
  PSS_CHOICE choice;
  CK_RV rv = ReadPssParams(mech, n, choice);
  if (rv != CKR_OK) return rv;
  // The verify operation keeps copies of the modulus and public exponent and does not keep the key
  // object.
  auto verify = std::make_unique<CRsaPssVerifyOperation>(std::move(n), key.GetBytes(CKA_PUBLIC_EXPONENT));
  rv = verify->Init(choice);
  if (rv == CKR_OK) op = std::move(verify);
  return rv;
}

CK_RV RsaOaepDecryptInit(const CK_MECHANISM& mech, const CP11Object& key, uint32_t loc, const DEVICE_REF& dev,
                         OperationPtr& op) {
  if (!dev.pDev->HasRawRsaSign(dev.hDev)) return CKR_MECHANISM_INVALID;
  if (mech.pParameter == nullptr || mech.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_RSA_PKCS_OAEP_PARAMS params;
  std::memcpy(&params, mech.pParameter, sizeof(params));
  // SHA-1 and SHA-256, as key transport uses them; the label is optional.
  const EVP_MD* md =
      params.hashAlg == CKM_SHA_1 || params.hashAlg == CKM_SHA256 ? HashOfMechanism(params.hashAlg) : nullptr;
  const EVP_MD* mgf = params.mgf == CKG_MGF1_SHA1 || params.mgf == CKG_MGF1_SHA256 ? HashOfMgf(params.mgf) : nullptr;
  // The label must be CKZ_DATA_SPECIFIED. A null pointer is accepted only with length 0, and that
  // case yields an empty label.
  if (md == nullptr || mgf == nullptr || params.source != CKZ_DATA_SPECIFIED ||
      (params.pSourceData == nullptr && params.ulSourceDataLen != 0) || params.ulSourceDataLen > kOaepLabelMax) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  size_t ulModLen = key.GetBytes(CKA_MODULUS).size();
  // OAEP needs room for two hashes plus two bytes, so SHA-256 requires a modulus of at least 66
  // bytes and SHA-1 at least 42.
  if (ulModLen < 2 * static_cast<size_t>(EVP_MD_get_size(md)) + 2) return CKR_MECHANISM_PARAM_INVALID;
  const auto* pbLabel = static_cast<const uint8_t*>(params.pSourceData);
  // The label is copied, so the operation keeps no pointer into the caller's parameter.
  Bytes label = params.ulSourceDataLen != 0 ? Bytes(pbLabel, pbLabel + params.ulSourceDataLen) : Bytes();
  op = std::make_unique<CRsaOaepDecryptOperation>(dev, loc, ulModLen, md, mgf, std::move(label));
  return CKR_OK;
}

}  // namespace p11
