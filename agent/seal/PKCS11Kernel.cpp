/*
 * Keeps a process-wide table of loaded PKCS#11 modules with their slots and one session entry per
 * slot, and wraps the calls that use it. CkInitialize loads the shared module, collects slot and
 * token information, and stores an item under a new module handle. CkConnect opens and logs in a
 * session on the first slot, CkDisconnect closes it, and CkEnumerateAllObjects reads every
 * object's attributes through that session. CkUninitialize marks an item unusable without
 * finalising the module. Look-ups scan the table: by module handle in CkConnect and
 * CkUninitialize, by session handle elsewhere.
 */
#include "PKCS11Kernel.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "paxlet/Pkcs11Modules.h"
#include "paxlet/Trace.h"

namespace {

// The process-wide table. A deque keeps the items in place as it grows, so
// the pointers the look-ups hand out stay valid.
std::deque<ResourceItem>& ResourceTable() {
  // A function-local static is created on first use, so the table exists before any other call
  // touches it.
  static std::deque<ResourceItem> table;
  return table;
}

// A PKCS#11 call that must answer CKR_OK; any other value leaves through
// CHECK_RESULT as the library's code carried in the own family.
#define CHECK_CKR(call, step)                                             \
  do {                                                                    \
    const CK_RV ulRetCode = (call);                                       \
    CHECK_RESULT(ulRetCode == CKR_OK, Pkcs11ResultCode(ulRetCode), step); \
    TRACE_OK(step);                                                       \
  } while (0)

// Attribute templates by object class; any other class reads no attributes.
const CK_ATTRIBUTE_TYPE kDataTemplate[] = {CKA_CLASS, CKA_TOKEN,       CKA_PRIVATE,   CKA_MODIFIABLE,
                                           CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE};
// Used for CKO_CERTIFICATE objects. Each type here becomes one TokenAttribute in order, queried
// one at a time.
const CK_ATTRIBUTE_TYPE kCertificateTemplate[] = {
    CKA_CLASS, CKA_TOKEN,  CKA_PRIVATE,       CKA_MODIFIABLE, CKA_LABEL, CKA_CERTIFICATE_TYPE, CKA_TRUSTED, CKA_SUBJECT,
    CKA_ID,    CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,      CKA_CLASS};
const CK_ATTRIBUTE_TYPE kPublicKeyTemplate[] = {
    CKA_CLASS,          CKA_TOKEN,    CKA_PRIVATE, CKA_MODIFIABLE,   CKA_LABEL,          CKA_KEY_TYPE, CKA_ID,
    CKA_START_DATE,     CKA_END_DATE, CKA_DERIVE,  CKA_LOCAL,        CKA_SUBJECT,        CKA_ENCRYPT,  CKA_VERIFY,
    CKA_VERIFY_RECOVER, CKA_WRAP,     CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT};
const CK_ATTRIBUTE_TYPE kPrivateKeyTemplate[] = {CKA_CLASS,
                                                 CKA_TOKEN,
                                                 CKA_PRIVATE,
                                                 CKA_MODIFIABLE,
                                                 CKA_LABEL,
                                                 CKA_KEY_TYPE,
                                                 CKA_ID,
                                                 CKA_START_DATE,
                                                 CKA_END_DATE,
                                                 CKA_DERIVE,
                                                 CKA_LOCAL,
                                                 CKA_SUBJECT,
                                                 CKA_SENSITIVE,
                                                 CKA_SECONDARY_AUTH,
                                                 CKA_AUTH_PIN_FLAGS,
                                                 CKA_DECRYPT,
                                                 CKA_SIGN,
                                                 CKA_SIGN_RECOVER,
                                                 CKA_UNWRAP,
                                                 CKA_EXTRACTABLE,
                                                 CKA_ALWAYS_SENSITIVE,
                                                 CKA_NEVER_EXTRACTABLE,
                                                 CKA_MODULUS,
                                                 CKA_PUBLIC_EXPONENT,
                                                 CKA_PRIVATE_EXPONENT,
                                                 CKA_PRIME_1,
                                                 CKA_PRIME_2,
                                                 CKA_EXPONENT_1,
                                                 CKA_EXPONENT_2,
                                                 CKA_COEFFICIENT};

// A view of one of the static type arrays; nCount 0 with null pTypes means no attributes are read.
struct AttributeTemplate {
  const CK_ATTRIBUTE_TYPE* pTypes;
  size_t nCount;
};

// Picks the template by the object's CKA_CLASS. Classes not listed yield an empty template, so
// such objects have no attributes but still count.
AttributeTemplate TemplateOfClass(CK_OBJECT_CLASS ulClass) {
  switch (ulClass) {
    case CKO_DATA: return {kDataTemplate, std::size(kDataTemplate)};
    case CKO_CERTIFICATE: return {kCertificateTemplate, std::size(kCertificateTemplate)};
    case CKO_PUBLIC_KEY: return {kPublicKeyTemplate, std::size(kPublicKeyTemplate)};
    case CKO_PRIVATE_KEY: return {kPrivateKeyTemplate, std::size(kPrivateKeyTemplate)};
    default: return {nullptr, 0};
  }
}

// The Windows error a failed dlopen stands for: a library whose own
// dependencies are missing is "module not found", anything else (not an
// ELF file, wrong architecture) is a bad image.
HRESULT LoadFailureCode(const char* pszError) {
  // The numeric Windows code for a bad image, given the same normalisation as the other codes.
  constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
  // A null message falls back to the bad-image code.
  const bool bMissing = pszError && std::strstr(pszError, "No such file") != nullptr;
  return NormalizeResultCode(bMissing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
}

}  // namespace

// The target's old buffer is wiped and freed first. Swapping then leaves other empty, since Reset
// nulled this object's pointer.
AttributeValue& AttributeValue::operator=(AttributeValue&& other) noexcept {
  if (this != &other) {
    Reset();
    std::swap(m_pbData, other.m_pbData);
    std::swap(m_cbData, other.m_cbData);
  }
  return *this;
}

// Any previous value is wiped and freed before the new buffer is made. On failure the object stays
// empty.
bool AttributeValue::Allocate(size_t cbData) {
  Reset();
  // Guards the +1 below against wrapping to zero.
  if (cbData == SIZE_MAX) return false;
  // One zero octet beyond the value, so text attributes end with a terminator. m_cbData includes
  // that octet while the attribute's own length does not.
  m_pbData = new (std::nothrow) CK_BYTE[cbData + 1]();
  if (!m_pbData) return false;
  m_cbData = cbData + 1;
  return true;
}

void AttributeValue::Reset() {
  // Values are wiped with OPENSSL_cleanse before release, since they may hold key material or
  // PINs.
  if (m_pbData) OPENSSL_cleanse(m_pbData, m_cbData);
  delete[] m_pbData;
  m_pbData = nullptr;
  m_cbData = 0;
}

// Closes any library this handle held before taking over the other's. The other handle ends empty.
LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    std::swap(m_hModule, other.m_hModule);
  }
  return *this;
}

