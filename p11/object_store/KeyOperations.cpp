// The cryptographic operations of the key classes: each Init checks the
// mechanism and hands back a context that carries the running state.
#include <strings.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <string>

#include "crypto/Digest.h"
#include "crypto/SoftCrypto.h"
#include "object_store/P11Object.h"
#include "object_store/RsaPadded.h"
#include "paxlet/Sm2Toolkit.h"

namespace p11 {
namespace {

// 0x20000 is 131072 bytes. When the key hashes the message itself, the whole message is kept, and
// a longer one fails with CKR_DATA_LEN_RANGE.
constexpr size_t kSm2RawMessageMax = 0x20000;
// Compared case-insensitively with the start of a kept message to choose the XML signing mode.
const char kXmlHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

CK_RV Append(SecureBytes& buf, size_t ulMax, const uint8_t* pb, size_t ulLen) {
  // Written as a subtraction so that a huge ulLen cannot overflow the sum. With ulMax 256 and 200
  // bytes held, adding 57 fails and the buffer stays unchanged. This relies on buf never exceeding
  // ulMax, which holds while only Append grows it.
  if (ulLen > ulMax - buf.size()) return CKR_DATA_LEN_RANGE;
  if (ulLen != 0) buf.insert(buf.end(), pb, pb + ulLen);
  return CKR_OK;
}

// What a PKCS#1 signature carries: DigestInfo and hash when a digest runs,
// else the caller's data.
CK_RV Pkcs1Content(CDigest* pDigest, const SecureBytes& data, SecureBytes& block) {
  // CKM_RSA_PKCS has no digest, so the buffered data is signed as given.
  if (pDigest == nullptr) {
    block = data;
    return CKR_OK;
  }
  SecureBytes hash;
  CK_RV rv = pDigest->Final(hash);
  if (rv != CKR_OK) return rv;
  // The digest's DigestInfo prefix comes first and the hash follows it.
  block.assign(pDigest->Prefix().begin(), pDigest->Prefix().end());
  block.insert(block.end(), hash.begin(), hash.end());
  return CKR_OK;
}

// Signing with an RSA key on the USB key: the block is the DigestInfo and
// hash (or the caller's data), which the key pads and signs.
class CRsaSignOperation final : public CCryptoOperation {
 public:
  CRsaSignOperation(const DEVICE_REF& dev, uint32_t loc, size_t ulModLen, std::unique_ptr<CDigest> digest)
      : m_dev(dev), m_loc(loc), m_ulModLen(ulModLen), m_digest(std::move(digest)) {}
  // Nothing comes out of Update; Final yields one modulus-length signature.
  CK_RV OutputLength(size_t, bool bFinal, size_t& ulOut) override {
    ulOut = bFinal ? m_ulModLen : 0;
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    // With a digest, data goes into the hash; otherwise it is buffered, up to the modulus length.
    if (m_digest) return m_digest->Update(pb, ulLen, out);
    out.clear();
    return Append(m_data, m_ulModLen, pb, ulLen);
  }
  CK_RV Final(SecureBytes& out) override {
    SecureBytes block;
    CK_RV rv = Pkcs1Content(m_digest.get(), m_data, block);
    if (rv != CKR_OK) return rv;
    Bytes sig;
    // The key pads the block and signs it; m_loc selects the private key on the device.
    rv = m_dev.pDev->SignWithKey(m_dev.hDev, m_loc, 0, 0, block.data(), block.size(), sig);
    if (rv != CKR_OK) return rv;
    out.assign(sig.begin(), sig.end());
    return CKR_OK;
  }

