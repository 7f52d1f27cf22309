// The host's request loop: read a frame, answer it, write the answer, until
// the input ends.
#pragma once

#include "paxlet/Module.h"

extern HMODULE g_hInstance;

// 0 when the input ended normally; otherwise the failing channel code.
int MsgHandleProc();

// One request in, one response text out (free()); always 0. The request is
// parsed, its command run (nmMessageSigning) and the answer made (JSONUtility).
// *pbSecret (optional) tells whether the request or its answer may hold a
// secret (a PIN, a key, content to be encrypted or decrypted content): then
// the caller wipes both texts before releasing them. A request that names no
// command counts as secret, since nothing says what it holds.
int ParseAndRespondRequest(const char* pszRequestMsg, char** ppszResponseMsg, bool* pbSecret = nullptr);