void LibraryHandle::Reset() {
  // Closing an empty handle is skipped, so Reset on a default LibraryHandle does nothing.
  if (m_hModule) dlclose(m_hModule);
  m_hModule = nullptr;
}

// The new item takes over the library handle and both lists. The handle is written to
// *phModuleHandle when that pointer is given.
void InsertNewResource(LibraryHandle&& hLibrary, CK_FUNCTION_LIST_PTR pFunctionList,
                       std::vector<CK_SLOT_ID>&& vtrSlotList, DWORD dwSlotCount,
                       std::vector<CK_SESSION_HANDLE>&& vtrSessionList, DWORD* phModuleHandle) {
  auto& table = ResourceTable();
  // Takes the lowest handle from FIRST_MODULE_HANDLE up that no item uses. For example, with 1 and
  // 2 taken and a first handle of 1, the scan ends at 3.
  DWORD hModuleHandle = FIRST_MODULE_HANDLE;
  // The break leaves before the increment, so the loop stops on the free value. Uninitialised
  // items stay in the table, so their handles are never reused.
  for (bool bTaken = true; bTaken; ++hModuleHandle) {
    bTaken = false;
    for (const auto& item : table) bTaken = bTaken || item.hModuleHandle == hModuleHandle;
    if (!bTaken) break;
  }
  // emplace_back on a deque leaves existing items in place, so references returned by earlier
  // look-ups stay valid.
  ResourceItem& item = table.emplace_back();
  item.hModuleHandle = hModuleHandle;
  item.hLibrary = std::move(hLibrary);
  item.pFunctionList = pFunctionList;
  item.vtrSlotList = std::move(vtrSlotList);
  item.dwSlotCount = dwSlotCount;
  item.vtrSessionList = std::move(vtrSessionList);
  if (phModuleHandle) *phModuleHandle = hModuleHandle;
}