 private:
  DEVICE_REF m_dev;
  uint32_t m_loc;
  size_t m_ulModLen;
  std::unique_ptr<CDigest> m_digest;
  // Filled only when no digest runs.
  SecureBytes m_data;
};

// SM2 digest handling shared by signing and verification: Z first, then the
// data, through an SM3 hash on the key; or the caller's ready digest.
class CSm2DigestFeed {
 public:
  // For CKM_SM2_SIGN the caller's data is itself the digest and is buffered, up to ulBufferMax.
  // For CKM_SM2_SM3_SIGN the mechanism parameter is the signer ID: Z is derived from that ID and
  // the key's public X and Y, then fed into an SM3 hash on the key ahead of any data.
  CK_RV Init(const CK_MECHANISM& mech, const CP11Object& key, const DEVICE_REF& dev, size_t ulBufferMax) {
    m_ulBufferMax = ulBufferMax;
    if (mech.mechanism == CKM_SM2_SIGN) return CKR_OK;
    // A null parameter is accepted only with length zero, which then means an empty ID.
    if (mech.pParameter == nullptr && mech.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const auto* pbId = static_cast<const uint8_t*>(mech.pParameter);
    m_bDefaultId = mech.ulParameterLen == paxlet::sm2::kDefaultIdLen &&
                   std::memcmp(pbId, paxlet::sm2::kDefaultId, paxlet::sm2::kDefaultIdLen) == 0;
    Bytes z;
    CK_RV rv = Sm2Z(pbId, mech.ulParameterLen, key.GetBytes(CKA_SM2_X), key.GetBytes(CKA_SM2_Y), z);
    if (rv != CKR_OK) return rv;
    m_digest = CDigest::Create(CKM_SM3);
    rv = m_digest->Begin(dev);
    // Update's output is required by the interface but is not used here.
    SecureBytes none;
    if (rv == CKR_OK) rv = m_digest->Update(z.data(), z.size(), none);
    return rv;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen) {
    if (!m_digest) return Append(m_buffer, m_ulBufferMax, pb, ulLen);
    SecureBytes none;
    return m_digest->Update(pb, ulLen, none);
  }
  CK_RV Digest(SecureBytes& e) {
    if (!m_digest) {
      e = m_buffer;
      return CKR_OK;
    }
    return m_digest->Final(e);
  }
  // False for CKM_SM2_SIGN, where Digest hands back the buffered bytes.
  bool Hashing() const { return static_cast<bool>(m_digest); }
  bool DefaultId() const { return m_bDefaultId; }

 private:
  std::unique_ptr<CDigest> m_digest;
  SecureBytes m_buffer;
  size_t m_ulBufferMax = 0;
  bool m_bDefaultId = false;
};

class CSm2SignOperation final : public CCryptoOperation {
 public:
  CSm2SignOperation(const DEVICE_REF& dev, uint32_t loc) : m_dev(dev), m_loc(loc) {}
  CK_RV Init(const CK_MECHANISM& mech, const CP11Object& key) {
    // A key that hashes messages itself does so with the default signer ID;
    // other IDs keep to the hash computed here.
    m_bKeyHashes = mech.mechanism == CKM_SM2_SM3_SIGN && m_dev.pDev->HashCapability(m_dev.hDev) == 2;
    // Up to 256 bytes of ready digest are buffered for CKM_SM2_SIGN.
    CK_RV rv = m_feed.Init(mech, key, m_dev, 256);
    m_bKeyHashes = m_bKeyHashes && m_feed.DefaultId();
    return rv;
  }
  CK_RV OutputLength(size_t, bool bFinal, size_t& ulOut) override {
    ulOut = bFinal ? UK_SM2_SIGNATURE_LEN : 0;
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    out.clear();
    // The message is kept whole and also fed to the hash; Final uses the kept copy only if at
    // least one Update arrived.
    if (m_bKeyHashes) {
      CK_RV rv = Append(m_message, kSm2RawMessageMax, pb, ulLen);
      if (rv != CKR_OK) return rv;
      m_bMessageKept = true;
    }
    return m_feed.Update(pb, ulLen);
  }
  CK_RV Final(SecureBytes& out) override {
    Bytes sig;
    CK_RV rv;
    // With no Update, the flag is unset and the Z-only hash is signed in the given-digest mode.
    if (m_bMessageKept) {
      size_t ulXml = sizeof(kXmlHeader) - 1;
      // A message opening with the XML declaration, in any case, is signed in the XML mode; any
      // other message uses the plain message mode.
      uint32_t ulMode = m_message.size() >= ulXml &&
                                strncasecmp(reinterpret_cast<const char*>(m_message.data()), kXmlHeader, ulXml) == 0
                            ? UK_SIGN_MESSAGE_XML
                            : UK_SIGN_MESSAGE;
      rv = m_dev.pDev->SignWithKey(m_dev.hDev, m_loc, ulMode, 0, m_message.data(), m_message.size(), sig);
    } else {
      SecureBytes e;
      rv = m_feed.Digest(e);
      if (rv != CKR_OK) return rv;
      // The key signs e as a finished digest, whether it came from the SM3 hash or from the
      // caller.
      rv = m_dev.pDev->SignWithKey(m_dev.hDev, m_loc, UK_SIGN_GIVEN, 0, e.data(), e.size(), sig);
    }
    if (rv != CKR_OK) return rv;
    out.assign(sig.begin(), sig.end());
    return CKR_OK;
  }

