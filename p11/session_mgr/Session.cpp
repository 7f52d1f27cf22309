/*
 * Carries out the per-session PKCS#11 calls on the slot it belongs to: PIN setup and change,
 * object creation, copying and destruction, attribute reads and writes, and object search. Each
 * call first checks the session state, which is taken from the slot when the session is built, and
 * the read-write flag. Only then does it go on to the slot's object table or to the device behind
 * the slot. Objects that are not token objects record this session's handle as their owner. A
 * search keeps its state in the session, so FindObjectsInit must come before FindObjects, and
 * FindObjectsFinal ends it.
 */
#include "session_mgr/Session.h"

#include <cstring>

#include "slot_mgr/Slot.h"

namespace p11 {
namespace {

constexpr CK_ULONG kMinPinLen = 6;
constexpr CK_ULONG kMaxPinLen = 16;

// The bounds match the PIN entry's 6 to 16 characters, checked before the device is reached.
bool PinLengthOk(size_t ulLen) { return ulLen >= kMinPinLen && ulLen <= kMaxPinLen; }

// Attributes C_SetAttributeValue never changes once an object exists.
bool IsFixedAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_OBJECT_LOCATOR:
    case CKA_MODIFIABLE: return true;
    default: return false;
  }
}

bool TemplateBool(const CK_ATTRIBUTE& a, bool& b) {
  // Only a one-byte value is taken as a boolean, and any non-zero byte means true. Otherwise b is
  // left untouched and the entry is not treated as a boolean.
  if (a.pValue == nullptr || a.ulValueLen != 1) return false;
  b = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
  return true;
}

// A key's sensitivity may only grow: CKA_SENSITIVE never goes back to false,
// CKA_EXTRACTABLE never back to true.
CK_RV CheckSensitivityChange(const CP11Object& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    bool b = false;
    // A malformed value does not trip this check, because TemplateBool then returns false.
    if (pTemplate[i].type == CKA_SENSITIVE && obj.GetBool(CKA_SENSITIVE) && TemplateBool(pTemplate[i], b) && !b) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (pTemplate[i].type == CKA_EXTRACTABLE && obj.Has(CKA_EXTRACTABLE) && !obj.GetBool(CKA_EXTRACTABLE) &&
        TemplateBool(pTemplate[i], b) && b) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  return CKR_OK;
}

