/*
 * Emulates BSTR strings on top of malloc. Each string points just past a 4-byte prefix holding its
 * length in bytes, and ends in a zero character. SysStringLen reads that prefix, and SysFreeString
 * frees from the prefix address, so only pointers returned here may be passed to them.
 */
#include "paxlet/WinTypes.h"

#include <cstdlib>
#include <cstring>
#include <new>

size_t wcslen16(LPCWSTR text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

BSTR SysAllocStringLen(LPCWSTR text, uint32_t count) {
  // Layout: 4-byte byte count, the characters, one zero character.
  if (count > (UINT32_MAX - 6) / 2) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (size_t{count} + 1) * sizeof(WCHAR)));
  if (!block) return nullptr;
  uint32_t bytes = count * sizeof(WCHAR);
  std::memcpy(block, &bytes, sizeof bytes);
  BSTR result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  // A null text still yields a string of count zero characters, not a null result.
  if (text) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[count] = 0;
  return result;
}

BSTR SysAllocString(LPCWSTR text) {
  if (!text) return nullptr;
  size_t n = wcslen16(text);
  if (n > UINT32_MAX / 4) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(n));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

uint32_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t), sizeof bytes);
  return bytes / sizeof(WCHAR);
}
