// The library's exports, the browser-function table and the plug-in
// instance with its NPP callbacks.
#include "Plugin.h"

#include <algorithm>
#include <cstring>

#include "CertificateChain.h"
#include "Guard.h"
#include "ScriptablePluginObject.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"

// Default visibility keeps these entry points in the library's dynamic symbol table, and extern
// "C" keeps their names unmangled, so the browser can find them by name.
#define NP_EXPORT extern "C" __attribute__((visibility("default")))

// Zero-initialized, so every wrapper below finds null entries and answers as failed until
// NP_Initialize copies the browser's table.
NPNetscapeFuncs g_NPNFuncs{};
NPClass* g_pPluginClass = nullptr;

namespace {

// The NPP callbacks answer through the one guard: out of memory is error 5,
// anything else error 1.
template <typename Body>
NPError GuardNP(const char* pszFunction, Body&& body) noexcept {
  // Example: a std::bad_alloc thrown inside NPP_New becomes 5 and any other exception becomes 1;
  // values the bodies return pass through unchanged.
  return npguard::Guard<NPError>(pszFunction, NPERR_OUT_OF_MEMORY_ERROR, NPERR_GENERIC_ERROR, std::forward<Body>(body));
}

// Null both for a null instance and for one whose pdata was never set or was already cleared by
// NPP_Destroy.
CPlugin* PluginOf(NPP instance) { return instance ? static_cast<CPlugin*>(instance->pdata) : nullptr; }

}  // namespace

// ---- browser functions -------------------------------------------------------

void* NPN_MemAlloc(uint32_t size) { return g_NPNFuncs.memalloc ? g_NPNFuncs.memalloc(size) : nullptr; }
// A null pointer is ignored, so the result of a failed NPN_UTF8FromIdentifier can be passed
// straight in.
void NPN_MemFree(void* ptr) {
  if (ptr && g_NPNFuncs.memfree) g_NPNFuncs.memfree(ptr);
}
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  return g_NPNFuncs.getstringidentifier ? g_NPNFuncs.getstringidentifier(name) : nullptr;
}
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
  return g_NPNFuncs.utf8fromidentifier ? g_NPNFuncs.utf8fromidentifier(identifier) : nullptr;
}
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
  return g_NPNFuncs.createobject ? g_NPNFuncs.createobject(npp, aClass) : nullptr;
}
NPObject* NPN_RetainObject(NPObject* obj) {
  // For null, or without the browser's function, the pointer comes back unchanged and no count is
  // touched.
  return g_NPNFuncs.retainobject && obj ? g_NPNFuncs.retainobject(obj) : obj;
}
void NPN_ReleaseObject(NPObject* obj) {
  if (obj && g_NPNFuncs.releaseobject) g_NPNFuncs.releaseobject(obj);
}
void NPN_SetException(NPObject* obj, const NPUTF8* message) {
  if (g_NPNFuncs.setexception) g_NPNFuncs.setexception(obj, message);
}

// ---- CPlugin -------------------------------------------------------------------

CPlugin::CPlugin(NPP pNPInstance) : m_pNPInstance(pNPInstance) { m_pNPInstance->pdata = this; }

// Drops only the reference the instance took when it created the object; references handed out by
// GetScriptableObject belong to their holders, so the object may outlive the instance.
CPlugin::~CPlugin() {
  if (m_pScriptableObject) NPN_ReleaseObject(m_pScriptableObject);
  m_pScriptableObject = nullptr;
}

NPBool CPlugin::init(NPWindow*) {
  m_bInitialized = true;
  return m_bInitialized;
}

void CPlugin::shut() { m_bInitialized = false; }

int16_t CPlugin::handleEvent(void*) { return 0; }

// On the first call NPN_CreateObject gives a count of 1, held in m_pScriptableObject, and the
// retain adds 1 for the caller, making 2. Each later call adds one more for its caller.
NPObject* CPlugin::GetScriptableObject() {
  if (!m_pScriptableObject) {
    // g_pPluginClass is set only by NP_GetEntryPoints, so no object can be made before the browser
    // has fetched the entry points.
    if (!g_pPluginClass) {
      TRACE_FAIL("Create the scriptable object", E_UNEXPECTED, "NULL == g_pPluginClass");
      return nullptr;
    }
    m_pScriptableObject = NPN_CreateObject(m_pNPInstance, g_pPluginClass);
    if (!m_pScriptableObject) {
      TRACE_FAIL("NPN_CreateObject", E_OUTOFMEMORY, "NULL == m_pScriptableObject");
      return nullptr;
    }
  }
  return NPN_RetainObject(m_pScriptableObject);
}

// ---- NPP callbacks --------------------------------------------------------------

namespace {

// The CPlugin constructor stores itself in instance->pdata; that pointer is its only owner until
// NPP_Destroy deletes it.
NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  return GuardNP(__func__, [&]() -> NPError {
    TraceHelper trace("NPP_New");
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    paxlet::trace::DumpText("NPP_New", "MIME type", 0, pluginType ? std::string_view(pluginType) : "(null)");
    new CPlugin(instance);  // owned by the instance through pdata
    return NPERR_NO_ERROR;
  });
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  return GuardNP(__func__, [&]() -> NPError {
    TraceHelper trace("NPP_Destroy");
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    // shut runs before the delete. pdata is cleared afterwards, so a later callback finds no
    // plug-in through PluginOf rather than freed memory.
    if (CPlugin* plugin = PluginOf(instance)) {
      plugin->shut();
      delete plugin;
      instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
  });
}

// The plug-in draws nothing and keeps no stream data, so these callbacks only check the instance.
NPError NPP_SetWindow(NPP instance, NPWindow*) { return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }
NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
int32_t NPP_WriteReady(NPP instance, NPStream*) { return instance ? 0x0FFFFFFF : NPERR_INVALID_INSTANCE_ERROR; }
// Answering len reports every offered byte as taken, while the data itself is dropped.
int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*) {
  return instance ? len : NPERR_INVALID_INSTANCE_ERROR;
}
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, NPPrint*) {}
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}
int16_t NPP_HandleEvent(NPP, void*) { return 0; }

