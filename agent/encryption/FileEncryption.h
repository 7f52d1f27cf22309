// The size limit of symmetric file encryption.
#pragma once

#include <cstdint>

#include "paxlet/WinTypes.h"

constexpr int64_t dwAllowedSize = 0x40000000;  // 1 GiB, accepted

// 0; E_INVALIDARG for an empty path; the open failure; ORVA_E_FILE_TOO_LARGE
// when the file is larger than dwAllowedSize (its true 64-bit size).
HRESULT CheckFileSize(LPCWSTR pwszPath);
