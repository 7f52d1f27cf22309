/*
 * Connects script calls on the plug-in's object to the crypto agent's operations. The browser
 * calls the static functions of g_ScriptablePluginClass with the object's NPObject header, and
 * FromHeader turns that header back into the C++ object, each call running under GuardObject or
 * GuardVoid. Invoke finds the operation whose name interns to the same identifier, and RunMethod
 * takes over from there. RunMethod checks the arguments against the row's parameter string, turns
 * each string into UTF-16 and runs op.pfnCall on m_objCryptoAgent. It then answers a bool, or a
 * string whose memory comes from the browser.
 */
#include "ScriptablePluginObject.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Guard.h"
#include "Plugin.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// The method of the browser's identifier; names compare as identifiers, so
// exactly and with case.
const Operation* FindMethod(NPIdentifier name) {
  // The list is searched in order and the first match wins. If the browser's getstringidentifier
  // is missing, every lookup yields null, which never equals the non-null name.
  if (!name) return nullptr;
  for (const Operation& op : Operations())
    if (NPN_GetStringIdentifier(op.pszName) == name) return &op;
  return nullptr;
}

// The argument rule of a row: exactly its parameters, each of its kind.
bool ArgumentsFit(const Operation& op, const NPVariant* args, uint32_t argCount) {
  // Example: parameters "SB" require exactly two arguments, a string then a bool; any letter other
  // than 'B' stands for a string.
  if (argCount != op.ParamCount()) return false;
  for (uint32_t i = 0; i < argCount; ++i) {
    const NPVariantType type = op.pszParams[i] == 'B' ? NPVariantType_Bool : NPVariantType_String;
    if (args[i].type != type) return false;
  }
  return true;
}

// The rule as the trace gives it when it fails: the condition that must be
// false, written as the check is.
std::string ArgumentCheckText(const Operation& op) {
  // A row's own check text takes precedence. Otherwise, for "SB" the text is "2 != argCount ||
  // !NPVARIANT_IS_STRING(args[0]) || !NPVARIANT_IS_BOOLEAN(args[1])".
  if (op.pszPluginCheck) return op.pszPluginCheck;
  const size_t nCount = op.ParamCount();
  std::string text = std::to_string(nCount) + " != argCount";
  for (size_t i = 0; i < nCount; ++i) {
    text += op.pszParams[i] == 'B' ? " || !NPVARIANT_IS_BOOLEAN(args[" : " || !NPVARIANT_IS_STRING(args[";
    text += std::to_string(i) + "])";
  }
  return text;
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
  // Only the argument kinds, bools and numbers are listed here; string contents are dumped later,
  // one by one, and left out when they are secret.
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
  // A null pointer with a non-zero length is refused, while a null pointer with zero length
  // becomes an empty string. Bytes are taken by count, so embedded zeros are kept.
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
  // The buffer size, text plus terminator, must fit in uint32_t, so a text of UINT32_MAX bytes or
  // more is refused.
  if (text.size() >= UINT32_MAX) return false;
  // The memory comes from the browser because the browser frees string results; the stored length
  // excludes the added terminator.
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
  // Both failures answer false to the script. Only out of memory also raises an exception on the
  // object, through the hook.
  return npguard::Guard<bool>(pszFunction, false, false, std::forward<Body>(body),
                              [npobj]() noexcept { NPN_SetException(npobj, "out of memory"); });
}

}  // namespace

// ---- the base and its class functions ---------------------------------------

CScriptablePluginObjectBase* CScriptablePluginObjectBase::FromHeader(NPObject* npobj) {
  // A null header maps to null, which makes every forwarded call below answer false.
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
  // The browser calls this when the reference count reaches zero; it frees the object that
  // AllocateCScriptableObject made.
  npguard::GuardVoid(__func__, [&] { delete FromHeader(npobj); });
}
void CScriptablePluginObjectBase::_Invalidate(NPObject* npobj) {
  npguard::GuardVoid(__func__, [&] {
    if (auto* p = FromHeader(npobj)) p->Invalidate();
  });
}

// Every bool class function: a null object answers false.
#define FORWARD_BOOL(call)                              \
  GuardObject(__func__, npobj, [&] {                    \
    CScriptablePluginObjectBase* p = FromHeader(npobj); \
    return p != nullptr && p->call;                     \
  })

