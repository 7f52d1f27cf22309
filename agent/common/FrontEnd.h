// Which front end the agent runs in, for the few rules that differ between
// them. The host program sets it once at start-up, before any request; the
// plug-in leaves the default.
#pragma once

#include "paxlet/WinTypes.h"

// Non-zero in PaxletHost: empty source files are refused by the symmetric file
// routines (ERROR_READ_FAULT). Default 0.
void SetHostProgram(BOOL bHostProgram);
BOOL IsHostProgram();