// Also finds items that CkUninitialize has emptied. Callers test pFunctionList to refuse those.
ResourceItem* GetItemFromModuleHandle(DWORD hModuleHandle) {
  for (auto& item : ResourceTable()) {
    if (item.hModuleHandle == hModuleHandle) return &item;
  }
  return nullptr;
}

// The session index doubles as the slot index, because both lists are built to the same length.
ResourceItem* GetItemFromSessionHandle(CK_SESSION_HANDLE hSessionHandle, DWORD* pdwSlotIndex) {
  for (auto& item : ResourceTable()) {
    for (size_t i = 0; i < item.vtrSessionList.size(); ++i) {
      // An empty slot holds 0, so a 0 handle would match the first free entry. Every caller
      // refuses 0 before calling.
      if (item.vtrSessionList[i] == hSessionHandle) {
        if (pdwSlotIndex) *pdwSlotIndex = static_cast<DWORD>(i);
        return &item;
      }
    }
  }
  return nullptr;
}

HRESULT GetSlotListEx(DWORD* pdwCount, CK_FUNCTION_LIST_PTR pFunctionList, std::vector<CK_SLOT_ID>* pvtrSlotList) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(pdwCount && pFunctionList && pvtrSlotList, E_INVALIDARG, "Check parameters");
  *pdwCount = 0;
  // Both outputs are reset first, so an early failure leaves a zero count and an empty list.
  pvtrSlotList->clear();

  CK_ULONG ulCount = 0;
  // Two-call pattern: the first call gets the count of slots with a token present, the second
  // fills the list.
  CHECK_CKR(pFunctionList->C_GetSlotList(CK_TRUE, nullptr, &ulCount), "C_GetSlotList(NULL)");
  // No slots is a success with an empty list.
  if (ulCount == 0) return ORVA_OK;
  // A library that claims more slots than a 32-bit count holds is broken.
  CHECK_RESULT(ulCount <= UINT32_MAX, Pkcs11ResultCode(CKR_GENERAL_ERROR), "C_GetSlotList(NULL)");

  std::vector<CK_SLOT_ID> vtrSlots;
  bool bAllocated = true;
  // Allocation failure is turned into E_OUTOFMEMORY instead of letting bad_alloc leave the
  // function.
  try {
    vtrSlots.resize(ulCount);
  } catch (const std::bad_alloc&) {
    bAllocated = false;
  }
  CHECK_RESULT(bAllocated, E_OUTOFMEMORY, "Allocate slot list");
  // The list is asked for with the same CK_TRUE filter as the count.
  CHECK_CKR(pFunctionList->C_GetSlotList(CK_TRUE, vtrSlots.data(), &ulCount), "C_GetSlotList");
  // A token pulled between the two calls makes the second list shorter.
  vtrSlots.resize(std::min<CK_ULONG>(ulCount, vtrSlots.size()));
  *pdwCount = static_cast<DWORD>(vtrSlots.size());
  *pvtrSlotList = std::move(vtrSlots);
  return ORVA_OK;
}

