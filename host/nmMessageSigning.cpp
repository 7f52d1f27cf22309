#include "nmMessageSigning.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CryptoAgent.h"
#include "JSONUtility.h"
#include "Operations.h"
#include "paxlet/Secret.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

CCryptoAgent* g_pobjCryptoAgent = nullptr;

namespace {

// The converted parameters of one command. Those the row marks secret are
// wiped in place before their memory goes back, short ones included (they
// live inside the string object, so the object is wiped too).
struct CommandParams {
  explicit CommandParams(const Operation& op) : m_op(op) {}
  ~CommandParams() {
    for (size_t i = 0; i < kMaxOperationParams; ++i) {
      if (m_op.IsSecretParam(i)) paxlet::WipeMemory(texts[i].data(), texts[i].capacity() * sizeof(char16_t));
    }
  }
  CommandParams(const CommandParams&) = delete;
  CommandParams& operator=(const CommandParams&) = delete;

  const Operation& m_op;
  std::u16string texts[kMaxOperationParams];
};

// A UTF-8 copy handed out by the parameter reader: freed, and wiped first
// when it is a secret.
struct ReadParam {
  ReadParam(char* psz, bool bSecret) : pszUtf8(psz), bWipe(bSecret) {}
  ~ReadParam() {
    if (pszUtf8 && bWipe) paxlet::WipeMemory(pszUtf8, std::strlen(pszUtf8));
    free(pszUtf8);
  }
  ReadParam(const ReadParam&) = delete;
  ReadParam& operator=(const ReadParam&) = delete;
  char* pszUtf8;
  bool bWipe;
};

// Trace lines of the shared steps carry the command's name.
#undef PAXLET_FN
#define PAXLET_FN op.pszName

// Reads, converts and logs every parameter of a row by its kind: strings in
// index order, the boolean (index 2 of SignMsgPKCS7) where it stands.
HRESULT ReadParameters(const Operation& op, const cJSON* pArgs, CommandParams& params, OperationCall& call) {
  HRESULT hResult = ORVA_OK;
  const size_t nCount = op.ParamCount();
  for (size_t i = 0; i < nCount; ++i) {
    const int nIndex = static_cast<int>(i);
    if (op.pszParams[i] == 'B') {
      uint8_t bValue = 0;
      hResult = ConverJSONArrayItemtobool(nIndex, pArgs, &bValue);
      if (hResult != ORVA_OK) {
        TRACE_FAIL("ConverJSONArrayItemtobool", NormalizeResultCode(hResult), "ORVA_OK != nResult");
        return hResult;
      }
      call.bFlag = bValue ? VARIANT_TRUE : VARIANT_FALSE;
      continue;
    }
    char* pszUtf8 = nullptr;
    hResult = ConverJSONArrayItemtoNULLEndString(nIndex, pArgs, &pszUtf8);
    ReadParam owned(pszUtf8, op.IsSecretParam(i));
    if (hResult != ORVA_OK) {
      TRACE_FAIL("ConverJSONArrayItemtoNULLEndString", NormalizeResultCode(hResult), "ORVA_OK != nResult");
      return hResult;
    }
    // Converted straight into its final place: parameters may be megabytes,
    // and a secret must leave no copy behind.
    paxlet::Utf8ToUtf16(pszUtf8, params.texts[i]);
    call.params[i] = params.texts[i].c_str();
    TRACE_OK("UTF8ToUTF16");
    if (op.IsSecretParam(i)) {
      paxlet::trace::DumpText(op.pszName, "Parameter (secret, not shown)", nIndex, std::string_view());
    } else {
      paxlet::trace::DumpText(op.pszName, "Parameter", nIndex, std::u16string_view(params.texts[i]));
    }
  }
  return ORVA_OK;
}

}  // namespace

int RunCommand(const Operation& op, cJSON** ppResponse, const cJSON* pArgs, CCryptoAgent* pobjCryptoAgent) {
  TraceHelper trace(op.pszName);
  HRESULT nErrorCode = -1;
  CommandParams params(op);
  OperationCall call;
  std::string strResult;
  uint8_t bResult = 0;

  auto run = [&]() -> HRESULT {
    HRESULT hResult = ORVA_OK;
    CHECK_RESULT(pArgs != nullptr, E_INVALIDARG, "NULL == pArgs");
    CHECK_RESULT(pobjCryptoAgent != nullptr, E_INVALIDARG, "NULL == pobjCryptoAgent");
    const int nArgsCount = cJSON_GetArraySize(pArgs);
    CHECK_RESULT(static_cast<size_t>(nArgsCount) == op.ParamCount(), E_INVALIDARG, "nArgsCount != expected count");
    // From here on a failure is answered with its own code, not -1.
    nErrorCode = ORVA_OK;
    if ((hResult = ReadParameters(op, pArgs, params, call)) != ORVA_OK) return nErrorCode = hResult;

    hResult = op.pfnCall(*pobjCryptoAgent, call);
    if (hResult < 0) {
      TRACE_FAIL("Agent operation", hResult, "FAILED(hResult)");
      return nErrorCode = hResult;
    }
    if (op.result == ResultKind::String) {
      strResult = paxlet::Utf16ToUtf8(call.bstrResult.View());
      if (!op.bSecretResult) paxlet::trace::DumpText(op.pszName, "Result", 0, std::string_view(strResult));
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
  if (op.bAnyFailureIsMinus1 && nErrorCode != ORVA_OK) nErrorCode = -1;

  const bool bString = op.result == ResultKind::String;
  const void* pValue = bString ? static_cast<const void*>(strResult.c_str()) : &bResult;
  ConstructResponseJSON(ppResponse, op.pszAnswerName, nErrorCode, bString ? RESPONSE_VALUE_STRING : RESPONSE_VALUE_BOOL,
                        pValue);
  if (op.bSecretResult) paxlet::WipeMemory(strResult.data(), strResult.capacity());
  return 0;
}

#undef PAXLET_FN
#define PAXLET_FN __func__

int Invoke(cJSON** ppResponse, const char* pszFunctionName, const cJSON* pParams) {
  *ppResponse = nullptr;
  const Operation* pOp = FindOperationIgnoringCase(pszFunctionName);
  if (!pOp) {
    TRACE_FAIL("Find command", -1, "Unknown function name");
    return -1;
  }
  return RunCommand(*pOp, ppResponse, pParams, g_pobjCryptoAgent);
}
