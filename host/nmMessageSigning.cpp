#include "nmMessageSigning.h"

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CryptoAgent.h"
#include "JSONUtility.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

CCryptoAgent* g_pobjCryptoAgent = nullptr;

namespace {

enum class ResultKind { Bool, String };

// The converted parameters and the operation's output place.
struct CallContext {
  std::vector<std::u16string> params;
  VARIANT_BOOL bWithSource = VARIANT_FALSE;  // the one boolean parameter
  VARIANT_BOOL bResult = VARIANT_FALSE;
  paxlet::BStr bstrResult;

  LPCWSTR operator[](size_t i) const { return params[i].c_str(); }
};

using AgentCall = HRESULT (*)(CCryptoAgent& agent, CallContext& call);

// One row of the command table: everything the command's handler needs.
struct CommandRow {
  const char* pszName;
  const char* pszResponseName;
  int nArgsCount;
  ResultKind kind;
  unsigned secretParams;  // bit i: parameter i is a PIN, a key or content to be encrypted
  unsigned flags;         // kSecretResult, kBoolParam, kAnyFailureIsMinus1
  AgentCall pfnCall;      // the one agent operation
  NativeMessageHandler pfnHandler;

  bool Has(unsigned flag) const { return (flags & flag) != 0; }
};

// The answer is a key or decrypted content.
constexpr unsigned kSecretResult = 1u << 0;
// The last parameter is a boolean, the ones before it strings.
constexpr unsigned kBoolParam = 1u << 1;
// Every failure is answered with -1, not with its own code.
constexpr unsigned kAnyFailureIsMinus1 = 1u << 2;

// Trace lines of the shared steps carry the command's name.
#undef PAXLET_FN
#define PAXLET_FN row.pszName

// Reads, converts and logs every parameter of a row. The one boolean
// parameter (index 2 of SignMsgPKCS7) is read after the strings before it.
HRESULT ReadParameters(const CommandRow& row, const cJSON* pArgs, CallContext& call) {
  HRESULT hResult = ORVA_OK;
  const int nStrings = row.Has(kBoolParam) ? row.nArgsCount - 1 : row.nArgsCount;
  for (int i = 0; i < nStrings; ++i) {
    char* pszUtf8 = nullptr;
    hResult = ConverJSONArrayItemtoNULLEndString(i, pArgs, &pszUtf8);
    std::unique_ptr<char, decltype(&free)> owned(pszUtf8, &free);
    if (hResult != ORVA_OK) {
      TRACE_FAIL("ConverJSONArrayItemtoNULLEndString", NormalizeResultCode(hResult), "ORVA_OK != nResult");
      return hResult;
    }
    // Converted straight into its final place: parameters may be megabytes.
    call.params.push_back(paxlet::Utf8ToUtf16(pszUtf8));
    TRACE_OK("UTF8ToUTF16");
    if (row.secretParams & (1u << i)) {
      paxlet::trace::DumpText(row.pszName, "Parameter (secret, not shown)", i, std::string_view());
    } else {
      paxlet::trace::DumpText(row.pszName, "Parameter", i, std::u16string_view(call.params.back()));
    }
  }
  if (row.Has(kBoolParam)) {
    uint8_t bValue = 0;
    hResult = ConverJSONArrayItemtobool(nStrings, pArgs, &bValue);
    if (hResult != ORVA_OK) {
      TRACE_FAIL("ConverJSONArrayItemtobool", NormalizeResultCode(hResult), "ORVA_OK != nResult");
      return hResult;
    }
    call.bWithSource = bValue ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return ORVA_OK;
}

// The steps every handler shares: check, convert, call, convert back, answer.
int RunHandler(const CommandRow& row, cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent) {
  TraceHelper trace(row.pszName);
  HRESULT nErrorCode = -1;
  CallContext call;
  std::string strResult;
  uint8_t bResult = 0;

  auto run = [&]() -> HRESULT {
    HRESULT hResult = ORVA_OK;
    CHECK_RESULT(pArgs != nullptr, E_INVALIDARG, "NULL == pArgs");
    CHECK_RESULT(pobjCryptoAgent != nullptr, E_INVALIDARG, "NULL == pobjCryptoAgent");
    const int nArgsCount = cJSON_GetArraySize(pArgs);
    CHECK_RESULT(nArgsCount == row.nArgsCount, E_INVALIDARG, "nArgsCount != expected count");
    // From here on a failure is answered with its own code, not -1.
    nErrorCode = ORVA_OK;
    if ((hResult = ReadParameters(row, pArgs, call)) != ORVA_OK) return nErrorCode = hResult;

    hResult = row.pfnCall(*pobjCryptoAgent, call);
    if (hResult < 0) {
      TRACE_FAIL("Agent operation", hResult, "FAILED(hResult)");
      return nErrorCode = hResult;
    }
    if (row.kind == ResultKind::String) {
      strResult = paxlet::Utf16ToUtf8(call.bstrResult.View());
      if (!row.Has(kSecretResult)) paxlet::trace::DumpText(row.pszName, "Result", 0, std::string_view(strResult));
    } else {
      bResult = call.bResult == VARIANT_TRUE ? 1 : 0;
    }
    return nErrorCode = ORVA_OK;
  };
  try {
    run();
  } catch (const std::bad_alloc&) {
    nErrorCode = E_OUTOFMEMORY;
  }
  if (row.Has(kAnyFailureIsMinus1) && nErrorCode != ORVA_OK) nErrorCode = -1;

  const void* pValue = row.kind == ResultKind::String ? static_cast<const void*>(strResult.c_str()) : &bResult;
  ConstructResponseJSON(ppResponse, row.pszResponseName, nErrorCode,
                        row.kind == ResultKind::String ? RESPONSE_VALUE_STRING : RESPONSE_VALUE_BOOL, pValue);
  return 0;
}

#undef PAXLET_FN
#define PAXLET_FN __func__

constexpr unsigned kParam0 = 1u << 0;
constexpr unsigned kParam2 = 1u << 2;

// Each row with its agent operation; p[i] is string parameter i.
#define NM_ROW(name, response, count, kind, secrets, flags, call)                              \
  const CommandRow kRow##name{#name, response, count, kind, secrets, flags,                      \
                              [](CCryptoAgent& agent, CallContext& p) -> HRESULT { return call; }, \
                              nm##name};

NM_ROW(SelectSignCert, "SelectSignCert", 4, ResultKind::Bool, 0, 0,
       agent.SelectSignCert(p[0], p[1], p[2], p[3], &p.bResult))
NM_ROW(GetSignCertInfo, "GetSignCertInfo", 1, ResultKind::String, 0, 0, agent.GetSignCertInfo(p[0], &p.bstrResult))
NM_ROW(ValidatePin, "ValidatePin", 1, ResultKind::Bool, kParam0, 0, agent.ValidatePin(p[0], &p.bResult))
NM_ROW(SignMsgPKCS7, "SignMsgPKCS7", 3, ResultKind::String, 0, kBoolParam,
       agent.SignMsgPKCS7(p[0], p[1], p.bWithSource, &p.bstrResult))
NM_ROW(VerifyMsgSignaturePKCS7Detached, "VerifyMsgSignaturePKCS7Attached", 2, ResultKind::Bool, 0, 0,
       agent.VerifyMsgSignaturePKCS7Detached(p[0], p[1], &p.bResult))
NM_ROW(SignFilePKCS7Detached, "SignFilePKCS7Detached", 2, ResultKind::String, 0, 0,
       agent.SignFilePKCS7Detached(p[0], p[1], &p.bstrResult))
NM_ROW(VerifyFileSignaturePKCS7Detached, "VerifyFileSignaturePKCS7Detached", 2, ResultKind::Bool, 0, 0,
       agent.VerifyFileSignaturePKCS7Detached(p[0], p[1], &p.bResult))
NM_ROW(SelectEncryptCert, "SelectEncryptCert", 4, ResultKind::Bool, 0, 0,
       agent.SelectEncryptCert(p[0], p[1], p[2], p[3], &p.bResult))
NM_ROW(SetEncryptCert, "SetEncryptCert", 1, ResultKind::Bool, 0, 0, agent.SetEncryptCert(p[0], &p.bResult))
NM_ROW(GetEncryptCertInfo, "GetEncryptCertInfo", 1, ResultKind::String, 0, 0,
       agent.GetEncryptCertInfo(p[0], &p.bstrResult))
NM_ROW(EncryptMsgCMSEnvelope, "EncryptMsgCMSEnvelope", 2, ResultKind::String, kParam0, 0,
       agent.EncryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))
NM_ROW(DecryptMsgCMSEnvelope, "DecryptMsgCMSEnvelope", 2, ResultKind::String, 0, kSecretResult,
       agent.DecryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))
