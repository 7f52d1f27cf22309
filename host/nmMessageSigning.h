// The host's commands: the agent's operation table (agent/Operations.h) read
// as JSON. One adapter serves every row: it checks the parameter list, reads
// each parameter by its kind, converts it to UTF-16, calls the row's agent
// operation and builds the answer. The handler names (nmSelectSignCert and
// the others) are the table's host-handler column.
#pragma once

#include <cjson/cJSON.h>

class CCryptoAgent;
struct Operation;

// The agent every command works with; the host sets it at start-up.
extern CCryptoAgent* g_pobjCryptoAgent;

// Finds the command (ASCII case ignored) and runs it with g_pobjCryptoAgent.
// 0 with a response object; -1 and none for an unknown name, so the caller
// sends the fallback text.
int Invoke(cJSON** ppResponse, const char* pszFunctionName, const cJSON* pParams);

// Runs one row: check, read, convert, call, convert back, answer. Always 0;
// the outcome travels in the response.
int RunCommand(const Operation& op, cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