// On any failure nothing is inserted into the table and *pKeyContext is not written.
HRESULT CkInitialize(ModuleInfo* pModuleInfo, const char* pszLibraryPath, KeyContext* pKeyContext) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(pModuleInfo && pszLibraryPath && pKeyContext, E_INVALIDARG, "Check parameters");

  // The module is shared with the token provider: loaded and initialised
  // once for the process, and never finalised here.
  paxlet::Pkcs11ModuleLoad stLoad;
  // LoadPkcs11Module reports through stLoad, and strLoadError is written to the trace before the
  // result is judged.
  const bool bLoaded = paxlet::LoadPkcs11Module(pszLibraryPath, stLoad);
  if (!stLoad.strLoadError.empty())
    paxlet::trace::DumpText(__func__, "dlerror", 0, std::string_view(stLoad.strLoadError));
  // The checks are ordered to name the first failing stage: dlopen error text, then a missing
  // C_GetFunctionList, then C_Initialize's return value.
  CHECK_RESULT(bLoaded || stLoad.strLoadError.empty(), LoadFailureCode(stLoad.strLoadError.c_str()), "dlopen");
  // Reached only without a load error, so a failed load here means the library loaded but lacked
  // the entry point.
  CHECK_RESULT(bLoaded || !stLoad.bNoFunctionList, NormalizeResultCode(ERROR_PROC_NOT_FOUND),
               "dlsym(C_GetFunctionList)");
  // After a successful load this passes CKR_OK. Otherwise the module's C_Initialize value is
  // returned as a PKCS#11 code.
  CHECK_CKR(bLoaded ? CKR_OK : stLoad.rv, "C_Initialize");
  CK_FUNCTION_LIST_PTR pFunctionList = stLoad.pFunctions;
  // A successful load without a function list is still refused.
  CHECK_RESULT(pFunctionList != nullptr, E_POINTER, "C_GetFunctionList");

  // Built locally and moved out only after the table insert, so a failing slot or token query
  // leaves the caller's context untouched.
  KeyContext stContext;
  CHECK_CKR(pFunctionList->C_GetInfo(&stContext.stInfo), "C_GetInfo");
  std::vector<CK_SLOT_ID> vtrSlots;
  CHECK_HR(GetSlotListEx(&stContext.SlotCount, pFunctionList, &vtrSlots), "GetSlotListEx");
  // Slot and token information is pushed in slot-list order, so entry i describes vtrSlots[i].
  for (CK_SLOT_ID slotId : vtrSlots) {
    CK_SLOT_INFO stSlotInfo{};
    CHECK_CKR(pFunctionList->C_GetSlotInfo(slotId, &stSlotInfo), "C_GetSlotInfo");
    stContext.vtrSlotInfo.push_back(stSlotInfo);
    CK_TOKEN_INFO stTokenInfo{};
    CHECK_CKR(pFunctionList->C_GetTokenInfo(slotId, &stTokenInfo), "C_GetTokenInfo");
    stContext.vtrTokenInfo.push_back(stTokenInfo);
  }
  // One session entry per slot, all 0, meaning no session is open yet.
  std::vector<CK_SESSION_HANDLE> vtrSessions(vtrSlots.size(), CK_SESSION_HANDLE{0});

  // An empty LibraryHandle is stored because the shared loader owns the module, so Reset on this
  // item never closes it.
  InsertNewResource(LibraryHandle(), pFunctionList, std::move(vtrSlots), stContext.SlotCount, std::move(vtrSessions),
                    &pModuleInfo->hModuleHandle);
  *pKeyContext = std::move(stContext);
  TRACE_OK("InsertNewResource");
  return ORVA_OK;
}

HRESULT CkUninitialize(DWORD hModuleHandle) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(hModuleHandle != 0, E_HANDLE, "hModuleHandle == NULL");
  ResourceItem* pResourceItem = GetItemFromModuleHandle(hModuleHandle);
  // An unknown handle is refused, and so is an item that has already been uninitialised.
  CHECK_RESULT(pResourceItem != nullptr, E_POINTER, "pResourceItem == NULL");
  CHECK_RESULT(pResourceItem->pFunctionList != nullptr, E_POINTER, "CkFunctionList == NULL");

  // The module stays initialised for the process (the token provider's
  // sessions may be open on it). The item stays in the table but serves
  // nothing more.
  pResourceItem->pFunctionList = nullptr;
  // With the slot list empty, a later CkConnect on this handle fails the no-slot check, and its
  // sessions can no longer be found.
  pResourceItem->vtrSlotList.clear();
  pResourceItem->vtrSessionList.clear();
  pResourceItem->dwSlotCount = 0;
  pResourceItem->hLibrary.Reset();
  TRACE_OK("Unload library");
  return ORVA_OK;
}

