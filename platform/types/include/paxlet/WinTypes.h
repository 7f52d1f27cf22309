// Windows-style string and boolean types at the seam between the agent and
// its front ends. Texts inside the agent are UTF-16; strings handed out are
// BSTRs (length-prefixed, freed with SysFreeString).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "paxlet/Result.h"

using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPSTR = char*;
using LPCSTR = const char*;
using BYTE = uint8_t;
using PBYTE = uint8_t*;
using BSTR = char16_t*;
using VARIANT_BOOL = int16_t;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Length of a zero-terminated UTF-16 text; 0 for null.
size_t wcslen16(LPCWSTR text);

// A BSTR: 32-bit byte count before the first character, zero after the last.
// Returns null when memory runs out. SysFreeString accepts null.
BSTR SysAllocString(LPCWSTR text);
BSTR SysAllocStringLen(LPCWSTR text, uint32_t count);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

namespace paxlet {

// Owns one BSTR; the agent's callers use it so every path frees the result.
class BStr {
 public:
  BStr() = default;
  explicit BStr(BSTR owned) : m_text(owned) {}
  BStr(const BStr&) = delete;
  BStr& operator=(const BStr&) = delete;
  BStr(BStr&& other) noexcept : m_text(other.Detach()) {}
  BStr& operator=(BStr&& other) noexcept {
    if (this != std::addressof(other)) Reset(other.Detach());
    return *this;
  }
  ~BStr() { SysFreeString(m_text); }

  BSTR* operator&() {  // for out-parameters; frees what was held
    Reset();
    return &m_text;
  }
  BSTR Get() const { return m_text; }
  BSTR Detach() {
    BSTR text = m_text;
    m_text = nullptr;
    return text;
  }
  void Reset(BSTR text = nullptr) {
    SysFreeString(m_text);
    m_text = text;
  }
  std::u16string_view View() const {
    return m_text ? std::u16string_view(m_text, SysStringLen(m_text)) : std::u16string_view();
  }

 private:
  BSTR m_text = nullptr;
};

}  // namespace paxlet
