// The frame reader and writer, and the parameter readers, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "IOStream.h"
#include "JSONUtility.h"

namespace {

using namespace std::string_literals;

// Sends the channel's output to a temporary file.
struct OutputCapture {
  OutputCapture() : out(tmpfile()) { SetNativeMessagingStreams(stdin, out); }
  ~OutputCapture() {
    SetNativeMessagingStreams(nullptr, nullptr);
    fclose(out);
  }
  std::string Written() {
    fflush(out);
    std::string bytes;
    rewind(out);
    int c;
    while ((c = fgetc(out)) != EOF) bytes += static_cast<char>(c);
    return bytes;
  }
  FILE* out;
};

TEST(Channel, ReadsOneFrameWithATerminator) {
  FILE* in = fmemopen(const_cast<char*>("\x05\0\0\0" "ab\x0d\x0a\x1a"), 9, "r");
  SetNativeMessagingStreams(in, stdout);
  uint32_t n = 0;
  char* text = nullptr;
  ASSERT_EQ(ReadFromNativeMessaging(&n, &text), 0);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(std::string(text, 6), "ab\r\n\x1a\0"s);  // bytes pass unchanged, zero after them
  free(text);
  ASSERT_EQ(ReadFromNativeMessaging(&n, &text), 0);  // then the input has ended
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(text, nullptr);
  SetNativeMessagingStreams(nullptr, nullptr);
  fclose(in);
}

TEST(Channel, WritesUpToTheLimitAndNoMore) {
  OutputCapture streams;
  const std::string limit(MAX_SEND_MSG_LEN, 'x');
  ASSERT_EQ(WriteToNativeMessaging(limit.c_str()), ORVA_OK);
  std::string written = streams.Written();
  ASSERT_EQ(written.size(), 4 + limit.size());
  EXPECT_EQ(written.substr(0, 4), "\x00\x00\x10\x00"s);

  const std::string over(MAX_SEND_MSG_LEN + 1, 'x');
  EXPECT_EQ(WriteToNativeMessaging(over.c_str()), ORVA_E_SEND_MSG_TOO_LONG);
  EXPECT_EQ(streams.Written().size(), 4 + limit.size());  // nothing more was written

  // The text ends at its first zero byte; the header counts only what is before it.
  ASSERT_EQ(WriteToNativeMessaging("ab\0cd"), ORVA_OK);
  EXPECT_EQ(streams.Written().substr(4 + limit.size()), "\x02\0\0\0ab"s);
}

struct ParamCase {
  const char* params;
  int index;
  HRESULT expected;
  const char* value;
};

TEST(JsonParams, StringReader) {
  const ParamCase cases[] = {
      {R"([{"param":"a"},"b"])", 0, ORVA_OK, "a"},
      {R"([{"param":"a"},"b"])", 1, ORVA_OK, "b"},
      {R"([{"param":"a"},"b"])", 2, 87, nullptr},
      {R"([])", 0, 87, nullptr},
      {R"(["a"])", -1, 87, nullptr},
      {R"([{"other":"a"}])", 0, ORVA_E_PARAM_TYPE, nullptr},
      {R"([{"param":1}])", 0, ORVA_E_PARAM_TYPE, nullptr},
      {R"([true])", 0, ORVA_E_PARAM_TYPE, nullptr},
      {R"([{"PARAM":"x"}])", 0, ORVA_OK, "x"},
      {R"([""])", 0, ORVA_OK, ""},
  };
  for (const auto& c : cases) {
    cJSON* params = cJSON_Parse(c.params);
    char* value = nullptr;
    EXPECT_EQ(ConverJSONArrayItemtoNULLEndString(c.index, params, &value), c.expected) << c.params << " " << c.index;
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    free(value);
    cJSON_Delete(params);
  }
  char* value = nullptr;
  EXPECT_EQ(ConverJSONArrayItemtoNULLEndString(0, nullptr, &value), 87);
}

TEST(JsonParams, BoolReader) {
  struct {
    const char* params;
    HRESULT expected;
    uint8_t value;
  } cases[] = {
      {R"([true])", ORVA_OK, 1},
      {R"([false])", ORVA_OK, 0},
      {R"([{"param":false}])", ORVA_OK, 0},
      {R"([{"param":true}])", ORVA_OK, 1},
      {R"(["true"])", ORVA_E_PARAM_TYPE, 9},
      {R"([1])", ORVA_E_PARAM_TYPE, 9},
      {R"([{"param":"false"}])", ORVA_E_PARAM_TYPE, 9},
  };
  for (const auto& c : cases) {
    cJSON* params = cJSON_Parse(c.params);
    uint8_t value = 9;
    EXPECT_EQ(ConverJSONArrayItemtobool(0, params, &value), c.expected) << c.params;
    EXPECT_EQ(value, c.value) << c.params;
    cJSON_Delete(params);
  }
}

TEST(JsonEnvelope, ResponsesAreCompactAndOrdered) {
  struct {
    HRESULT code;
    int type;
    const void* value;
    const char* expected;
  } cases[] = {
      {0, RESPONSE_VALUE_BOOL, "\x01", R"({"function":"F","errorcode":0,"result":true})"},
      {0, RESPONSE_VALUE_TRUE, "\x00", R"({"function":"F","errorcode":0,"result":false})"},
      {0, RESPONSE_VALUE_STRING, "a\"\\\x01/é", R"({"function":"F","errorcode":0,"result":"a\"\\\u0001/é"})"},
      {ORVA_E_NO_CERTIFICATE, RESPONSE_VALUE_STRING, "ignored",
       R"({"function":"F","errorcode":-1610149887,"result":false})"},
      {87, RESPONSE_VALUE_BOOL, "\x01", R"({"function":"F","errorcode":87,"result":false})"},
  };
  for (const auto& c : cases) {
    cJSON* response = nullptr;
    ASSERT_EQ(ConstructResponseJSON(&response, "F", c.code, c.type, c.value), ORVA_OK);
    char* text = nullptr;
    ConvertJSONToResponseMsg(response, "F", &text);
    EXPECT_STREQ(text, c.expected);
    free(text);
    cJSON_Delete(response);
  }
  cJSON* response = nullptr;
  EXPECT_EQ(ConstructResponseJSON(&response, "", 0, RESPONSE_VALUE_BOOL, nullptr), 87);
  EXPECT_EQ(ConstructResponseJSON(&response, "F", 0, 7, "x"), -1);
  EXPECT_EQ(response, nullptr);
}

}  // namespace
