/*
 * Keeps one last-error value per thread, read and written by the Get and Set calls, and sets it
 * from an errno value through WinErrorFromErrno.
 */
#include "paxlet/LastError.h"

namespace {
thread_local DWORD t_dwLastError = 0;
}

DWORD GetLastError() { return t_dwLastError; }
void SetLastError(DWORD dwError) { t_dwLastError = dwError; }

DWORD SetLastErrorFromErrno(int err) {
  t_dwLastError = WinErrorFromErrno(err);
  return t_dwLastError;
}
