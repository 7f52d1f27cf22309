// Running state of one encrypt, decrypt, sign, verify or digest operation.
// A session holds at most one per kind; the key object that started it only
// configures it, so two sessions can use one key at the same time.
#ifndef P11_CRYPTO_OPERATION_H
#define P11_CRYPTO_OPERATION_H

#include "common/Pkcs11.h"
#include "common/SecureBuffer.h"
#include "device/DevLib.h"

namespace p11 {

// Where an operation's key-side work goes: the bridge and the open device.
struct DEVICE_REF {
  CDevLib* pDev = nullptr;
  UK_HANDLE hDev = nullptr;
};

class CCryptoOperation {
 public:
  virtual ~CCryptoOperation() = default;
  // Bytes the next Update (bFinal false) or Final (bFinal true, after ulIn
  // more input) would produce at most.
  virtual CK_RV OutputLength(size_t ulIn, bool bFinal, size_t& ulOut) = 0;
  virtual CK_RV Update(const uint8_t* pbIn, size_t ulIn, SecureBytes& out) = 0;
  // Sign, encrypt, decrypt, digest: the result. Verify: checks pbSig.
  virtual CK_RV Final(SecureBytes& out) = 0;
  virtual CK_RV VerifyFinal(const uint8_t* pbSig, size_t ulSig) {
    (void)pbSig;
    (void)ulSig;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // C_VerifyRecover: the data a signature carries.
  virtual CK_RV Recover(const uint8_t* pbSig, size_t ulSig, SecureBytes& out) {
    (void)pbSig;
    (void)ulSig;
    (void)out;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
};

// A verification done here: Input gathers what is signed (a running hash,
// or the caller's ready digest) and gives the digest at the end, which Check
// tests the signature against. It produces no output. Input has
// CK_RV Update(const uint8_t*, size_t) and CK_RV Digest(SecureBytes&).
template <class Input>
class CDigestVerifyOperation : public CCryptoOperation {
 public:
  CK_RV OutputLength(size_t, bool, size_t& ulOut) override {
    ulOut = 0;
    return CKR_OK;
  }
  CK_RV Update(const uint8_t* pb, size_t ulLen, SecureBytes& out) override {
    out.clear();
    return m_input.Update(pb, ulLen);
  }
  CK_RV Final(SecureBytes&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV VerifyFinal(const uint8_t* pbSig, size_t ulSig) override {
    SecureBytes digest;
    CK_RV rv = m_input.Digest(digest);
    return rv != CKR_OK ? rv : Check(digest, pbSig, ulSig);
  }

 protected:
  virtual CK_RV Check(const SecureBytes& digest, const uint8_t* pbSig, size_t ulSig) = 0;
  Input m_input;
};

}  // namespace p11

#endif
