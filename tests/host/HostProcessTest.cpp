// PaxletHost as the browser uses it: a child process spoken to in frames.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "HostProcess.h"

namespace {

using namespace std::string_literals;

const std::string kFallbackEmpty = R"j({"function":"", "errorcode":-2146893779, "result":false})j";

struct ExchangeCase {
  const char* name;
  std::string request;
  std::string expected;
};

// Answers that do not depend on what the agent's operations do.
const ExchangeCase kExchanges[] = {
    {"UnknownFunctionEchoesName", R"j({"function":"Nope","params":[]})j",
     R"j({"function":"Nope", "errorcode":-2146893779, "result":false})j"},
    {"MissingParamsGivesEmptyName", R"j({"function":"GenSymKey"})j", kFallbackEmpty},
    {"NotJson", "hello", kFallbackEmpty},
    {"FunctionNotString", R"j({"function":5,"params":[]})j", kFallbackEmpty},
    {"WrongCountIsMinusOne", R"j({"function":"SelectSignCert","params":["","",""]})j",
     R"j({"function":"SelectSignCert","errorcode":-1,"result":false})j"},
    {"LastErrorDescWithParam", R"j({"function":"GetLastErrorDesc","params":["x"]})j",
     R"j({"function":"GetLastErrorDesc","errorcode":-1,"result":false})j"},
    {"BooleanGivenAsString", R"j({"function":"SignMsgPKCS7","params":["a","SHA1","true"]})j",
     R"j({"function":"SignMsgPKCS7","errorcode":-1610141180,"result":false})j"},
    {"ObjectWithoutParam", R"j({"function":"GetSignCertInfo","params":[{"value":"x"}]})j",
     R"j({"function":"GetSignCertInfo","errorcode":-1610141180,"result":false})j"},
    {"NumberForString", R"j({"function":"GetSignCertInfo","params":[5]})j",
     R"j({"function":"GetSignCertInfo","errorcode":-1610141180,"result":false})j"},
    {"ParamsNotArrayCountsNoItems", R"j({"function":"GetSealImage","params":"x"})j",
     R"j({"function":"GetSealImage","errorcode":-1,"result":false})j"},
    {"FreshAgentDescribesSuccess", R"j({"function":"getlasterrordesc","PARAMS":[]})j",
     R"j({"function":"GetLastErrorDesc","errorcode":0,"result":"The operation completed successfully.\n(0x00000000)"})j"},
    // Control characters in a name are escaped, nothing else changes.
    {"FallbackEscapesControlBytes", "{\"function\":\"A\\r\\n\\u001a\",\"params\":[]}",
     R"j({"function":"A\r\n\u001a", "errorcode":-2146893779, "result":false})j"},
};

// Test names show the case's name rather than the bytes of the record.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class HostExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(HostExchangeTest, AnswersExactly) {
  HostProcess host({"LANG=C"});
  auto response = host.Request(GetParam().request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response, GetParam().expected);
  EXPECT_EQ(host.CloseAndWait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Envelope, HostExchangeTest, ::testing::ValuesIn(kExchanges),
                         [](const auto& info) { return std::string(info.param.name); });

// The response as JSON, so tests can check members whatever the operation did.
struct Parsed {
  explicit Parsed(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~Parsed() { cJSON_Delete(root); }
  std::string Function() const { return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "function")); }
  double ErrorCode() const { return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(root, "errorcode")); }
  cJSON* root;
};