 private:
  DEVICE_REF m_dev;
  uint32_t m_loc;
  CSm2DigestFeed m_feed;
  bool m_bKeyHashes = false;
  bool m_bMessageKept = false;
  SecureBytes m_message;
};

class CSm2VerifyOperation final : public CDigestVerifyOperation<CSm2DigestFeed> {
 public:
  CSm2VerifyOperation(Bytes x, Bytes y) : m_x(std::move(x)), m_y(std::move(y)) {}
  CK_RV Init(const CK_MECHANISM& mech, const CP11Object& key, const DEVICE_REF& dev) {
    // Verification buffers at most 64 bytes of ready digest for CKM_SM2_SIGN.
    return m_input.Init(mech, key, dev, 64);
  }

 private:
  CK_RV Check(const SecureBytes& e, const uint8_t* pbSig, size_t ulSig) override {
    // Verified in software against the public point passed in at construction.
    return Sm2VerifyDigest(m_x, m_y, e.data(), e.size(), pbSig, ulSig);
  }
  Bytes m_x, m_y;
};

class CRsaVerifyOperation final : public CCryptoOperation {
 public:
  CRsaVerifyOperation(Bytes n, Bytes e, std::unique_ptr<CDigest> digest)
      : m_n(std::move(n)), m_e(std::move(e)), m_digest(std::move(digest)) {}
  // Reports the modulus length; no output is produced during Update.
  CK_RV OutputLength(size_t, bool bFinal, size_t& ulOut) override {
    ulOut = bFinal ? m_n.size() : 0;
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    if (m_digest) return m_digest->Update(pb, ulLen, out);
    out.clear();
    return Append(m_data, m_n.size(), pb, ulLen);
  }
  // Verification finishes through VerifyFinal or Recover instead.
  CK_RV Final(SecureBytes&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV VerifyFinal(const uint8_t* pbSig, size_t ulSig) override {
    SecureBytes expected;
    // The expected content is rebuilt exactly as CRsaSignOperation builds its block, then checked
    // against the signature.
    CK_RV rv = Pkcs1Content(m_digest.get(), m_data, expected);
    if (rv != CKR_OK) return rv;
    return RsaVerifyPkcs1(m_n, m_e, pbSig, ulSig, Bytes(expected.begin(), expected.end()));
  }
  CK_RV Recover(const uint8_t* pbSig, size_t ulSig, SecureBytes& out) override {
    // Recovery is refused when a digest mechanism is in use; only plain CKM_RSA_PKCS content can
    // be recovered.
    if (m_digest) return CKR_MECHANISM_INVALID;
    Bytes content;
    CK_RV rv = RsaRecoverPkcs1(m_n, m_e, pbSig, ulSig, content);
    if (rv == CKR_OK) out.assign(content.begin(), content.end());
    return rv;
  }

 private:
  Bytes m_n, m_e;
  std::unique_ptr<CDigest> m_digest;
  SecureBytes m_data;
};

// Public-key encryption in software: RSA PKCS#1 v1.5 or SM2.
class CPublicEncryptOperation final : public CCryptoOperation {
 public:
  // For RSA, a and b are the modulus and public exponent; for SM2 they are the point's X and Y.
  CPublicEncryptOperation(bool bSm2, Bytes a, Bytes b, bool bRaw = false)
      : m_bSm2(bSm2), m_bRaw(bRaw), m_a(std::move(a)), m_b(std::move(b)) {}
  // SM2 input is capped at 150 bytes; RSA input at the modulus length.
  size_t Capacity() const { return m_bSm2 ? 150 : m_a.size(); }
  CK_RV OutputLength(size_t ulIn, bool bFinal, size_t& ulOut) override {
    // SM2 output is the whole plaintext plus the fixed overhead; RSA output is one modulus-length
    // block.
    ulOut = !bFinal ? 0 : m_bSm2 ? m_data.size() + ulIn + UK_SM2_CIPHER_OVERHEAD : m_a.size();
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    out.clear();
    return Append(m_data, Capacity(), pb, ulLen);
  }
  CK_RV Final(SecureBytes& out) override {
    Bytes cipher;
    CK_RV rv;
    if (m_bSm2) {
      if (m_data.size() + UK_SM2_CIPHER_OVERHEAD > 512) return ORVA_RV_SM2_CIPHER_LONG;
      rv = Sm2Encrypt(m_a, m_b, m_data.data(), m_data.size(), cipher);
    } else if (m_bRaw) {
      // The raw mechanism encrypts the block as given, zero-filled on the left.
      SecureBytes block(m_a.size() - m_data.size(), 0);
      // With a 128-byte modulus and 20 bytes of data, 108 zero bytes come first. Capacity keeps
      // the data from ever exceeding the modulus length.
      block.insert(block.end(), m_data.begin(), m_data.end());
      rv = RsaPublicRaw(m_a, m_b, block.data(), block.size(), cipher);
    } else {
      rv = RsaPublicEncrypt(m_a, m_b, m_data.data(), m_data.size(), cipher);
    }
    if (rv != CKR_OK) return rv;
    out.assign(cipher.begin(), cipher.end());
    return CKR_OK;
  }

