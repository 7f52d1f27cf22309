// Operations whose work is not built yet answer E_NOTIMPL, and say so in
// the last error like any other outcome. Each operation's unit replaces its
// stub when the work lands.
#pragma once

#include "paxlet/Trace.h"

inline void ClearOutput(VARIANT_BOOL* pbResult) {
  if (pbResult) *pbResult = VARIANT_FALSE;
}
inline void ClearOutput(BSTR* pbstrResult) {
  if (pbstrResult) *pbstrResult = nullptr;
}

#define PAXLET_NOT_BUILT(output)                                       \
  do {                                                                 \
    TraceHelper trace(__func__);                                       \
    HRESULT hResult = E_NOTIMPL;                                       \
    LastErrorScope keep(m_dwLastError, hResult);                       \
    ClearOutput(output);                                               \
    TRACE_FAIL("Not available in this build", hResult, "E_NOTIMPL");  \
    return hResult;                                                    \
  } while (0)

