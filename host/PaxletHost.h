// The host's request loop: read a frame, answer it, write the answer, until
// the input ends.
#pragma once

#include "paxlet/Module.h"

extern HMODULE g_hInstance;

// 0 when the input ended normally; otherwise the failing channel code.
int MsgHandleProc();
