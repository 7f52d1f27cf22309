#include "paxlet/WinTypes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SSE2__)
// Eight units at a time once the pointer is 16-byte aligned: an aligned
// load never crosses into the next page, so reading past the terminator
// inside the block is safe, as in the C library's own strlen (and the
// address and thread sanitizers are told so: the thread sanitizer takes the
// octets past the terminator for a use of freed memory). Texts here may be
// megabytes long.
__attribute__((no_sanitize("address", "thread"))) size_t wcslen16(LPCWSTR text) {
  if (!text) return 0;
  const char16_t* p = text;
  if (reinterpret_cast<uintptr_t>(p) & 1) {  // not even char16_t-aligned: one at a time
    while (*p) ++p;
    return static_cast<size_t>(p - text);
  }
  for (; reinterpret_cast<uintptr_t>(p) & 15; ++p) {
    if (!*p) return static_cast<size_t>(p - text);
  }
  const __m128i zero = _mm_setzero_si128();
  for (;; p += 8) {
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)), zero));
    if (mask) return static_cast<size_t>(p - text) + static_cast<size_t>(__builtin_ctz(mask)) / 2;
  }
}
#else
size_t wcslen16(LPCWSTR text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}
#endif

BSTR SysAllocStringLen(LPCWSTR text, uint32_t count) {
  // Layout: 4-byte byte count, the characters, one zero character.
  if (count > (UINT32_MAX - 6) / 2) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (size_t{count} + 1) * sizeof(WCHAR)));
  if (!block) return nullptr;
  uint32_t bytes = count * sizeof(WCHAR);
  std::memcpy(block, &bytes, sizeof bytes);
  BSTR result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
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
