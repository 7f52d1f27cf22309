/*
 * Turns one native-messaging request into one response text, and runs the loop that feeds such
 * requests from the input to the output. ParseAndRespondRequest parses the request, looks up its
 * command, runs it through Invoke and converts the answer to text. Along the way it decides
 * whether the exchange may hold a secret, which controls both tracing and wiping. MsgHandleProc
 * owns each request and response text through Text holders and wipes the secret ones before
 * releasing them. It keeps reading until the channel fails or a zero-length frame ends the input.
 */
#include "PaxletHost.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "IOStream.h"
#include "JSONUtility.h"
#include "Operations.h"
#include "nmMessageSigning.h"
#include "paxlet/Secret.h"
#include "paxlet/Trace.h"

// Set by main from the module's own address before MsgHandleProc runs.
HMODULE g_hInstance = nullptr;

int ParseAndRespondRequest(const char* pszRequestMsg, char** ppszResponseMsg, bool* pbSecret) {
  cJSON* pParams = nullptr;
  char* pszUTF8FuncName = nullptr;
  cJSON* pResponse = nullptr;
  // Requests and answers that carry a PIN, a key or decrypted content are
  // never written to the trace log, and wiped once answered.
  bool bTraced = false;
  // Starts true, so a request that cannot be parsed is wiped as if it held a secret.
  bool bSecret = true;
  if (ParseRequestMsgToJSON(&pParams, pszRequestMsg, &pszUTF8FuncName) == ORVA_OK) {
    const Operation* pOp = FindOperationIgnoringCase(pszUTF8FuncName);
    bSecret = !pOp || pOp->CarriesSecrets();
    bTraced = paxlet::trace::Enabled(paxlet::trace::kInformation) && !(pOp && pOp->CarriesSecrets());
    if (bTraced) {
      paxlet::trace::DumpText("ParseAndRespondRequest", "Request", 0, std::string_view(pszRequestMsg));
    }
    Invoke(&pResponse, pszUTF8FuncName, pParams);
  }
  // Called even when parsing failed, with pResponse still null.
  ConvertJSONToResponseMsg(pResponse, pszUTF8FuncName, ppszResponseMsg);
  if (*ppszResponseMsg && bTraced) {
    paxlet::trace::DumpText("ParseAndRespondRequest", "Response", 0, std::string_view(*ppszResponseMsg));
  }
  // Strings are overwritten before cJSON_Delete hands their memory back.
  if (bSecret) {
    WipeJSONStrings(pParams);
    WipeJSONStrings(pResponse);
  }
  free(pszUTF8FuncName);
  cJSON_Delete(pParams);
  cJSON_Delete(pResponse);
  if (pbSecret) *pbSecret = bSecret;
  // Always 0; success or failure is carried in the response text.
  return ORVA_OK;
}

namespace {

// A text from malloc, wiped before it is freed when it may hold a secret.
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Wipes nBytes of a held text and frees it; an empty holder is only reset.
void WipeText(Text& text, size_t nBytes) {
  if (text) paxlet::WipeMemory(text.get(), nBytes);
  text.reset();
}

}  // namespace

int MsgHandleProc() {
  Text request;
  Text response;
  for (;;) {
    // Frees the previous frame's texts that were not secret; secret ones were already wiped and
    // released.
    request.reset();
    response.reset();

    uint32_t nLength = 0;
    size_t nReceived = 0;
    char* pszRequest = nullptr;
    int nResult = ReadFromNativeMessaging(&nLength, &pszRequest, &nReceived);
    // Owned before the result is checked, so a failed read still frees what it returned.
    request.reset(pszRequest);
    if (nResult != 0) {
      TRACE_FAIL_N("ReadFromNativeMessaging", nResult, "0 != nResult");
      return nResult;
    }
    if (nLength == 0) {
      TRACE_OK_N("Input ended");
      return 0;
    }

    char* pszResponse = nullptr;
    bool bSecret = true;
    ParseAndRespondRequest(request.get(), &pszResponse, &bSecret);
    response.reset(pszResponse);
    // The request is done with: a secret in it goes before the answer leaves.
    if (bSecret) WipeText(request, nReceived);
    if (!response) {
      TRACE_FAIL_N("ParseAndRespondRequest", -1, "NULL == pszResponse");
      // With no response nothing is written, and the loop goes on to the next frame.
      continue;
    }
    HRESULT hResult = WriteToNativeMessaging(response.get());
    // Wiped after the write whether or not it succeeded.
    if (bSecret) WipeText(response, strlen(response.get()));
    if (hResult != ORVA_OK) {
      TRACE_FAIL_N("WriteToNativeMessaging", hResult, "ORVA_OK != nResult");
      return hResult;
    }
  }
}
