// UTF-8 <-> UTF-16 conversion. Invalid sequences become U+FFFD rather than
// failing, so a page's text is never refused for its encoding alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "paxlet/WinTypes.h"

namespace paxlet {

std::u16string Utf8ToUtf16(std::string_view text);
// The same into out, replacing what it held: its storage is sized once and
// the text never copied elsewhere, so a secret can be wiped where it lies.
void Utf8ToUtf16(std::string_view text, std::u16string& out);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace paxlet

// The agent's converters: a new zero-terminated buffer (release with
// delete[]) and its length without the terminator. A null input gives
// E_POINTER, an empty one an empty output.
HRESULT UTF8ToUTF16(const char* pszText, WCHAR** ppwszOut, size_t* pnLength);
HRESULT UTF16ToUTF8(LPCWSTR pwszText, char** ppszOut, size_t* pnLength);
