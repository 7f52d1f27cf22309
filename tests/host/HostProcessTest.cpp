// PaxletHost as the browser uses it: a child process spoken to in frames.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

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
  std::string deep = R"j({"function":"SetEncryptCert","params":[)j" + std::string(5000, '[') + std::string(5000, ']') + "]}";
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