// The name and description strings, also asked through NP_GetValue.
bool LibraryValue(NPPVariable variable, void* value) {
  // value must point to a const char* slot. The strings are static, so the caller gets them
  // without any copy and must not free them.
  if (variable == NPPVpluginNameString) {
    *static_cast<const char**>(value) = npident::kPluginName;
    return true;
  }
  if (variable == NPPVpluginDescriptionString) {
    *static_cast<const char**>(value) = npident::kPluginDescription;
    return true;
  }
  return false;
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  return GuardNP(__func__, [&]() -> NPError {
    TraceHelper trace("NPP_GetValue");
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin* plugin = PluginOf(instance);
    // A missing value pointer, or an instance without a CPlugin, is a generic error before the
    // variable is even looked at.
    if (!plugin || !value) return NPERR_GENERIC_ERROR;
    if (LibraryValue(variable, value)) return NPERR_NO_ERROR;
    switch (variable) {
      case NPPVpluginNeedsXEmbed: *static_cast<NPBool*>(value) = true; return NPERR_NO_ERROR;
      case NPPVpluginScriptableNPObject: {
        // The returned object carries the reference GetScriptableObject added for its caller,
        // which here is the browser.
        NPObject* object = plugin->GetScriptableObject();
        *static_cast<NPObject**>(value) = object;
        return object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
      }
      default: return NPERR_GENERIC_ERROR;
    }
  });
}

}  // namespace

// ---- exports -----------------------------------------------------------------------

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  return GuardNP(__func__, [&]() -> NPError {
    TraceHelper trace("NP_GetEntryPoints");
    // Recorded before the table check, so the class is known even when this call answers an error.
    g_pPluginClass = &g_ScriptablePluginClass;
    // Example on x86-64: a table claiming 112 bytes lacks the setvalue slot and is refused with
    // error 3 before any entry is written.
    if (!pFuncs || pFuncs->size < kMinPluginFuncsSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    pFuncs->version = 22;
    pFuncs->newp = NPP_New;
    pFuncs->destroy = NPP_Destroy;
    pFuncs->setwindow = NPP_SetWindow;
    pFuncs->newstream = NPP_NewStream;
    pFuncs->destroystream = NPP_DestroyStream;
    pFuncs->asfile = NPP_StreamAsFile;
    pFuncs->writeready = NPP_WriteReady;
    pFuncs->write = NPP_Write;
    pFuncs->print = NPP_Print;
    pFuncs->event = NPP_HandleEvent;
    pFuncs->urlnotify = NPP_URLNotify;
    pFuncs->javaClass = nullptr;
    pFuncs->getvalue = NPP_GetValue;
    pFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
  });
}

// Unix browsers pass both tables here and never call NP_GetEntryPoints; a
// null plug-in table is the Windows shape, where the browser asks for the
// entry points on its own.
NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* pBrowserFuncs, NPPluginFuncs* pPluginFuncs) {
  return GuardNP(__func__, [&]() -> NPError {
    // Tracing and the string table are set up first, so the TraceHelper below and every later
    // entry point can use them.
    paxlet::trace::Register();
    paxlet::SetStringTableVariant(paxlet::StringTableVariant::Plugin);
    TraceHelper trace("NP_Initialize");
    if (!pBrowserFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Only the high byte, the major version, is compared: for example, 27 (0x001B) passes and
    // 0x0100 is refused with error 8.
    if ((pBrowserFuncs->version >> 8) != 0) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    if (pBrowserFuncs->size < kMinBrowserFuncsSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    NPNetscapeFuncs copy{};
    // Takes no more than the browser claims and no more than this struct declares. On x86-64 the
    // minimum equals the struct's size, so exactly 392 bytes are copied and a longer table is cut,
    // with size recording what was kept.
    std::memcpy(&copy, pBrowserFuncs, std::min<size_t>(pBrowserFuncs->size, sizeof copy));
    copy.size = static_cast<uint16_t>(std::min<size_t>(pBrowserFuncs->size, sizeof copy));
    g_NPNFuncs = copy;
    // The plug-in table is filled by the same code that a browser calling NP_GetEntryPoints itself
    // would reach.
    if (pPluginFuncs) return NP_GetEntryPoints(pPluginFuncs);
    return NPERR_NO_ERROR;
  });
}

NP_EXPORT NPError NP_Shutdown() {
  return GuardNP(__func__, [&]() -> NPError {
    { TraceHelper trace("NP_Shutdown"); }
    paxlet::trace::Unregister();
    return NPERR_NO_ERROR;
  });
}

NP_EXPORT const char* NP_GetMIMEDescription() { return npident::kMIMEDescription; }

// Unix browsers ask the library's name and description before any instance.
NP_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
  return GuardNP(__func__, [&]() -> NPError {
    // The first argument is ignored, because these answers are the same for the whole library.
    if (!value) return NPERR_GENERIC_ERROR;
    return LibraryValue(variable, value) ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
  });
}

NP_EXPORT const char* NP_GetPluginVersion() { return npident::kProductVersion; }

NP_EXPORT void NP_Install() {
  // This export returns nothing, so an exception from installing the chains is only traced by the
  // guard.
  npguard::GuardVoid(__func__, [] { InstallCertificateChains(); });
}