TEST(HostEnvelope, CaseOfNamesAndResponseNames) {
  HostProcess host;
  struct {
    const char* request;
    const char* function;
  } cases[] = {
      {R"j({"function":"selectsigncert","params":["","","",""]})j", "SelectSignCert"},
      {R"j({"FUNCTION":"GetSignCertInfo","PARAMS":["SubjectCN"]})j", "GetSignCertInfo"},
      {R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":["",""]})j", "VerifyMsgSignaturePKCS7Attached"},
      {R"j({"function":"SymEncryptFile","params":["a","SM4","k","b"]})j", "SymEncryptFile"},
  };
  for (const auto& c : cases) {
    auto response = host.Request(c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    Parsed parsed(*response);
    ASSERT_NE(parsed.root, nullptr) << *response;
    EXPECT_EQ(parsed.Function(), c.function);
    // No member of the answer is ever missing: a failure carries false.
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(parsed.root, "result");
    ASSERT_NE(result, nullptr);
    if (parsed.ErrorCode() != 0) {
      EXPECT_TRUE(cJSON_IsFalse(result));
    }
  }
}

TEST(HostEnvelope, FallbackNameCannotAddMembers) {
  HostProcess host;
  const std::string name = R"j(x", "errorcode":0, "result":true, "y":")j";
  cJSON* request = cJSON_CreateObject();
  cJSON_AddStringToObject(request, "function", name.c_str());
  cJSON_AddArrayToObject(request, "params");
  char* text = cJSON_PrintUnformatted(request);
  auto response = host.Request(text);
  cJSON_free(text);
  cJSON_Delete(request);
  ASSERT_TRUE(response.has_value());
  Parsed parsed(*response);
  ASSERT_NE(parsed.root, nullptr) << *response;
  EXPECT_EQ(parsed.Function(), name);
  EXPECT_EQ(parsed.ErrorCode(), -2146893779.0);
  EXPECT_EQ(cJSON_GetArraySize(parsed.root), 3);
}

TEST(HostEnvelope, LastErrorFollowsTheAgentNotTheEnvelope) {
  HostProcess host({"LANG=C"});
  // A request refused before reaching the agent leaves its last error alone.
  ASSERT_TRUE(host.Request(R"j({"function":"SelectSignCert","params":["",""]})j"));
  auto desc = host.Request(R"j({"function":"GetLastErrorDesc","params":[]})j");
  ASSERT_TRUE(desc.has_value());
  EXPECT_NE(desc->find("(0x00000000)"), std::string::npos) << *desc;

  // A request that reached the agent is what the next description tells.
  auto response = host.Request(R"j({"function":"GetSignCertInfo","params":["SubjectCN"]})j");
  ASSERT_TRUE(response.has_value());
  Parsed parsed(*response);
  char code[16];
  snprintf(code, sizeof code, "(0x%08x)", static_cast<uint32_t>(static_cast<int32_t>(parsed.ErrorCode())));
  desc = host.Request(R"j({"function":"GetLastErrorDesc","params":[]})j");
  ASSERT_TRUE(desc.has_value());
  EXPECT_NE(desc->find(code), std::string::npos) << *desc;
}

TEST(HostEnvelope, ChineseUserInterface) {
  HostProcess host({"LANG=zh_CN.UTF-8", "LC_ALL=", "LC_MESSAGES="});
  auto desc = host.Request(R"j({"function":"GetLastErrorDesc","params":[]})j");
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(*desc, R"j({"function":"GetLastErrorDesc","errorcode":0,"result":"操作成功完成。\n(0x00000000)"})j");
}

// Frames exactly as the browser could send them, including broken ones.
struct FramingCase {
  const char* name;
  std::string input;                  // raw bytes, then the input ends
  std::vector<std::string> expected;  // the answers, in order
};

const std::string kDesc = R"j({"function":"GetLastErrorDesc","params":[]})j";
const std::string kDescAnswer =
    R"j({"function":"GetLastErrorDesc","errorcode":0,"result":"The operation completed successfully.\n(0x00000000)"})j";

const FramingCase kFraming[] = {
    {"ZeroHeaderStops", "\0\0\0\0"s + HostProcess::Frame(kDesc), {}},
    {"AllOnesHeaderStops", "\xff\xff\xff\xff"s + HostProcess::Frame(kDesc), {}},
    {"EmptyInput", "", {}},
    {"LittleEndianLength", "\x00\x01\x00\x00"s + kDesc + std::string(256 - kDesc.size(), ' '), {kDescAnswer}},
    {"ZeroFilledFrameThenNext", "\x03\0\0\0\0\0\0"s + HostProcess::Frame(kDesc), {kFallbackEmpty, kDescAnswer}},
    {"TruncatedFrame", "\x64\0\0\0"s + kDesc.substr(0, 10), {kFallbackEmpty}},
    {"InputEndsInsideHeader", "\x05\x00"s, {kFallbackEmpty}},
    {"TextEndsAtFirstZero", HostProcess::Frame(kDesc + "\0garbage"s), {kDescAnswer}},
    // One write carrying a small frame, one larger than the host reads ahead
    // and a small one: each read ahead byte belongs to the frame it came with.
    {"FramesBackToBack",
     HostProcess::Frame(kDesc) + HostProcess::Frame(kDesc + std::string(9000, ' ')) + HostProcess::Frame(kDesc),
     {kDescAnswer, kDescAnswer, kDescAnswer}},
};

// Test names show the case's name rather than the bytes of the record.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class HostFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(HostFramingTest, AnswersEachFrameThenStops) {
  HostProcess host({"LANG=C", "PAXLET_TRACE_FLAGS=f", "PAXLET_TRACE_FILE=/dev/null"});
  host.SendRaw(GetParam().input);
  host.CloseInput();  // a cut frame is answered once the input ends
  for (const auto& expected : GetParam().expected) {
    auto response = host.Receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(*response, expected);
  }
  EXPECT_EQ(host.CloseAndWait(), 0);
  // Standard output carries frames and nothing else, even with tracing on.
  EXPECT_EQ(host.DrainOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(Framing, HostFramingTest, ::testing::ValuesIn(kFraming),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostRobustness, HostileRequestsEachGetOneAnswer) {
  HostProcess host({"PAXLET_TRACE_FLAGS=f", "PAXLET_TRACE_FILE=/dev/null"});
  std::string hugeArray = R"j({"function":"SelectSignCert","params":[)j";
  for (int i = 0; i < 200000; ++i) hugeArray += i ? ",\"a\"" : "\"a\"";
  hugeArray += "]}";
  std::string deep =
      R"j({"function":"SetEncryptCert","params":[)j" + std::string(5000, '[') + std::string(5000, ']') + "]}";
  const std::string requests[] = {
      hugeArray,
      deep,
      R"j({"function":"GetLastErrorDesc","params":[")j" + std::string(5 << 20, 'A') + "\"]}",
      "{\"function\":\"GetSignCertInfo\",\"params\":[\"\xff\xfe\xc3\x28\"]}",
      "{\"function\":\"\xff\",\"params\":[]}",
      R"j({"function":"SignMsgPKCS7","params":[{"param":"m"},{"param":"SHA1"},{"param":false}]})j",
      "[]",
      "null",
  };
  for (const auto& request : requests) {
    auto response = host.Request(request);
    ASSERT_TRUE(response.has_value()) << request.substr(0, 60);
    Parsed parsed(*response);
    EXPECT_NE(parsed.root, nullptr) << *response;
  }
  EXPECT_EQ(host.CloseAndWait(), 0);
}

TEST(HostRobustness, NewProcessStartsWithNothingRemembered) {
  {
    HostProcess host({"LANG=C"});
    ASSERT_TRUE(host.Request(R"j({"function":"GetSignCertInfo","params":["SubjectCN"]})j"));
  }
  HostProcess host({"LANG=C"});
  EXPECT_EQ(host.Request(kDesc), kDescAnswer);
}

}  // namespace

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += len;
  }
  return true;
}

