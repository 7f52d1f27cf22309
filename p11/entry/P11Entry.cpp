// The exported C_ functions. Each runs inside Guard, checks the pointers it
// needs and hands over at once to the module frame and the slot, session or
// object classes.
#include <cstring>

#include "common/CallGuard.h"
#include "common/ModuleLog.h"
#include "frame/Module.h"

using p11::CallLogOn;
using p11::CP11Module;
using p11::CSession;
using p11::CSlot;
using p11::Guard;
using p11::LogCall;

// extern "C" keeps the C_ names unmangled, so a loader can find them by symbol name. Default
// visibility exports them even from a library that is built with hidden visibility by default.
#define P11_EXPORT extern "C" __attribute__((visibility("default")))
// Each use expands afresh and calls CP11Module::Instance() again, so every C_ function reaches the
// one module object the same way.
#define MODULE() CP11Module::Instance()
// Returns CKR_ARGUMENTS_BAD through LogRv, with the __LINE__ of the macro's use, from the
// enclosing Guard lambda. It runs before WithModule, WithSlot or WithSession, so a bad pointer is
// reported before any slot or session lookup. The do-while(0) wrapper makes it a single statement
// that stays correct inside an unbraced if.
#define REQUIRE(cond)                                            \
  do {                                                           \
    if (!(cond)) return p11::LogRv(CKR_ARGUMENTS_BAD, __LINE__); \
  } while (0)
// A template pointer may be null only when it has no entries.
#define TEMPLATE_OK(p, n) ((p) != nullptr || (n) == 0)

// There is no argument check: pInitArgs, null or not, goes straight to Initialize, which alone
// decides what to accept.
P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return Guard([&]() -> CK_RV { return MODULE().Initialize(pInitArgs); });
}

// pReserved is likewise passed through to Finalize unchecked.
P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return Guard([&]() -> CK_RV { return MODULE().Finalize(pReserved); });
}

// Fills the whole structure inside WithModule. The zeroing memset first clears padding and any
// field not set below.
P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pInfo != nullptr);
    return MODULE().WithModule(__LINE__, [&]() -> CK_RV {
      std::memset(pInfo, 0, sizeof(*pInfo));
      // Reports Cryptoki 2.20, the same version that heads g_functionList.
      pInfo->cryptokiVersion = {2, 20};
      // Text fields are blank-padded, not NUL-terminated. The field is filled with spaces, then
      // exactly as many bytes as the text has characters are copied, so no terminator is written.
      // In the 32-byte description field, the 21 copied characters leave 11 trailing spaces.
      std::memset(pInfo->manufacturerID, ' ', sizeof(pInfo->manufacturerID));
      std::memcpy(pInfo->manufacturerID, "Movra", 5);
      std::memset(pInfo->libraryDescription, ' ', sizeof(pInfo->libraryDescription));
      std::memcpy(pInfo->libraryDescription, "Movra PKCS#11 Library", 21);
      pInfo->flags = 0;
      pInfo->libraryVersion = {1, 0};
      return CKR_OK;
    });
  });
}

// Only pulCount is required, and a null pSlotList reaches GetSlotList as is. Any nonzero
// tokenPresent counts as true, because the test is against CK_FALSE.
P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pulCount != nullptr);
    return MODULE().WithModule(__LINE__,
                               [&] { return MODULE().GetSlotList(tokenPresent != CK_FALSE, pSlotList, pulCount); });
  });
}

// CheckSlot runs on the slot before GetSlotInfo reads it, so any slot state CheckSlot updates is
// current in the reply. C_GetTokenInfo does the same.
P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pInfo != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) {
      MODULE().CheckSlot(slot);
      return slot.GetSlotInfo(pInfo);
    });
  });
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pInfo != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) {
      MODULE().CheckSlot(slot);
      return slot.GetTokenInfo(pInfo);
    });
  });
}

