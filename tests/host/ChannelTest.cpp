// The frame reader and writer, and the parameter readers, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IOStream.h"
#include "JSONUtility.h"

namespace {

using namespace std::string_literals;

// Sends the channel's output to a temporary file.
struct OutputCapture {
  // The channel reads from stdin and writes to a temporary file that the destructor closes, so
  // each test sees only its own output.
  OutputCapture() : out(tmpfile()) { SetNativeMessagingStreams(stdin, out); }
  ~OutputCapture() {
    // The streams are reset before the file is closed, so the channel is never left holding a
    // closed FILE.
    SetNativeMessagingStreams(nullptr, nullptr);
    fclose(out);
  }
  // Flushes, rewinds and reads to the end, so each call returns every byte written since
  // construction, not just the newest. Reading stops at the end of the file, so the channel's next
  // write goes after the earlier bytes.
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
  // Nine bytes: a 4-byte little-endian header giving 5, then five body bytes. The length is passed
  // explicitly because the header contains zero bytes.
  FILE* in = fmemopen(const_cast<char*>("\x05\0\0\0"
                                        "ab\x0d\x0a\x1a"),
                      9, "r");
  SetNativeMessagingStreams(in, stdout);
  uint32_t n = 0;
  char* text = nullptr;
  ASSERT_EQ(ReadFromNativeMessaging(&n, &text), 0);
  ASSERT_EQ(n, 5u);
  // The sixth byte checked is the zero the reader puts after the five it read.
  EXPECT_EQ(std::string(text, 6), "ab\r\n\x1a\0"s);  // bytes pass unchanged, zero after them
  free(text);
  // Reaching the end of input is not an error: the call returns 0, with a length of 0 and a null
  // text.
  ASSERT_EQ(ReadFromNativeMessaging(&n, &text), 0);  // then the input has ended
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(text, nullptr);
  SetNativeMessagingStreams(nullptr, nullptr);
  fclose(in);
}

TEST(Channel, WritesUpToTheLimitAndNoMore) {
  OutputCapture streams;
  // The header holds the length in little-endian order, so the expected header bytes below pin
  // MAX_SEND_MSG_LEN to 0x00100000.
  const std::string limit(MAX_SEND_MSG_LEN, 'x');
  ASSERT_EQ(WriteToNativeMessaging(limit.c_str()), ORVA_OK);
  std::string written = streams.Written();
  ASSERT_EQ(written.size(), 4 + limit.size());
  EXPECT_EQ(written.substr(0, 4), "\x00\x00\x10\x00"s);

  const std::string over(MAX_SEND_MSG_LEN + 1, 'x');
  EXPECT_EQ(WriteToNativeMessaging(over.c_str()), ORVA_E_SEND_MSG_TOO_LONG);
  // Written returns the whole file, so an unchanged size shows that the refused call wrote neither
  // a header nor a body.
  EXPECT_EQ(streams.Written().size(), 4 + limit.size());  // nothing more was written

  // The text ends at its first zero byte; the header counts only what is before it.
  ASSERT_EQ(WriteToNativeMessaging("ab\0cd"), ORVA_OK);
  // Only the bytes after the first frame are compared: header 2, then "ab".
  EXPECT_EQ(streams.Written().substr(4 + limit.size()), "\x02\0\0\0ab"s);
}

// A null value means the result is not compared, only the returned code.
struct ParamCase {
  const char* params;
  int index;
  HRESULT expected;
  const char* value;
};

// An item can be a plain string or an object whose "param" member is a string, and the member name
// matches in any case. An index past the end or below zero gives 87, and any other shape gives
// ORVA_E_PARAM_TYPE.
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
    // Output is checked only on success. On failure, only the code is compared.
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    // Freeing a null pointer does nothing, so this also covers cases where no value was set.
    free(value);
    cJSON_Delete(params);
  }
  char* value = nullptr;
  // A null array is refused with the same 87 as an index out of range.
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
    // The 9 is a sentinel: every failing case expects it unchanged, so the reader must not write
    // on error.
    uint8_t value = 9;
    EXPECT_EQ(ConverJSONArrayItemtobool(0, params, &value), c.expected) << c.params;
    EXPECT_EQ(value, c.value) << c.params;
    cJSON_Delete(params);
  }
}

