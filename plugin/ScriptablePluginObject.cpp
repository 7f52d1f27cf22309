#include "ScriptablePluginObject.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Guard.h"
#include "MethodTable.h"
#include "Plugin.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

using Row = CScriptablePluginObject::MethodRow;
using Kind = CScriptablePluginObject::ResultKind;
using Handler = bool (CScriptablePluginObject::*)(const NPVariant*, uint32_t, NPVariant*);

// An argument rule: the text of the condition that must be false, and the
// condition itself.
#define ARGS_RULE(cond) \
  #cond, [](const NPVariant* args, uint32_t argCount) { return (void)args, !(cond); }

#define RULE_4_STRINGS                                                                                 \
  ARGS_RULE(4 != argCount || !NPVARIANT_IS_STRING(args[0]) || !NPVARIANT_IS_STRING(args[1]) ||         \
            !NPVARIANT_IS_STRING(args[2]) || !NPVARIANT_IS_STRING(args[3]))
#define RULE_1_STRING ARGS_RULE(1 != argCount || !NPVARIANT_IS_STRING(args[0]))
#define RULE_SIGN                                                                                      \
  ARGS_RULE(3 != argCount || !NPVARIANT_IS_STRING(args[0])|| !NPVARIANT_IS_STRING(args[1])||           \
            !NPVARIANT_IS_BOOLEAN(args[2]))
#define RULE_2_TYPES \
  ARGS_RULE(2 != argCount || NPVariantType_String != args[0].type || NPVariantType_String != args[1].type)
#define RULE_2_STRINGS ARGS_RULE(2 != argCount || !NPVARIANT_IS_STRING(args[0]) || !NPVARIANT_IS_STRING(args[1]))
#define RULE_3_STRINGS                                                                                 \
  ARGS_RULE(3 != argCount || !NPVARIANT_IS_STRING(args[0]) || !NPVARIANT_IS_STRING(args[1]) ||         \
            !NPVARIANT_IS_STRING(args[2]))
#define RULE_NONE ARGS_RULE(0 != argCount)

constexpr unsigned kNoSecret = 0;
constexpr unsigned kParam0 = 1u << 0;
constexpr unsigned kParam2 = 1u << 2;
constexpr unsigned kResult = 1u << 31;  // the answer is a key or decrypted content

struct TableEntry {
  Row row;
  unsigned secrets;  // bit i: argument i is a PIN or a key; kResult: the answer
  Handler pfnHandler;
};