std::string RequestNamed(const std::string& name) { return "{\"function\":\"" + name + "\",\"params\":[]}"; }

struct EchoCase {
  const char* label;
  std::string name;      // raw bytes of the function name
  std::string expected;  // the name the answer carries
};

const std::string kEllipsis = "\xe2\x80\xa6";
const std::string kReplacement = "\xef\xbf\xbd";

std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Whatever bytes a page puts in an unknown function name, its one answer is
// valid UTF-8 and short; the name comes back with bad sequences replaced
// and cut at 256 characters.
TEST(HostRobustness, UnknownNamesAreEchoedAsValidShortUtf8) {
  const EchoCase cases[] = {
      {"plain", "Nope", "Nope"},
      {"lone 0xFF",
       "A\xff"
       "B",
       "A" + kReplacement + "B"},
      {"bad continuation", "\xc3\x28", kReplacement + "("},
      {"overlong slash", "\xc0\xaf", kReplacement + kReplacement},
      {"encoded surrogate", "x\xed\xa0\x80y", "x" + kReplacement + kReplacement + kReplacement + "y"},
      {"cut sequence at the end", "\xe4\xb8", kReplacement},
      {"valid Chinese", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"256 characters stay whole", Repeat("\xe4\xb8\xad", 256), Repeat("\xe4\xb8\xad", 256)},
      {"257 characters are cut", Repeat("\xe4\xb8\xad", 257), Repeat("\xe4\xb8\xad", 256) + kEllipsis},
      {"a pair at the cut stays whole", Repeat("a", 255) + Repeat("\xf0\x9f\x98\x80", 2),
       Repeat("a", 255) + "\xf0\x9f\x98\x80" + kEllipsis},
      {"over 1 MiB", std::string((1 << 20) + 10, 'N'), std::string(256, 'N') + kEllipsis},
  };
  HostProcess host({"LANG=C"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = host.Request(RequestNamed(c.name));
    ASSERT_TRUE(response.has_value()) << "the host gave no answer";
    EXPECT_TRUE(IsValidUtf8(*response));
    EXPECT_EQ(*response, "{\"function\":\"" + c.expected + "\", \"errorcode\":-2146893779, \"result\":false}");
  }
  // Still there after all of them.
  EXPECT_EQ(host.Request(kDesc), kDescAnswer);
  EXPECT_EQ(host.CloseAndWait(), 0);
}

struct LyingHeaderCase {
  const char* name;
  uint32_t announced;
};

void PrintTo(const LyingHeaderCase& c, std::ostream* os) { *os << c.name; }

class HostLyingHeaderTest : public ::testing::TestWithParam<LyingHeaderCase> {};

// A header that announces far more than follows costs what arrives, not
// what it announces: the host answers the cut frame once, ends cleanly and
// never holds more than a little memory.
TEST_P(HostLyingHeaderTest, MemoryFollowsWhatArrives) {
  HostProcess host({"LANG=C"});
  const uint32_t n = GetParam().announced;
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(n >> (8 * i));
  host.SendRaw(header + "0123456789");
  host.CloseInput();
  auto response = host.Receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response, kFallbackEmpty);
  EXPECT_EQ(host.CloseAndWait(), 0);
  EXPECT_GT(host.PeakMemoryKiB(), 0);
  EXPECT_LT(host.PeakMemoryKiB(), 128 * 1024) << "KiB at the peak";
}