// The members come out in the order function, errorcode, result, with no spaces. Any nonzero code
// makes result false, whatever the value type. Strings escape quotes, backslashes and control
// bytes, but leave '/' and non-ASCII text as they are.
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
  // An empty function name gives 87, and an unknown value type gives -1 and leaves the response
  // null.
  EXPECT_EQ(ConstructResponseJSON(&response, "", 0, RESPONSE_VALUE_BOOL, nullptr), 87);
  EXPECT_EQ(ConstructResponseJSON(&response, "F", 0, 7, "x"), -1);
  EXPECT_EQ(response, nullptr);
}

// Large values are taken without cJSON reading them; the tree must be the one
// cJSON_Parse makes, whatever the text, for any length threshold, and the
// shortcut must really be taken where it applies.
TEST(JsonEnvelope, VerbatimValuesParseAsCJsonDoes) {
  // 100000 bytes, so some values in that case exceed the 4096 threshold.
  const std::string big(100000, 'Q');
  const struct {
    std::string text;
    size_t nVerbatimFromOne;  // values taken verbatim at threshold 1
  } cases[] = {
      {R"({"function":"F","params":["abc", "", "x\"y", "a\\\\", "\\u00e9"]})", 2},
      {R"({"function" :"F", "params" : [{"param":"v"}, ["n", ["m"]], true, 12, null]})", 4},
      {"{\"a\"\t\n :\"k\", \"b\":\"" + big + "\", \"c\": [\"" + big + "\\n\"]}", 2},
      {R"({"k":"v\\", "j":"w"} "after")", 1},      // a backslash run before the end
      {R"({"k":"v\\\"still\"", "j":"w"})", 1},     // escaped quotes inside
      {R"({"k":"v"} ["trailing", "values"])", 1},  // text after the document
      {R"({"k":"v", "u":"unterminated)", 0},
      {R"({"k" "v"})", 0},  // a value where the name's colon belongs
      {R"(["v":1])", 0},    // a colon after an array item
      {R"("just a string")", 1},
      {R"({"dup":"1","dup":"2","DUP":"3"})", 3},
      {"{\"ctl\":\"\x01\x1f\", \"hi\":\"\xc3\xa9\xff\"}", 2},
      {R"({"k":"v\q"})", 0},  // an escape cJSON refuses
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 60);
    char* expected = nullptr;
    // When cJSON_Parse refuses the text, expected stays null and the fast parser must refuse it
    // too.
    if (cJSON* plain = cJSON_Parse(c.text.c_str())) {
      expected = cJSON_PrintUnformatted(plain);
      cJSON_Delete(plain);
    }
    // Every threshold must give the same tree. Threshold 0 and threshold 3 check only that tree,
    // not the count.
    for (size_t threshold : {size_t{0}, size_t{1}, size_t{3}, size_t{4096}}) {
      size_t nVerbatim = 0;
      cJSON* fast = ParseRequestDocument(c.text.c_str(), threshold, &nVerbatim);
      char* got = fast ? cJSON_PrintUnformatted(fast) : nullptr;
      if (expected) {
        EXPECT_TRUE(got && strcmp(got, expected) == 0) << label << " at " << threshold;
      } else {
        EXPECT_EQ(got, nullptr) << label << " at " << threshold;
      }
      if (threshold == 1) {
        EXPECT_EQ(nVerbatim, c.nVerbatimFromOne) << label;
      } else if (threshold == 4096) {
        // At 4096, only the case longer than 4096 bytes expects exactly one verbatim value.
        EXPECT_EQ(nVerbatim, c.text.size() > 4096 ? 1u : 0u) << label;
      }
      free(got);
      // cJSON_Delete ignores null, so refused texts need no separate path.
      cJSON_Delete(fast);
    }
    free(expected);
  }
}
}  // namespace