HRESULT CkConnect(CK_SESSION_HANDLE* phSessionHandle, DWORD hModuleHandle, const char* lpPin) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(phSessionHandle != nullptr, E_INVALIDARG, "phSessionHandle == NULL");
  *phSessionHandle = 0;
  // *phSessionHandle is already 0 here, so every later failure reports no session.
  CHECK_RESULT(hModuleHandle != 0, E_HANDLE, "hModuleHandle == NULL");
  ResourceItem* pResourceItem = GetItemFromModuleHandle(hModuleHandle);
  CHECK_RESULT(pResourceItem != nullptr, E_POINTER, "pResourceItem == NULL");
  CK_FUNCTION_LIST_PTR pFunctionList = pResourceItem->pFunctionList;
  CHECK_RESULT(pFunctionList != nullptr, E_POINTER, "CkFunctionList == NULL");
  // There is no first slot to open a session on.
  CHECK_RESULT(!pResourceItem->vtrSlotList.empty(), MakeCode(0x8010000C), "SlotCount == 0");
  // One session per slot: a second connect is refused rather than
  // sharing a session that another caller logged in.
  CHECK_RESULT(pResourceItem->vtrSessionList[0] == 0, Pkcs11ResultCode(CKR_SESSION_EXISTS), "CkSessionList[0] != 0");

  CK_SESSION_HANDLE hSession = 0;
  // Always the first slot, opened read-write. The session handle goes into vtrSessionList[0] only
  // after login succeeds.
  CHECK_CKR(pFunctionList->C_OpenSession(pResourceItem->vtrSlotList[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &hSession),
            "C_OpenSession");
  // A null PIN opens the session without logging in.
  if (lpPin) {
    const CK_RV ulRetCode = pFunctionList->C_Login(
        hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(lpPin)), std::strlen(lpPin));
    if (ulRetCode != CKR_OK) {
      // On a failed login the session is logged out and closed before returning, so no half-opened
      // session is left behind. The results of both calls are ignored.
      pFunctionList->C_Logout(hSession);
      pFunctionList->C_CloseSession(hSession);
      // The condition is known false here, so this always leaves with the C_Login code.
      CHECK_RESULT(ulRetCode == CKR_OK, Pkcs11ResultCode(ulRetCode), "C_Login");
    }
    TRACE_OK("C_Login");
  }
  pResourceItem->vtrSessionList[0] = hSession;
  *phSessionHandle = hSession;
  return ORVA_OK;
}

// Releases the slot entry even when the library reports errors. Once the item is found this
// returns ORVA_OK.
HRESULT CkDisconnect(CK_SESSION_HANDLE hSessionHandle) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(hSessionHandle != 0, E_HANDLE, "hSessionHandle == NULL");
  DWORD dwSlotIndex = 0;
  ResourceItem* pResourceItem = GetItemFromSessionHandle(hSessionHandle, &dwSlotIndex);
  CHECK_RESULT(pResourceItem != nullptr, E_POINTER, "pResourceItem == NULL");
  CHECK_RESULT(pResourceItem->pFunctionList != nullptr, E_POINTER, "CkFunctionList == NULL");

  // A failed logout, such as for a session that never logged in, is traced and does not stop the
  // close.
  CK_RV ulRetCode = pResourceItem->pFunctionList->C_Logout(hSessionHandle);
  if (ulRetCode != CKR_OK) TRACE_FAIL("C_Logout", Pkcs11ResultCode(ulRetCode), "ulRetCode != CKR_OK");
  ulRetCode = pResourceItem->pFunctionList->C_CloseSession(hSessionHandle);
  if (ulRetCode != CKR_OK) TRACE_FAIL("C_CloseSession", Pkcs11ResultCode(ulRetCode), "ulRetCode != CKR_OK");
  // dwSlotIndex comes from the session look-up, so the entry that held this session is cleared and
  // a new CkConnect can open that slot again.
  pResourceItem->vtrSessionList[dwSlotIndex] = 0;
  return ORVA_OK;
}

// Clearing destroys each attribute, which wipes its value buffer on release.
void CkCleanupAttributes(AttributeList* pAttributes) {
  if (pAttributes) pAttributes->clear();
}

void CkCleanupObjects(ObjectList* pObjects) {
  if (pObjects) pObjects->clear();
}

// Reads only CKA_CLASS into a fixed-size CK_OBJECT_CLASS, so no length query is needed.
HRESULT GetObjectClass(CK_FUNCTION_LIST_PTR pFunctionList, CK_SESSION_HANDLE hSessionHandle, CK_OBJECT_HANDLE hObject,
                       CK_OBJECT_CLASS* pulClass) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFunctionList && hSessionHandle && hObject && pulClass, E_INVALIDARG, "Check parameters");
  CK_OBJECT_CLASS ulClass = 0;
  CK_ATTRIBUTE stAttribute = {CKA_CLASS, &ulClass, sizeof ulClass};
  CHECK_CKR(pFunctionList->C_GetAttributeValue(hSessionHandle, hObject, &stAttribute, 1),
            "C_GetAttributeValue(CKA_CLASS)");
  *pulClass = ulClass;
  return ORVA_OK;
}

