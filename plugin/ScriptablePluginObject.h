// What a page script sees of the plug-in: an object whose methods are the
// agent's operations, each calling the object's own agent.
#pragma once

#include "CryptoAgent.h"
#include "NPAPI.h"
#include "Operations.h"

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
  static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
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

  // Every method: the agent's operation table (Operations.h) read for script
  // values. Checks the arguments by the row's kinds, converts them, calls
  // the row's operation and converts the result; true when it succeeded. The
  // handler names (npSelectSignCert and the others) are the table's plug-in
  // column and the names the method's trace lines carry.
  bool RunMethod(const Operation& op, const NPVariant* args, uint32_t argCount, NPVariant* result);

 private:
  CCryptoAgent m_objCryptoAgent;
};