// In the order Invoke tries the names.
const TableEntry kMethods[] = {
    {{"SelectSignCert", RULE_4_STRINGS, Kind::Bool, false}, kNoSecret, &CScriptablePluginObject::npSelectSignCert},
    {{"GetSignCertInfo", RULE_1_STRING, Kind::String, false}, kNoSecret, &CScriptablePluginObject::npGetSignCertInfo},
    {{"ValidatePin", RULE_1_STRING, Kind::Bool, false}, kParam0, &CScriptablePluginObject::npValidatePin},
    {{"SignMsgPKCS7", RULE_SIGN, Kind::String, false}, kNoSecret, &CScriptablePluginObject::npSignMsgPKCS7},
    {{"VerifyMsgSignaturePKCS7Detached", RULE_2_TYPES, Kind::Bool, false}, kNoSecret,
     &CScriptablePluginObject::npVerifyMsgSignaturePKCS7Detached},
    {{"SignFilePKCS7Detached", RULE_2_TYPES, Kind::String, false}, kNoSecret,
     &CScriptablePluginObject::npSignFilePKCS7Detached},
    {{"VerifyFileSignaturePKCS7Detached", RULE_2_STRINGS, Kind::Bool, false}, kNoSecret,
     &CScriptablePluginObject::npVerifyFileSignaturePKCS7Detached},
    {{"SelectEncryptCert", RULE_4_STRINGS, Kind::Bool, false}, kNoSecret,
     &CScriptablePluginObject::npSelectEncryptCert},
    {{"SetEncryptCert", RULE_1_STRING, Kind::Bool, false}, kNoSecret, &CScriptablePluginObject::npSetEncryptCert},
    {{"GetEncryptCertInfo", RULE_1_STRING, Kind::String, false}, kNoSecret,
     &CScriptablePluginObject::npGetEncryptCertInfo},
    {{"EncryptMsgCMSEnvelope", RULE_2_STRINGS, Kind::String, false}, kNoSecret,
     &CScriptablePluginObject::npEncryptMsgCMSEnvelope},
    {{"DecryptMsgCMSEnvelope", RULE_2_STRINGS, Kind::String, true}, kResult,
     &CScriptablePluginObject::npDecryptMsgCMSEnvelope},
    {{"GenSymKey", RULE_1_STRING, Kind::String, true}, kResult, &CScriptablePluginObject::npGenSymKey},
    {{"SymEncryptMessage", RULE_3_STRINGS, Kind::String, false}, kParam2,
     &CScriptablePluginObject::npSymEncryptMessage},
    {{"SymDecryptMessage", RULE_3_STRINGS, Kind::String, true}, kParam2 | kResult,
     &CScriptablePluginObject::npSymDecryptMessage},
    {{"SymEncryptFile", RULE_4_STRINGS, Kind::Bool, false}, kParam2, &CScriptablePluginObject::npSymEncryptFile},
    {{"SymDecryptFile", RULE_4_STRINGS, Kind::Bool, false}, kParam2, &CScriptablePluginObject::npSymDecryptFile},
    {{"GetSealImage", RULE_1_STRING, Kind::String, false}, kNoSecret, &CScriptablePluginObject::npGetSealImage},
    {{"GetLastErrorDesc", RULE_NONE, Kind::String, false}, kNoSecret,
     &CScriptablePluginObject::npGetLastErrorDesc},
};

const TableEntry* EntryOf(const Row& row) {
  for (const auto& entry : kMethods)
    if (&entry.row == &row) return &entry;
  return nullptr;
}

// The table entry whose name is the browser's identifier; names compare as
// identifiers, so exactly and with case.
const TableEntry* FindMethod(NPIdentifier name) {
  if (!name) return nullptr;
  for (const auto& entry : kMethods)
    if (NPN_GetStringIdentifier(entry.row.pszName) == name) return &entry;
  return nullptr;
}

const char* TypeName(NPVariantType type) {
  switch (type) {
    case NPVariantType_Void: return "void";
    case NPVariantType_Null: return "null";
    case NPVariantType_Bool: return "bool";
    case NPVariantType_Int32: return "int32";
    case NPVariantType_Double: return "double";
    case NPVariantType_String: return "string";
    case NPVariantType_Object: return "object";
  }
  return "unknown";
}

void TraceParameterInfo(const char* pszFunction, const NPVariant* args, uint32_t argCount) {
  if (!paxlet::trace::Enabled(paxlet::trace::kInformation)) return;
  paxlet::trace::DumpText(pszFunction, "Argument count", 0, std::to_string(argCount));
  for (uint32_t i = 0; args && i < argCount; ++i) {
    std::string text = TypeName(args[i].type);
    if (args[i].type == NPVariantType_Bool) text += args[i].value.boolValue ? " true" : " false";
    if (args[i].type == NPVariantType_Int32) text += " " + std::to_string(args[i].value.intValue);
    if (args[i].type == NPVariantType_Double) text += " " + std::to_string(args[i].value.doubleValue);
    paxlet::trace::DumpText(pszFunction, "Argument type", static_cast<int>(i), text);
  }
}

// The script string as a zero-terminated UTF-8 text of our own.
HRESULT ConverNPStringtoNULLEndString(std::string& strOut, const NPString& npString, const char* pszFunction,
                                      int nIndex, bool bSecret) {
  if (!npString.UTF8Characters && npString.UTF8Length) return E_INVALIDARG;
  strOut.assign(npString.UTF8Characters ? npString.UTF8Characters : "", npString.UTF8Length);
  if (bSecret) {
    paxlet::trace::DumpText(pszFunction, "Parameter (secret, not shown)", nIndex, std::string_view());
  } else {
    paxlet::trace::DumpText(pszFunction, "Parameter", nIndex, std::string_view(strOut));
  }
  return ORVA_OK;
}