 private:
  bool m_bSm2;
  bool m_bRaw;
  Bytes m_a, m_b;
  SecureBytes m_data;
};

// Private-key decryption on the USB key.
class CPrivateDecryptOperation final : public CCryptoOperation {
 public:
  CPrivateDecryptOperation(const DEVICE_REF& dev, uint32_t loc, bool bSm2, size_t ulModLen, bool bRaw)
      : m_dev(dev), m_loc(loc), m_bSm2(bSm2), m_ulModLen(ulModLen), m_bRaw(bRaw) {}
  CK_RV OutputLength(size_t ulIn, bool bFinal, size_t& ulOut) override {
    if (!bFinal) {
      ulOut = 0;
    } else if (m_bSm2) {
      // The plaintext is the ciphertext minus the overhead, or 0 when the ciphertext is no longer
      // than the overhead.
      size_t ulTotal = m_data.size() + ulIn;
      ulOut = ulTotal > UK_SM2_CIPHER_OVERHEAD ? ulTotal - UK_SM2_CIPHER_OVERHEAD : 0;
    } else {
      ulOut = m_ulModLen;
    }
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    out.clear();
    // SM2 ciphertext is capped at 256 bytes; RSA ciphertext at the modulus length.
    return Append(m_data, m_bSm2 ? 256 : m_ulModLen, pb, ulLen);
  }
  CK_RV Final(SecureBytes& out) override {
    if (m_bSm2 && m_data.size() <= UK_SM2_CIPHER_OVERHEAD) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // RSA ciphertext must be exactly one modulus long; shorter input fails here before reaching
    // the key.
    if (!m_bSm2 && m_data.size() != m_ulModLen) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    return m_dev.pDev->DecryptWithKey(m_dev.hDev, m_loc, m_bRaw, m_data.data(), m_data.size(), out);
  }

