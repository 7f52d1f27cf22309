// Base64, hexadecimal and "||" helpers, path checks and the agent's
// description of its last result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Base64Utility.h"
#include "CryptoAgent.h"
#include "Misc.h"
#include "paxlet/Utf.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Encode copies the library's buffer into a std::string, frees the buffer with delete[], and
// checks that the written length n never exceeds Base64EncodeGetRequiredLength for the same input
// and flags.
std::string Encode(const std::string& bytes, DWORD flags) {
  char* text = nullptr;
  size_t n = 0;
  EXPECT_EQ(Base64EncodeEx(flags, &text, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), &n), ORVA_OK);
  std::string result(text, n);
  EXPECT_LE(n, Base64EncodeGetRequiredLength(bytes.size(), flags));
  delete[] text;
  return result;
}

// Decode passes the text length as a signed 64-bit count instead of relying on a terminator, so
// zero characters embedded in the std::string reach the decoder, as the LenientDecode cases need.
std::string Decode(const std::string& text) {
  BYTE* data = nullptr;
  size_t n = 0;
  EXPECT_EQ(Base64DecodeEx(static_cast<int64_t>(text.size()), &data, text.c_str(), &n), ORVA_OK);
  std::string result(reinterpret_cast<char*>(data), n);
  delete[] data;
  return result;
}

// Inputs shorter than 57 octets are compared in full. For the 57- and 58-octet inputs, only the
// total length and the text after the first 76 characters are compared, and then the text must
// decode back to the input.
TEST(Base64, Encode) {
  struct {
    std::string in;
    DWORD flags;
    std::string out;
  } cases[] = {
      {"f", BASE64_FLAG_NOCRLF, "Zg=="},
      {"fo", BASE64_FLAG_NOCRLF, "Zm8="},
      {"foo", BASE64_FLAG_NOCRLF, "Zm9v"},
      {"f", BASE64_FLAG_NOCRLF | BASE64_FLAG_NOPAD, "Zg"},
      {"fo", BASE64_FLAG_NOCRLF | BASE64_FLAG_NOPAD, "Zm8"},
      {"\xff\xfe\xfd", BASE64_FLAG_NOCRLF, "//79"},
      {"", BASE64_FLAG_NOCRLF, ""},
      {std::string(57, 'a'), 0, std::string(76, 'x') + "\r\n"},  // shape checked below
      {std::string(58, 'a'), 0, std::string(76, 'x') + "\r\nYQ=="},
  };
  for (const auto& c : cases) {
    std::string out = Encode(c.in, c.flags);
    if (c.in.size() < 57) {
      EXPECT_EQ(out, c.out) << c.in;
      continue;
    }
    // With flags 0 the encoder ends each 76-character line with CRLF, the last one included. 57
    // octets give 76 + 2 = 78 characters. 58 octets add "YQ==" after the break, for 82.
    ASSERT_EQ(out.size(), c.out.size());
    EXPECT_EQ(out.substr(76), c.out.substr(76));
    EXPECT_EQ(Decode(out), c.in);
  }
  // One line only with bit 2: 57 octets are exactly 76 characters.
  EXPECT_EQ(Encode(std::string(57, 'a'), BASE64_FLAG_NOCRLF).size(), 76u);
}

TEST(Base64, LenientDecode) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Zm9v", "foo"},
      {"Zm 9v\r\n", "foo"},
      {"Zg", "f"},  // no padding
      {"Zm8", "fo"},
      {"Zm9vY", "foo"},         // a lone last character yields nothing
      {"Zm9v=YmFy", "foobar"},  // "=" inside is skipped: two encodings join
      {"Zm9v\0Zm9v"s, "foo"},   // a zero where a group begins ends the text
      {"Zm\0"
       "9v"s,
       "foo"},  // elsewhere it is skipped
      {"!!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.in), c.out) << c.in;

  BYTE* data = nullptr;
  size_t n = 0;
  // The two overloads take their arguments in different orders. With the count first, an empty
  // input answers E_FAIL. With the count last, a zero or negative count answers
  // ORVA_E_BASE64_DECODE and a positive count decodes.
  EXPECT_EQ(Base64DecodeEx(0, &data, "", &n), E_FAIL);
  EXPECT_EQ(Base64DecodeEx(&data, &n, "", 0), ORVA_E_BASE64_DECODE);
  EXPECT_EQ(Base64DecodeEx(&data, &n, "Zm9v", -4), ORVA_E_BASE64_DECODE);
  ASSERT_EQ(Base64DecodeEx(&data, &n, "Zm9v", 4), ORVA_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "foo");
  delete[] data;
}

