// CSession: one session on a slot, its state and its running operations.
#ifndef P11_SESSION_MGR_SESSION_H
#define P11_SESSION_MGR_SESSION_H

#include <utility>
#include <vector>

#include "common/Pkcs11.h"
#include "crypto/Operation.h"
#include "object_store/P11Object.h"
#include "slot_mgr/SlotSession.h"

namespace p11 {

class CSlot;

// One session on a slot. The login state (m_state), UserFunctions() and IsReadWrite() that the
// crypto and key calls test come from CSlotSession, because CSession does not declare them.
class CSession : public CSlotSession {
 public:
  CSession(CK_SESSION_HANDLE h, CSlot& slot, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY notify);
  ~CSession();

  // The session keeps only a reference, so the slot must outlive every session opened on it.
  CSlot& Slot() const { return m_slot; }

  CK_RV GetSessionInfo(CK_SESSION_INFO_PTR pInfo) const;
  // Ends every running operation (before the device handle goes away).
  void EndOperations();
  CK_RV InitPIN(const uint8_t* pbPin, size_t ulLen);
  CK_RV SetPIN(const uint8_t* pbOld, size_t ulOld, const uint8_t* pbNew, size_t ulNew);

  // Objects.
  CK_RV CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
  CK_RV CopyObject(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNew);
  CK_RV DestroyObject(CK_OBJECT_HANDLE hObject);
  CK_RV GetObjectSize(CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV FindObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV FindObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount);
  CK_RV FindObjectsFinal();

  // Cryptographic operations.
  enum OpKind { OP_ENCRYPT, OP_DECRYPT, OP_DIGEST, OP_SIGN, OP_VERIFY, OP_KINDS };
  // Handles the encrypt, decrypt, sign and verify kinds only; OP_DIGEST returns
  // CKR_FUNCTION_FAILED here and must go through DigestInit. bRecover makes sign and verify check
  // the key's recover usage attribute instead of the plain one.
  CK_RV OperationInit(OpKind kind, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, bool bRecover);
  CK_RV DigestInit(CK_MECHANISM_PTR pMechanism);
  // Single-part call (update and final together) and the two halves.
  CK_RV RunSingle(OpKind kind, const uint8_t* pbIn, size_t ulIn, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut);
  // With a null pulOut the size check is skipped and whatever the update yields is dropped, for
  // kinds that only take in data.
  CK_RV RunUpdate(OpKind kind, const uint8_t* pbIn, size_t ulIn, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut);
  CK_RV RunFinal(OpKind kind, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut);
  CK_RV Digest(const uint8_t* pbIn, size_t ulIn, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut);
  CK_RV DigestKey(CK_OBJECT_HANDLE hKey);
  // Feeds the data and checks the signature in one call; the verify operation ends whatever the
  // result.
  CK_RV Verify(const uint8_t* pbData, size_t ulData, const uint8_t* pbSig, size_t ulSig);
  CK_RV VerifyFinal(const uint8_t* pbSig, size_t ulSig);
  // Shares the OP_VERIFY slot, so it needs an operation started with bRecover set.
  CK_RV VerifyRecover(const uint8_t* pbSig, size_t ulSig, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut);
  CK_RV GenerateRandom(CK_BYTE_PTR pOut, CK_ULONG ulLen);

  // Keys.
  CK_RV GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phKey);
  CK_RV GenerateKeyPair(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPubTemplate, CK_ULONG ulPubCount,
                        CK_ATTRIBUTE_PTR pPriTemplate, CK_ULONG ulPriCount, CK_OBJECT_HANDLE_PTR phPub,
                        CK_OBJECT_HANDLE_PTR phPri);
  CK_RV WrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrapped,
                CK_ULONG_PTR pulWrapped);
  CK_RV UnwrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, const uint8_t* pbWrapped,
                  size_t ulWrapped, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);

 private:
  // Passes only a read-write session with the user logged in.
  CK_RV CheckKeyGeneration() const;
  // Runs a whole encrypt or decrypt on a local operation, never touching m_ops, so wrapping does
  // not disturb a running operation of the same kind.
  CK_RV RunWithKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, bool bEncrypt,
                   const uint8_t* pbIn, size_t ulIn, SecureBytes& out);
  // Takes ownership of a finished object; the generate and unwrap calls call it as their last
  // step.
  CK_RV FinishNewObject(std::unique_ptr<CP11Object> obj, CK_OBJECT_HANDLE_PTR phObject);

  CSlot& m_slot;
  CK_VOID_PTR m_pApplication;
  CK_NOTIFY m_notify;

  bool m_bFindActive = false;
  std::vector<CK_OBJECT_HANDLE> m_found;
  size_t m_nFoundPos = 0;
  // One slot per OpKind, indexed by it; an empty pointer means no operation of that kind is
  // running. A second init of the same kind gets CKR_OPERATION_ACTIVE until the first one ends.
  OperationPtr m_ops[OP_KINDS];
};

}  // namespace p11

#endif
