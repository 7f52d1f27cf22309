/*
 * Exercises the platform layer directly: result-code normalization, UTF-8 and UTF-16 conversion
 * with replacement characters, wide-string length and the BSTR helpers, language choice from the
 * locale, string tables per front end, and the trace log. The locale test changes environment
 * variables only through EnvGuard, which restores them. The string-table test switches a
 * process-wide variant and ends on Host. The trace tests configure a log file and switch tracing
 * off again with Configure(0, "").
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "paxlet/LastError.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"
#include "paxlet/WinTypes.h"

namespace {

// Each case feeds one raw value and expects its normalized code. Zero stays zero. Small positive
// values get 0x80070000 over their low 16 bits (87 becomes 0x80070057). Positives with bit 29 set
// get 0xA0070000 instead (0x7FFF0002 becomes 0xA0070002). Values that are already negative pass
// through unchanged, including -1.
TEST(ResultCodes, Normalize) {
  struct {
    int64_t in;
    uint32_t out;
  } cases[] = {
      {0, 0},
      {87, 0x80070057},
      {2, 0x80070002},
      {0x20001002, 0xA0071002},
      {static_cast<int32_t>(0xA0071002), 0xA0071002},
      {static_cast<int32_t>(0x80090006), 0x80090006},
      {-1, 0xFFFFFFFF},
      {0x7FFF0002, 0xA0070002},  // bit 29 set
      {0x10000005, 0x80070005},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(NormalizeResultCode(c.in)), c.out) << c.in;
  // Each code is expected to land under 0xA0071800 (0xA0 becomes 0xA00718A0). With the high bit
  // set, 0x80001800 still comes out as 0xA0071800.
  EXPECT_EQ(static_cast<uint32_t>(Pkcs11ResultCode(0xA0)), 0xA00718A0u);
  EXPECT_EQ(static_cast<uint32_t>(Pkcs11ResultCode(0x31)), 0xA0071831u);
  EXPECT_EQ(static_cast<uint32_t>(Pkcs11ResultCode(0x80000000u | 0x1800)), 0xA0071800u);
}

// The cases show how invalid UTF-8 is replaced. A sequence cut off at the end yields one U+FFFD.
// Overlong, surrogate and past-U+10FFFF forms yield one U+FFFD per byte: two, three and four here.
TEST(Utf, RoundTripAndReplacement) {
  struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xe8\xaf\x81\xe4\xb9\xa6", u"证书"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff"
       "b",
       u"a\uFFFDb"},                                      // a byte that never starts a sequence
      {"\xc3", u"\uFFFD"},                                // cut sequence
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong form
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      // ASCII runs are widened in blocks: runs of every length around the
      // block sizes, broken by other characters at any offset.
      {std::string(37, 'x') + "\xe8\xaf\x81" + std::string(17, 'y') + "\xff" + std::string(15, 'z'),
       std::u16string(37, u'x') + u"证" + std::u16string(17, u'y') + u"\uFFFD" + std::u16string(15, u'z')},
      {std::string(16, 'a') + "\xc3\xa9" + std::string(8, 'b') + "\xc3\xa9" + std::string(7, 'c'),
       std::u16string(16, u'a') + u"é" + std::u16string(8, u'b') + u"é" + std::u16string(7, u'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(paxlet::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
  // A lone high surrogate becomes the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(paxlet::Utf16ToUtf8(u"a\xD800z"), "a\xef\xbf\xbdz");  // unpaired surrogate
  EXPECT_EQ(paxlet::Utf16ToUtf8(u"\U0001F600证"), "\xf0\x9f\x98\x80\xe8\xaf\x81");

  // n starts at 99 so the test proves the call overwrites it.
  WCHAR* wide = nullptr;
  size_t n = 99;
  // The C-style wrappers answer E_POINTER for a null input.
  EXPECT_EQ(UTF8ToUTF16(nullptr, &wide, &n), E_POINTER);
  ASSERT_EQ(UTF8ToUTF16("", &wide, &n), ORVA_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(wide[0], 0);
  delete[] wide;
  char* narrow = nullptr;
  ASSERT_EQ(UTF16ToUTF8(u"证", &narrow, &n), ORVA_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(narrow, "\xe8\xaf\x81");
  delete[] narrow;
}

// char16_t is two bytes, so start offsets 0 to 7 cover every position in a 16-byte aligned block.
// Lengths up to 39 put the terminator on both sides of several block edges. The largest index
// written is 7 + 39 + 1 = 47, inside the 64 units.
TEST(WinTypes, WideLengthAtEveryAlignmentAndEnd) {
  // The length is found in aligned blocks: every start offset within a
  // block and every terminator position around the block size.
  alignas(16) char16_t buffer[64];
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; length < 40; ++length) {
      std::fill(std::begin(buffer), std::end(buffer), u'x');
      buffer[start + length] = 0;
      buffer[start + length + 1] = 0;  // a second zero right after must not matter
      EXPECT_EQ(wcslen16(buffer + start), length) << start << "/" << length;
    }
  }
  EXPECT_EQ(wcslen16(nullptr), 0u);
}

// A length of 3 copies the embedded zero as well. The terminator goes after it at index 3. View()
// spans the stored length, not the text up to the first zero.
TEST(WinTypes, BstrKeepsLengthAndEmbeddedZeros) {
  const char16_t text[] = u"a\0b";
  paxlet::BStr owned(SysAllocStringLen(text, 3));
  ASSERT_NE(owned.Get(), nullptr);
  EXPECT_EQ(SysStringLen(owned.Get()), 3u);
  EXPECT_EQ(owned.View(), std::u16string_view(text, 3));
  EXPECT_EQ(owned.Get()[3], 0);
  // Each of these three calls is given nullptr. Allocating from null gives null, freeing null does
  // nothing, and the length of null is 0.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
}

// Sets or unsets one environment variable for a scope and restores the earlier state when
// destroyed. m_name is kept as a pointer, not a copy, so the name must outlive the guard; string
// literals do here.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : m_name(name) {
    if (const char* old = getenv(name)) m_old = old, m_had = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvGuard() { m_had ? setenv(m_name, m_old.c_str(), 1) : unsetenv(m_name); }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

// Expected precedence is LC_ALL, then LC_MESSAGES, then LANG. An empty LC_ALL counts as unset: the
// "" row takes its language from LC_MESSAGES. Here zh_HK maps to the same code as zh_TW.
TEST(Messages, LanguageFromLocale) {
  struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    uint16_t expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1033},       {nullptr, nullptr, "zh_CN.UTF-8", 2052},
      {nullptr, nullptr, "zh_TW.UTF-8", 1028}, {nullptr, nullptr, "zh_HK", 1028},
      {nullptr, nullptr, "de_DE.UTF-8", 1033}, {"en_US.UTF-8", nullptr, "zh_CN.UTF-8", 1033},
      {"", "zh_CN.UTF-8", "C", 2052},          {nullptr, nullptr, "C", 1033},
  };
  for (const auto& c : cases) {
    // The three guards are destroyed at the end of each iteration, so every case starts from the
    // environment as it was.
    EnvGuard a("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages), l("LANG", c.lang);
    EXPECT_EQ(paxlet::UserInterfaceLanguage(), c.expected) << (c.lang ? c.lang : "-");
  }
}

// The 1028 request for text 4097 gets the English text, while 2052 has its own. A code with no
// text yields an empty string, not an error. The test leaves the Host variant selected when it
// ends.
TEST(Messages, TablesPerFrontEnd) {
  using paxlet::LoadStringResource;
  EXPECT_EQ(LoadStringResource(4097, 1033), u"There is no available certificate in store.");
  EXPECT_EQ(LoadStringResource(4097, 2052), u"证书库中没有可用的证书");
  EXPECT_EQ(LoadStringResource(4097, 1028), u"There is no available certificate in store.");
  EXPECT_EQ(LoadStringResource(6304, 1033), u"The supplied PIN is incorrect. ");  // trailing blank kept
  EXPECT_EQ(LoadStringResource(207, 2052), u"有效期: %02d/%02d/%04d 至 %02d/%02d/%04d");
  EXPECT_EQ(LoadStringResource(12801, 1033), u"");  // codes without a text
  // The host carries the seal texts but not the unregistered-certificate one;
  // the plug-in the other way round.
  paxlet::SetStringTableVariant(paxlet::StringTableVariant::Plugin);
  EXPECT_EQ(LoadStringResource(5633, 1033), u"");
  EXPECT_EQ(LoadStringResource(4105, 1033), u"The SM2 certificate is not unregistered certificate.");
  paxlet::SetStringTableVariant(paxlet::StringTableVariant::Host);
  EXPECT_EQ(LoadStringResource(5633, 1033), u"More than one USBKey.");
  EXPECT_EQ(LoadStringResource(4105, 1033), u"");
}

// A missing file yields an empty string, so a log that was never written fails the comparison
// instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the two failure kinds are enabled, so the success and entry/exit calls must write nothing.
// errno and the last error are set before the calls and checked after them, to show that tracing
// preserves both. Configure(0, "") turns tracing off at the end.
TEST(Trace, FlagsChooseLinesAndErrorsSurvive) {
  const std::string path = testing::TempDir() + "/trace.log";
  std::remove(path.c_str());
  paxlet::trace::Configure(paxlet::trace::kNarrowFailure | paxlet::trace::kWideFailure, path);
  errno = EACCES;
  SetLastError(5);
  paxlet::trace::NarrowFailure("/src/host/IOStream.cpp", 12, "Fn", "Step", static_cast<HRESULT>(0xA0073201),
                               "nWriteMsgSize > MAX_SEND_MSG_LEN");
  paxlet::trace::NarrowSuccess("IOStream.cpp", 13, "Fn", "Hidden");  // needs flag 4
  paxlet::trace::WideFailure("agent/Misc.cpp", 7, "Check", "Open", E_INVALIDARG, "NULL == p");
  paxlet::trace::WideFailure("agent/Misc.cpp", 8, "Check", "Positive", 87, "hidden");  // needs flag 4
  { TraceHelper hidden("Hidden"); }                                                    // needs flag 8
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), 5u);
  paxlet::trace::Configure(paxlet::trace::kEntryExit, path);
  { TraceHelper helper("Scoped"); }
  paxlet::trace::Configure(0, "");

  // The file name is cut to its base name without folder or extension. A narrow failure's HRESULT
  // prints in lowercase hex. E_INVALIDARG from the wide call prints as 0x80070057.
  EXPECT_EQ(ReadFile(path),
            "[IOStream(12):](Fn -- Step)\t\t--Failed:(0xa0073201) [Reason:nWriteMsgSize > MAX_SEND_MSG_LEN]\n"
            "[Misc(7):] Check - Open [Reason:NULL == p]\t(0x80070057)\n"
            "Enter Scoped\n"
            "Leave Scoped\n");
}

// A 2000-character message is expected to shrink to 511 characters plus the line end.
TEST(Trace, LinesAreCutAt512Characters) {
  const std::string path = testing::TempDir() + "/trace-long.log";
  std::remove(path.c_str());
  paxlet::trace::Configure(paxlet::trace::kInformation, path);
  paxlet::trace::WideSuccess("F", std::string(2000, 's').c_str());
  paxlet::trace::Configure(0, "");
  EXPECT_EQ(ReadFile(path).size(), 511u + 1u);  // 511 characters and the line end
}

}  // namespace
