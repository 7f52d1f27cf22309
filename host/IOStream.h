// Native-messaging framing: a 4-byte little-endian length, then that many
// bytes of UTF-8 JSON, on standard input and standard output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "paxlet/Result.h"

constexpr uint32_t MAX_SEND_MSG_LEN = 0x100000;

// 0 when both streams are binary (POSIX streams always are); -1 otherwise.
int SetTranslationMode();

// Reads one frame. Out: its length as announced and a new buffer (free with
// free()) holding the bytes that arrived, zero-terminated; when the input
// ends early the text ends there. Memory follows the bytes that arrive, not
// the length announced. A header of 0 or 0xFFFFFFFF, or the
// end of input, means no message: null buffer and length 0. Either out may
// be null. 0, or -1 when the buffer cannot be allocated.
int ReadFromNativeMessaging(uint32_t* pnLength, char** ppszMessage);

// Writes the text up to its first zero byte as one frame and flushes.
// 0, or ORVA_E_SEND_MSG_TOO_LONG for a text over MAX_SEND_MSG_LEN bytes.
HRESULT WriteToNativeMessaging(const char* pszText);

// The streams the channel uses (standard input and output by default);
// tools and fuzzers point them elsewhere.
void SetNativeMessagingStreams(FILE* pIn, FILE* pOut);
