// Base64 of RFC 4648 (standard alphabet, "=" padding) for every binary value
// that crosses the agent's interface. Buffers are allocated with new[] by
// the callee and released with delete[] by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paxlet/WinTypes.h"

constexpr DWORD BASE64_FLAG_NOPAD = 1;   // leave out the "=" padding
constexpr DWORD BASE64_FLAG_NOCRLF = 2;  // one line, no CR LF every 76 characters

// The buffer size the encoder needs for cbData octets, before the terminator.
size_t Base64EncodeGetRequiredLength(size_t cbData, DWORD dwFlags);

// Out: a new zero-terminated text and the count of characters written.
// 0, or E_OUTOFMEMORY.
HRESULT Base64EncodeEx(DWORD dwFlags, char** ppszText, const BYTE* pbData, size_t cbData, size_t* pcchText);

// Lenient decoding: characters outside the alphabet are skipped; an
// incomplete last group yields what its characters hold.
// Wide-traced form: 0; E_FAIL for a length of 0 or less; E_OUTOFMEMORY.
HRESULT Base64DecodeEx(int64_t nTextLen, BYTE** ppbData, const char* pszText, size_t* pcbData);
// Module form: 0; ORVA_E_BASE64_DECODE for a length of 0 or less or a
// missing text; -1 when memory runs out.
HRESULT Base64DecodeEx(BYTE** ppbData, size_t* pcbData, const char* pszText, int64_t nTextLen);