// The input grows by one octet per pass, so lengths 1 to 300 cover every remainder modulo 3, both
// with line breaks and padding and in the unpadded single-line form. The values i * 37 cast to
// char include zero and octets above 0x7F.
TEST(Base64, RoundTripsAllLengths) {
  std::string bytes = "x";
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Decode(Encode(bytes, 0)), bytes);
    EXPECT_EQ(Decode(Encode(bytes, BASE64_FLAG_NOPAD | BASE64_FLAG_NOCRLF)), bytes);
    bytes += static_cast<char>(i * 37);
  }
}

// The reverse flag stores the octets last first ("0A0B" gives 0B 0A), and upper- and lower-case
// digits are both read. A "0x" prefix or a non-hex digit answers E_INVALIDARG with no buffer to
// check.
TEST(Hex, StringToBinary) {
  struct {
    std::u16string text;
    BOOL reverse;
    HRESULT expected;
    std::string bytes;
  } cases[] = {
      {u"0A0B", 1, ORVA_OK, "\x0b\x0a"}, {u"0a0b", 0, ORVA_OK, "\x0a\x0b"},
      {u"0x0A", 0, E_INVALIDARG, ""},    {u"", 0, ORVA_OK, ""},
      {u"abc", 0, ORVA_OK, "\xab"},  // an odd last digit is ignored
      {u"0g", 0, E_INVALIDARG, ""},      {u"00FF10", 1, ORVA_OK, "\x10\xff\x00"s},
  };
  for (const auto& c : cases) {
    // n starts at 99 so the empty-input case shows that the length is written even when no octet
    // is produced.
    DWORD n = 99;
    BYTE* data = nullptr;
    EXPECT_EQ(ConvertStringToBinaryData(&n, c.text.c_str(), &data, c.reverse), c.expected);
    if (c.expected == ORVA_OK) {
      // Even for empty input a buffer must come back, since data[n] is then data[0].
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), c.bytes);
      EXPECT_EQ(data[n], 0);  // spare zero octets follow
    }
    delete[] data;
  }
  DWORD n = 0;
  BYTE* data = nullptr;
  EXPECT_EQ(ConvertStringToBinaryData(&n, nullptr, &data, 0), E_INVALIDARG);
}

// The WCHAR overload writes lower-case digits, and with reverse 1 it reads the octets last first,
// so {0b, 0a} becomes "0a0b". The char overload, called with the count first and no reverse
// argument, writes upper case.
TEST(Hex, BinaryToString) {
  const BYTE bytes[] = {0x0b, 0x0a, 0xff};
  WCHAR* wide = nullptr;
  ASSERT_EQ(ConvertBinaryDataToString(&wide, 2, bytes, 1), ORVA_OK);
  EXPECT_EQ(std::u16string(wide), u"0a0b");
  delete[] wide;
  ASSERT_EQ(ConvertBinaryDataToString(&wide, 3, bytes, 0), ORVA_OK);
  EXPECT_EQ(std::u16string(wide), u"0b0aff");
  delete[] wide;
  char* narrow = nullptr;
  ASSERT_EQ(ConvertBinaryDataToString(3, &narrow, bytes), ORVA_OK);
  EXPECT_STREQ(narrow, "0B0AFF");
  delete[] narrow;
}

