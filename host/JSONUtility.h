// The JSON envelope of requests and responses. Texts handed out are
// malloc'd and released with free(); cJSON objects with cJSON_Delete.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "paxlet/Result.h"

// Value kinds of a response, in the classic cJSON type numbering that the
// front ends have always passed: 0 and 1 a boolean byte, 4 a string.
enum ResponseValueType : int {
  RESPONSE_VALUE_BOOL = 0,    // one byte, nonzero = true
  RESPONSE_VALUE_TRUE = 1,    // the same
  RESPONSE_VALUE_STRING = 4,  // zero-terminated UTF-8 text
};

// The request text parsed as cJSON_Parse would parse it; string values of
// nMinVerbatimLength bytes or more without escapes are copied as they stand
// rather than read by cJSON, which is what makes large requests cheap.
// *pnVerbatimValues (optional) counts the values taken so.
cJSON* ParseRequestDocument(const char* pszText, size_t nMinVerbatimLength = 4096, size_t* pnVerbatimValues = nullptr);

// Out: the "params" member, taken out of the parsed document, and a new copy
// of the function name.
// 0; 87 for a missing or empty request; -1 for any other failure (then no
// name is handed out).
int ParseRequestMsgToJSON(cJSON** ppParams, const char* pszRequestMsg, char** ppszUTF8FuncName);

// The compact response text, or the fallback text when there is no object.
int ConvertJSONToResponseMsg(const cJSON* pResponse, const char* pszUTF8FuncName, char** ppszResponseMsg);

// The longest function name a fallback response echoes, in characters.
constexpr size_t kMaxEchoedNameChars = 256;

// The fallback response for a function name (empty when none): built when
// no response object exists. The name is escaped as JSON strings are,
// invalid UTF-8 in it becomes U+FFFD, and a name of more than
// kMaxEchoedNameChars characters is cut there and ends with "…", so
// the answer is always valid UTF-8 and far below the answer limit.
std::string FormatFallbackResponse(const char* pszUTF8FuncName);

// 0; 87 for a missing or empty name; ORVA_E_RESPONSE_JSON when the object
// cannot be made; -1 for an unknown value kind.
HRESULT ConstructResponseJSON(cJSON** ppResponse, const char* pszFunctionName, HRESULT nErrorCode, int nValueType,
                              const void* pValue);

// Parameter readers: the item at a zero-based index, plain or as an object's
// "param" member. 0; 87 for no container or an index past the end;
// ORVA_E_PARAM_TYPE for the wrong kind; -1 when memory runs out.
HRESULT ConverJSONArrayItemtoNULLEndString(int nIndex, const cJSON* pJSONArray, char** ppszNULLEndString);
HRESULT ConverJSONArrayItemtobool(int nIndex, const cJSON* pJSONArray, uint8_t* pbValue);

// Overwrites with zeros the text of every string value in a tree, its
// siblings after it and everything below them; the tree keeps its shape.
void WipeJSONStrings(cJSON* pNode);
