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

// One row of the command table.
struct CommandRow {
  const char* pszName;
  const char* pszResponseName;
  int nArgsCount;
  ResultKind kind;
  unsigned secretParams;  // bit i: parameter i is a PIN or a key
  bool bSecretResult;     // the answer is a key or decrypted content
  NativeMessageHandler pfnHandler;
};

// The converted parameters and the operation's output place.
struct CallContext {
  std::vector<std::u16string> params;
  VARIANT_BOOL bWithSource = VARIANT_FALSE;  // the one boolean parameter
  VARIANT_BOOL bResult = VARIANT_FALSE;
  paxlet::BStr bstrResult;

  LPCWSTR operator[](size_t i) const { return params[i].c_str(); }
};

using AgentCall = HRESULT (*)(CCryptoAgent& agent, CallContext& call);

const CommandRow* FindRow(const char* pszName);
const CommandRow* FindRowOf(NativeMessageHandler pfnHandler);

// Trace lines of the shared steps carry the command's name.
#undef PAXLET_FN
#define PAXLET_FN row.pszName

// Reads, converts and logs every parameter of a row. The one boolean
// parameter (index 2 of SignMsgPKCS7) is read after the strings before it.
HRESULT ReadParameters(const CommandRow& row, const cJSON* pArgs, CallContext& call) {
  HRESULT hResult = ORVA_OK;
  const bool bHasBool = row.pfnHandler == nmSignMsgPKCS7;
  const int nStrings = bHasBool ? 2 : row.nArgsCount;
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
  if (bHasBool) {
    uint8_t bValue = 0;
    hResult = ConverJSONArrayItemtobool(2, pArgs, &bValue);
    if (hResult != ORVA_OK) {
      TRACE_FAIL("ConverJSONArrayItemtobool", NormalizeResultCode(hResult), "ORVA_OK != nResult");
      return hResult;
    }
    call.bWithSource = bValue ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return ORVA_OK;
}

// The steps every handler shares: check, convert, call, convert back, answer.
int RunHandler(NativeMessageHandler pfnHandler, AgentCall pfnCall, cJSON** ppResponse, const cJSON* pArgs,
               CCryptoAgent* pobjCryptoAgent) {
  const CommandRow& row = *FindRowOf(pfnHandler);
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

    hResult = pfnCall(*pobjCryptoAgent, call);
    if (hResult < 0) {
      TRACE_FAIL("Agent operation", hResult, "FAILED(hResult)");
      return nErrorCode = hResult;
    }
    if (row.kind == ResultKind::String) {
      strResult = paxlet::Utf16ToUtf8(call.bstrResult.View());
      if (!row.bSecretResult) paxlet::trace::DumpText(row.pszName, "Result", 0, std::string_view(strResult));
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
  // GetLastErrorDesc answers -1 for any failure at all.
  if (row.pfnHandler == nmGetLastErrorDesc && nErrorCode != ORVA_OK) nErrorCode = -1;

  const void* pValue = row.kind == ResultKind::String ? static_cast<const void*>(strResult.c_str()) : &bResult;
  ConstructResponseJSON(ppResponse, row.pszResponseName, nErrorCode,
                        row.kind == ResultKind::String ? RESPONSE_VALUE_STRING : RESPONSE_VALUE_BOOL, pValue);
  return 0;
}

#undef PAXLET_FN
#define PAXLET_FN __func__

constexpr unsigned kParam0 = 1u << 0;
constexpr unsigned kParam2 = 1u << 2;

// In the order Invoke compares the names; the first equal name wins.
const CommandRow kCommands[] = {
    {"SelectSignCert", "SelectSignCert", 4, ResultKind::Bool, 0, false, nmSelectSignCert},
    {"GetSignCertInfo", "GetSignCertInfo", 1, ResultKind::String, 0, false, nmGetSignCertInfo},
    {"ValidatePin", "ValidatePin", 1, ResultKind::Bool, kParam0, false, nmValidatePin},
    {"SignMsgPKCS7", "SignMsgPKCS7", 3, ResultKind::String, 0, false, nmSignMsgPKCS7},
    {"VerifyMsgSignaturePKCS7Detached", "VerifyMsgSignaturePKCS7Attached", 2, ResultKind::Bool, 0, false,
     nmVerifyMsgSignaturePKCS7Detached},
    {"SignFilePKCS7Detached", "SignFilePKCS7Detached", 2, ResultKind::String, 0, false, nmSignFilePKCS7Detached},
    {"VerifyFileSignaturePKCS7Detached", "VerifyFileSignaturePKCS7Detached", 2, ResultKind::Bool, 0, false,
     nmVerifyFileSignaturePKCS7Detached},
    {"SelectEncryptCert", "SelectEncryptCert", 4, ResultKind::Bool, 0, false, nmSelectEncryptCert},
    {"SetEncryptCert", "SetEncryptCert", 1, ResultKind::Bool, 0, false, nmSetEncryptCert},
    {"GetEncryptCertInfo", "GetEncryptCertInfo", 1, ResultKind::String, 0, false, nmGetEncryptCertInfo},
    {"EncryptMsgCMSEnvelope", "EncryptMsgCMSEnvelope", 2, ResultKind::String, 0, false, nmEncryptMsgCMSEnvelope},
    {"DecryptMsgCMSEnvelope", "DecryptMsgCMSEnvelope", 2, ResultKind::String, 0, true, nmDecryptMsgCMSEnvelope},
    {"GenSymKey", "GenSymKey", 1, ResultKind::String, 0, true, nmGenSymKey},
    {"SymEncryptMessage", "SymEncryptMessage", 3, ResultKind::String, kParam2, false, nmSymEncryptMessage},
    {"SymDecryptMessage", "SymDecryptMessage", 3, ResultKind::String, kParam2, true, nmSymDecryptMessage},
    {"SymEncryptFile", "SymEncryptFile", 4, ResultKind::Bool, kParam2, false, nmSymEncryptFile},
    {"SymDecryptFile", "SymDecryptFile", 4, ResultKind::Bool, kParam2, false, nmSymDecryptFile},
    {"GetSealImage", "GetSealImage", 1, ResultKind::String, 0, false, nmGetSealImage},
    {"GetLastErrorDesc", "GetLastErrorDesc", 0, ResultKind::String, 0, false, nmGetLastErrorDesc},
};

const CommandRow* FindRow(const char* pszName) {
  if (!pszName) return nullptr;
  for (const auto& row : kCommands) {
    if (strcasecmp(row.pszName, pszName) == 0) return &row;
  }
  return nullptr;
}

const CommandRow* FindRowOf(NativeMessageHandler pfnHandler) {
  for (const auto& row : kCommands) {
    if (row.pfnHandler == pfnHandler) return &row;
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
  return pRow && (pRow->secretParams != 0 || pRow->bSecretResult);
}

// Each handler names its agent operation; RunHandler does the rest.
#define NM_HANDLER(name, call)                                                                       \
  int nm##name(cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent) {              \
    return RunHandler(nm##name, [](CCryptoAgent& agent, CallContext& p) -> HRESULT { return call; }, \
                      ppResponse, pArgs, pobjCryptoAgent);                                           \
  }

NM_HANDLER(SelectSignCert, agent.SelectSignCert(p[0], p[1], p[2], p[3], &p.bResult))
NM_HANDLER(GetSignCertInfo, agent.GetSignCertInfo(p[0], &p.bstrResult))
NM_HANDLER(ValidatePin, agent.ValidatePin(p[0], &p.bResult))
NM_HANDLER(SignMsgPKCS7, agent.SignMsgPKCS7(p[0], p[1], p.bWithSource, &p.bstrResult))
NM_HANDLER(VerifyMsgSignaturePKCS7Detached, agent.VerifyMsgSignaturePKCS7Detached(p[0], p[1], &p.bResult))
NM_HANDLER(SignFilePKCS7Detached, agent.SignFilePKCS7Detached(p[0], p[1], &p.bstrResult))
NM_HANDLER(VerifyFileSignaturePKCS7Detached, agent.VerifyFileSignaturePKCS7Detached(p[0], p[1], &p.bResult))
NM_HANDLER(SelectEncryptCert, agent.SelectEncryptCert(p[0], p[1], p[2], p[3], &p.bResult))
NM_HANDLER(SetEncryptCert, agent.SetEncryptCert(p[0], &p.bResult))
NM_HANDLER(GetEncryptCertInfo, agent.GetEncryptCertInfo(p[0], &p.bstrResult))
NM_HANDLER(EncryptMsgCMSEnvelope, agent.EncryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))
NM_HANDLER(DecryptMsgCMSEnvelope, agent.DecryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))
NM_HANDLER(GenSymKey, agent.GenSymKey(p[0], &p.bstrResult))
NM_HANDLER(SymEncryptMessage, agent.SymEncryptMessage(p[0], p[1], p[2], &p.bstrResult))
NM_HANDLER(SymDecryptMessage, agent.SymDecryptMessage(p[0], p[1], p[2], &p.bstrResult))
NM_HANDLER(SymEncryptFile, agent.SymEncryptFile(p[0], p[1], p[2], p[3], &p.bResult))
NM_HANDLER(SymDecryptFile, agent.SymDecryptFile(p[0], p[1], p[2], p[3], &p.bResult))
NM_HANDLER(GetSealImage, agent.GetSealImage(p[0], &p.bstrResult))
NM_HANDLER(GetLastErrorDesc, agent.GetLastErrorDesc(&p.bstrResult))