NM_ROW(GenSymKey, "GenSymKey", 1, ResultKind::String, 0, kSecretResult, agent.GenSymKey(p[0], &p.bstrResult))
NM_ROW(SymEncryptMessage, "SymEncryptMessage", 3, ResultKind::String, kParam0 | kParam2, 0,
       agent.SymEncryptMessage(p[0], p[1], p[2], &p.bstrResult))
NM_ROW(SymDecryptMessage, "SymDecryptMessage", 3, ResultKind::String, kParam2, kSecretResult,
       agent.SymDecryptMessage(p[0], p[1], p[2], &p.bstrResult))
NM_ROW(SymEncryptFile, "SymEncryptFile", 4, ResultKind::Bool, kParam2, 0,
       agent.SymEncryptFile(p[0], p[1], p[2], p[3], &p.bResult))
NM_ROW(SymDecryptFile, "SymDecryptFile", 4, ResultKind::Bool, kParam2, 0,
       agent.SymDecryptFile(p[0], p[1], p[2], p[3], &p.bResult))
NM_ROW(GetSealImage, "GetSealImage", 1, ResultKind::String, 0, 0, agent.GetSealImage(p[0], &p.bstrResult))
// GetLastErrorDesc answers -1 for any failure at all.
NM_ROW(GetLastErrorDesc, "GetLastErrorDesc", 0, ResultKind::String, 0, kAnyFailureIsMinus1,
       agent.GetLastErrorDesc(&p.bstrResult))