 private:
  DEVICE_REF m_dev;
  uint32_t m_loc;
  bool m_bSm2;
  size_t m_ulModLen;
  bool m_bRaw;
  SecureBytes m_data;
};

// A block cipher running on the key with a secret key of the module.
class CCipherOperation final : public CCryptoOperation {
 public:
  CCipherOperation(const DEVICE_REF& dev, bool bEncrypt, UK_HANDLE hCipher, size_t ulBlock, bool bPadding)
      : m_dev(dev), m_bEncrypt(bEncrypt), m_hCipher(hCipher), m_ulBlock(ulBlock), m_bPadding(bPadding) {}
  ~CCipherOperation() override {
    // An operation dropped before Final still ends the cipher on the device. Its output goes to
    // scratch, which is wiped. Final nulls the handle so that the cipher is not ended twice.
    if (m_hCipher != nullptr) {
      uint8_t scratch[64];
      uint32_t ulLen = sizeof(scratch);
      m_dev.pDev->CipherEnd(m_hCipher, m_bEncrypt, scratch, &ulLen);
      paxlet::WipeMemory(scratch, sizeof(scratch));
    }
  }
  CK_RV OutputLength(size_t ulIn, bool bFinal, size_t& ulOut) override {
    // B is the block size and h the bytes still held. Encrypting with padding, B=16, h=5 and 20
    // bytes in gives 16 from Update and 32 from Final. Decrypting with padding holds back one
    // block: h=0 with 32 bytes in gives 16 from Update.
    size_t B = m_ulBlock, h = m_ulHeld, p = m_bPadding ? 1 : 0;
    if (m_bEncrypt) {
      ulOut = bFinal ? B * ((ulIn + h) / B + p) : B * ((ulIn + h) / B);
    } else {
      ulOut = bFinal ? ulIn + h : (ulIn + h >= p ? B * ((ulIn + h - p) / B) : 0);
    }
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    // Room for the new data, the held bytes and one extra block covers anything the device can
    // return for this call.
    out.assign(ulLen + m_ulHeld + m_ulBlock, 0);
    uint32_t ulOut = static_cast<uint32_t>(out.size());
    CK_RV rv = m_dev.pDev->CipherData(m_hCipher, m_bEncrypt, pb, ulLen, out.data(), &ulOut);
    if (rv != CKR_OK) return rv;
    // The reported length is trusted only up to the buffer's size.
    out.resize(ulOut < out.size() ? ulOut : out.size());
    size_t ulTotal = m_ulHeld + ulLen;
    m_ulHeld = ulTotal % m_ulBlock;
    // Decrypting with padding, a total that ends on a block boundary still leaves a whole block
    // held, because the padding is removed only at Final. A total of 32 bytes with B=16 leaves 16
    // held.
    if (!m_bEncrypt && m_bPadding && m_ulHeld == 0 && ulTotal != 0) m_ulHeld = m_ulBlock;
    return CKR_OK;
  }
  CK_RV Final(SecureBytes& out) override {
    // Two blocks plus 16 bytes of room for whatever the device flushes at the end.
    out.assign(2 * m_ulBlock + 16, 0);
    uint32_t ulOut = static_cast<uint32_t>(out.size());
    CK_RV rv = m_dev.pDev->CipherEnd(m_hCipher, m_bEncrypt, out.data(), &ulOut);
    if (rv != CKR_OK) return rv;
    // Ended successfully, so the destructor must not end it again.
    m_hCipher = nullptr;
    out.resize(ulOut < out.size() ? ulOut : out.size());
    return CKR_OK;
  }

