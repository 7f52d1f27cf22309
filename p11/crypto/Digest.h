// CDigest: a hash running on the key, plus the DigestInfo prefix PKCS#1
// signatures put before its result.
#ifndef P11_CRYPTO_DIGEST_H
#define P11_CRYPTO_DIGEST_H

#include <memory>

#include "crypto/Operation.h"

namespace p11 {

class CDigest : public CCryptoOperation {
 public:
  ~CDigest() override;
  CK_RV Begin(const DEVICE_REF& dev);
  CK_MECHANISM_TYPE Mechanism() const { return m_mech; }
  const Bytes& Prefix() const { return m_prefix; }
  size_t Length() const;

  CK_RV OutputLength(size_t ulIn, bool bFinal, size_t& ulOut) override;
  CK_RV Update(const uint8_t* pbIn, size_t ulIn, SecureBytes& out) override;
  CK_RV Final(SecureBytes& out) override;

  // The digest object for a mechanism; null for other mechanisms.
  static std::unique_ptr<CDigest> Create(CK_MECHANISM_TYPE mech);

 protected:
  explicit CDigest(CK_MECHANISM_TYPE mech);

 private:
  CK_MECHANISM_TYPE m_mech;
  Bytes m_prefix;
  DEVICE_REF m_dev;
  UK_HANDLE m_hHash = nullptr;
};

class CMD5Digest final : public CDigest {
 public:
  CMD5Digest() : CDigest(CKM_MD5) {}
};
class CSHA1Digest final : public CDigest {
 public:
  CSHA1Digest() : CDigest(CKM_SHA_1) {}
};
class CSHA256Digest final : public CDigest {
 public:
  CSHA256Digest() : CDigest(CKM_SHA256) {}
};
class CSM3Digest final : public CDigest {
 public:
  CSM3Digest() : CDigest(CKM_SM3) {}
};

}  // namespace p11

#endif
