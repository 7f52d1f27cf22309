// Checks and input helpers shared by the symmetric message and file
// operations.
#pragma once

#include <string>

#include "paxlet/Result.h"
#include "paxlet/Utf.h"
#include "paxlet/WinTypes.h"

// A required text input: present and not empty.
inline bool HasText(LPCWSTR pwsz) { return pwsz != nullptr && wcslen16(pwsz) != 0; }
inline std::string ToUtf8(LPCWSTR pwsz) {
  return paxlet::Utf16ToUtf8(std::u16string_view(pwsz, wcslen16(pwsz)));
}

// Every one of the 24 key octets must have odd parity: 0, E_INVALIDARG for
// a null key, ORVA_E_INVALID_KEY_ALG otherwise.
HRESULT CheckDES3Key(const BYTE* pbKey);