// Unlike the slot and token info calls, no CheckSlot runs first. pList may be null, and only
// pulCount is required.
P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pulCount != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) { return slot.GetMechanismList(pList, pulCount); });
  });
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pInfo != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) { return slot.GetMechanismInfo(type, pInfo); });
  });
}

// A null or zero-length PIN is an argument error here, whereas C_InitPIN and C_SetPIN accept an
// empty PIN. The label must also be non-null.
P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return Guard([&]() -> CK_RV {
    REQUIRE(pPin != nullptr && ulPinLen != 0 && pLabel != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) { return slot.InitToken(pPin, ulPinLen, pLabel); });
  });
}

// Session handle 0 is rejected outright, and a null PIN is allowed only with length 0. For
// example, (hSession=5, pPin=nullptr, ulPinLen=0) reaches InitPIN, while (5, nullptr, 4) returns
// CKR_ARGUMENTS_BAD.
P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pPin != nullptr || ulPinLen == 0));
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.InitPIN(pPin, ulPinLen); });
  });
}

// Each PIN follows the null-only-when-empty rule on its own, so an empty old PIN with a non-empty
// new PIN passes.
P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pOldPin != nullptr || ulOldLen == 0) && (pNewPin != nullptr || ulNewLen == 0));
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.SetPIN(pOldPin, ulOldLen, pNewPin, ulNewLen); });
  });
}

// Only phSession is checked. flags, pApplication and Notify are handed to the module's OpenSession
// unchanged, together with the found slot.
P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                               CK_SESSION_HANDLE_PTR phSession) {
  return Guard([&]() -> CK_RV {
    REQUIRE(phSession != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) {
      return MODULE().OpenSession(slot, flags, pApplication, Notify, phSession);
    });
  });
}

// Closing is a module call given the found session, not a method of the session itself.
P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return MODULE().CloseSession(s); });
  });
}

// Takes only a slot ID, so there is no argument check and an unknown ID is left to WithSlot.
P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Guard([&]() -> CK_RV {
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot& slot) { return MODULE().CloseAllSessions(slot); });
  });
}

P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pInfo != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.GetSessionInfo(pInfo); });
  });
}

// Unsupported, but the pointer checks come first, so a size query with a null pOperationState
// returns CKR_ARGUMENTS_BAD. No session lookup happens, so even an unknown handle gets
// CKR_FUNCTION_NOT_SUPPORTED.
P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pOperationState != nullptr && pulOperationStateLen != nullptr);
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

// Only the session handle and the state pointer are checked before the fixed
// CKR_FUNCTION_NOT_SUPPORTED. The length and both key handles are marked unused.
P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                     CK_OBJECT_HANDLE hAuthenticationKey) {
  return Guard([&]() -> CK_RV {
    (void)ulOperationStateLen;
    (void)hEncryptionKey;
    (void)hAuthenticationKey;
    REQUIRE(hSession != 0 && pOperationState != nullptr);
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

// Login is a slot operation given the calling session and the module's PIN cache. userType is not
// checked at this level.
P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pPin != nullptr || ulPinLen == 0));
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.Slot().Login(s, userType, pPin, ulPinLen, MODULE().PinCache());
    });
  });
}

// Logout likewise goes to the session's slot and passes the session.
P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.Slot().Logout(s); });
  });
}

// TEMPLATE_OK lets a create with no attributes pass a null template, while a null phObject is
// always an argument error.
P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && TEMPLATE_OK(pTemplate, ulCount) && phObject != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.CreateObject(pTemplate, ulCount, phObject); });
  });
}

// Object handle 0 is rejected by every object call here before the session lookup.
P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && hObject != 0 && TEMPLATE_OK(pTemplate, ulCount) && phNewObject != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.CopyObject(hObject, pTemplate, ulCount, phNewObject); });
  });
}

P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && hObject != 0);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.DestroyObject(hObject); });
  });
}

