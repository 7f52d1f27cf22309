// Loads the dialog library (DialogInterface.h) on first use: from the folder
// of the module that holds the agent (the host program or the plug-in), as
// the modules load their own companions, so an installed Paxlet never picks
// up another copy from the library path.
#pragma once

#include "DialogInterface.h"

// The library's entry table, loading it on the first call. Null when the
// library is missing, of another interface version or without its entry;
// the reason is traced. The library stays loaded for the life of the
// process: GTK cannot be unloaded once started.
const PaxletDialogEntry* LoadDialogLibrary();
// The entry table if an earlier call loaded the library, else null; never loads.
const PaxletDialogEntry* LoadedDialogLibrary();
// True when GTK is in the process already (a browser holding the plug-in):
// loading the library there brings nothing new, and the process's windows
// can own our dialogs.
bool ProcessRunsGtk();
