// The cryptographic calls of a session. Sizes follow the PKCS#11 rule: a null
// output asks for the size, a short buffer gets CKR_BUFFER_TOO_SMALL, and
// neither touches the running operation. Any other failure ends it.
#include <cstring>

#include "crypto/Digest.h"
#include "session_mgr/Session.h"
#include "slot_mgr/Slot.h"

namespace p11 {
namespace {

// Caps the key value before wrapping, the wrapped input of an unwrap, and the output of
// RunWithKey.
constexpr size_t kWrapMax = 512;

// Maps an operation kind to the key attribute that must be true for it; OP_VERIFY, and any kind
// not listed, falls to the verify attributes.
CK_ATTRIBUTE_TYPE UsageFor(CSession::OpKind kind, bool bRecover) {
  switch (kind) {
    case CSession::OP_ENCRYPT: return CKA_ENCRYPT;
    case CSession::OP_DECRYPT: return CKA_DECRYPT;
    case CSession::OP_SIGN: return bRecover ? CKA_SIGN_RECOVER : CKA_SIGN;
    default: return bRecover ? CKA_VERIFY_RECOVER : CKA_VERIFY;
  }
}

// Copies a result out, or reports the size it needs.
CK_RV Deliver(const SecureBytes& result, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {
  // A null buffer is a size query and still succeeds.
  if (pOut == nullptr) {
    *pulOut = result.size();
    return CKR_OK;
  }
  // Reports the needed size along with the error, so the caller can retry with a larger buffer.
  if (*pulOut < result.size()) {
    *pulOut = result.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  // An empty result skips the copy, so a zero-length delivery works with any pOut.
  if (!result.empty()) std::memcpy(pOut, result.data(), result.size());
  *pulOut = result.size();
  return CKR_OK;
}

// Raw RSA gives back a block of the modulus length with the key at its end and
// zeros before it, so the new key's own length says where its value starts:
// CKA_VALUE_LEN of the template, else the length its key type fixes.
CK_RV RawUnwrappedValue(const CP11Object& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, SecureBytes& plain) {
  // Zero means no length found yet; the template length, then the key type, may fill it in.
  CK_ULONG ulLen = 0;
  // If the template holds CKA_VALUE_LEN more than once, the last entry wins, since each match
  // overwrites ulLen.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != CKA_VALUE_LEN) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    std::memcpy(&ulLen, pTemplate[i].pValue, sizeof(CK_ULONG));
  }
  // Only the DES kinds have a fixed length, so AES and other secret keys need CKA_VALUE_LEN in the
  // template.
  if (ulLen == 0 && obj.Class() == CKO_SECRET_KEY) {
    switch (obj.GetUlong(CKA_KEY_TYPE)) {
      case CKK_DES: ulLen = 8; break;
      case CKK_DES2: ulLen = 16; break;
      case CKK_DES3: ulLen = 24; break;
      default: break;
    }
  }
  if (ulLen == 0) return CKR_TEMPLATE_INCOMPLETE;
  if (ulLen > plain.size()) return CKR_WRAPPED_KEY_INVALID;
  // Example: a 128-byte block from a 1024-bit modulus carrying a DES3 key gives ulLen 24 and nLead
  // 104. All 104 leading bytes must be zero, and they are then erased, leaving the 24 key bytes.
  const size_t nLead = plain.size() - ulLen;
  for (size_t i = 0; i < nLead; ++i) {
    if (plain[i] != 0) return CKR_WRAPPED_KEY_INVALID;
  }
  plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(nLead));
  return CKR_OK;
}

// The size check before a step that consumes input: true when the caller only
// asked for the size or gave too little room (rv says which).
bool SizeOnly(size_t ulNeed, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut, CK_RV& rv) {
  if (pOut == nullptr) {
    *pulOut = ulNeed;
    rv = CKR_OK;
    return true;
  }
  if (*pulOut < ulNeed) {
    *pulOut = ulNeed;
    rv = CKR_BUFFER_TOO_SMALL;
    return true;
  }
  return false;
}

}  // namespace

CK_RV CSession::OperationInit(OpKind kind, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, bool bRecover) {
  // At most one operation per kind; the checks below run only when the slot is free.
  if (m_ops[kind]) return CKR_OPERATION_ACTIVE;
  CP11Object* obj = m_slot.FindObject(hKey);
  if (obj == nullptr || !obj->IsKey()) return CKR_KEY_HANDLE_INVALID;
  if (!obj->GetBool(UsageFor(kind, bRecover))) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // Private keys need a logged-in user; the usage check above comes first, so a disallowed key
  // reports that error even when logged out.
  if (obj->IsPrivate() && !UserFunctions()) return CKR_USER_NOT_LOGGED_IN;
  auto& key = static_cast<CKeyObject&>(*obj);
  DEVICE_REF dev = m_slot.Device();
  OperationPtr op;
  CK_RV rv;
  switch (kind) {
    case OP_ENCRYPT: rv = key.EncryptInit(*pMechanism, dev, op); break;
    case OP_DECRYPT: rv = key.DecryptInit(*pMechanism, dev, op); break;
    case OP_SIGN: rv = key.SignInit(*pMechanism, dev, op); break;
    case OP_VERIFY: rv = key.VerifyInit(*pMechanism, dev, op); break;
    default: return CKR_FUNCTION_FAILED;
  }
  // On failure the slot stays empty, so the caller can retry the init.
  if (rv == CKR_OK) m_ops[kind] = std::move(op);
  return rv;
}

CK_RV CSession::DigestInit(CK_MECHANISM_PTR pMechanism) {
  if (m_ops[OP_DIGEST]) return CKR_OPERATION_ACTIVE;
  // A null result means the mechanism is not a known digest.
  std::unique_ptr<CDigest> digest = CDigest::Create(pMechanism->mechanism);
  if (!digest) return CKR_MECHANISM_INVALID;
  CK_RV rv = digest->Begin(m_slot.Device());
  if (rv == CKR_OK) m_ops[OP_DIGEST] = std::move(digest);
  return rv;
}

// Asks OutputLength for the whole result (final=true) before feeding anything, then runs Update
// and Final and joins their outputs.
CK_RV CSession::RunSingle(OpKind kind, const uint8_t* pbIn, size_t ulIn, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {
  OperationPtr& op = m_ops[kind];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  size_t ulNeed = 0;
  CK_RV rv = op->OutputLength(ulIn, true, ulNeed);
  if (rv != CKR_OK || SizeOnly(ulNeed, pOut, pulOut, rv)) return rv;
  SecureBytes part, last;
  rv = op->Update(pbIn, ulIn, part);
  if (rv == CKR_OK) rv = op->Final(last);
  // Past the size check the operation always ends, whether Update or Final succeeded or failed.
  op.reset();
  if (rv != CKR_OK) return rv;
  part.insert(part.end(), last.begin(), last.end());
  return Deliver(part, pOut, pulOut);
}

CK_RV CSession::RunUpdate(OpKind kind, const uint8_t* pbIn, size_t ulIn, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {
  OperationPtr& op = m_ops[kind];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (pulOut != nullptr) {
    size_t ulNeed = 0;
    rv = op->OutputLength(ulIn, false, ulNeed);
    // The size is for this update's output alone (final=false).
    if (rv != CKR_OK || SizeOnly(ulNeed, pOut, pulOut, rv)) return rv;
  }
  SecureBytes part;
  rv = op->Update(pbIn, ulIn, part);
  if (rv != CKR_OK) {
    // A failed update ends the operation, so the caller must init again.
    op.reset();
    return rv;
  }
  return pulOut != nullptr ? Deliver(part, pOut, pulOut) : CKR_OK;
}

CK_RV CSession::RunFinal(OpKind kind, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {
  OperationPtr& op = m_ops[kind];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  size_t ulNeed = 0;
  // Zero input with final=true asks for the size of only what Final will emit.
  CK_RV rv = op->OutputLength(0, true, ulNeed);
  if (rv != CKR_OK || SizeOnly(ulNeed, pOut, pulOut, rv)) return rv;
  SecureBytes last;
  rv = op->Final(last);
  op.reset();
  return rv != CKR_OK ? rv : Deliver(last, pOut, pulOut);
}

CK_RV CSession::Digest(const uint8_t* pbIn, size_t ulIn, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {
  // The size is known from the mechanism, so a size query feeds nothing and
  // the caller's repeat with a buffer hashes the data once.
  return RunSingle(OP_DIGEST, pbIn, ulIn, pOut, pulOut);
}

// Feeds the key's CKA_VALUE bytes into the running digest. A handle that is not a key, or a key
// with no value or an empty one, gets CKR_KEY_HANDLE_INVALID and leaves the digest running.
CK_RV CSession::DigestKey(CK_OBJECT_HANDLE hKey) {
  OperationPtr& op = m_ops[OP_DIGEST];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  CP11Object* obj = m_slot.FindObject(hKey);
  const SecureBytes* value = obj != nullptr && obj->IsKey() ? obj->Get(CKA_VALUE) : nullptr;
  if (value == nullptr || value->empty()) return CKR_KEY_HANDLE_INVALID;
  SecureBytes none;
  CK_RV rv = op->Update(value->data(), value->size(), none);
  // Only a failed update ends the digest; on success it keeps running for more input.
  if (rv != CKR_OK) op.reset();
  return rv;
}

CK_RV CSession::Verify(const uint8_t* pbData, size_t ulData, const uint8_t* pbSig, size_t ulSig) {
  OperationPtr& op = m_ops[OP_VERIFY];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  SecureBytes none;
  CK_RV rv = op->Update(pbData, ulData, none);
  if (rv == CKR_OK) rv = op->VerifyFinal(pbSig, ulSig);
  op.reset();
  return rv;
}

CK_RV CSession::VerifyFinal(const uint8_t* pbSig, size_t ulSig) {
  OperationPtr& op = m_ops[OP_VERIFY];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  // Checks the signature against the data fed so far; the operation ends either way.
  CK_RV rv = op->VerifyFinal(pbSig, ulSig);
  op.reset();
  return rv;
}

CK_RV CSession::VerifyRecover(const uint8_t* pbSig, size_t ulSig, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {
  OperationPtr& op = m_ops[OP_VERIFY];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  size_t ulNeed = 0;
  // The recovered data's size is asked for before the signature is processed, so a size query
  // leaves the operation in place.
  CK_RV rv = op->OutputLength(0, true, ulNeed);
  if (rv != CKR_OK || SizeOnly(ulNeed, pOut, pulOut, rv)) return rv;
  SecureBytes data;
  rv = op->Recover(pbSig, ulSig, data);
  op.reset();
  return rv != CKR_OK ? rv : Deliver(data, pOut, pulOut);
}

CK_RV CSession::GenerateRandom(CK_BYTE_PTR pOut, CK_ULONG ulLen) {
  DEVICE_REF dev = m_slot.Device();
  // Passes the request straight to the device through the slot's handle.
  return dev.pDev->ReadRandom(dev.hDev, pOut, ulLen);
}

CK_RV CSession::CheckKeyGeneration() const {
  // Read-only states report CKR_SESSION_READ_ONLY first; read-write public and SO sessions fall
  // through to CKR_USER_NOT_LOGGED_IN.
  if (m_state == CKS_RO_PUBLIC_SESSION || m_state == CKS_RO_USER_FUNCTIONS) return CKR_SESSION_READ_ONLY;
  if (m_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV CSession::GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                            CK_OBJECT_HANDLE_PTR phKey) {
  CK_RV rv = CheckKeyGeneration();
  if (rv != CKR_OK) return rv;
  std::unique_ptr<CSecretKeyObj> key;
  switch (pMechanism->mechanism) {
    case CKM_DES_KEY_GEN: key = std::make_unique<CDESKeyObj>(); break;
    case CKM_DES2_KEY_GEN: key = std::make_unique<CDES3KeyObj>(CKK_DES2); break;
    case CKM_DES3_KEY_GEN: key = std::make_unique<CDES3KeyObj>(CKK_DES3); break;
    case CKM_AES_KEY_GEN: key = std::make_unique<CAESKeyObj>(); break;
    default: return CKR_MECHANISM_INVALID;
  }
  // The template is applied before generation, so its values decide what GenerateValue makes.
  rv = key->ApplyTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  if (key->KeyType() == CKK_AES) {
    CK_ULONG ulLen = key->GeneratedLength();
    // AES accepts only 16, 24 or 32 bytes; the DES kinds take their length from the key type.
    if (ulLen != 16 && ulLen != 24 && ulLen != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  rv = key->GenerateValue(m_slot.Device());
  if (rv != CKR_OK) return rv;
  // Set after generation, so a template cannot claim a generated key is not local or record
  // another mechanism.
  key->Set(CKA_LOCAL, BoolValue(true));
  key->Set(CKA_KEY_GEN_MECHANISM, UlongValue(pMechanism->mechanism));
  return FinishNewObject(std::move(key), phKey);
}

CK_RV CSession::GenerateKeyPair(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPubTemplate, CK_ULONG ulPubCount,
                                CK_ATTRIBUTE_PTR pPriTemplate, CK_ULONG ulPriCount, CK_OBJECT_HANDLE_PTR phPub,
                                CK_OBJECT_HANDLE_PTR phPri) {
  CK_RV rv = CheckKeyGeneration();
  if (rv != CKR_OK) return rv;
  std::unique_ptr<CKeyObject> pub;
  std::unique_ptr<CPrivateKeyObj> pri;
  if (pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    pub = std::make_unique<CRSAPubKeyObj>();
    pri = std::make_unique<CRSAPriKeyObj>();
  } else if (pMechanism->mechanism == CKM_SM2_KEY_PAIR_GEN) {
    pub = std::make_unique<CSM2PubKeyObj>();
    pri = std::make_unique<CSM2PriKeyObj>();
  } else {
    return CKR_MECHANISM_INVALID;
  }
  // The private template is applied first; an error in either template stops the call before
  // anything is generated.
  rv = pri->ApplyTemplate(pPriTemplate, ulPriCount);
  if (rv == CKR_OK) rv = pub->ApplyTemplate(pPubTemplate, ulPubCount);
  if (rv != CKR_OK) return rv;
  // The private object generates the pair and fills in the public object it is given.
  rv = pri->GenerateKeyPair(m_slot.Device(), *pub);
  if (rv != CKR_OK) return rv;
  // Both halves share the private key's lifetime.
  bool bToken = pri->IsToken();
  // Overwrites any CKA_TOKEN the public template set.
  pub->Set(CKA_TOKEN, BoolValue(bToken));
  FinishNewObject(std::move(pub), phPub);
  return FinishNewObject(std::move(pri), phPri);
}

CK_RV CSession::RunWithKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, bool bEncrypt,
                           const uint8_t* pbIn, size_t ulIn, SecureBytes& out) {
  // Same handle, usage and login checks as OperationInit, but against the usage passed in
  // (CKA_WRAP or CKA_UNWRAP).
  CP11Object* obj = m_slot.FindObject(hKey);
  if (obj == nullptr || !obj->IsKey()) return CKR_KEY_HANDLE_INVALID;
  if (!obj->GetBool(usage)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (obj->IsPrivate() && !UserFunctions()) return CKR_USER_NOT_LOGGED_IN;
  auto& key = static_cast<CKeyObject&>(*obj);
  OperationPtr op;
  CK_RV rv =
      bEncrypt ? key.EncryptInit(*pMechanism, m_slot.Device(), op) : key.DecryptInit(*pMechanism, m_slot.Device(), op);
  if (rv != CKR_OK) return rv;
  SecureBytes part, last;
  rv = op->Update(pbIn, ulIn, part);
  if (rv == CKR_OK) rv = op->Final(last);
  if (rv != CKR_OK) return rv;
  part.insert(part.end(), last.begin(), last.end());
  // Checked after the whole result exists, so an oversized result is discarded and nothing is
  // returned.
  if (part.size() > kWrapMax) return CKR_DATA_LEN_RANGE;
  out = std::move(part);
  return CKR_OK;
}

CK_RV CSession::WrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                        CK_BYTE_PTR pWrapped, CK_ULONG_PTR pulWrapped) {
  CP11Object* target = m_slot.FindObject(hKey);
  if (target == nullptr || !target->IsKey()) return CKR_KEY_HANDLE_INVALID;
  const SecureBytes* value = target->Get(CKA_VALUE);
  // Only an extractable key with a non-empty CKA_VALUE can be wrapped.
  if (!target->GetBool(CKA_EXTRACTABLE) || value == nullptr || value->empty()) return CKR_KEY_UNEXTRACTABLE;
  if (value->size() > kWrapMax) return CKR_KEY_SIZE_RANGE;
  SecureBytes wrapped;
  // Works on a copy, so the operation reads bytes apart from the object's own attribute storage.
  SecureBytes plain = *value;
  CK_RV rv = RunWithKey(pMechanism, hWrappingKey, CKA_WRAP, true, plain.data(), plain.size(), wrapped);
  // The wrap runs in full even for a size query or a short buffer; only the delivery differs.
  return rv != CKR_OK ? rv : Deliver(wrapped, pWrapped, pulWrapped);
}

CK_RV CSession::UnwrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, const uint8_t* pbWrapped,
                          size_t ulWrapped, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (ulWrapped > kWrapMax) return CKR_WRAPPED_KEY_LEN_RANGE;
  std::unique_ptr<CP11Object> obj;
  // The new object is built from the template before any decryption, so a bad template fails
  // without using the unwrapping key.
  CK_RV rv = ObjectForTemplate(pTemplate, ulCount, obj);
  if (rv != CKR_OK) return rv;
  SecureBytes plain;
  rv = RunWithKey(pMechanism, hUnwrappingKey, CKA_UNWRAP, false, pbWrapped, ulWrapped, plain);
  if (rv != CKR_OK) return rv;
  rv = obj->ApplyTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // Checked after the template is applied, since the template decides whether the object is
  // private; it needs a read-write user session.
  if (obj->IsPrivate() && m_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  // Only raw RSA returns a padded block that must be cut down to the key's own length.
  if (pMechanism->mechanism == CKM_RSA_X_509) {
    rv = RawUnwrappedValue(*obj, pTemplate, ulCount, plain);
    if (rv != CKR_OK) return rv;
  }
  size_t ulLen = plain.size();
  // A false return from either Set is reported as CKR_TEMPLATE_INCONSISTENT, after the value has
  // already been moved into the object.
  if (!obj->Set(CKA_VALUE, std::move(plain)) || !obj->Set(CKA_VALUE_LEN, UlongValue(ulLen))) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // A token object is written to the device before the session registers it, and only from a
  // read-write session.
  if (obj->IsToken()) {
    if (!IsReadWrite()) return CKR_SESSION_READ_ONLY;
    rv = static_cast<CStorageObject&>(*obj).CreateOnToken(m_slot.Device());
    if (rv != CKR_OK) return rv;
  }
  return FinishNewObject(std::move(obj), phKey);
}

}  // namespace p11
