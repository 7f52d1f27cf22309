// Checks shared by the symmetric message and file operations.
#pragma once

#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

// Every one of the 24 key octets must have odd parity: 0, E_INVALIDARG for
// a null key, ORVA_E_INVALID_KEY_ALG otherwise.
HRESULT CheckDES3Key(const BYTE* pbKey);