P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && hObject != 0 && pulSize != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.GetObjectSize(hObject, pulSize); });
  });
}

P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && hObject != 0 && TEMPLATE_OK(pTemplate, ulCount));
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.GetAttributeValue(hObject, pTemplate, ulCount); });
  });
}

P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && hObject != 0 && TEMPLATE_OK(pTemplate, ulCount));
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.SetAttributeValue(hObject, pTemplate, ulCount); });
  });
}

// An empty search template may be null, so it matches with no attributes given.
P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && TEMPLATE_OK(pTemplate, ulCount));
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.FindObjectsInit(pTemplate, ulCount); });
  });
}

// phObject may be null only when ulMaxObjectCount is 0, and pulObjectCount is always required.
P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG_PTR pulObjectCount) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (phObject != nullptr || ulMaxObjectCount == 0) && pulObjectCount != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.FindObjects(phObject, ulMaxObjectCount, pulObjectCount); });
  });
}

P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.FindObjectsFinal(); });
  });
}

// ---------------------------------------------------------------------------
// Cryptographic calls

#define OP_INIT(kind, recover)                                  \
  REQUIRE(hSession != 0 && pMechanism != nullptr && hKey != 0); \
  return MODULE().WithSession(hSession, __LINE__,               \
                              [&](CSession& s) { return s.OperationInit(CSession::kind, pMechanism, hKey, recover); })
// The shared check for one-shot calls: the output buffer may be null for a size query, and only
// its length pointer is required. Like REQUIRE, the macro ends in return, so it must form the
// whole body of a Guard lambda.
#define OP_SINGLE(kind, in, inLen, out, outLen)                                       \
  REQUIRE(hSession != 0 && ((in) != nullptr || (inLen) == 0) && (outLen) != nullptr); \
  return MODULE().WithSession(hSession, __LINE__,                                     \
                              [&](CSession& s) { return s.RunSingle(CSession::kind, in, inLen, out, outLen); })
// Same checks as OP_SINGLE, but it calls RunUpdate. The digest, sign and verify update calls avoid
// it, because they pass null for both outputs and this REQUIRE would reject a null length pointer.
#define OP_UPDATE(kind, in, inLen, out, outLen)                                       \
  REQUIRE(hSession != 0 && ((in) != nullptr || (inLen) == 0) && (outLen) != nullptr); \
  return MODULE().WithSession(hSession, __LINE__,                                     \
                              [&](CSession& s) { return s.RunUpdate(CSession::kind, in, inLen, out, outLen); })
// The final call has no input, so only the output length pointer is checked.
#define OP_FINAL(kind, out, outLen)              \
  REQUIRE(hSession != 0 && (outLen) != nullptr); \
  return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.RunFinal(CSession::kind, out, outLen); })

// Encrypt and decrypt init pass recover as false. Only SignRecoverInit and VerifyRecoverInit pass
// true.
P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guard([&]() -> CK_RV { OP_INIT(OP_ENCRYPT, false); });
}

// For example, C_Encrypt(h, data, 16, nullptr, &len) passes the checks and reaches RunSingle with
// a null output, while a null pulEncryptedDataLen fails inside OP_SINGLE.
P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return Guard([&]() -> CK_RV { OP_SINGLE(OP_ENCRYPT, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return Guard([&]() -> CK_RV { OP_UPDATE(OP_ENCRYPT, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); });
}

P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen) {
  return Guard([&]() -> CK_RV { OP_FINAL(OP_ENCRYPT, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guard([&]() -> CK_RV { OP_INIT(OP_DECRYPT, false); });
}

P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                           CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Guard([&]() -> CK_RV { OP_SINGLE(OP_DECRYPT, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); });
}

P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                 CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return Guard([&]() -> CK_RV { OP_UPDATE(OP_DECRYPT, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); });
}

P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return Guard([&]() -> CK_RV { OP_FINAL(OP_DECRYPT, pLastPart, pulLastPartLen); });
}

// Digest init takes no key, so it bypasses OP_INIT and checks only the session and the mechanism.
P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pMechanism != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.DigestInit(pMechanism); });
  });
}