 private:
  DEVICE_REF m_dev;
  bool m_bEncrypt;
  UK_HANDLE m_hCipher;
  size_t m_ulBlock;
  bool m_bPadding;
  size_t m_ulHeld = 0;
};

// CKM_RSA_PKCS maps to no digest; the data is then used as given.
std::unique_ptr<CDigest> RsaDigestFor(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_MD5_RSA_PKCS: return CDigest::Create(CKM_MD5);
    case CKM_SHA1_RSA_PKCS: return CDigest::Create(CKM_SHA_1);
    case CKM_SHA256_RSA_PKCS: return CDigest::Create(CKM_SHA256);
    default: return nullptr;
  }
}

bool IsRsaSignMechanism(CK_MECHANISM_TYPE mech) {
  return mech == CKM_RSA_PKCS || mech == CKM_MD5_RSA_PKCS || mech == CKM_SHA1_RSA_PKCS || mech == CKM_SHA256_RSA_PKCS;
}

bool IsRsaCipherMechanism(CK_MECHANISM_TYPE mech) {
  return mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509 || mech == CKM_RSA_X9_31;
}

// Length in bytes; 0 when the modulus attribute is missing, which the Init methods treat as an
// invalid key.
size_t ModulusLength(const CP11Object& key) {
  Bytes n = key.GetBytes(CKA_MODULUS);
  return n.size();
}

}  // namespace

CK_RV CRSAPubKeyObj::EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF&, OperationPtr& op) {
  if (!IsRsaCipherMechanism(mech.mechanism)) return CKR_MECHANISM_INVALID;
  if (ModulusLength(*this) == 0) return CKR_KEY_HANDLE_INVALID;
  // Only CKM_RSA_X_509 takes the raw, zero-filled path; CKM_RSA_PKCS and CKM_RSA_X9_31 use
  // RsaPublicEncrypt.
  op = std::make_unique<CPublicEncryptOperation>(false, GetBytes(CKA_MODULUS), GetBytes(CKA_PUBLIC_EXPONENT),
                                                 mech.mechanism == CKM_RSA_X_509);
  return CKR_OK;
}

CK_RV CRSAPubKeyObj::VerifyInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  bool bPss = IsRsaPssMechanism(mech.mechanism);
  if (!IsRsaSignMechanism(mech.mechanism) && !bPss) return CKR_MECHANISM_INVALID;
  if (ModulusLength(*this) == 0) return CKR_KEY_HANDLE_INVALID;
  if (bPss) return RsaPssVerifyInit(mech, *this, dev, op);
  std::unique_ptr<CDigest> digest = RsaDigestFor(mech.mechanism);
  if (digest) {
    // The digest is begun on the key before the operation is built, so a failure leaves op unset.
    CK_RV rv = digest->Begin(dev);
    if (rv != CKR_OK) return rv;
  }
  op = std::make_unique<CRsaVerifyOperation>(GetBytes(CKA_MODULUS), GetBytes(CKA_PUBLIC_EXPONENT), std::move(digest));
  return CKR_OK;
}

CK_RV CSM2PubKeyObj::EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF&, OperationPtr& op) {
  if (mech.mechanism != CKM_SM2_ENCRYPT) return CKR_MECHANISM_INVALID;
  op = std::make_unique<CPublicEncryptOperation>(true, GetBytes(CKA_SM2_X), GetBytes(CKA_SM2_Y));
  return CKR_OK;
}

CK_RV CSM2PubKeyObj::VerifyInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  if (mech.mechanism != CKM_SM2_SIGN && mech.mechanism != CKM_SM2_SM3_SIGN) return CKR_MECHANISM_INVALID;
  auto verify = std::make_unique<CSm2VerifyOperation>(GetBytes(CKA_SM2_X), GetBytes(CKA_SM2_Y));
  CK_RV rv = verify->Init(mech, *this, dev);
  // op is set only after a successful Init, so a failure leaves the caller's op untouched.
  if (rv == CKR_OK) op = std::move(verify);
  return rv;
}

CK_RV CRSAPriKeyObj::DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  bool bOaep = mech.mechanism == CKM_RSA_PKCS_OAEP;
  if (!IsRsaCipherMechanism(mech.mechanism) && !bOaep) return CKR_MECHANISM_INVALID;
  // A locator of 0 means no private key on the device to use.
  if (Locator() == 0 || ModulusLength(*this) == 0) return CKR_KEY_HANDLE_INVALID;
  if (bOaep) return RsaOaepDecryptInit(mech, *this, Locator(), dev, op);
  // The raw mechanism gets the bare RSA operation: its block has no padding to remove.
  op = std::make_unique<CPrivateDecryptOperation>(dev, Locator(), false, ModulusLength(*this),
                                                  mech.mechanism == CKM_RSA_X_509);
  return CKR_OK;
}

