// This library's own module, as the loader hands it over when the library
// is attached: the agent's resources and folder are those of this file.
#pragma once

#include "paxlet/Module.h"

extern HMODULE g_hPluginModule;
