// Native-messaging framing: a 4-byte little-endian length, then that many
// bytes of UTF-8 JSON, on standard input and standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "paxlet/Result.h"

constexpr uint32_t MAX_SEND_MSG_LEN = 0x100000;

// 0 when both streams are binary (POSIX streams always are); -1 otherwise.
// Standard input is read with read(2) from here on, through a small
// read-ahead that wipes each byte as it is taken, so no copy of a frame stays
// behind in a buffer.
int SetTranslationMode();

// Reads one frame. Out: its length as announced and a new buffer (free with
// free()) holding the bytes that arrived, zero-terminated; when the input
// ends early the text ends there. Memory follows the bytes that arrive, not
// the length announced. A header of 0 or 0xFFFFFFFF, or the
// end of input, means no message: null buffer and length 0. Any out may be
// null; *pnReceived is the number of bytes that arrived. A buffer outgrown
// on the way is wiped before it is released, so the frame exists once.
// 0, or -1 when the buffer cannot be allocated.
int ReadFromNativeMessaging(uint32_t* pnLength, char** ppszMessage, size_t* pnReceived = nullptr);

// Writes the text up to its first zero byte as one frame and flushes.
// 0, or ORVA_E_SEND_MSG_TOO_LONG for a text over MAX_SEND_MSG_LEN bytes.
HRESULT WriteToNativeMessaging(const char* pszText);

// The streams the channel uses (standard input and output by default);
// tools and fuzzers point them elsewhere.
void SetNativeMessagingStreams(FILE* pIn, FILE* pOut);