CK_RV CRSAPriKeyObj::SignInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  // PSS is padded here and raised to the private exponent on the key.
  bool bPss = IsRsaPssMechanism(mech.mechanism);
  if (!IsRsaSignMechanism(mech.mechanism) && !bPss) return CKR_MECHANISM_INVALID;
  if (Locator() == 0 || ModulusLength(*this) == 0) return CKR_KEY_HANDLE_INVALID;
  if (bPss) return RsaPssSignInit(mech, *this, Locator(), dev, op);
  std::unique_ptr<CDigest> digest = RsaDigestFor(mech.mechanism);
  if (digest) {
    CK_RV rv = digest->Begin(dev);
    if (rv != CKR_OK) return rv;
  }
  op = std::make_unique<CRsaSignOperation>(dev, Locator(), ModulusLength(*this), std::move(digest));
  return CKR_OK;
}

CK_RV CSM2PriKeyObj::DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  if (mech.mechanism != CKM_SM2_ENCRYPT) return CKR_MECHANISM_INVALID;
  if (Locator() == 0) return CKR_KEY_HANDLE_INVALID;
  // The modulus length is unused for SM2 and given as 0.
  op = std::make_unique<CPrivateDecryptOperation>(dev, Locator(), true, 0, false);
  return CKR_OK;
}

CK_RV CSM2PriKeyObj::SignInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  if (mech.mechanism != CKM_SM2_SIGN && mech.mechanism != CKM_SM2_SM3_SIGN) return CKR_MECHANISM_INVALID;
  if (Locator() == 0) return CKR_KEY_HANDLE_INVALID;
  auto sign = std::make_unique<CSm2SignOperation>(dev, Locator());
  CK_RV rv = sign->Init(mech, *this);
  if (rv == CKR_OK) op = std::move(sign);
  return rv;
}

CK_RV CSecretKeyObj::CipherInit(bool bEncrypt, const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  int nMode = 0, nPadding = 0;
  // MechanismMode derives the device's mode and padding codes from the mechanism and rejects
  // anything it does not map.
  CK_RV rv = MechanismMode(mech.mechanism, nMode, nPadding);
  if (rv != CKR_OK) return rv;
  const SecureBytes* value = Get(CKA_VALUE);
  // A key without a value cannot run on the key.
  if (value == nullptr || value->empty()) return CKR_GENERAL_ERROR;
  // This mode requires a parameter exactly one block long, which is passed to CipherBegin.
  if (nMode == 2 && (mech.pParameter == nullptr || mech.ulParameterLen != BlockSize())) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  UK_HANDLE hCipher = nullptr;
  rv = dev.pDev->CipherBegin(dev.hDev, bEncrypt, KeyType(), nMode, nPadding, value->data(), value->size(),
                             static_cast<const uint8_t*>(mech.pParameter), &hCipher);
  if (rv != CKR_OK) return rv;
  // A padding code of 128 switches on the held-block accounting used for decryption.
  op = std::make_unique<CCipherOperation>(dev, bEncrypt, hCipher, BlockSize(), nPadding == 128);
  return CKR_OK;
}

CK_RV CSecretKeyObj::EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  return CipherInit(true, mech, dev, op);
}

CK_RV CSecretKeyObj::DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) {
  return CipherInit(false, mech, dev, op);
}

