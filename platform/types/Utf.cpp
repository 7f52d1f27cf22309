/*
 * Converts text between UTF-8 and UTF-16, replacing ill-formed input with U+FFFD. The UTF-8 to
 * UTF-16 path copies ASCII runs in 16- or 8-byte blocks and decodes anything else one scalar at a
 * time with DecodeUtf8, while the reverse path joins surrogate pairs and encodes with AppendUtf8.
 * The C-style wrappers copy the result into a new[] buffer that the caller receives, and they turn
 * allocation failure into E_OUTOFMEMORY.
 */
#include "paxlet/Utf.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace paxlet {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at text[i]; advances i past what it consumed.
// Ill-formed input (overlong forms, surrogates, values past U+10FFFF, cut
// sequences) yields U+FFFD for each maximal ill-formed part.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  // The caller guarantees that i is below text.size() on entry.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  char32_t cp;
  // Bounds for the first continuation byte only; they are narrowed below to reject overlong forms,
  // surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the replacement branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 followed by 80 to 9F would encode below U+0800 (overlong), and ED followed by A0 to BF
    // would encode surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 below 90 would be overlong, and F4 above 8F would exceed U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (size_t k = 0; k < need; ++k) {
    // On a cut or bad continuation, i stays on the offending byte, so the next call decodes it
    // afresh; E0 80 thus gives two U+FFFD, one for E0 and one for 80.
    if (i >= text.size()) return kReplacement;
    unsigned char b = byte(i);
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    // For E4 B8 AD: cp starts at 4, becomes 0x138, then 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  Utf8ToUtf16(text, out);
  return out;
}

void Utf8ToUtf16(std::string_view text, std::u16string& out) {
  // Never more UTF-16 units than UTF-8 bytes: size once, write through a
  // pointer, trim at the end.
  out.assign(text.size(), u'\0');
  // Writing through a raw pointer into storage already sized to the maximum avoids a size check on
  // each append.
  char16_t* p = out.data();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    // The common case, a run of ASCII, is a plain widening copy, sixteen
    // or eight bytes at a time while no high bit is set.
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= text.size()) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      // A non-zero mask means some byte has its high bit set, so the block is left to the slower
      // loops.
      if (_mm_movemask_epi8(chunk) != 0) break;
      // Unpacking against zero widens each byte to one UTF-16 unit, eight units per store.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(chunk, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi8(chunk, zero));
      p += 16;
      i += 16;
    }
#endif
    while (i + 8 <= text.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, bytes + i, sizeof chunk);
      // Any set high bit stops the eight-byte copy.
      if (chunk & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) *p++ = bytes[i + k];
      i += 8;
    }
    while (i < text.size() && bytes[i] < 0x80) *p++ = bytes[i++];
    // Reached only at the end of the text or at a non-ASCII byte, which DecodeUtf8 then consumes.
    if (i == text.size()) break;
    char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, giving the pair D83D DE00.
      cp -= 0x10000;
      *p++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *p++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *p++ = static_cast<char16_t>(cp);
    }
  }
  // Trims the unused tail of the buffer, which was sized to one unit per input byte.
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Only a capacity guess; the string grows as needed.
  out.reserve(text.size() * 3 / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate joins only with a low surrogate that directly follows it; D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // an unpaired surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace paxlet

namespace {

template <typename Char>
HRESULT CopyOut(const std::basic_string<Char>& text, Char** ppOut, size_t* pnLength) {
  // The buffer holds size + 1 units so it can end with a zero; it is handed to the caller through
  // ppOut.
  auto* buffer = new (std::nothrow) Char[text.size() + 1];
  if (!buffer) return E_OUTOFMEMORY;
  std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
  buffer[text.size()] = 0;
  *ppOut = buffer;
  // The length excludes the terminator.
  if (pnLength) *pnLength = text.size();
  return ORVA_OK;
}

}  // namespace

HRESULT UTF8ToUTF16(const char* pszText, WCHAR** ppwszOut, size_t* pnLength) {
  // The output pointer is cleared before the conversion, so it is null on every failure after this
  // check.
  if (!pszText || !ppwszOut) return E_POINTER;
  *ppwszOut = nullptr;
  try {
    // The conversion itself may throw bad_alloc, which becomes E_OUTOFMEMORY here; CopyOut's own
    // allocation does not throw.
    return CopyOut(paxlet::Utf8ToUtf16(pszText), ppwszOut, pnLength);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UTF16ToUTF8(LPCWSTR pwszText, char** ppszOut, size_t* pnLength) {
  if (!pwszText || !ppszOut) return E_POINTER;
  *ppszOut = nullptr;
  try {
    return CopyOut(paxlet::Utf16ToUtf8(std::u16string_view(pwszText, wcslen16(pwszText))), ppszOut, pnLength);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
