/*
 * Runs a hash on the device for one session operation. Create picks the subclass for MD5, SHA-1,
 * SHA-256 or SM3. Begin binds the operation to a device and opens a hash handle, and Update feeds
 * data to HashPart without producing output. Final reads the digest through HashEnd and drops the
 * handle. A handle still open at destruction is finished and its result discarded.
 */
#include "crypto/Digest.h"

#include "crypto/SoftCrypto.h"

namespace p11 {

CDigest::CDigest(CK_MECHANISM_TYPE mech) : m_mech(mech), m_prefix(DigestInfoPrefix(mech)) {}

CDigest::~CDigest() {
  // A hash abandoned half-way is finished into a scratch buffer, which frees
  // its handle on the key.
  if (m_hHash != nullptr && m_dev.pDev != nullptr) {
    // 64 bytes holds any digest produced here; the largest is 32.
    uint8_t scratch[64];
    uint32_t ulLen = sizeof(scratch);
    m_dev.pDev->HashEnd(m_hHash, scratch, &ulLen);
  }
}

std::unique_ptr<CDigest> CDigest::Create(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_MD5: return std::make_unique<CMD5Digest>();
    case CKM_SHA_1: return std::make_unique<CSHA1Digest>();
    case CKM_SHA256: return std::make_unique<CSHA256Digest>();
    case CKM_SM3: return std::make_unique<CSM3Digest>();
    default: return nullptr;
  }
}

size_t CDigest::Length() const { return DigestLength(m_mech); }

CK_RV CDigest::Begin(const DEVICE_REF& dev) {
  m_dev = dev;
  return dev.pDev->HashBegin(dev.hDev, m_mech, &m_hHash);
}

CK_RV CDigest::OutputLength(size_t, bool bFinal, size_t& ulOut) {
  // Only Final produces output, and its size is fixed by the mechanism, e.g. 20 for SHA-1.
  ulOut = bFinal ? Length() : 0;
  return CKR_OK;
}

CK_RV CDigest::Update(const uint8_t* pbIn, size_t ulIn, SecureBytes& out) {
  out.clear();
  if (m_hHash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  // Empty input never reaches the device.
  return ulIn == 0 ? CKR_OK : m_dev.pDev->HashPart(m_hHash, pbIn, ulIn);
}

CK_RV CDigest::Final(SecureBytes& out) {
  if (m_hHash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  // The digest is read into 64 bytes, then trimmed to the length the device reports.
  out.assign(64, 0);
  uint32_t ulLen = 64;
  CK_RV rv = m_dev.pDev->HashEnd(m_hHash, out.data(), &ulLen);
  if (rv != CKR_OK) return rv;
  // The handle is cleared only on success, so after a failed HashEnd the destructor still ends the
  // hash.
  m_hHash = nullptr;
  out.resize(ulLen < out.size() ? ulLen : out.size());
  return CKR_OK;
}

}  // namespace p11
