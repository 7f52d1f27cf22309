/*
 * Converts between binary data and base64 text: kAlphabet drives encoding and a 256-entry reverse
 * table, built at compile time, drives decoding. Base64EncodeGetRequiredLength sizes the encoder's
 * buffer, into which Base64EncodeEx writes full three-octet groups, optional CR LF breaks and the
 * padded tail. Both Base64DecodeEx overloads check their arguments, allocate nTextLen octets and
 * let DecodeInto fill them; they differ only in tracing and error codes.
 */
#include "Base64Utility.h"

#include <cstring>
#include <new>

#include "paxlet/Trace.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 76;

// Maps each character to its six-bit value or -1; every character outside kAlphabet, '=' and zero
// included, stays -1, which is what lets DecodeInto skip them.
struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// Decodes into pbOut (room for nTextLen octets); returns the octet count.
size_t DecodeInto(const char* pszText, size_t nTextLen, BYTE* pbOut) {
  size_t out = 0;
  uint32_t group = 0;
  int count = 0;
  for (size_t i = 0; i < nTextLen; ++i) {
    unsigned char c = static_cast<unsigned char>(pszText[i]);
    // A zero inside a partial group does not stop decoding: it maps to -1 and is skipped like any
    // other character outside the alphabet.
    if (c == 0 && count == 0) break;  // a zero where a group begins ends the text
    int8_t v = kDecode.value[c];
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      pbOut[out++] = static_cast<BYTE>(group >> 16);
      pbOut[out++] = static_cast<BYTE>(group >> 8);
      pbOut[out++] = static_cast<BYTE>(group);
      group = 0;
      count = 0;
    }
  }
  // An incomplete group of k characters holds floor(6k / 8) octets.
  if (count == 2) {
    // Example: text "QQ==" gives two characters of value 16, so group = 16 << 6 | 16 = 1040 and
    // 1040 >> 4 = 0x41 is the one octet; a lone leftover character (count 1) holds no full octet
    // and is dropped.
    pbOut[out++] = static_cast<BYTE>(group >> 4);
  } else if (count == 3) {
    pbOut[out++] = static_cast<BYTE>(group >> 10);
    pbOut[out++] = static_cast<BYTE>(group >> 2);
  }
  return out;
}

}  // namespace

size_t Base64EncodeGetRequiredLength(size_t cbData, DWORD dwFlags) {
  // Example: cbData 5 gives 1 * 4 + 2 * 4 / 3 = 6 data characters.
  size_t c = cbData / 3 * 4 + (cbData % 3) * 4 / 3;  // 4n/3 without overflow
  if (!(dwFlags & BASE64_FLAG_NOPAD)) c += cbData % 3;
  c = (c + 3) / 4 * 4;
  // Adds one CR LF per full 76-character line plus two more; the encoder breaks only after
  // complete lines, so the result can exceed what is written (6 octets: 10 counted, 8 written).
  if (!(dwFlags & BASE64_FLAG_NOCRLF)) c += 2 * (c / kLineChars) + 2;
  return c;
}

HRESULT Base64EncodeEx(DWORD dwFlags, char** ppszText, const BYTE* pbData, size_t cbData, size_t* pcchText) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppszText && (pbData || cbData == 0), E_INVALIDARG, "Check parameters");
  *ppszText = nullptr;

  const size_t cchRequired = Base64EncodeGetRequiredLength(cbData, dwFlags);
  char* pszText = new (std::nothrow) char[cchRequired + 1];
  CHECK_RESULT(pszText != nullptr, E_OUTOFMEMORY, "New memory");

  const bool bPad = !(dwFlags & BASE64_FLAG_NOPAD);
  const bool bBreakLines = !(dwFlags & BASE64_FLAG_NOCRLF);
  char* p = pszText;
  size_t nLine = 0;
  size_t i = 0;
  // 76 is a multiple of four, so nLine reaches kLineChars exactly and a break never splits a
  // group.
  for (; i + 3 <= cbData; i += 3) {
    uint32_t v = (uint32_t{pbData[i]} << 16) | (uint32_t{pbData[i + 1]} << 8) | pbData[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
    nLine += 4;
    if (bBreakLines && nLine == kLineChars) {
      *p++ = '\r';
      *p++ = '\n';
      nLine = 0;
    }
  }
  // rest is 0, 1 or 2: one leftover octet gives two characters and "==", two octets give three
  // characters and "=".
  size_t rest = cbData - i;
  if (rest > 0) {
    uint32_t v = uint32_t{pbData[i]} << 16;
    if (rest == 2) v |= uint32_t{pbData[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *p++ = kAlphabet[(v >> 6) & 63];
    if (bPad) {
      if (rest == 1) *p++ = '=';
      *p++ = '=';
    }
  }
  *p = 0;
  *ppszText = pszText;
  if (pcchText) *pcchText = static_cast<size_t>(p - pszText);
  return ORVA_OK;
}

HRESULT Base64DecodeEx(int64_t nTextLen, BYTE** ppbData, const char* pszText, size_t* pcbData) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbData && pcbData && pszText, E_INVALIDARG, "Check parameters");
  *ppbData = nullptr;
  *pcbData = 0;
  CHECK_RESULT(nTextLen > 0, E_FAIL, "Check text length");
  // nTextLen octets always suffice, since every four accepted characters yield three octets and
  // skipped characters yield none.
  BYTE* pbData = new (std::nothrow) BYTE[static_cast<size_t>(nTextLen)];
  CHECK_RESULT(pbData != nullptr, E_OUTOFMEMORY, "New memory");
  *pcbData = DecodeInto(pszText, static_cast<size_t>(nTextLen), pbData);
  *ppbData = pbData;
  return ORVA_OK;
}

HRESULT Base64DecodeEx(BYTE** ppbData, size_t* pcbData, const char* pszText, int64_t nTextLen) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbData && pcbData, E_INVALIDARG, "Check parameters");
  *ppbData = nullptr;
  *pcbData = 0;
  CHECK_RESULT(pszText && nTextLen > 0, ORVA_E_BASE64_DECODE, "Check text length");
  BYTE* pbData = new (std::nothrow) BYTE[static_cast<size_t>(nTextLen)];
  CHECK_RESULT(pbData != nullptr, -1, "New memory");
  *pcbData = DecodeInto(pszText, static_cast<size_t>(nTextLen), pbData);
  *ppbData = pbData;
  return ORVA_OK;
}
