#include "PaxletHost.h"

#include <cstdlib>
#include <memory>

#include "IOStream.h"
#include "JSONUtility.h"
#include "paxlet/Trace.h"

HMODULE g_hInstance = nullptr;

int MsgHandleProc() {
  struct FreeDeleter {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, FreeDeleter> request;
  std::unique_ptr<char, FreeDeleter> response;
  for (;;) {
    request.reset();
    response.reset();

    uint32_t nLength = 0;
    char* pszRequest = nullptr;
    int nResult = ReadFromNativeMessaging(&nLength, &pszRequest);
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
    ParseAndRespondRequest(request.get(), &pszResponse);
    response.reset(pszResponse);
    if (!response) {
      TRACE_FAIL_N("ParseAndRespondRequest", -1, "NULL == pszResponse");
      continue;
    }
    HRESULT hResult = WriteToNativeMessaging(response.get());
    if (hResult != ORVA_OK) {
      TRACE_FAIL_N("WriteToNativeMessaging", hResult, "ORVA_OK != nResult");
      return hResult;
    }
  }
}
