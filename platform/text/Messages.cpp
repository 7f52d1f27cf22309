/*
 * Looks up message texts in two built-in tables and picks the user's language from the
 * environment. The string table is built from an include file through the STRING macro, and each
 * entry carries a bit set naming which variant's table holds it. A process-wide atomic variant,
 * set by SetStringTableVariant, decides which entries a lookup may return. SystemMessageText
 * searches a separate table of platform codes and falls back to one shared text for the smart-card
 * range. Both lookups convert UTF-8 literals to UTF-16 and return an empty string when nothing
 * matches.
 */
#include "paxlet/Messages.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "paxlet/Utf.h"

namespace paxlet {
namespace {

// Bit set of the variants whose table holds an entry: H is the host's, P the plug-in's, and B,
// being H|P, marks an entry held by both.
enum Carried : uint8_t { H = 1, P = 2, B = 3 };

// One row of the string table; tables holds Carried bits, and the two texts are UTF-8 literals
// with static lifetime.
struct StringEntry {
  uint16_t id;
  uint8_t tables;
  const char* english;
  const char* chinese;
};

// Each STRING(...) line in the include file expands to one brace initializer, so kStrings holds
// exactly the rows the file lists, in its order.
#define STRING(id, tables, en, zh) {id, tables, en, zh},
constexpr StringEntry kStrings[] = {
#include "strings/StringTable.inc"
};
#undef STRING

// Starts as Host, so a process that never calls SetStringTableVariant sees only entries with the H
// bit.
std::atomic<StringTableVariant> g_variant{StringTableVariant::Host};

struct SystemText {
  uint32_t code;
  const char* english;
  const char* chinese;
};

// Our own wording for the platform codes the system passes on.
constexpr SystemText kSystemTexts[] = {
    {0x00000000, "The operation completed successfully.", "操作成功完成。"},
    {0x80004001, "This operation is not implemented.", "此操作尚未实现。"},
    {0x80004003, "A required pointer is missing.", "缺少必需的指针。"},
    {0x80004005, "Unspecified failure.", "未指定的错误。"},
    {0x8000FFFF, "An unexpected failure occurred.", "发生意外错误。"},
    {0x80070002, "The file cannot be found.", "找不到文件。"},
    {0x80070003, "The path cannot be found.", "找不到路径。"},
    {0x80070005, "Access is denied.", "拒绝访问。"},
    {0x80070006, "The handle is invalid.", "句柄无效。"},
    {0x80070008, "Not enough memory is available to complete this operation.", "内存不足，无法完成此操作。"},
    {0x8007000D, "The data is invalid.", "数据无效。"},
    {0x8007000B, "The file is not a program library of the right format.", "文件不是格式正确的程序库。"},
    {0x8007000E, "Not enough memory is available to complete this operation.", "内存不足，无法完成此操作。"},
    {0x8007001D, "The file could not be written completely.", "无法完整写入文件。"},
    {0x8007001E, "The file could not be read.", "无法读取文件。"},
    {0x80070020, "The file is in use by another process.", "另一个进程正在使用此文件。"},
    {0x80070026, "The end of the file was reached.", "已到达文件末尾。"},
    {0x80070050, "The file already exists.", "文件已存在。"},
    {0x80070057, "One or more parameters are invalid.", "一个或多个参数无效。"},
    {0x8007006E, "The file could not be opened.", "无法打开文件。"},
    {0x80070070, "There is not enough space on the disk.", "磁盘空间不足。"},
    {0x8007007A, "The data area passed is too small.", "传递的数据区域太小。"},
    {0x8007007B, "The file name, folder name or volume label syntax is incorrect.", "文件名、目录名或卷标语法不正确。"},
    {0x8007007E, "The specified module could not be found.", "找不到指定的模块。"},
    {0x8007007F, "The specified procedure could not be found.", "找不到指定的程序。"},
    {0x800700B7, "The file already exists and will not be overwritten.", "文件已存在，不会被覆盖。"},
    {0x800700C1, "The file is not a valid program library.", "文件不是有效的程序库。"},
    {0x800700CE, "The file name or path is too long.", "文件名或路径太长。"},
    {0x80070103, "No more data is available.", "没有更多可用数据。"},
    {0x8007054F, "An internal error occurred while reading the file.", "读取文件时发生内部错误。"},
    {0x8007065E, "The data type is not supported.", "不支持该数据类型。"},
    {0x80070459, "No mapping for the Unicode character exists in the target code page.",
     "目标代码页中不存在该 Unicode 字符的映射。"},
    {0x8007057E, "The window cannot be shown: no display is available.", "无法显示窗口：没有可用的显示器。"},
    {0x800704C7, "The operation was canceled by the user.", "用户取消了操作。"},
    {0x80071770, "Encryption failed: the data could not be encrypted with this key.",
     "加密失败：无法用此密钥加密数据。"},
    {0x80071771, "Decryption failed: the key is wrong or the data is damaged.", "解密失败：密钥错误或数据已损坏。"},
    {0x8010000C, "No USB key is plugged in.", "未插入 USBKey。"},
    {0x80100024, "The requested data was not found on the USB key.", "在 USBKey 中找不到请求的数据。"},
    {0x80090005, "Bad data.", "数据错误。"},
    {0x80090006, "The signature is invalid.", "签名无效。"},
    {0x80090008, "The algorithm is invalid.", "指定的算法无效。"},
    {0x8009000D, "The key does not exist.", "密钥不存在。"},
    {0x80090011, "The object was not found.", "找不到对象。"},
    {0x80090016, "The key set does not exist.", "密钥集不存在。"},
    {0x8009002D, "An internal error occurred.", "发生内部错误。"},
    {0x80091002, "Unknown cryptographic algorithm.", "未知的加密算法。"},
    {0x80091004, "Invalid cryptographic message type.", "加密消息类型无效。"},
    {0x80091007, "The hash value is not correct.", "哈希值不正确。"},
    {0x80091008, "The index value is not valid.", "索引值无效。"},
    {0x8009100E, "Cannot find the original signer.", "找不到原始签名者。"},
    {0x80091010, "The streamed cryptographic message is not ready to return data.", "流式加密消息尚未准备好返回数据。"},
    {0x80092004, "The object or property was not found.", "找不到对象或属性。"},
    {0x80092005, "The object or property already exists.", "对象或属性已存在。"},
    {0x80092009, "No certificate matches the search.", "找不到匹配的证书。"},
    {0x8009200A, "The cryptographic message type is not expected.", "加密消息类型不是预期的类型。"},
    {0x8009200C, "Cannot find the certificate and private key to use for decryption.", "找不到用于解密的证书和私钥。"},
    {0x8009200D, "The cryptographic message is not valid.", "加密消息无效。"},
    {0x8009200E, "The signed cryptographic message has no signer for the given signer index.",
     "签名消息中没有给定索引的签名者。"},
    {0x8009310B, "The ASN.1 data has an unexpected tag.", "ASN.1 数据的标记不正确。"},
    {0x8010006E, "The action was cancelled by the user.", "用户取消了操作。"},
};

// Tests the entry's bits against the current variant: Host checks H and Plugin checks P, so an
// entry marked B matches under either variant.
bool Carries(const StringEntry& entry) {
  return (entry.tables & (g_variant.load() == StringTableVariant::Host ? H : P)) != 0;
}

// True when text begins with prefix; an empty prefix compares zero characters and always matches.
bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

uint16_t UserInterfaceLanguage() {
  const char* locale = nullptr;
  // The first variable that is set and non-empty wins, so LC_ALL=C with LANG=zh_CN.UTF-8 yields
  // English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  if (!locale) return kLangEnglish;
  // Prefix matching accepts suffixes such as zh_CN.UTF-8 or zh_CN@variant.
  if (StartsWith(locale, "zh_CN")) return kLangSimplifiedChinese;
  if (StartsWith(locale, "zh_TW") || StartsWith(locale, "zh_HK")) return kLangTraditionalChinese;
  return kLangEnglish;
}

void SetStringTableVariant(StringTableVariant variant) { g_variant.store(variant); }

std::u16string LoadStringResource(uint16_t id, uint16_t language) {
  // A linear scan that returns the first row whose id matches and whose bits fit the variant, so
  // the same id may appear in more than one row with different bits.
  for (const auto& entry : kStrings) {
    if (entry.id == id && Carries(entry)) {
      // Only 2052 selects the Chinese text; 1028, 1033 and any other language get the English
      // text.
      return Utf8ToUtf16(language == kLangSimplifiedChinese ? entry.chinese : entry.english);
    }
  }
  return {};
}

std::u16string SystemMessageText(HRESULT code, uint16_t language) {
  for (const auto& entry : kSystemTexts) {
    // Compares the bit pattern of the code, so a negative HRESULT such as 0x80070005 matches its
    // table row.
    if (entry.code == static_cast<uint32_t>(code)) {
      return Utf8ToUtf16(language == kLangSimplifiedChinese ? entry.chinese : entry.english);
    }
  }
  // The mask keeps the top 21 bits, so any code from 0x80100000 through 0x801007FF that has no row
  // of its own gets the generic smart-card text; for example 0x80100069 lands here, while
  // 0x8010000C has already matched its own row.
  if ((static_cast<uint32_t>(code) & 0xFFFFF800u) == 0x80100000u) {
    return Utf8ToUtf16(language == kLangSimplifiedChinese ? "智能卡子系统报告错误。"
                                                          : "The smart card subsystem reported an error.");
  }
  return {};
}

}  // namespace paxlet
