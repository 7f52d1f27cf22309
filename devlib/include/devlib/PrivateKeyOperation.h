// One private-key operation on the key, as both token modules run it:
//
//   AsymKeyInit(device, spec) -> key handle
//   PrikeySign or PrikeyDec on that handle (chosen by spec.byUsage)
//   AsymKeyFinal(key handle)        -- always, whatever the operation answered
//
// The key handle never outlives the call, so no caller can leak it or forget
// the final call on an error path. The caller holds the device lock and has
// logged the user in; this helper does neither.
#ifndef DEVLIB_PRIVATEKEYOPERATION_H
#define DEVLIB_PRIVATEKEYOPERATION_H

#include <cstdint>

#include "devlib/UKeyDeviceLib.h"

namespace devlib {

// The AsymKeyInit record for the private key of one pair of a container:
// the exchange pair when bExchange, else the signature pair. byOperation
// applies to RSA; an SM2 key always takes UK_KEYOP_PKCS1. The record points
// into rec, which must outlive its use.
inline UK_ASYM_KEY_SPEC PrivateKeySpec(const UK_CONTAINER_RECORD& rec, bool bExchange, uint8_t byUsage,
                                       uint8_t byOperation) {
  UK_ASYM_KEY_SPEC spec{};
  uint8_t bySize = bExchange ? rec.byExchangeSize : rec.bySignatureSize;
  bool bRsa = rec.byAlgorithm == UK_ALG_RSA;
  spec.byAlgorithm = rec.byAlgorithm;
  spec.byUsage = byUsage;
  spec.byOperation = bRsa ? byOperation : static_cast<uint8_t>(UK_KEYOP_PKCS1);
  spec.pbKeyFileId = bExchange ? rec.abExchangePrivate : rec.abSignaturePrivate;
  spec.ulKeyLen = bRsa ? static_cast<uint32_t>(bySize) * 128u : 0u;
  return spec;
}

// Which call of the sequence answered the code RunPrivateKeyOperation
// returned, for the caller's log line.
enum class PrivateKeyStep { kDone, kOpenKey, kOperation };

// Runs the sequence above. spec.byUsage UK_USAGE_DECRYPT calls PrikeyDec,
// any other usage PrikeySign; ulMode and ulHashAlg go to that call unchanged
// (PrikeySign modes UK_SIGN_*, 0 and 0 for decryption). pbOut/*pulOut are
// the caller's buffer and its size, in/out as the device library defines:
// on return *pulOut holds the length written or needed.
//
// Returns the first code that is not UKR_OK (AsymKeyInit's or the
// operation's; AsymKeyFinal's code is ignored, as the key handle is released
// either way), or UKR_OK. A null list, device record or length pointer
// answers UKR_ARGUMENTS_BAD without calling the library. pStep, when
// given, tells which call answered.
inline UK_RV RunPrivateKeyOperation(const UK_FUNCTION_LIST* pList, UK_HANDLE hDevice, const UK_ASYM_KEY_SPEC& spec,
                                    uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbIn, uint32_t ulInLen,
                                    uint8_t* pbOut, uint32_t* pulOutLen, PrivateKeyStep* pStep = nullptr) {
  PrivateKeyStep step = PrivateKeyStep::kOpenKey;
  UK_RV rv = UKR_ARGUMENTS_BAD;
  if (pList != nullptr && pList->AsymKeyInit != nullptr && pList->AsymKeyFinal != nullptr &&
      pList->PrikeySign != nullptr && pList->PrikeyDec != nullptr && pulOutLen != nullptr) {
    UK_HANDLE hKey = nullptr;
    rv = pList->AsymKeyInit(hDevice, &spec, &hKey);
    if (rv == UKR_OK) {
      step = PrivateKeyStep::kOperation;
      rv = spec.byUsage == UK_USAGE_DECRYPT
               ? pList->PrikeyDec(hKey, ulMode, ulHashAlg, pbIn, ulInLen, pbOut, pulOutLen)
               : pList->PrikeySign(hKey, ulMode, ulHashAlg, pbIn, ulInLen, pbOut, pulOutLen);
      pList->AsymKeyFinal(hKey);
      if (rv == UKR_OK) step = PrivateKeyStep::kDone;
    }
  }
  if (pStep != nullptr) *pStep = step;
  return rv;
}

}  // namespace devlib

#endif  // DEVLIB_PRIVATEKEYOPERATION_H
