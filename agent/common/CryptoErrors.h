// Windows error numbers the encryption routines return before their
// callers normalise them (NormalizeResultCode), beside those in Result.h.
#pragma once

#include <openssl/err.h>

#include "paxlet/Result.h"

constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_ENCRYPTION_FAILED = 6000;
constexpr DWORD ERROR_DECRYPTION_FAILED = 6001;
constexpr HRESULT ORVA_E_OPEN_FAILED = MakeCode(0x8007006E);     // ERROR_OPEN_FAILED
constexpr HRESULT ORVA_E_INTERNAL_ERROR = MakeCode(0x8007054F);  // ERROR_INTERNAL_ERROR

// OpenSSL's reason for its last failure, for trace lines.
inline const char* OpenSslReason() {
  const char* pszReason = ERR_reason_error_string(ERR_peek_last_error());
  return pszReason ? pszReason : "OpenSSL failure";
}
