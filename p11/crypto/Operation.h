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

}  // namespace p11

#endif