const LyingHeaderCase kLyingHeaders[] = {{"OneGiB", 0x40000000u}, {"AlmostFourGiB", 0xFFFFFFF0u}};

INSTANTIATE_TEST_SUITE_P(Framing, HostLyingHeaderTest, ::testing::ValuesIn(kLyingHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

std::string ReadAll(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// With every trace line on, content given to be encrypted stays out of the
// log as decrypted content does, and the log is its owner's alone, made new
// or found with a wider mode, under any umask.
TEST(HostTrace, ContentToEncryptStaysOutAndTheLogIsPrivate) {
  const std::string key = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  const struct {
    const char* label;
    mode_t umask;
    bool existing;  // a log there already, mode 0644
  } cases[] = {{"umask 022", 022, false}, {"umask 000", 0, false}, {"existing 0644 log", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char folder[] = "/tmp/paxlet-trace-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/trace.log";
    if (c.existing) {
      FILE* f = fopen(log.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
      ASSERT_EQ(0, chmod(log.c_str(), 0644));
    }
    const mode_t saved = umask(c.umask);
    {
      HostProcess host({"LANG=C", "PAXLET_TRACE_FLAGS=f", "PAXLET_TRACE_FILE=" + log});
      umask(saved);
      auto answer = host.Request(R"j({"function":"SymEncryptMessage","params":["PLAINTEXT-one-7f3a","SM4",")j" + key +
                                 R"j("]})j");
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->find("\"errorcode\":0"), std::string::npos) << *answer;
      answer = host.Request(R"j({"function":"EncryptMsgCMSEnvelope","params":["PLAINTEXT-two-9c1e","SM4"]})j");
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(host.CloseAndWait(), 0);
    }
    umask(saved);
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("SymEncryptMessage"), std::string::npos) << "tracing was not on";
    EXPECT_NE(text.find("EncryptMsgCMSEnvelope"), std::string::npos) << "tracing was not on";
    EXPECT_EQ(text.find("PLAINTEXT"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  }
}

}  // namespace
