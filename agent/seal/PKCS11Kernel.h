// PKCS11Kernel: a small handle-based client over the function list of a
// PKCS#11 library loaded at run time. The seal operation drives one whole
// cycle per request (initialise, connect, enumerate, disconnect,
// uninitialise); nothing stays loaded between requests.
//
// The resource table is process-wide and has no lock: callers serve one
// request at a time on one thread, as both front ends do.
#pragma once

// Our TRUE and FALSE are the BOOL constants of the platform headers; the
// PKCS#11 header must not define macros of those names.
#ifndef CK_DISABLE_TRUE_FALSE
#define CK_DISABLE_TRUE_FALSE
#endif
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "paxlet/Result.h"

// The first module handle the table hands out; each further library gets
// the next unused value, and a handle is never reused in a process.
constexpr DWORD FIRST_MODULE_HANDLE = 1000;

// One attribute value read from a token. It owns length + 1 bytes, the last
// one zero so text values read as zero-terminated strings, and wipes them on
// release: private-key attributes of an extractable key land here too.
class AttributeValue {
 public:
  AttributeValue() = default;
  ~AttributeValue() { Reset(); }
  AttributeValue(const AttributeValue&) = delete;
  AttributeValue& operator=(const AttributeValue&) = delete;
  AttributeValue(AttributeValue&& other) noexcept : m_pbData(other.m_pbData), m_cbData(other.m_cbData) {
    other.m_pbData = nullptr;
    other.m_cbData = 0;
  }
  AttributeValue& operator=(AttributeValue&& other) noexcept;

  // Allocates cbData + 1 zeroed bytes; false when memory runs out.
  bool Allocate(size_t cbData);
  void Reset();
  CK_BYTE* Get() const { return m_pbData; }

 private:
  CK_BYTE* m_pbData = nullptr;
  size_t m_cbData = 0;
};

// One entry of an attribute list: {type, value pointer, value length}. A
// value that could not be read has a null pointer and whatever length the
// library reported.
struct TokenAttribute {
  CK_ATTRIBUTE_TYPE type = 0;
  AttributeValue pValue;
  CK_ULONG ulValueLen = 0;
};
using AttributeList = std::vector<TokenAttribute>;

// One object read from a token, attributes in template order.
struct TokenObject {
  CK_OBJECT_CLASS ulClass = 0;
  AttributeList vtrAttributes;
};
using ObjectList = std::vector<TokenObject>;

// Index of CKA_VALUE in the template of CKO_DATA objects.
constexpr size_t DATA_OBJECT_VALUE_INDEX = 7;

// What CkInitialize learnt about a library and its slots.
struct KeyContext {
  DWORD SlotCount = 0;
  CK_INFO stInfo{};
  std::vector<CK_SLOT_INFO> vtrSlotInfo;    // slot order
  std::vector<CK_TOKEN_INFO> vtrTokenInfo;  // slot order
};

// The agent's record of one library for one request.
struct ModuleInfo {
  DWORD hModuleHandle = 0;  // the resource table's key; 0 when not registered
  ::KeyContext KeyContext;
  ObjectList vtrObjects;
};
using ModuleInfoSet = std::vector<ModuleInfo>;

// Owns a dlopen handle and closes it on release.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* hModule) : m_hModule(hModule) {}
  ~LibraryHandle() { Reset(); }
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  LibraryHandle(LibraryHandle&& other) noexcept : m_hModule(other.m_hModule) { other.m_hModule = nullptr; }
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;

  void Reset();
  void* Get() const { return m_hModule; }

 private:
  void* m_hModule = nullptr;
};

// One loaded library in the process-wide table. An item is never removed:
// CkUninitialize empties it and its module handle stays taken.
struct ResourceItem {
  DWORD hModuleHandle = 0;
  LibraryHandle hLibrary;
  CK_FUNCTION_LIST_PTR pFunctionList = nullptr;
  std::vector<CK_SLOT_ID> vtrSlotList;  // slots holding a token, library order
  DWORD dwSlotCount = 0;
  std::vector<CK_SESSION_HANDLE> vtrSessionList;  // one per slot, 0 = none
};

// Loads the library at pszLibraryPath (a full path), initialises it, reads
// its information and slots and registers it. Out: the module handle in
// pModuleInfo and the facts in pKeyContext. A failure leaves nothing loaded.
HRESULT CkInitialize(ModuleInfo* pModuleInfo, const char* pszLibraryPath, KeyContext* pKeyContext);
// Lets go of the library of that item; the module itself stays
// initialised for the process (see paxlet/Pkcs11Modules.h).
HRESULT CkUninitialize(DWORD hModuleHandle);
// Opens a read/write session on the first slot and, when lpPin is not null,
// logs the user in with the bytes up to its first zero. The PIN is never
// traced.
HRESULT CkConnect(CK_SESSION_HANDLE* phSessionHandle, DWORD hModuleHandle, const char* lpPin);
// Logs out and closes the session (the library's answers are only traced).
HRESULT CkDisconnect(CK_SESSION_HANDLE hSessionHandle);
// Reads every object of the session with the attributes of its class.
// On failure the list is left empty.
HRESULT CkEnumerateAllObjects(CK_SESSION_HANDLE hSessionHandle, ObjectList* pObjects);
// Free every value and empty the list; both accept null.
void CkCleanupObjects(ObjectList* pObjects);
void CkCleanupAttributes(AttributeList* pAttributes);

// Reads one object by the template of its class.
HRESULT ReadObjectData(CK_OBJECT_CLASS* pulClass, AttributeList* pAttributes, CK_FUNCTION_LIST_PTR pFunctionList,
                       CK_SESSION_HANDLE hSessionHandle, CK_OBJECT_HANDLE hObject);
HRESULT GetObjectClass(CK_FUNCTION_LIST_PTR pFunctionList, CK_SESSION_HANDLE hSessionHandle, CK_OBJECT_HANDLE hObject,
                       CK_OBJECT_CLASS* pulClass);
// The slots that hold a token; count 0 gives an empty list.
HRESULT GetSlotListEx(DWORD* pdwCount, CK_FUNCTION_LIST_PTR pFunctionList, std::vector<CK_SLOT_ID>* pvtrSlotList);

void InsertNewResource(LibraryHandle&& hLibrary, CK_FUNCTION_LIST_PTR pFunctionList,
                       std::vector<CK_SLOT_ID>&& vtrSlotList, DWORD dwSlotCount,
                       std::vector<CK_SESSION_HANDLE>&& vtrSessionList, DWORD* phModuleHandle);
// The first item with that key, or null. The pointer stays valid for the
// life of the process.
ResourceItem* GetItemFromModuleHandle(DWORD hModuleHandle);
// The first item, in table order, whose session list holds the handle, and
// the slot index there (pdwSlotIndex may be null); null when none does.
ResourceItem* GetItemFromSessionHandle(CK_SESSION_HANDLE hSessionHandle, DWORD* pdwSlotIndex);
