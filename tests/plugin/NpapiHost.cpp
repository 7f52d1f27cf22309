/*
 * Runs the plug-in library inside the test process as a minimal NPAPI browser. The constructor
 * loads the library. Initialize builds the host function table, calls NP_Initialize and gets back
 * the plug-in's functions, so NewInstance, ScriptableObject and the calls need Initialize first.
 * Call turns Values into NPVariants, clears the last exception, asks hasMethod and then invokes.
 * Finish copies the answer out and releases it. Three things are process-wide and shared by every
 * Browser: interned identifiers, the count of host allocations and the last exception text.
 */
#include "NpapiHost.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "testsupport/Shell.h"

namespace nphost {
namespace {

// Identifiers are interned names: one address per name for the process.
std::map<std::string, std::unique_ptr<std::string>>& Identifiers() {
  // Each name maps to a heap string whose address is the identifier, so equal names give equal
  // NPIdentifiers for the life of the process. Entries are never removed.
  static std::map<std::string, std::unique_ptr<std::string>> ids;
  return ids;
}
// Net count of memalloc blocks not yet freed through memfree. OutstandingAllocations reports it,
// so host memory the plug-in never frees shows as non-zero.
long g_nAllocations = 0;
std::string g_strException;

void* MemAlloc(uint32_t size) {
  ++g_nAllocations;
  // A zero size still allocates one byte, so the caller gets a pointer it can pass to memfree and
  // the count stays balanced.
  return std::malloc(size ? size : 1);
}
void MemFree(void* p) {
  if (!p) return;
  --g_nAllocations;
  std::free(p);
}
NPIdentifier GetStringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  // operator[] creates an empty slot the first time a name is seen; later calls return the same
  // address.
  auto& slot = Identifiers()[name];
  if (!slot) slot = std::make_unique<std::string>(name);
  return slot.get();
}
NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
  if (!id) return nullptr;
  const std::string& name = *static_cast<std::string*>(id);
  // The copy comes from MemAlloc, so the plug-in must free it with memfree to keep the count
  // balanced.
  auto* copy = static_cast<NPUTF8*>(MemAlloc(static_cast<uint32_t>(name.size() + 1)));
  std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}
NPObject* CreateObject(NPP npp, NPClass* aClass) {
  if (!aClass) return nullptr;
  NPObject* obj =
      aClass->allocate ? aClass->allocate(npp, aClass) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!obj) return nullptr;
  obj->_class = aClass;
  obj->referenceCount = 1;
  return obj;
}
NPObject* RetainObject(NPObject* obj) {
  if (obj) ++obj->referenceCount;
  return obj;
}
void ReleaseObject(NPObject* obj) {
  // Releasing a null object, or one whose count is already zero, does nothing.
  if (!obj || obj->referenceCount == 0) return;
  if (--obj->referenceCount == 0) {
    if (obj->_class && obj->_class->deallocate) {
      obj->_class->deallocate(obj);
    } else {
      std::free(obj);
    }
  }
}
void ReleaseVariantValue(NPVariant* v) {
  // Strings are freed through MemFree so the allocation count falls. The variant is then voided,
  // so releasing it again does nothing.
  if (v->type == NPVariantType_String) MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) ReleaseObject(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}
// A null message is recorded as "(null)", which Finish then reports.
void SetException(NPObject*, const NPUTF8* message) { g_strException = message ? message : "(null)"; }

// An entry the plug-in is not supposed to call.
void Unexpected() { std::abort(); }

}  // namespace

Value Value::Str(std::string s) {
  Value x;
  // Only the text is stored here. Call points the variant at it, so the characters stay valid
  // while the call runs.
  x.text = std::move(s);
  x.v.type = NPVariantType_String;
  return x;
}
Value Value::Bool(bool b) {
  Value x;
  BOOLEAN_TO_NPVARIANT(b, x.v);
  return x;
}
Value Value::Int(int32_t i) {
  Value x;
  x.v.type = NPVariantType_Int32;
  x.v.value.intValue = i;
  return x;
}
Value Value::Double(double d) {
  Value x;
  x.v.type = NPVariantType_Double;
  x.v.value.doubleValue = d;
  return x;
}
Value Value::Null() {
  Value x;
  x.v.type = NPVariantType_Null;
  x.v.value.objectValue = nullptr;
  return x;
}
Value Value::Void() {
  Value x;
  VOID_TO_NPVARIANT(x.v);
  return x;
}
Value Value::Object(NPObject* obj) {
  Value x;
  x.v.type = NPVariantType_Object;
  x.v.value.objectValue = obj;
  return x;
}

Browser::Browser() {
  std::string path = testsupport::OutDir() + "/libnpPaxlet.so";
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with dlerror's
  // message and not partway through a test.
  m_hLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_hLibrary) throw std::runtime_error(std::string("dlopen: ") + dlerror());
}

Browser::~Browser() {
  for (auto& npp : m_instances)
    if (npp->pdata) m_pluginFuncs.destroy(npp.get(), nullptr);
  // The library stays loaded: a browser unloads plug-ins only at exit, and
  // the sanitizers' leak reports need its symbols.
}

