// Message texts: the system's own string table (English and Simplified
// Chinese), and our texts for the Windows, CryptoAPI and smart-card codes
// the system reports.
#pragma once

#include <cstdint>
#include <string>

#include "paxlet/Result.h"

namespace paxlet {

constexpr uint16_t kLangEnglish = 1033;
constexpr uint16_t kLangSimplifiedChinese = 2052;
constexpr uint16_t kLangTraditionalChinese = 1028;

// The user-interface language from LC_ALL, LC_MESSAGES or LANG (the first
// that is set): zh_CN gives 2052, zh_TW and zh_HK give 1028, all else 1033.
uint16_t UserInterfaceLanguage();

// Which front end's table the process carries: the host and the plug-in
// hold slightly different sets of texts.
enum class StringTableVariant { Host, Plugin };
void SetStringTableVariant(StringTableVariant variant);

// The text with this id in the given language, falling back to English when
// the language has no table; empty when the id has no text.
std::u16string LoadStringResource(uint16_t id, uint16_t language);
inline std::u16string LoadStringResource(uint16_t id) { return LoadStringResource(id, UserInterfaceLanguage()); }

// Our text for a code that is not one of the system's own (Windows errors,
// CryptoAPI, smart card, success); empty when we have none.
std::u16string SystemMessageText(HRESULT code, uint16_t language);

}  // namespace paxlet
