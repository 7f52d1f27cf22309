// The NPAPI types and tables the plug-in exchanges with a browser, declared
// from the public NPAPI documentation with the layout Unix browsers use on
// x86-64 (natural alignment, pointers of 8 bytes). The browser and the
// plug-in share these structures by address, so their layout is fixed; the
// static_asserts at the end pin it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = unsigned char;
using NPUTF8 = char;
using NPMIMEType = char*;
using NPIdentifier = void*;

// Only the codes this plug-in returns are declared; the numbers are the NPAPI's and are read by
// the browser, so gaps in the numbering are codes it never uses.
constexpr NPError NPERR_NO_ERROR = 0;
constexpr NPError NPERR_GENERIC_ERROR = 1;
constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;

// One embedded element: pdata is the plug-in's, ndata the browser's.
struct NPP_t {
  // Set to the CPlugin by its constructor and cleared by NPP_Destroy after the delete; PluginOf
  // reads it back for every callback.
  void* pdata;
  void* ndata;
};
using NPP = NPP_t*;

// Appears only in the NPP_New and NPP_Destroy signatures; both ignore it, so the plug-in neither
// restores nor returns saved data.
struct NPSavedData {
  int32_t len;
  void* buf;
};

// Never looked into by the plug-in, which draws nothing and takes no streams.
struct NPWindow;
// Incomplete types are enough, because these only travel as pointers through callbacks that ignore
// them.
struct NPStream;
struct NPPrint;

// What NPP_GetValue (and the Unix NP_GetValue) is asked for.
enum NPPVariable : int {
  // NPP_GetValue answers only the name, the description, the XEmbed question and the scriptable
  // object; any other value, such as the window and transparency questions, gets a generic error.
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15,
};
// What the browser offers through NPN_GetValue / NPP_SetValue.
enum NPNVariable : int {
  // NPP_SetValue takes any of these and ignores it.
  NPNVxDisplay = 1,
  NPNVSupportsXEmbedBool = 14,
  NPNVToolkit = 13,
};

// ---- the scripting interface ------------------------------------------------
struct NPString {
  // Not necessarily zero-terminated: UTF8Length counts the bytes, so readers go by the length, as
  // ConverNPStringtoNULLEndString does.
  const NPUTF8* UTF8Characters;
  uint32_t UTF8Length;
};

// Method arguments are accepted only as Bool or String; the other kinds appear only by name in
// trace output.
enum NPVariantType : int {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
};

struct NPObject;

// type selects the one union member that is valid. A string handed back to the browser must have
// its characters from NPN_MemAlloc, because the browser frees them when it releases the variant.
struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

struct NPClass;

// The header every script object starts with; the browser counts references.
struct NPObject {
  // The browser reaches the class functions through _class. referenceCount changes only through
  // NPN_RetainObject and NPN_ReleaseObject, and the class's deallocate runs when it reaches zero.
  NPClass* _class;
  uint32_t referenceCount;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

// Version 3 tells the browser that the class also carries the enumerate and construct entries.
constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

// The browser calls through these slots by position, so the order cannot change;
// g_ScriptablePluginClass fills them positionally.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// ---- the plug-in's function table (filled by the plug-in) -------------------
using NPP_NewProcPtr = NPError (*)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                   char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                         uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, NPStream* stream, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP instance, NPStream* stream);
using NPP_WriteProcPtr = int32_t (*)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, NPPrint* platformPrint);
using NPP_HandleEventProcPtr = int16_t (*)(NPP instance, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPReason reason, void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* ret_value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);
// Entries of later table versions that the plug-in leaves alone.
using NPP_OtherProcPtr = void (*)();

// size comes from the browser and is checked against kMinPluginFuncsSize before any entry is
// written; the plug-in never touches the entries from gotfocus on.
struct NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // Kept as a plain pointer to hold its slot; NP_GetEntryPoints sets it to null.
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
  NPP_OtherProcPtr gotfocus;
  NPP_OtherProcPtr lostfocus;
  NPP_OtherProcPtr urlredirectnotify;
  NPP_OtherProcPtr clearsitedata;
  NPP_OtherProcPtr getsitesinfo;
  NPP_OtherProcPtr didComposite;
};

// ---- the browser's function table (filled by the browser) -------------------
using NPN_MemAllocProcPtr = void* (*)(uint32_t size);
using NPN_MemFreeProcPtr = void (*)(void* ptr);
using NPN_GetStringIdentifierProcPtr = NPIdentifier (*)(const NPUTF8* name);
using NPN_UTF8FromIdentifierProcPtr = NPUTF8* (*)(NPIdentifier identifier);
using NPN_CreateObjectProcPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPN_RetainObjectProcPtr = NPObject* (*)(NPObject* obj);
using NPN_ReleaseObjectProcPtr = void (*)(NPObject* obj);
using NPN_SetExceptionProcPtr = void (*)(NPObject* obj, const NPUTF8* message);
using NPN_ReleaseVariantValueProcPtr = void (*)(NPVariant* variant);
// Entries the plug-in never calls; kept for their place in the table.
using NPN_OtherProcPtr = void (*)();

