// The plug-in instance and what the whole library shares: the browser's
// function table, the class of the scriptable object and the module handle.
#pragma once

#include "NPAPI.h"
#include "PluginModule.h"

// The identification of the library, as its version information gives it.
namespace npident {
constexpr const char* kMIMEType = "application/npPaxlet";
constexpr const char* kFileExtents = "*";
constexpr const char* kProductName = "ORVA Paxlet Marlox 3.0";
constexpr const char* kFileOpenName = "ORVA Paxlet Marlox 3.0";
constexpr const char* kFileDescription = "ORVA Paxlet 3.0 for Firefox, Chrome";
constexpr const char* kFileVersion = "3.4.0.1";
constexpr const char* kProductVersion = "3.4.0.1";
constexpr const char* kInternalName = "npPaxlet.dll";
constexpr const char* kOriginalFilename = "npPaxlet.dll";
// What NP_GetMIMEDescription and NPP_GetValue answer.
constexpr const char* kMIMEDescription = "application/npPaxlet:*:npPaxlet certificate utilities";
constexpr const char* kPluginName = "NPRuntimeTest";
constexpr const char* kPluginDescription = "NPRuntime scriptability API test plugin";
}  // namespace npident

// The browser's functions, copied by NP_Initialize; zero until then.
extern NPNetscapeFuncs g_NPNFuncs;
// The scriptable object's class, recorded by NP_GetEntryPoints.
extern NPClass* g_pPluginClass;

// The browser functions the plug-in calls. Each one answers as if it failed
// (null, nothing done) while the browser has not supplied it.
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);
void NPN_SetException(NPObject* obj, const NPUTF8* message);

// One per embedded element.
class CPlugin {
 public:
  explicit CPlugin(NPP pNPInstance);
  ~CPlugin();
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;

  NPBool init(NPWindow* pNPWindow);
  void shut();
  NPBool isInitialized() const { return m_bInitialized; }
  int16_t handleEvent(void* event);
  // The instance's scriptable object with one more reference for the
  // caller, created on the first request; null when it cannot be made.
  NPObject* GetScriptableObject();

 private:
  NPP m_pNPInstance;
  NPBool m_bInitialized = false;
  NPObject* m_pScriptableObject = nullptr;
};
