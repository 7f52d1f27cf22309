// The calling thread's last error, as Windows keeps it: a positive error
// number (or a code) that a failed call leaves for the caller to read.
#pragma once

#include "paxlet/Result.h"

DWORD GetLastError();
void SetLastError(DWORD dwError);
// Sets the last error from errno and returns the matching Windows number.
DWORD SetLastErrorFromErrno(int err);