// Entries typed NPN_OtherProcPtr only hold their place and are never called. The wrappers in
// Plugin.cpp call the typed ones, each after checking that it is non-null.
struct NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  NPN_OtherProcPtr geturl;
  NPN_OtherProcPtr posturl;
  NPN_OtherProcPtr requestread;
  NPN_OtherProcPtr newstream;
  NPN_OtherProcPtr write;
  NPN_OtherProcPtr destroystream;
  NPN_OtherProcPtr status;
  NPN_OtherProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_OtherProcPtr memflush;
  NPN_OtherProcPtr reloadplugins;
  NPN_OtherProcPtr getJavaEnv;
  NPN_OtherProcPtr getJavaPeer;
  NPN_OtherProcPtr geturlnotify;
  NPN_OtherProcPtr posturlnotify;
  NPN_OtherProcPtr getvalue;
  NPN_OtherProcPtr setvalue;
  NPN_OtherProcPtr invalidaterect;
  NPN_OtherProcPtr invalidateregion;
  NPN_OtherProcPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_OtherProcPtr getstringidentifiers;
  NPN_OtherProcPtr getintidentifier;
  NPN_OtherProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_OtherProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_OtherProcPtr invoke;
  NPN_OtherProcPtr invokeDefault;
  NPN_OtherProcPtr evaluate;
  NPN_OtherProcPtr getproperty;
  NPN_OtherProcPtr setproperty;
  NPN_OtherProcPtr removeproperty;
  NPN_OtherProcPtr hasproperty;
  NPN_OtherProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
  NPN_OtherProcPtr pushpopupsenabledstate;
  NPN_OtherProcPtr poppopupsenabledstate;
  NPN_OtherProcPtr enumerate;
  NPN_OtherProcPtr pluginthreadasynccall;
  NPN_OtherProcPtr construct;
  NPN_OtherProcPtr getvalueforurl;
  NPN_OtherProcPtr setvalueforurl;
  NPN_OtherProcPtr getauthenticationinfo;
};

}  // extern "C"

// The smallest tables the plug-in accepts: the browser's up to the
// authentication entry (the standard table the scripting interface came
// with), the plug-in's up to NPP_SetValue (the callbacks it fills).
constexpr size_t kMinBrowserFuncsSize = offsetof(NPNetscapeFuncs, getauthenticationinfo) + sizeof(void*);
// Worked out on x86-64: the first pointer sits at 8 after the two 16-bit fields and padding.
// setvalue is the fourteenth pointer, at 112, so the plug-in table must be at least 120 bytes.
// getauthenticationinfo is the forty-eighth, at 384, so the browser table must be at least 392.
constexpr size_t kMinPluginFuncsSize = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);

#if defined(__x86_64__)
// NPVariant: the 4-byte type is padded to 8 to align the union. The union is 16 bytes, because its
// largest member, NPString, is an 8-byte pointer plus a 4-byte length padded to 16. The total is
// 24.
static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, value) == 8, "NPVariant layout");
static_assert(sizeof(NPString) == 16, "NPString layout");
// An 8-byte class pointer plus a 4-byte count, padded to 16.
static_assert(sizeof(NPObject) == 16, "NPObject layout");
// The 4-byte version padded to 8, plus 12 function pointers of 8 bytes: 8 + 96 = 104.
static_assert(sizeof(NPClass) == 104, "NPClass layout");
static_assert(offsetof(NPPluginFuncs, newp) == 8 && offsetof(NPPluginFuncs, javaClass) == 96 &&
                  offsetof(NPPluginFuncs, getvalue) == 104 && kMinPluginFuncsSize == 120,
              "NPPluginFuncs layout");
// Each browser entry is 8 + index × 8: memalloc is index 8 (72), createobject index 27 (224) and
// setexception index 39 (320).
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 72 && offsetof(NPNetscapeFuncs, createobject) == 224 &&
                  offsetof(NPNetscapeFuncs, setexception) == 320 && kMinBrowserFuncsSize == 392,
              "NPNetscapeFuncs layout");
#endif

// Script values, as the documented NPVARIANT_* helpers read and make them.
inline bool NPVARIANT_IS_STRING(const NPVariant& v) { return v.type == NPVariantType_String; }
inline bool NPVARIANT_IS_BOOLEAN(const NPVariant& v) { return v.type == NPVariantType_Bool; }
// Only type and the one member are written; the rest of the union is left as it was.
inline void BOOLEAN_TO_NPVARIANT(bool b, NPVariant& v) {
  v.type = NPVariantType_Bool;
  v.value.boolValue = b;
}
// Takes the pointer over without copying. When the variant goes back to the browser, the text must
// come from NPN_MemAlloc, and length excludes any terminator.
inline void STRINGN_TO_NPVARIANT(const NPUTF8* text, uint32_t length, NPVariant& v) {
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = text;
  v.value.stringValue.UTF8Length = length;
}
// Also clears the pointer member, so no old value is left in the union.
inline void VOID_TO_NPVARIANT(NPVariant& v) {
  v.type = NPVariantType_Void;
  v.value.objectValue = nullptr;
}
