// A small NPAPI browser for the tests: loads libnpPaxlet.so with dlopen as a
// browser does, offers the browser functions (memory, identifiers, objects,
// exceptions) and drives instances and their scriptable objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NPAPI.h"

namespace nphost {

// A script value the test owns; strings are copied in.
struct Value {
  NPVariant v;
  std::string text;  // keeps a string argument's bytes
  static Value Str(std::string s);
  static Value Bool(bool b);
  static Value Int(int32_t i);
  static Value Double(double d);
  static Value Null();
  static Value Void();
  static Value Object(NPObject* obj);
};

// The outcome of one script call.
struct CallResult {
  bool bOk = false;          // what the plug-in answered
  std::string strException;  // the message it set, if any
  NPVariant result{};        // released by the host after copying below
  bool bIsString = false;
  bool bIsBool = false;
  bool bValue = false;
  std::string strValue;
};

class Browser {
 public:
  // Loads the library from PAXLET_OUT_DIR (or the build's out folder).
  Browser();
  ~Browser();

  void* Symbol(const char* name) const;
  // The standard browser table: version 22 (0x0016), full size.
  NPNetscapeFuncs Table() const;
  // NP_Initialize with the standard tables; fills Plugin().
  NPError Initialize();
  NPError Shutdown();
  NPPluginFuncs& Plugin() { return m_pluginFuncs; }

  // Instances.
  NPP NewInstance(NPError* pError = nullptr);
  NPError DestroyInstance(NPP npp);
  // The scriptable object with a reference for the caller (release it).
  NPObject* ScriptableObject(NPP npp);

  // Script calls, as the browser makes them.
  static NPIdentifier Id(const std::string& name);
  CallResult Call(NPObject* obj, const std::string& method, const std::vector<Value>& args);
  CallResult CallDefault(NPObject* obj);
  static void Release(NPObject* obj);
  static uint32_t RefCount(NPObject* obj) { return obj->referenceCount; }
  // Memory the plug-in took from NPN_MemAlloc and has not given back (or the
  // browser not yet freed).
  static long OutstandingAllocations();

 private:
  void* m_hLibrary = nullptr;
  NPPluginFuncs m_pluginFuncs{};
  std::vector<std::unique_ptr<NPP_t>> m_instances;
};

}  // namespace nphost