HRESULT ReadObjectData(CK_OBJECT_CLASS* pulClass, AttributeList* pAttributes, CK_FUNCTION_LIST_PTR pFunctionList,
                       CK_SESSION_HANDLE hSessionHandle, CK_OBJECT_HANDLE hObject) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pulClass && pAttributes && pFunctionList && hSessionHandle && hObject, E_INVALIDARG, "Check parameters");
  // Cleared first, so a failure leaves an empty list. The attributes being read are discarded with
  // vtrAttributes.
  pAttributes->clear();

  CK_OBJECT_CLASS ulClass = 0;
  CHECK_HR(GetObjectClass(pFunctionList, hSessionHandle, hObject, &ulClass), "GetObjectClass");
  // An unknown class yields an empty template, so the loop below reads nothing and the call still
  // succeeds.
  const AttributeTemplate stTemplate = TemplateOfClass(ulClass);

  AttributeList vtrAttributes(stTemplate.nCount);
  for (size_t ulAttrIndex = 0; ulAttrIndex < stTemplate.nCount; ++ulAttrIndex) {
    TokenAttribute& attribute = vtrAttributes[ulAttrIndex];
    attribute.type = stTemplate.pTypes[ulAttrIndex];
    const std::string strStep = "C_GetAttributeValue(" + std::to_string(ulAttrIndex) + ")";

    // Length-only query: a null pValue asks the library for the size alone.
    CK_ATTRIBUTE stQuery = {attribute.type, nullptr, 0};
    const CK_RV ulRetCode = pFunctionList->C_GetAttributeValue(hSessionHandle, hObject, &stQuery, 1);
    // The announced length is kept, even for a failed query, as the first bound on the value's
    // length.
    attribute.ulValueLen = stQuery.ulValueLen;
    // An attribute the object lacks, or a sensitive one, keeps a null value
    // and the object still counts.
    if (ulRetCode != CKR_OK || stQuery.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      TRACE_FAIL(strStep.c_str(), Pkcs11ResultCode(ulRetCode), "ulRetCode != CKR_OK");
      continue;
    }
    // Allocate adds one zero octet, so a zero-length attribute still gets a buffer.
    CHECK_RESULT(attribute.pValue.Allocate(stQuery.ulValueLen), E_OUTOFMEMORY,
                 "!pstQueryAttribute[ulAttrIndex].pValue");
    stQuery.pValue = attribute.pValue.Get();
    // Unlike the length query, a failure here ends the whole read.
    CHECK_CKR(pFunctionList->C_GetAttributeValue(hSessionHandle, hObject, &stQuery, 1), strStep.c_str());
    // The library may answer with fewer bytes than it first announced.
    attribute.ulValueLen = std::min(stQuery.ulValueLen, attribute.ulValueLen);
  }
  *pulClass = ulClass;
  *pAttributes = std::move(vtrAttributes);
  return ORVA_OK;
}

// Enumerates with an empty template, so every object the session can see is listed.
HRESULT CkEnumerateAllObjects(CK_SESSION_HANDLE hSessionHandle, ObjectList* pObjects) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(pObjects != nullptr, E_INVALIDARG, "pObjects == NULL");
  // Cleared before the handle checks, so every failure leaves an empty list.
  pObjects->clear();
  CHECK_RESULT(hSessionHandle != 0, E_HANDLE, "hSessionHandle == NULL");
  ResourceItem* pResourceItem = GetItemFromSessionHandle(hSessionHandle, nullptr);
  CHECK_RESULT(pResourceItem != nullptr, E_POINTER, "pResourceItem == NULL");
  CK_FUNCTION_LIST_PTR pFunctionList = pResourceItem->pFunctionList;
  CHECK_RESULT(pFunctionList != nullptr, E_POINTER, "CkFunctionList == NULL");

  CHECK_CKR(pFunctionList->C_FindObjectsInit(hSessionHandle, nullptr, 0), "C_FindObjectsInit");
  ObjectList vtrObjects;
  for (;;) {
    CK_OBJECT_HANDLE hObject = 0;
    CK_ULONG ulFound = 0;
    // Objects are fetched one handle at a time. Each one is read right away, before the next
    // search step.
    CHECK_CKR(pFunctionList->C_FindObjects(hSessionHandle, &hObject, 1, &ulFound), "C_FindObjects");
    // Zero found ends the search.
    if (ulFound == 0) break;
    TokenObject stObject;
    CHECK_HR(ReadObjectData(&stObject.ulClass, &stObject.vtrAttributes, pFunctionList, hSessionHandle, hObject),
             "ReadObjectData");
    vtrObjects.push_back(std::move(stObject));
  }
  // The search is finalised only after every object has been read.
  CHECK_CKR(pFunctionList->C_FindObjectsFinal(hSessionHandle), "C_FindObjectsFinal");
  *pObjects = std::move(vtrObjects);
  return ORVA_OK;
}