#undef NM_ROW

// In the order Invoke compares the names; the first equal name wins.
const CommandRow* const kCommands[] = {
    &kRowSelectSignCert,     &kRowGetSignCertInfo,     &kRowValidatePin,
    &kRowSignMsgPKCS7,       &kRowVerifyMsgSignaturePKCS7Detached,
    &kRowSignFilePKCS7Detached,                        &kRowVerifyFileSignaturePKCS7Detached,
    &kRowSelectEncryptCert,  &kRowSetEncryptCert,      &kRowGetEncryptCertInfo,
    &kRowEncryptMsgCMSEnvelope,                        &kRowDecryptMsgCMSEnvelope,
    &kRowGenSymKey,          &kRowSymEncryptMessage,   &kRowSymDecryptMessage,
    &kRowSymEncryptFile,     &kRowSymDecryptFile,      &kRowGetSealImage,
    &kRowGetLastErrorDesc,
};

const CommandRow* FindRow(const char* pszName) {
  if (!pszName) return nullptr;
  for (const CommandRow* pRow : kCommands) {
    if (strcasecmp(pRow->pszName, pszName) == 0) return pRow;
  }
  return nullptr;
}

}  // namespace

int Invoke(cJSON** ppResponse, const char* pszFunctionName, const cJSON* pParams) {
  *ppResponse = nullptr;
  const CommandRow* pRow = FindRow(pszFunctionName);
  if (!pRow) {
    TRACE_FAIL("Find command", -1, "Unknown function name");
    return -1;
  }
  return pRow->pfnHandler(ppResponse, pParams, g_pobjCryptoAgent);
}

bool CommandCarriesSecrets(const char* pszFunctionName) {
  const CommandRow* pRow = FindRow(pszFunctionName);
  return pRow && (pRow->secretParams != 0 || pRow->Has(kSecretResult));
}

// Each handler runs its own row; RunHandler does the rest.
#define NM_HANDLER(name)                                                                \
  int nm##name(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent) { \
    return RunHandler(kRow##name, ppResponse, pArgs, pobjCryptoAgent);                  \
  }

NM_HANDLER(SelectSignCert)
NM_HANDLER(GetSignCertInfo)
NM_HANDLER(ValidatePin)
NM_HANDLER(SignMsgPKCS7)
NM_HANDLER(VerifyMsgSignaturePKCS7Detached)
NM_HANDLER(SignFilePKCS7Detached)
NM_HANDLER(VerifyFileSignaturePKCS7Detached)
NM_HANDLER(SelectEncryptCert)
NM_HANDLER(SetEncryptCert)
NM_HANDLER(GetEncryptCertInfo)
NM_HANDLER(EncryptMsgCMSEnvelope)
NM_HANDLER(DecryptMsgCMSEnvelope)
NM_HANDLER(GenSymKey)
NM_HANDLER(SymEncryptMessage)
NM_HANDLER(SymDecryptMessage)
NM_HANDLER(SymEncryptFile)
NM_HANDLER(SymDecryptFile)
NM_HANDLER(GetSealImage)
NM_HANDLER(GetLastErrorDesc)