// A script string in memory from the browser; false when it has none.
bool MakeScriptString(std::string_view text, NPVariant* result) {
  if (text.size() >= UINT32_MAX) return false;
  auto* psz = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(text.size() + 1)));
  if (!psz) return false;
  std::memcpy(psz, text.data(), text.size());
  psz[text.size()] = '\0';
  STRINGN_TO_NPVARIANT(psz, static_cast<uint32_t>(text.size()), *result);
  return true;
}

// The guard of the class functions: out of memory raises a script exception
// on the object; anything else answers false.
template <typename Body>
bool GuardObject(const char* pszFunction, NPObject* npobj, Body&& body) noexcept {
  return npguard::Guard<bool>(pszFunction, false, false, std::forward<Body>(body), [npobj]() noexcept {
    NPN_SetException(npobj, "out of memory");
  });
}

}  // namespace

const CScriptablePluginObject::MethodRow& MethodRowOf(const char* pszName) {
  for (const auto& entry : kMethods)
    if (std::strcmp(entry.row.pszName, pszName) == 0) return entry.row;
  std::abort();  // a handler without a row is a build mistake
}

// ---- the base and its class functions ---------------------------------------

CScriptablePluginObjectBase* CScriptablePluginObjectBase::FromHeader(NPObject* npobj) {
  if (!npobj) return nullptr;
  // The header sits at a fixed place in every object of this single,
  // non-virtual inheritance line, which GCC's offsetof computes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  return reinterpret_cast<CScriptablePluginObjectBase*>(reinterpret_cast<char*>(npobj) -
                                                        offsetof(CScriptablePluginObjectBase, m_npobj));
#pragma GCC diagnostic pop
}

void CScriptablePluginObjectBase::_Deallocate(NPObject* npobj) {
  npguard::GuardVoid(__func__, [&] { delete FromHeader(npobj); });
}
void CScriptablePluginObjectBase::_Invalidate(NPObject* npobj) {
  npguard::GuardVoid(__func__, [&] {
    if (auto* p = FromHeader(npobj)) p->Invalidate();
  });
}

// Every bool class function: a null object answers false.
#define FORWARD_BOOL(call)                                                 \
  GuardObject(__func__, npobj, [&] {                                       \
    CScriptablePluginObjectBase* p = FromHeader(npobj);                    \
    return p != nullptr && p->call;                                        \
  })

bool CScriptablePluginObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name) {
  return FORWARD_BOOL(HasMethod(name));
}
bool CScriptablePluginObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                          uint32_t argCount, NPVariant* result) {
  return FORWARD_BOOL(Invoke(name, args, argCount, result));
}
bool CScriptablePluginObjectBase::_InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                                 NPVariant* result) {
  return FORWARD_BOOL(InvokeDefault(args, argCount, result));
}
bool CScriptablePluginObjectBase::_HasProperty(NPObject* npobj, NPIdentifier name) {
  return FORWARD_BOOL(HasProperty(name));
}
bool CScriptablePluginObjectBase::_GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result) {
  return FORWARD_BOOL(GetProperty(name, result));
}
bool CScriptablePluginObjectBase::_SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value) {
  return FORWARD_BOOL(SetProperty(name, value));
}
bool CScriptablePluginObjectBase::_RemoveProperty(NPObject* npobj, NPIdentifier name) {
  return FORWARD_BOOL(RemoveProperty(name));
}
bool CScriptablePluginObjectBase::_Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count) {
  return FORWARD_BOOL(Enumerate(identifier, count));
}
bool CScriptablePluginObjectBase::_Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                             NPVariant* result) {
  return FORWARD_BOOL(Construct(args, argCount, result));
}
#undef FORWARD_BOOL

NPObject* AllocateCScriptableObject(NPP npp, NPClass*) {
  return npguard::Guard<NPObject*>(__func__, nullptr, nullptr, [&] {
    auto* p = new CScriptablePluginObject(npp);
    return p->Header();
  });
}

