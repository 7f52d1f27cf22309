/*
 * Fills g_hPluginModule at load time from the module that holds AttachModule's own code.
 */
#include "PluginModule.h"

HMODULE g_hPluginModule = nullptr;

namespace {
__attribute__((constructor)) void AttachModule() {
  g_hPluginModule = paxlet::ModuleHandleOf(reinterpret_cast<const void*>(&AttachModule));
}
}  // namespace
