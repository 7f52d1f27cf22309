// The method table shared by the handler units: each unit defines its
// handlers with NP_HANDLER, naming the agent operation; RunMethod does the
// checks and conversions every method shares.
#pragma once

#include "ScriptablePluginObject.h"
#include "paxlet/Trace.h"

// The row of a method name (one of the 19; the name must be in the table).
const CScriptablePluginObject::MethodRow& MethodRowOf(const char* pszName);

#define NP_HANDLER(name, call)                                                                              \
  bool CScriptablePluginObject::np##name(const NPVariant* args, uint32_t argCount, NPVariant* result) {     \
    TraceHelper trace("np" #name);                                                                        \
    return RunMethod(__FILE__, MethodRowOf(#name),                                                        \
                     [](CCryptoAgent& agent, MethodCall& p) -> HRESULT { return call; }, args, argCount, \
                     result);                                                                             \
  }