// Written out rather than through OP_SINGLE because it calls Digest, not RunSingle. pDigest may be
// null.
P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                          CK_ULONG_PTR pulDigestLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pData != nullptr || ulDataLen == 0) && pulDigestLen != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.Digest(pData, ulDataLen, pDigest, pulDigestLen); });
  });
}

// Calls RunUpdate directly with a null output and a null length, which OP_UPDATE would refuse.
P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pPart != nullptr || ulPartLen == 0));
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.RunUpdate(CSession::OP_DIGEST, pPart, ulPartLen, nullptr, nullptr);
    });
  });
}

// The key handle must be nonzero, and DigestKey resolves it within the session.
P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && hKey != 0);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) { return s.DigestKey(hKey); });
  });
}

P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Guard([&]() -> CK_RV { OP_FINAL(OP_DIGEST, pDigest, pulDigestLen); });
}

// The log is written after Guard returns, so it records the result even when REQUIRE or the
// session lookup failed. With a null pMechanism, the mechanism is logged as 0.
P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv = Guard([&]() -> CK_RV { OP_INIT(OP_SIGN, false); });
  if (CallLogOn()) LogCall("C_SignInit", pMechanism != nullptr ? pMechanism->mechanism : 0, rv);
  return rv;
}

// The result is kept in rv so it can be logged after Guard returns, under the condition below.
P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG_PTR pulSignatureLen) {
  CK_RV rv = Guard([&]() -> CK_RV { OP_SINGLE(OP_SIGN, pData, ulDataLen, pSignature, pulSignatureLen); });
  // Size queries make no signature and are left out.
  if (pSignature != nullptr && CallLogOn()) LogCall("C_Sign", rv);
  return rv;
}

// Uses the same direct RunUpdate as C_DigestUpdate, with kind OP_SIGN.
P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pPart != nullptr || ulPartLen == 0));
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.RunUpdate(CSession::OP_SIGN, pPart, ulPartLen, nullptr, nullptr);
    });
  });
}

// Logs under the same rule as C_Sign: only when a signature buffer was given and logging is on.
P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  CK_RV rv = Guard([&]() -> CK_RV { OP_FINAL(OP_SIGN, pSignature, pulSignatureLen); });
  if (pSignature != nullptr && CallLogOn()) LogCall("C_SignFinal", rv);
  return rv;
}

// Uses the same OP_SIGN kind as C_SignInit; recover=true is the only difference, and it is fixed
// at init.
P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guard([&]() -> CK_RV { OP_INIT(OP_SIGN, true); });
}

// Runs exactly like C_Sign through RunSingle with OP_SIGN, so only the recover flag set at init
// separates the two. Unlike C_Sign, it is never logged.
P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Guard([&]() -> CK_RV { OP_SINGLE(OP_SIGN, pData, ulDataLen, pSignature, pulSignatureLen); });
}

P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guard([&]() -> CK_RV { OP_INIT(OP_VERIFY, false); });
}

// Checks pSignature but not ulSignatureLen, so a zero-length signature still reaches Verify. The
// call goes to Verify rather than RunSingle because there is no output.
P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pData != nullptr || ulDataLen == 0) && pSignature != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.Verify(pData, ulDataLen, pSignature, ulSignatureLen); });
  });
}

P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (pPart != nullptr || ulPartLen == 0));
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.RunUpdate(CSession::OP_VERIFY, pPart, ulPartLen, nullptr, nullptr);
    });
  });
}

// VerifyFinal takes the signature and produces no output, so there is no length pointer to check.
P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pSignature != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.VerifyFinal(pSignature, ulSignatureLen); });
  });
}

// The recover counterpart of C_VerifyInit, mirroring the sign pair.
P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guard([&]() -> CK_RV { OP_INIT(OP_VERIFY, true); });
}

