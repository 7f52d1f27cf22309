// What a page script sees of the plug-in: an object whose 19 methods each
// call one operation of the object's own agent.
#pragma once

#include <string>
#include <vector>

#include "CryptoAgent.h"
#include "NPAPI.h"

// The browser-facing base: the browser holds the address of m_npobj, the
// header it counts references in, and every class function turns that
// address back into the object.
class CScriptablePluginObjectBase {
 public:
  explicit CScriptablePluginObjectBase(NPP npp) : m_npp(npp) { m_npobj = NPObject{nullptr, 0}; }
  virtual ~CScriptablePluginObjectBase() = default;
  CScriptablePluginObjectBase(const CScriptablePluginObjectBase&) = delete;
  CScriptablePluginObjectBase& operator=(const CScriptablePluginObjectBase&) = delete;

  virtual void Invalidate() {}
  virtual bool HasMethod(NPIdentifier) { return false; }
  virtual bool Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
  virtual bool InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
  virtual bool HasProperty(NPIdentifier) { return false; }
  virtual bool GetProperty(NPIdentifier, NPVariant*) { return false; }
  virtual bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
  virtual bool RemoveProperty(NPIdentifier) { return false; }
  virtual bool Enumerate(NPIdentifier**, uint32_t*) { return false; }
  virtual bool Construct(const NPVariant*, uint32_t, NPVariant*) { return false; }

  NPObject* Header() { return &m_npobj; }
  static CScriptablePluginObjectBase* FromHeader(NPObject* npobj);

  // The class functions the browser calls.
  static void _Deallocate(NPObject* npobj);
  static void _Invalidate(NPObject* npobj);
  static bool _HasMethod(NPObject* npobj, NPIdentifier name);
  static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                      NPVariant* result);
  static bool _InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
  static bool _HasProperty(NPObject* npobj, NPIdentifier name);
  static bool _GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result);
  static bool _SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value);
  static bool _RemoveProperty(NPObject* npobj, NPIdentifier name);
  static bool _Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count);
  static bool _Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

 protected:
  NPObject m_npobj;
  NPP m_npp;
};

// The class description handed to the browser (structure version 3).
extern NPClass g_ScriptablePluginClass;
NPObject* AllocateCScriptableObject(NPP npp, NPClass* aClass);

class CScriptablePluginObject final : public CScriptablePluginObjectBase {
 public:
  explicit CScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp) {}
  ~CScriptablePluginObject() override = default;

  bool HasMethod(NPIdentifier name) override;
  bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
  bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
  bool HasProperty(NPIdentifier name) override;
  bool GetProperty(NPIdentifier name, NPVariant* result) override;
  bool SetProperty(NPIdentifier name, const NPVariant* value) override;

  // One handler per method; each answers true when the method succeeded.
#define NP_METHOD(name) bool np##name(const NPVariant* args, uint32_t argCount, NPVariant* result);
  NP_METHOD(SelectSignCert)
  NP_METHOD(GetSignCertInfo)
  NP_METHOD(ValidatePin)
  NP_METHOD(SignMsgPKCS7)
  NP_METHOD(VerifyMsgSignaturePKCS7Detached)
  NP_METHOD(SignFilePKCS7Detached)
  NP_METHOD(VerifyFileSignaturePKCS7Detached)
  NP_METHOD(SelectEncryptCert)
  NP_METHOD(SetEncryptCert)
  NP_METHOD(GetEncryptCertInfo)
  NP_METHOD(EncryptMsgCMSEnvelope)
  NP_METHOD(DecryptMsgCMSEnvelope)
  NP_METHOD(GenSymKey)
  NP_METHOD(SymEncryptMessage)
  NP_METHOD(SymDecryptMessage)
  NP_METHOD(SymEncryptFile)
  NP_METHOD(SymDecryptFile)
  NP_METHOD(GetSealImage)
  NP_METHOD(GetLastErrorDesc)
#undef NP_METHOD

  // What the handlers share; see ScriptablePluginObject.cpp.
  enum class ResultKind { Bool, String };
  struct MethodCall {
    std::vector<std::u16string> params;  // the string arguments, converted
    VARIANT_BOOL bWithSource = VARIANT_FALSE;
    VARIANT_BOOL bResult = VARIANT_FALSE;
    BSTR bstrResult = nullptr;
    ~MethodCall() { SysFreeString(bstrResult); }
    LPCWSTR operator[](size_t i) const { return params[i].c_str(); }
  };
  using AgentCall = HRESULT (*)(CCryptoAgent& agent, MethodCall& call);
  // The argument rule of a row: the condition text is also the trace reason.
  using ArgumentCheck = bool (*)(const NPVariant* args, uint32_t argCount);
  struct MethodRow {
    const char* pszName;
    const char* pszCheck;
    ArgumentCheck pfnCheck;
    ResultKind kind;
    bool bSecret;  // a PIN, a key or decrypted content: not traced
  };
  bool RunMethod(const char* pszUnit, const MethodRow& row, AgentCall pfnCall, const NPVariant* args,
                 uint32_t argCount, NPVariant* result);

 private:
  CCryptoAgent m_objCryptoAgent;
};