NPClass g_ScriptablePluginClass = {
    NP_CLASS_STRUCT_VERSION,
    AllocateCScriptableObject,
    CScriptablePluginObjectBase::_Deallocate,
    CScriptablePluginObjectBase::_Invalidate,
    CScriptablePluginObjectBase::_HasMethod,
    CScriptablePluginObjectBase::_Invoke,
    CScriptablePluginObjectBase::_InvokeDefault,
    CScriptablePluginObjectBase::_HasProperty,
    CScriptablePluginObjectBase::_GetProperty,
    CScriptablePluginObjectBase::_SetProperty,
    CScriptablePluginObjectBase::_RemoveProperty,
    CScriptablePluginObjectBase::_Enumerate,
    CScriptablePluginObjectBase::_Construct,
};

// ---- the scriptable object ---------------------------------------------------

bool CScriptablePluginObject::HasMethod(NPIdentifier name) { return FindMethod(name) != nullptr; }

bool CScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result) {
  const TableEntry* entry = FindMethod(name);
  if (!entry) {
    NPUTF8* pszName = NPN_UTF8FromIdentifier(name);
    TRACE_FAIL("Find method", E_INVALIDARG, pszName ? pszName : "(not a string identifier)");
    NPN_MemFree(pszName);
    return false;
  }
  return (this->*entry->pfnHandler)(args, argCount, result);
}

bool CScriptablePluginObject::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result) {
  return result && MakeScriptString("default method return val", result);
}

bool CScriptablePluginObject::HasProperty(NPIdentifier) { return false; }
bool CScriptablePluginObject::GetProperty(NPIdentifier, NPVariant*) { return false; }
bool CScriptablePluginObject::SetProperty(NPIdentifier, const NPVariant*) { return false; }

bool CScriptablePluginObject::RunMethod(const char* pszUnit, const MethodRow& row, AgentCall pfnCall,
                                        const NPVariant* args, uint32_t argCount, NPVariant* result) {
  const char* pszFunction = row.pszName;
  const unsigned secrets = EntryOf(row)->secrets;
  TraceParameterInfo(pszFunction, args, argCount);
  if (!result || (argCount && !args) || !row.pfnCheck(args, argCount)) {
    paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "Check arguments", E_INVALIDARG, row.pszCheck);
    return false;
  }

  MethodCall call;
  std::string strUtf8;
  for (uint32_t i = 0; i < argCount; ++i) {
    if (args[i].type == NPVariantType_Bool) {
      call.bWithSource = args[i].value.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
      continue;
    }
    HRESULT hResult = ConverNPStringtoNULLEndString(strUtf8, args[i].value.stringValue, pszFunction,
                                                    static_cast<int>(i), (secrets >> i) & 1u);
    if (FAILED(hResult)) {
      paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "ConverNPStringtoNULLEndString", hResult,
                                 "ORVA_OK != hResult");
      return false;
    }
    call.params.push_back(paxlet::Utf8ToUtf16(strUtf8));
  }
  strUtf8.clear();
  strUtf8.shrink_to_fit();

  HRESULT hResult = pfnCall(m_objCryptoAgent, call);
  if (FAILED(hResult)) {
    paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "Agent operation", hResult, "FAILED(hResult)");
    return false;
  }
  paxlet::trace::WideSuccess(pszFunction, "Agent operation");

  if (row.kind == ResultKind::Bool) {
    BOOLEAN_TO_NPVARIANT(call.bResult != VARIANT_FALSE, *result);
    return true;
  }
  std::string strResult = paxlet::Utf16ToUtf8(
      call.bstrResult ? std::u16string_view(call.bstrResult, SysStringLen(call.bstrResult)) : std::u16string_view());
  if (!(secrets & kResult)) paxlet::trace::DumpText(pszFunction, "Result", 0, std::string_view(strResult));
  if (!MakeScriptString(strResult, result)) {
    paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "NPN_MemAlloc", E_OUTOFMEMORY,
                               "NULL == pszResult");
    return false;
  }
  return true;
}
