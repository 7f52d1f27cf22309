// The host's command table: one handler per command, each checking the
// parameters, calling one agent operation and building the response.
#pragma once

#include <cjson/cJSON.h>

class CCryptoAgent;

// The agent every handler works with; the host sets it at start-up.
extern CCryptoAgent* g_pobjCryptoAgent;

// Finds the command (ASCII case ignored) and runs its handler with
// g_pobjCryptoAgent. 0 with a response object; -1 and none for an unknown
// name, so the caller sends the fallback text.
int Invoke(cJSON** ppResponse, const char* pszFunctionName, const cJSON* pParams);

// True for commands whose parameters or answer carry a PIN, a key, content
// to be encrypted or decrypted content; their texts stay out of the trace
// log.
bool CommandCarriesSecrets(const char* pszFunctionName);

using NativeMessageHandler = int (*)(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);

int nmSelectSignCert(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmGetSignCertInfo(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmValidatePin(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSignMsgPKCS7(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmVerifyMsgSignaturePKCS7Detached(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSignFilePKCS7Detached(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmVerifyFileSignaturePKCS7Detached(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSelectEncryptCert(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSetEncryptCert(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmGetEncryptCertInfo(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmEncryptMsgCMSEnvelope(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmDecryptMsgCMSEnvelope(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmGenSymKey(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSymEncryptMessage(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSymDecryptMessage(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSymEncryptFile(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmSymDecryptFile(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmGetSealImage(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
int nmGetLastErrorDesc(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent);