// Here the output pData may be null for a size query, but the signature pointer and pulDataLen are
// required.
P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pSignature != nullptr && pulDataLen != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen);
    });
  });
}

// The dual-function calls are accepted and do nothing, as this token offers
// no combined operations; callers use the single calls instead.
#define DUAL_CALL(in, inLen, outLen)                                                  \
  REQUIRE(hSession != 0 && ((in) != nullptr || (inLen) == 0) && (outLen) != nullptr); \
  return MODULE().WithSession(hSession, __LINE__, [&](CSession&) { return CKR_OK; })

// pEncryptedPart is marked unused, and pulEncryptedPartLen, though required, is never written, so
// the caller's value comes back unchanged. The session lookup still runs, so a bad handle is still
// reported.
P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return Guard([&]() -> CK_RV {
    (void)pEncryptedPart;
    DUAL_CALL(pPart, ulPartLen, pulEncryptedPartLen);
  });
}

// The other dual calls follow the same pattern: they check the input and the output length
// pointer, look up the session and return CKR_OK.
P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return Guard([&]() -> CK_RV {
    (void)pPart;
    DUAL_CALL(pEncryptedPart, ulEncryptedPartLen, pulPartLen);
  });
}

P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return Guard([&]() -> CK_RV {
    (void)pEncryptedPart;
    DUAL_CALL(pPart, ulPartLen, pulEncryptedPartLen);
  });
}

P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return Guard([&]() -> CK_RV {
    (void)pPart;
    DUAL_CALL(pEncryptedPart, ulEncryptedPartLen, pulPartLen);
  });
}

// Template and handle rules as in C_CreateObject, plus a required mechanism.
P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pMechanism != nullptr && TEMPLATE_OK(pTemplate, ulCount) && phKey != nullptr);
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.GenerateKey(pMechanism, pTemplate, ulCount, phKey); });
  });
}

// Each template is checked on its own, so an empty public template may be null while a non-empty
// private one is given.
P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pMechanism != nullptr && TEMPLATE_OK(pPublicKeyTemplate, ulPublicKeyAttributeCount) &&
            TEMPLATE_OK(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) && phPublicKey != nullptr &&
            phPrivateKey != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                               ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    });
  });
}

// pWrappedKey may be null for a size query, and both key handles must be nonzero.
P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                           CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pMechanism != nullptr && hWrappingKey != 0 && hKey != 0 && pulWrappedKeyLen != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.WrapKey(pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
  });
}

// The wrapped data pointer is required but its length is not checked, so a zero length reaches
// UnwrapKey.
P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                             CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && pMechanism != nullptr && hUnwrappingKey != 0 && pWrappedKey != nullptr &&
            TEMPLATE_OK(pTemplate, ulAttributeCount) && phKey != nullptr);
    return MODULE().WithSession(hSession, __LINE__, [&](CSession& s) {
      return s.UnwrapKey(pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
    });
  });
}

// The parameters are unnamed and never checked, so the answer is fixed even for an invalid
// session.
P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR) {
  return Guard([&]() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return Guard([&]() -> CK_RV {
    // A null seed passes only when its length is 0.
    REQUIRE(hSession != 0 && (pSeed != nullptr || ulSeedLen == 0));
    // The key's generator takes no seed; the call is accepted and ignored.
    return MODULE().WithSession(hSession, __LINE__, [&](CSession&) { return CKR_OK; });
  });
}

// A request for 0 bytes may pass a null buffer and still reaches GenerateRandom.
P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return Guard([&]() -> CK_RV {
    REQUIRE(hSession != 0 && (RandomData != nullptr || ulRandomLen == 0));
    return MODULE().WithSession(hSession, __LINE__,
                                [&](CSession& s) { return s.GenerateRandom(RandomData, ulRandomLen); });
  });
}