CK_RV CPrivateKeyObj::GenerateKeyPair(const DEVICE_REF& dev, CKeyObject& pub) {
  // The label is cut to 120 characters before it names a container.
  std::string label = GetText(CKA_LABEL).substr(0, 120);
  uint8_t r[8];
  CK_RV rv = dev.pDev->ReadRandom(dev.hDev, r, sizeof(r));
  if (rv != CKR_OK) return rv;
  char text[20];
  // 8 random bytes print as four dash-separated groups of four hex digits: 19 characters plus the
  // NUL fill the 20-byte buffer.
  std::snprintf(text, sizeof(text), "%02X%02X-%02X%02X-%02X%02X-%02X%02X", r[0], r[1], r[2], r[3], r[4], r[5], r[6],
                r[7]);
  if (label.empty()) label = text;
  // A token pair's container is named by its label; a session pair's by its
  // owner, while its objects keep the label asked for.
  const std::string container = IsToken() ? label : SessionPairName(text);
  Bytes id = GetBytes(CKA_ID);
  if (id.size() > 120) id.resize(120);
  // The ID is cut to 120 bytes and falls back to the label when empty.
  if (id.empty()) id.assign(label.begin(), label.end());
  bool bExchange = GetBool(CKA_DECRYPT, true);
  // A pair with CKA_DECRYPT false gets "#2" appended to its ID, so label "abc" gives ID "abc#2".
  // This keeps it apart from an exchange pair with the same label. An absent CKA_DECRYPT counts as
  // true.
  if (!bExchange) id.insert(id.end(), {'#', '2'});
  for (CP11Object* obj : {static_cast<CP11Object*>(this), static_cast<CP11Object*>(&pub)}) {
    obj->Set(CKA_ID, id.data(), id.size());
    obj->Set(CKA_LABEL, reinterpret_cast<const uint8_t*>(label.data()), label.size());
  }
  // SM2 is always 256 bits. RSA takes CKA_MODULUS_BITS from the public template and accepts only
  // 1024 or 2048.
  uint32_t ulBits = 256;
  if (KeyType() == CKK_RSA) {
    ulBits = static_cast<uint32_t>(pub.GetUlong(CKA_MODULUS_BITS));
    if (ulBits != 1024 && ulBits != 2048) return CKR_ARGUMENTS_BAD;
  }
  uint32_t pubLoc = 0, priLoc = 0;
  rv = dev.pDev->MakeKeyPair(dev.hDev, KeyType(), bExchange, ulBits, container, id, &pubLoc, &priLoc);
  if (rv != CKR_OK) return rv;
  // Locators are stored as raw 4-byte values in the attribute.
  pub.Set(CKA_OBJECT_LOCATOR, reinterpret_cast<const uint8_t*>(&pubLoc), sizeof(pubLoc));
  Set(CKA_OBJECT_LOCATOR, reinterpret_cast<const uint8_t*>(&priLoc), sizeof(priLoc));
  Bytes a, b;
  // The public key is read back from the device and written to both objects. CKA_MODULUS_BITS is
  // recomputed from the modulus bytes, so 256 bytes gives 2048.
  rv = dev.pDev->ReadPublicKey(dev.hDev, priLoc, a, b);
  if (rv != CKR_OK) return rv;
  for (CP11Object* obj : {static_cast<CP11Object*>(this), static_cast<CP11Object*>(&pub)}) {
    if (KeyType() == CKK_RSA) {
      obj->Set(CKA_MODULUS, a.data(), a.size());
      obj->Set(CKA_MODULUS_BITS, UlongValue(a.size() * 8));
      obj->Set(CKA_PUBLIC_EXPONENT, b.data(), b.size());
    } else {
      obj->Set(CKA_SM2_X, a.data(), a.size());
      obj->Set(CKA_SM2_Y, b.data(), b.size());
      static const char kCurve[] = "ChinaSM2Curve";
      // sizeof includes the trailing NUL, so the stored curve name ends with one.
      obj->Set(CKA_SM2_CURVE, reinterpret_cast<const uint8_t*>(kCurve), sizeof(kCurve));
    }
    obj->Set(CKA_LOCAL, BoolValue(true));
    obj->Set(CKA_KEY_GEN_MECHANISM,
             UlongValue(KeyType() == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN));
  }
  return CKR_OK;
}

namespace {
constexpr char kSessionPairPrefix[] = "~session-pair ";
}  // namespace

std::string SessionPairName(const std::string& strUnique) {
  // Gives "~session-pair 4242 AB12-CD34-EF56-7890" for process 4242, tying the container to the
  // process that created it.
  return kSessionPairPrefix + std::to_string(static_cast<long>(::getpid())) + " " + strUnique;
}

bool SessionPairOwner(const std::string& strName, long& nPid) {
  const size_t nPrefix = sizeof(kSessionPairPrefix) - 1;
  // Names without the prefix, such as token containers, return false.
  if (strName.compare(0, nPrefix, kSessionPairPrefix) != 0) return false;
  char* pEnd = nullptr;
  nPid = std::strtol(strName.c_str() + nPrefix, &pEnd, 10);
  // The prefix must be followed by at least one digit, then a space, and the parsed process id
  // must be positive.
  return pEnd != strName.c_str() + nPrefix && *pEnd == ' ' && nPid > 0;
}

}  // namespace p11
