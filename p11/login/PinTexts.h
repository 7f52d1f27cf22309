// The texts of the PIN prompt and of the login's message boxes, in English,
// Simplified and Traditional Chinese. The language is chosen once per
// process from the user's locale.
#ifndef P11_LOGIN_PINTEXTS_H
#define P11_LOGIN_PINTEXTS_H

namespace p11 {

enum class PinLanguage { English, SimplifiedChinese, TraditionalChinese };

enum PinTextId : int {
  TEXT_OK = 0,
  TEXT_CANCEL = 1,
  TEXT_TIPS = 2,
  TEXT_ERROR_CAPTION = 3,
  TEXT_SELECT_DIALOG = 4,
  TEXT_SELECT_UKEY = 5,
  TEXT_UKEY_SN = 6,
  TEXT_PIN_TITLE = 7,
  TEXT_PIN_LABEL = 8,
  TEXT_SOFT_KEYBOARD = 9,
  TEXT_INSERT_UKEY = 10,
  TEXT_DEVICE_FULL = 11,
  TEXT_WRONG_PIN = 12,  // one %d: tries left
  TEXT_PIN_LOCKED = 13,
  TEXT_LOGIN_FAILED = 14,  // one %08x: the key's code
  PIN_TEXT_COUNT = 15
};

// The language for a locale name as LC_ALL, LC_MESSAGES or LANG give it
// ("zh_CN.UTF-8", "zh_TW", "C", ...). Only mainland China's Chinese and
// Taiwan's Chinese have their own tables; every other locale is English.
PinLanguage PinLanguageOfLocale(const char* pszLocale);
// The process's language: from the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, read on first use and kept for the life of the process.
PinLanguage CurrentPinLanguage();
// A text of the table in UTF-8 (static storage).
const char* PinText(PinTextId id, PinLanguage language);
inline const char* PinText(PinTextId id) { return PinText(id, CurrentPinLanguage()); }

}  // namespace p11

#endif