void* Browser::Symbol(const char* name) const { return dlsym(m_hLibrary, name); }

NPNetscapeFuncs Browser::Table() const {
  NPNetscapeFuncs t{};
  // Every entry the plug-in must not call aborts the test.
  auto* slots = reinterpret_cast<NPN_OtherProcPtr*>(reinterpret_cast<char*>(&t) + offsetof(NPNetscapeFuncs, geturl));
  size_t n = (sizeof t - offsetof(NPNetscapeFuncs, geturl)) / sizeof(NPN_OtherProcPtr);
  for (size_t i = 0; i < n; ++i) slots[i] = Unexpected;
  t.size = sizeof t;
  t.version = 22;
  t.memalloc = MemAlloc;
  t.memfree = MemFree;
  t.getstringidentifier = GetStringIdentifier;
  t.utf8fromidentifier = UTF8FromIdentifier;
  t.createobject = CreateObject;
  t.retainobject = RetainObject;
  t.releaseobject = ReleaseObject;
  t.releasevariantvalue = ReleaseVariantValue;
  t.setexception = SetException;
  return t;
}

NPError Browser::Initialize() {
  using InitFn = NPError (*)(NPNetscapeFuncs*, NPPluginFuncs*);
  auto init = reinterpret_cast<InitFn>(Symbol("NP_Initialize"));
  // The table is a local that ends with this call, so the plug-in must copy whatever it keeps.
  // m_pluginFuncs is reset with only its size set, for the plug-in to fill.
  NPNetscapeFuncs table = Table();
  m_pluginFuncs = NPPluginFuncs{};
  m_pluginFuncs.size = sizeof m_pluginFuncs;
  return init(&table, &m_pluginFuncs);
}

NPError Browser::Shutdown() { return reinterpret_cast<NPError (*)()>(Symbol("NP_Shutdown"))(); }

NPP Browser::NewInstance(NPError* pError) {
  // m_instances owns each NPP, so its address stays valid and the destructor can destroy it. The
  // instance is returned even when newp fails.
  m_instances.push_back(std::make_unique<NPP_t>());
  NPP npp = m_instances.back().get();
  char mime[] = "application/npPaxlet";
  NPError err = m_pluginFuncs.newp(mime, npp, 1, 0, nullptr, nullptr, nullptr);
  if (pError) *pError = err;
  return npp;
}

NPError Browser::DestroyInstance(NPP npp) { return m_pluginFuncs.destroy(npp, nullptr); }

NPObject* Browser::ScriptableObject(NPP npp) {
  NPObject* obj = nullptr;
  if (m_pluginFuncs.getvalue(npp, NPPVpluginScriptableNPObject, &obj) != NPERR_NO_ERROR) return nullptr;
  return obj;
}

NPIdentifier Browser::Id(const std::string& name) { return GetStringIdentifier(name.c_str()); }

namespace {
CallResult Finish(bool bOk, NPVariant& result) {
  CallResult r;
  r.bOk = bOk;
  // The exception text is only what the plug-in set during this call, because Call and CallDefault
  // clear it first.
  r.strException = g_strException;
  // A browser raises an exception for every false answer.
  if (!bOk && r.strException.empty()) r.strException = "Error calling method on NPObject.";
  if (bOk && result.type == NPVariantType_String) {
    r.bIsString = true;
    // The string is copied by its length, not up to a terminator, before the result is released.
    r.strValue.assign(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length);
  } else if (bOk && result.type == NPVariantType_Bool) {
    r.bIsBool = true;
    r.bValue = result.value.boolValue;
  }
  // Releasing here frees any string or object the plug-in returned, so callers only ever hold
  // copies.
  ReleaseVariantValue(&result);
  return r;
}
}  // namespace

CallResult Browser::Call(NPObject* obj, const std::string& method, const std::vector<Value>& args) {
  std::vector<NPVariant> v;
  for (const Value& a : args) {
    NPVariant x = a.v;
    // Each string variant points at its Value's own text, which args keeps alive until invoke
    // returns.
    if (x.type == NPVariantType_String) STRINGN_TO_NPVARIANT(a.text.data(), static_cast<uint32_t>(a.text.size()), x);
    v.push_back(x);
  }
  g_strException.clear();
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  NPIdentifier id = Id(method);
  // A browser asks first, and refuses names the object does not have.
  if (!obj->_class->hasMethod(obj, id)) {
    CallResult r;
    r.strException = "no such method";
    return r;
  }
  bool bOk = obj->_class->invoke(obj, id, v.empty() ? nullptr : v.data(), static_cast<uint32_t>(v.size()), &result);
  return Finish(bOk, result);
}

CallResult Browser::CallDefault(NPObject* obj) {
  g_strException.clear();
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  bool bOk = obj->_class->invokeDefault(obj, nullptr, 0, &result);
  return Finish(bOk, result);
}

void Browser::Release(NPObject* obj) { ReleaseObject(obj); }
long Browser::OutstandingAllocations() { return g_nAllocations; }

}  // namespace nphost
