/*
 * Holds the login's message texts in three languages and picks one by locale. A locale name maps
 * to a language only when it starts with zh_CN or zh_TW followed by the end of the name, '.' or
 * '@'. CurrentPinLanguage reads the environment once and keeps the answer. PinText indexes the
 * table by text id and language.
 */
#include "login/PinTexts.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace p11 {
namespace {

// Columns: English, Simplified Chinese, Traditional Chinese.
const char* const kTexts[PIN_TEXT_COUNT][3] = {
    {"OK", "确 定", "確 定"},
    {"Cancel", "取 消", "取 消"},
    {"UKey Tips", "UKey提示", "UKey提示"},
    {"UKey Error", "UKey错误", "UKey錯誤"},
    {"UKey Select Dialog", "UKey设备选择", "UKey設備選擇"},
    {"Select UKey:", "请选择UKey设备:", "請選擇UKey設備:"},
    {"UKey SN:", "设备序列号:", "設備序列號:"},
    {"Verify UKey PIN", "验证UKey用户口令", "驗證UKey用戶口令"},
    {"Please Input PIN", "请输入用户口令", "請輸入用戶口令"},
    {"Soft KeyBoard", "软键盘", "軟鍵盤"},
    {"Please Insert your UKey", "请插入您的UKey设备", "請插入您的UKey設備"},
    {"The Device is Full, Please change other one.", "设备内的空间已满，请更换设备。",
     "設備內的空間已滿，請更換設備。"},
    {"PIN code is wrong, you left %d times retry opportunities，Please input again.",
     "口令错误，还剩%d次重试机会，请重新输入。", "口令錯誤，還剩%d次重試機會，請重新輸入。"},
    {"PIN is Locked, Please contact the bank staff association.", "口令已经被锁定，请与银行工作人员联系。",
     "口令已經被鎖定，請與銀行工作人員聯繫。"},
    {"Operater Failed. Error Code is 0x%08x.", "操作失败，错误码为：0x%08x。", "操作失敗，錯誤碼為：0x%08x。"},
};

// "zh_CN", "zh_CN.UTF-8", "zh_CN@stroke": the territory ends the name or is
// followed by the code set or a modifier.
bool IsLocale(const char* pszLocale, const char* pszName) {
  // "zh_CN.GBK" and "zh_CN@x" match zh_CN, while "zh_CNX" does not, because the character after
  // the prefix is checked.
  size_t n = std::strlen(pszName);
  return std::strncmp(pszLocale, pszName, n) == 0 &&
         (pszLocale[n] == '\0' || pszLocale[n] == '.' || pszLocale[n] == '@');
}

}  // namespace

PinLanguage PinLanguageOfLocale(const char* pszLocale) {
  // A null name, as an unset variable gives, counts as English.
  if (pszLocale == nullptr) return PinLanguage::English;
  if (IsLocale(pszLocale, "zh_CN")) return PinLanguage::SimplifiedChinese;
  if (IsLocale(pszLocale, "zh_TW")) return PinLanguage::TraditionalChinese;
  return PinLanguage::English;
}

PinLanguage CurrentPinLanguage() {
  // Initialised once by the language's static-local rule; later changes to the environment are not
  // seen.
  static const PinLanguage language = [] {
    for (const char* pszName : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* pszValue = std::getenv(pszName);
      // The first non-empty variable decides even when it is not Chinese: LC_ALL=C with
      // LANG=zh_CN.UTF-8 gives English.
      if (pszValue != nullptr && pszValue[0] != '\0') return PinLanguageOfLocale(pszValue);
    }
    return PinLanguage::English;
  }();
  return language;
}

const char* PinText(PinTextId id, PinLanguage language) {
  // An id outside the table yields an empty string rather than reading past it.
  if (id < 0 || id >= PIN_TEXT_COUNT) return "";
  // The enum's order, English then Simplified then Traditional, has to match the table's column
  // order.
  return kTexts[id][static_cast<int>(language)];
}

}  // namespace p11