// What C_SetAttributeValue and the template of C_CopyObject may change: only
// attributes the object has, nothing on an unmodifiable object, no attribute
// fixed at creation, and no lowering of a key's protection. A copy may still
// say whether it is modifiable, and CKA_TOKEN keeps its own copy rule.
CK_RV CheckTemplateChange(const CP11Object& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bCopy) {
  auto copyOwn = [bCopy](CK_ATTRIBUTE_TYPE type) { return bCopy && (type == CKA_TOKEN || type == CKA_MODIFIABLE); };
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    // All types are checked for existence before any read-only rule, so an unknown attribute
    // reports CKR_ATTRIBUTE_TYPE_INVALID even on an unmodifiable object.
    if (!obj.Has(pTemplate[i].type)) return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  // An object without CKA_MODIFIABLE counts as modifiable. For a set, an unmodifiable object is
  // refused even when the template is empty.
  if (!bCopy && !obj.GetBool(CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (copyOwn(pTemplate[i].type)) continue;
    // For a copy of an unmodifiable source, a template of only CKA_TOKEN or CKA_MODIFIABLE passes,
    // while one that also names CKA_LABEL is read-only.
    if (!obj.GetBool(CKA_MODIFIABLE, true) || IsFixedAttribute(pTemplate[i].type)) return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CheckSensitivityChange(obj, pTemplate, ulCount);
}

}  // namespace

CSession::CSession(CK_SESSION_HANDLE h, CSlot& slot, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY notify)
    : CSlotSession(h, flags), m_slot(slot), m_pApplication(pApplication), m_notify(notify) {
  // The state is read from the slot once, here, using the session's read-write flag.
  m_state = slot.SessionStateFor(IsReadWrite());
}

CSession::~CSession() = default;

void CSession::EndOperations() {
  // The find flag is dropped too. m_found keeps its handles until the next FindObjectsInit clears
  // it.
  for (auto& op : m_ops) op.reset();
  m_bFindActive = false;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO_PTR pInfo) const {
  pInfo->slotID = m_slot.Id();
  pInfo->state = m_state;
  pInfo->flags = m_flags;
  pInfo->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV CSession::InitPIN(const uint8_t* pbPin, size_t ulLen) {
  if (!IsReadWrite()) return CKR_SESSION_READ_ONLY;
  // Only a read-write SO session may set the user PIN.
  if (m_state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (!PinLengthOk(ulLen)) return CKR_PIN_LEN_RANGE;
  DEVICE_REF dev = m_slot.Device();
  return dev.pDev->InitUserPin(dev.hDev, pbPin, ulLen);
}

CK_RV CSession::SetPIN(const uint8_t* pbOld, size_t ulOld, const uint8_t* pbNew, size_t ulNew) {
  if (m_state == CKS_RO_PUBLIC_SESSION || m_state == CKS_RW_PUBLIC_SESSION) return CKR_USER_NOT_LOGGED_IN;
  if (m_state == CKS_RO_USER_FUNCTIONS) return CKR_SESSION_READ_ONLY;
  if (!PinLengthOk(ulOld) || !PinLengthOk(ulNew)) return CKR_PIN_LEN_RANGE;
  DEVICE_REF dev = m_slot.Device();
  // The flag is true in the read-write user state and false in the SO state.
  return dev.pDev->ChangeTokenPin(dev.hDev, m_state != CKS_RW_SO_FUNCTIONS, pbOld, ulOld, pbNew, ulNew);
}

CK_RV CSession::FinishNewObject(std::unique_ptr<CP11Object> obj, CK_OBJECT_HANDLE_PTR phObject) {
  if (!obj->IsToken()) obj->m_hOwner = m_hSession;
  *phObject = m_slot.AddObject(std::move(obj));
  return CKR_OK;
}

CK_RV CSession::CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  if (!IsReadWrite()) return CKR_SESSION_READ_ONLY;
  std::unique_ptr<CP11Object> obj;
  CK_RV rv = ObjectForTemplate(pTemplate, ulCount, obj);
  if (rv != CKR_OK) return rv;
  rv = obj->ApplyTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // Privacy is known only after the template is applied, so this check follows ApplyTemplate.
  if (obj->IsPrivate() && m_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (obj->IsToken()) {
    // The device write comes before the object is added, so a failed write leaves no handle
    // behind.
    rv = static_cast<CStorageObject&>(*obj).CreateOnToken(m_slot.Device());
    if (rv != CKR_OK) return rv;
  }
  return FinishNewObject(std::move(obj), phObject);
}

CK_RV CSession::CopyObject(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                           CK_OBJECT_HANDLE_PTR phNew) {
  if (!IsReadWrite()) return CKR_SESSION_READ_ONLY;
  CP11Object* src = m_slot.FindObject(hObject);
  if (src == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (src->IsPrivate() && m_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  CK_RV rv = CheckTemplateChange(*src, pTemplate, ulCount, true);
  if (rv != CKR_OK) return rv;
  std::unique_ptr<CP11Object> copy = src->Clone();
  // The clone gets the source's attributes before the template, so the template overrides them.
  copy->CopyAttributesFrom(*src);
  rv = copy->ApplyTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // A copy lives in module memory only: it is no token object and must not
  // point at the original's storage, or destroying it would remove that.
  if (copy->IsToken()) {
    bool bAsked = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      if (pTemplate[i].type == CKA_TOKEN) TemplateBool(pTemplate[i], bAsked);
    }
    if (bAsked) return CKR_TEMPLATE_INCONSISTENT;
  }
  // A source token object copied without CKA_TOKEN in the template becomes a session object here.
  copy->Set(CKA_TOKEN, BoolValue(false));
  copy->Set(CKA_OBJECT_LOCATOR, SecureBytes());
  return FinishNewObject(std::move(copy), phNew);
}

CK_RV CSession::DestroyObject(CK_OBJECT_HANDLE hObject) {
  CP11Object* obj = m_slot.FindObject(hObject);
  if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (obj->IsPrivate() && m_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (obj->IsToken() && !IsReadWrite()) return CKR_SESSION_READ_ONLY;
  // Token objects and session key pairs live on the key (copies never point there).
  uint32_t loc = obj->Locator();
  if (loc != 0) {
    CK_RV rv = static_cast<CStorageObject&>(*obj).DeleteFromToken(m_slot.Device());
    // If the device refuses, nothing is removed from the slot.
    if (rv != CKR_OK) return rv;
    // The key removed the whole pair with its certificate; so do we.
    m_slot.RemovePairObjects(loc);
  }
  m_slot.RemoveObject(hObject);
  return CKR_OK;
}

CK_RV CSession::GetObjectSize(CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  CP11Object* obj = m_slot.FindObject(hObject);
  // Objects that are not storage objects report an invalid handle rather than a size.
  if (obj == nullptr || !obj->IsStorage()) return CKR_OBJECT_HANDLE_INVALID;
  *pulSize = static_cast<CStorageObject&>(*obj).GetSize();
  return CKR_OK;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CP11Object* obj = m_slot.FindObject(hObject);
  if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // Every entry is answered; the call reports the first problem it met.
  CK_RV rvResult = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& a = pTemplate[i];
    const SecureBytes* v = obj->Get(a.type);
    CK_RV rv = CKR_OK;
    // Per entry, a missing attribute wins over sensitivity, which wins over a length query. For
    // example, a too-small first buffer and a sensitive second entry return CKR_BUFFER_TOO_SMALL,
    // yet the second entry still gets CK_UNAVAILABLE_INFORMATION.
    if (v == nullptr) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (obj->IsSensitive(a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (a.pValue == nullptr) {
      a.ulValueLen = v->size();
    } else if (a.ulValueLen < v->size()) {
      a.ulValueLen = v->size();
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
      a.ulValueLen = v->size();
    }
    if (rvResult == CKR_OK) rvResult = rv;
  }
  return rvResult;
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CP11Object* obj = m_slot.FindObject(hObject);
  if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (obj->IsPrivate() && !UserFunctions()) return CKR_USER_NOT_LOGGED_IN;
  if (obj->IsToken() && !IsReadWrite()) return CKR_SESSION_READ_ONLY;
  CK_RV rv = CheckTemplateChange(*obj, pTemplate, ulCount, false);
  if (rv != CKR_OK) return rv;
  // The snapshot lets a failed template or device write undo the change.
  AttributeMap saved = obj->Attributes();
  rv = obj->ApplyTemplate(pTemplate, ulCount);
  if (rv == CKR_OK && obj->IsToken() && obj->Locator() != 0) {
    if (obj->Class() == CKO_DATA) {
      Bytes app = obj->GetBytes(CKA_APPLICATION);
      if (!app.empty()) {
        // A 200-byte CKA_APPLICATION yields a CKA_OBJECT_ID of its first 128 bytes.
        if (app.size() > 128) app.resize(128);
        obj->Set(CKA_OBJECT_ID, app.data(), app.size());
      }
    }
    rv = obj->UpdateOnToken(m_slot.Device());
  }
  // A failed change leaves the object as it was.
  if (rv != CKR_OK) obj->RestoreAttributes(std::move(saved));
  return rv;
}

CK_RV CSession::FindObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // Only one search per session may be open; a second init is refused until FindObjectsFinal.
  if (m_bFindActive) return CKR_OPERATION_ACTIVE;
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, SecureBytes>> tmpl;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    // A null value with length 0 is accepted and matched as an empty value.
    if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    tmpl.emplace_back(pTemplate[i].type,
                      ToSecure(static_cast<const uint8_t*>(pTemplate[i].pValue), pTemplate[i].ulValueLen));
  }
  // The result set is a snapshot of the handles at init time; objects created later are not found.
  m_found.clear();
  for (const auto& obj : m_slot.Objects()) {
    if (obj->Matches(tmpl)) m_found.push_back(obj->m_hObject);
  }
  m_nFoundPos = 0;
  m_bFindActive = true;
  return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax, CK_ULONG_PTR pulCount) {
  if (!m_bFindActive) return CKR_OPERATION_NOT_INITIALIZED;
  CK_ULONG n = 0;
  while (n < ulMax && m_nFoundPos < m_found.size()) {
    // A destroyed handle still uses up its place. With found [5, 7, 9] and 7 destroyed, ulMax 2
    // returns 5 and 9.
    CK_OBJECT_HANDLE h = m_found[m_nFoundPos++];
    // Objects destroyed since the search began are skipped.
    if (m_slot.FindObject(h) != nullptr) phObject[n++] = h;
  }
  *pulCount = n;
  // Once all handles are returned, later calls give a count of 0 until FindObjectsFinal.
  return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
  if (!m_bFindActive) return CKR_OPERATION_NOT_INITIALIZED;
  m_bFindActive = false;
  m_found.clear();
  return CKR_OK;
}

}  // namespace p11