// These three return a fixed CKR_FUNCTION_NOT_SUPPORTED with no checks, so C_WaitForSlotEvent
// never blocks.
P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  return Guard([&]() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return Guard([&]() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return Guard([&]() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Accepted for callers that rename tokens; the token label is fixed.
P11_EXPORT CK_RV C_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel) {
  // The slot ID is still looked up, so an unknown slot gets WithSlot's error, while a known one
  // gets CKR_OK and the label goes unused.
  return Guard([&]() -> CK_RV {
    REQUIRE(pLabel != nullptr);
    return MODULE().WithSlot(slotID, __LINE__, [&](CSlot&) { return CKR_OK; });
  });
}

namespace {

// The standard list followed by the one extra entry of this module.
struct ORVA_FUNCTION_LIST {
  // standard is the first member of a standard-layout struct, so its address, the one
  // C_GetFunctionList hands out, is also the address of the whole struct. Code that knows this
  // layout can reach C_ModifyTokenLabel just past the standard table.
  CK_FUNCTION_LIST standard;
  // The extra entry has the same signature as the exported C_ModifyTokenLabel defined above.
  CK_RV (*C_ModifyTokenLabel)(CK_SLOT_ID, CK_UTF8CHAR_PTR);
};

// Aggregate initialization is positional, so the entries must follow the field order of
// CK_FUNCTION_LIST exactly. A swap between two functions with matching signatures would compile
// and then call the wrong function.
const ORVA_FUNCTION_LIST g_functionList = {
    {{2, 20},
     C_Initialize,
     C_Finalize,
     C_GetInfo,
     C_GetFunctionList,
     C_GetSlotList,
     C_GetSlotInfo,
     C_GetTokenInfo,
     C_GetMechanismList,
     C_GetMechanismInfo,
     C_InitToken,
     C_InitPIN,
     C_SetPIN,
     C_OpenSession,
     C_CloseSession,
     C_CloseAllSessions,
     C_GetSessionInfo,
     C_GetOperationState,
     C_SetOperationState,
     C_Login,
     C_Logout,
     C_CreateObject,
     C_CopyObject,
     C_DestroyObject,
     C_GetObjectSize,
     C_GetAttributeValue,
     C_SetAttributeValue,
     C_FindObjectsInit,
     C_FindObjects,
     C_FindObjectsFinal,
     C_EncryptInit,
     C_Encrypt,
     C_EncryptUpdate,
     C_EncryptFinal,
     C_DecryptInit,
     C_Decrypt,
     C_DecryptUpdate,
     C_DecryptFinal,
     C_DigestInit,
     C_Digest,
     C_DigestUpdate,
     C_DigestKey,
     C_DigestFinal,
     C_SignInit,
     C_Sign,
     C_SignUpdate,
     C_SignFinal,
     C_SignRecoverInit,
     C_SignRecover,
     C_VerifyInit,
     C_Verify,
     C_VerifyUpdate,
     C_VerifyFinal,
     C_VerifyRecoverInit,
     C_VerifyRecover,
     C_DigestEncryptUpdate,
     C_DecryptDigestUpdate,
     C_SignEncryptUpdate,
     C_DecryptVerifyUpdate,
     C_GenerateKey,
     C_GenerateKeyPair,
     C_WrapKey,
     C_UnwrapKey,
     C_DeriveKey,
     C_SeedRandom,
     C_GenerateRandom,
     C_GetFunctionStatus,
     C_CancelFunction,
     C_WaitForSlotEvent},
    C_ModifyTokenLabel,
};

}  // namespace

// Works even before C_Initialize, since it never calls WithModule.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return Guard([&]() -> CK_RV {
    // Returns without LogRv, as REQUIRE is not used. Otherwise the const table's address goes out
    // through const_cast to fit the non-const CK_FUNCTION_LIST_PTR type, so writing through the
    // returned pointer is undefined behaviour.
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&g_functionList.standard);
    return CKR_OK;
  });
}