bool CScriptablePluginObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name) {
  return FORWARD_BOOL(HasMethod(name));
}
bool CScriptablePluginObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                          NPVariant* result) {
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

// Any exception, bad_alloc included, answers null, which makes NPN_CreateObject fail and
// GetScriptableObject trace it.
NPObject* AllocateCScriptableObject(NPP npp, NPClass*) {
  return npguard::Guard<NPObject*>(__func__, nullptr, nullptr, [&] {
    auto* p = new CScriptablePluginObject(npp);
    return p->Header();
  });
}

// Filled by position in NPClass order; the browser finds this table through each object's _class.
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

bool CScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  const Operation* pOp = FindMethod(name);
  if (!pOp) {
    NPUTF8* pszName = NPN_UTF8FromIdentifier(name);
    TRACE_FAIL("Find method", E_INVALIDARG, pszName ? pszName : "(not a string identifier)");
    NPN_MemFree(pszName);
    return false;
  }
  return RunMethod(*pOp, args, argCount, result);
}

bool CScriptablePluginObject::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result) {
  // Answers a fixed text whatever the arguments; it fails only without a result slot or when the
  // browser cannot give memory.
  return result && MakeScriptString("default method return val", result);
}

// The object exposes no properties, so every property request fails.
bool CScriptablePluginObject::HasProperty(NPIdentifier) { return false; }
bool CScriptablePluginObject::GetProperty(NPIdentifier, NPVariant*) { return false; }
bool CScriptablePluginObject::SetProperty(NPIdentifier, const NPVariant*) { return false; }

bool CScriptablePluginObject::RunMethod(const Operation& op, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result) {
  TraceHelper trace(op.pszPluginHandler);
  const char* pszUnit = op.pszPluginUnit;
  const char* pszFunction = op.pszName;
  TraceParameterInfo(pszFunction, args, argCount);
  // The checks go in this order: a result slot is needed, a non-zero count needs an argument
  // array, then the count and each kind must fit the row.
  if (!result || (argCount && !args) || !ArgumentsFit(op, args, argCount)) {
    paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "Check arguments", E_INVALIDARG,
                               ArgumentCheckText(op).c_str());
    return false;
  }

  OperationCall call;
  // texts keeps the UTF-16 copies alive, because call.params points into them until pfnCall
  // returns; a string's slot in params matches its argument index.
  std::u16string texts[kMaxOperationParams];
  std::string strUtf8;
  for (uint32_t i = 0; i < argCount; ++i) {
    if (args[i].type == NPVariantType_Bool) {
      // There is a single flag slot, so with more than one bool argument the last one wins.
      call.bFlag = args[i].value.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
      continue;
    }
    HRESULT hResult = ConverNPStringtoNULLEndString(strUtf8, args[i].value.stringValue, pszFunction,
                                                    static_cast<int>(i), op.IsSecretParam(i));
    if (FAILED(hResult)) {
      paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "ConverNPStringtoNULLEndString", hResult,
                                 "ORVA_OK != hResult");
      return false;
    }
    paxlet::Utf8ToUtf16(strUtf8, texts[i]);
    call.params[i] = texts[i].c_str();
  }
  // Releases the UTF-8 copy of the last string, which may be a secret argument, before the agent
  // runs; shrink_to_fit is only a request.
  strUtf8.clear();
  strUtf8.shrink_to_fit();

  HRESULT hResult = op.pfnCall(m_objCryptoAgent, call);
  if (FAILED(hResult)) {
    paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "Agent operation", hResult, "FAILED(hResult)");
    return false;
  }
  paxlet::trace::WideSuccess(pszFunction, "Agent operation");

  if (op.result == ResultKind::Bool) {
    // Any value other than VARIANT_FALSE counts as true.
    BOOLEAN_TO_NPVARIANT(call.bResult != VARIANT_FALSE, *result);
    return true;
  }
  std::string strResult = paxlet::Utf16ToUtf8(call.bstrResult.View());
  // Secret results are handed back to the script but never written to the trace.
  if (!op.bSecretResult) paxlet::trace::DumpText(pszFunction, "Result", 0, std::string_view(strResult));
  if (!MakeScriptString(strResult, result)) {
    paxlet::trace::WideFailure(pszUnit, __LINE__, pszFunction, "NPN_MemAlloc", E_OUTOFMEMORY, "NULL == pszResult");
    return false;
  }
  return true;
}