// Splitting happens at "||" and ends at the first empty piece. "A||||B" keeps only "A", and a
// leading "||" yields nothing. A single "|" stays inside a piece, and null or empty text gives an
// empty list.
TEST(SplitStrings, Pieces) {
  struct {
    const char16_t* text;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {u"A||B", {u"A", u"B"}}, {u"A||||B", {u"A"}}, {u"||A", {}},  {u"A", {u"A"}},
      {u"A||", {u"A"}},        {u"", {}},           {nullptr, {}}, {u"A|B||C", {u"A|B", u"C"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> list;
    SplitStrings(c.text, list);
    EXPECT_EQ(list, c.pieces);
  }
}

// The fixture makes a folder named after the process ID under the test temp folder. It holds a
// non-empty file, an empty file, an upper-case ".EXE" file, a link to /etc and a link to a missing
// target. TearDown removes the whole tree.
class PathCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::path(testing::TempDir()) / ("paths-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
    std::ofstream(m_dir / "report.exe.txt") << "data";
    std::ofstream(m_dir / "empty.txt");
    std::ofstream(m_dir / "Report.EXE") << "data";
    fs::create_symlink("/etc", m_dir / "etc-link");
    fs::create_symlink(m_dir / "missing", m_dir / "dangling");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // In the cases below, a nonzero isTarget checks the path as one to create. A missing file passes
  // there, and an existing entry is refused, even a dangling link. A zero isTarget needs an
  // existing, non-empty regular file.
  HRESULT Check(const std::string& path, BOOL isTarget) {
    return IsMaliciousFilePathName(paxlet::Utf8ToUtf16(path).c_str(), isTarget);
  }
  fs::path m_dir;
};

// Extensions are judged by the last suffix without regard to case, so "report.exe.txt" passes
// while ".EXE" and ".Js" are refused. /etc, /usr/lib and /lib are refused for writing too. Links
// and ".." are resolved before the folder check, and an over-long component gets its own code.
TEST_F(PathCheckTest, RefusesAndAccepts) {
  const std::string dir = m_dir.string();
  struct {
    std::string path;
    BOOL isTarget;
    HRESULT expected;
  } cases[] = {
      {dir + "/report.exe.txt", 0, ORVA_OK},
      {dir + "/Report.EXE", 0, ORVA_E_MALICIOUS_PATH},
      {dir + "/script.Js", 1, ORVA_E_MALICIOUS_PATH},
      {dir + "/empty.txt", 0, ORVA_E_EMPTY_FILE},
      {dir + "/missing.txt", 0, static_cast<HRESULT>(0x80070002)},
      {dir + "/new.bin", 1, ORVA_OK},
      {dir + "/report.exe.txt", 1, static_cast<HRESULT>(0x800700B7)},  // never overwritten
      {dir + "/dangling", 1, static_cast<HRESULT>(0x800700B7)},
      {dir, 0, static_cast<HRESULT>(0x80070005)},  // a folder is not a file to read
      {"/etc/passwd", 0, ORVA_E_MALICIOUS_PATH},
      {"/etc/new.conf", 1, ORVA_E_MALICIOUS_PATH},
      {"/usr/lib/x86_64-linux-gnu/x.txt", 1, ORVA_E_MALICIOUS_PATH},
      {"/lib/x.txt", 1, ORVA_E_MALICIOUS_PATH},
      {dir + "/etc-link/new.txt", 1, ORVA_E_MALICIOUS_PATH},  // links are resolved first
      {dir + "/../" + m_dir.filename().string() + "/../../etc/x.txt", 1, ORVA_E_MALICIOUS_PATH},
      {dir + "/library/etc/x.txt", 1, ORVA_OK},  // only the folders themselves count
      {"/" + std::string(5000, 'a') + "/x.txt", 1, static_cast<HRESULT>(0x800700CE)},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.path, c.isTarget), c.expected) << c.path;
}

// HOME is pointed at the scratch folder and XDG_CONFIG_HOME is cleared, so the user's startup
// folder is looked for at HOME/.config/autostart. Writes there and under /etc/xdg/autostart are
// refused, while another folder under .config passes.
TEST_F(PathCheckTest, StartupFolders) {
  const std::string home = m_dir.string();
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Check(home + "/.config/autostart/evil.desktop", 1), ORVA_E_MALICIOUS_PATH);
  EXPECT_EQ(Check("/etc/xdg/autostart/evil.desktop", 1), ORVA_E_MALICIOUS_PATH);
  EXPECT_EQ(Check(home + "/.config/other/fine.txt", 1), ORVA_OK);
}

TEST(LastErrorDesc, DescribesTheLastOperation) {
  // LANG=C, with LC_ALL and LC_MESSAGES cleared, fixes the message language so the English text
  // can be compared exactly. The text is the message, a newline, and the code as eight hex digits.
  setenv("LANG", "C", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  CCryptoAgent agent;
  paxlet::BStr desc;
  ASSERT_EQ(agent.GetLastErrorDesc(&desc), ORVA_OK);
  EXPECT_EQ(desc.View(), u"The operation completed successfully.\n(0x00000000)");
  // Asking does not change the code it describes.
  ASSERT_EQ(agent.GetLastErrorDesc(&desc), ORVA_OK);
  EXPECT_EQ(desc.View(), u"The operation completed successfully.\n(0x00000000)");
  EXPECT_EQ(agent.LastError(), 0u);
}

}  // namespace
