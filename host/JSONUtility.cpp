#include "JSONUtility.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "paxlet/Secret.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

char* CopyText(const char* pszText, size_t nLength) {
  char* pszCopy = static_cast<char*>(malloc(nLength + 1));
  if (!pszCopy) return nullptr;
  memcpy(pszCopy, pszText, nLength);
  pszCopy[nLength] = 0;
  return pszCopy;
}

// The item at nIndex after the count and index checks both readers share.
HRESULT ArrayItem(int nIndex, const cJSON* pJSONArray, const cJSON** ppItem) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT_N(pJSONArray != nullptr && nIndex >= 0, 87, "Check params");
  const int nCount = cJSON_GetArraySize(pJSONArray);
  CHECK_RESULT_N(nCount != 0 && nIndex < nCount, 87, "Check index");
  *ppItem = cJSON_GetArrayItem(pJSONArray, nIndex);
  CHECK_RESULT_N(*ppItem != nullptr, NTE_INTERNAL_ERROR, "Get item");
  return ORVA_OK;
}

// A parameter given as {"param": value} stands for the value itself.
const cJSON* ParamValue(const cJSON* pItem) {
  return cJSON_IsObject(pItem) ? cJSON_GetObjectItem(pItem, "param") : pItem;
}

// Long string values: where a request's bulk is (a file's Base64, a long
// message). cJSON reads every string twice, byte by byte; a value without
// escapes means its bytes as they stand, so it is found with memchr, the
// document is parsed with such values emptied, and the bytes are put back
// into their nodes afterwards.
struct VerbatimValue {
  size_t nOrdinal;  // which string literal of the text, counting from 0
  size_t nBegin;    // the content, without its quotation marks
  size_t nEnd;
};

// The end of the string literal whose content starts at nBegin: the next
// quotation mark not escaped by an odd run of backslashes. npos if none.
size_t LiteralEnd(const char* pszText, size_t nLength, size_t nBegin, bool* pbEscapes) {
  *pbEscapes = false;
  for (size_t i = nBegin;;) {
    const void* q = memchr(pszText + i, '"', nLength - i);
    if (!q) return std::string::npos;
    const size_t nQuote = static_cast<const char*>(q) - pszText;
    size_t nSlashes = 0;
    while (nQuote - nSlashes > nBegin && pszText[nQuote - nSlashes - 1] == '\\') ++nSlashes;
    if (nSlashes % 2 == 0) {
      *pbEscapes = *pbEscapes || memchr(pszText + nBegin, '\\', nQuote - nBegin) != nullptr;
      return nQuote;
    }
    *pbEscapes = true;
    i = nQuote + 1;
  }
}

// Lists the escape-free string values of at least nMinLength bytes. Outside
// string literals JSON has no quotation marks, so the literals are found
// without parsing; a literal followed by ':' (after what cJSON skips as
// blank, bytes 1 to 32) is a member name and stays.
std::vector<VerbatimValue> FindVerbatimValues(const char* pszText, size_t nLength, size_t nMinLength) {
  std::vector<VerbatimValue> values;
  size_t nOrdinal = 0;
  for (size_t i = 0; i < nLength; ++nOrdinal) {
    const void* q = memchr(pszText + i, '"', nLength - i);
    if (!q) break;
    const size_t nBegin = static_cast<const char*>(q) - pszText + 1;
    bool bEscapes = false;
    const size_t nEnd = LiteralEnd(pszText, nLength, nBegin, &bEscapes);
    if (nEnd == std::string::npos) break;
    size_t nNext = nEnd + 1;
    while (nNext < nLength && static_cast<unsigned char>(pszText[nNext]) <= 32) ++nNext;
    const bool bName = nNext < nLength && pszText[nNext] == ':';
    if (!bName && !bEscapes && nEnd - nBegin >= nMinLength) values.push_back({nOrdinal, nBegin, nEnd});
    i = nEnd + 1;
  }
  return values;
}

// Walks the tree in document order, counting string literals as the text
// holds them (a member's name, then its value), and puts each verbatim
// value's bytes into its node. False if a node is not the emptied string
// that stands in for the value.
bool RestoreVerbatimValues(cJSON* pNode, const char* pszText, const std::vector<VerbatimValue>& values,
                           size_t& nOrdinal, size_t& nNextValue) {
  if (cJSON_IsString(pNode)) {
    if (nNextValue < values.size() && values[nNextValue].nOrdinal == nOrdinal) {
      const VerbatimValue& v = values[nNextValue++];
      if (!pNode->valuestring || pNode->valuestring[0] != 0) return false;
      char* pszValue = static_cast<char*>(cJSON_malloc(v.nEnd - v.nBegin + 1));
      if (!pszValue) return false;
      memcpy(pszValue, pszText + v.nBegin, v.nEnd - v.nBegin);
      pszValue[v.nEnd - v.nBegin] = 0;
      cJSON_free(pNode->valuestring);
      pNode->valuestring = pszValue;
    }
    ++nOrdinal;
    return true;
  }
  const bool bObject = cJSON_IsObject(pNode);
  for (cJSON* pChild = pNode->child; pChild; pChild = pChild->next) {
    if (bObject) ++nOrdinal;  // the member's name
    if (!RestoreVerbatimValues(pChild, pszText, values, nOrdinal, nNextValue)) return false;
  }
  return true;
}

}  // namespace

cJSON* ParseRequestDocument(const char* pszText, size_t nMinVerbatimLength, size_t* pnVerbatimValues) {
  if (pnVerbatimValues) *pnVerbatimValues = 0;
  const size_t nLength = strlen(pszText);
  std::vector<VerbatimValue> values;
  std::string skeleton;
  try {
    values = FindVerbatimValues(pszText, nLength, nMinVerbatimLength);
    if (values.empty()) return cJSON_Parse(pszText);
    size_t nKept = nLength;
    for (const auto& v : values) nKept -= v.nEnd - v.nBegin;
    skeleton.reserve(nKept);
    size_t nFrom = 0;
    for (const auto& v : values) {
      skeleton.append(pszText + nFrom, v.nBegin - nFrom);
      nFrom = v.nEnd;
    }
    skeleton.append(pszText + nFrom, nLength - nFrom);
  } catch (const std::bad_alloc&) {
    paxlet::WipeMemory(skeleton.data(), skeleton.capacity());
    return cJSON_Parse(pszText);
  }
  cJSON* pRoot = cJSON_Parse(skeleton.c_str());
  // The skeleton holds every short value, a PIN among them.
  paxlet::WipeMemory(skeleton.data(), skeleton.capacity());
  size_t nOrdinal = 0, nFilled = 0;
  // Values left over must lie in text after the document, which cJSON
  // does not read.
  if (pRoot && RestoreVerbatimValues(pRoot, pszText, values, nOrdinal, nFilled) &&
      (nFilled == values.size() || values[nFilled].nOrdinal >= nOrdinal)) {
    if (pnVerbatimValues) *pnVerbatimValues = nFilled;
    return pRoot;
  }
  // Anything unexpected (memory ran out): the plain parse decides.
  cJSON_Delete(pRoot);
  return cJSON_Parse(pszText);
}

int ParseRequestMsgToJSON(cJSON** ppParams, const char* pszRequestMsg, char** ppszUTF8FuncName) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT_N(pszRequestMsg != nullptr && pszRequestMsg[0] != 0, 87, "Check request");
  CHECK_RESULT_N(ppParams != nullptr && ppszUTF8FuncName != nullptr, 87, "Check out-parameters");

  struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
  };
  std::unique_ptr<cJSON, JsonDeleter> pJsonRoot(ParseRequestDocument(pszRequestMsg));
  CHECK_RESULT_N(pJsonRoot != nullptr, -1, "Parse JSON");
  // cJSON_GetObjectItem compares member names without regard to case.
  const cJSON* pFunction = cJSON_GetObjectItem(pJsonRoot.get(), "function");
  CHECK_RESULT_N(pFunction != nullptr, -1, "Find function");
  const char* pszUTF8FuncName = cJSON_GetStringValue(pFunction);
  CHECK_RESULT_N(pszUTF8FuncName != nullptr, -1, "Read function name");
  cJSON* pParamsArray = cJSON_GetObjectItem(pJsonRoot.get(), "params");
  CHECK_RESULT_N(pParamsArray != nullptr, -1, "Find params");

  char* pszName = CopyText(pszUTF8FuncName, strlen(pszUTF8FuncName));
  CHECK_RESULT_N(pszName != nullptr, -1, "Copy function name");
  // The caller owns the params from here on. Taking them out of the parsed
  // document hands over the same tree a deep copy would, without copying
  // parameters that may be megabytes long.
  *ppParams = cJSON_DetachItemViaPointer(pJsonRoot.get(), pParamsArray);
  *ppszUTF8FuncName = pszName;
  TRACE_OK_N("Parse request");
  return ORVA_OK;
}

std::string FormatFallbackResponse(const char* pszUTF8FuncName) {
  // The browser closes the port on an answer that is not UTF-8 or is over
  // the answer limit, so the name echoed is valid UTF-8 (an invalid
  // sequence becomes U+FFFD) and at most kMaxEchoedNameChars characters,
  // cut between two characters and marked with an ellipsis.
  std::u16string wide = paxlet::Utf8ToUtf16(pszUTF8FuncName ? pszUTF8FuncName : "");
  size_t nUnits = 0;
  for (size_t nChars = 0; nUnits < wide.size() && nChars < kMaxEchoedNameChars; ++nChars) {
    const bool bPair = wide[nUnits] >= 0xD800 && wide[nUnits] < 0xDC00 && nUnits + 1 < wide.size();
    nUnits += bPair ? 2 : 1;
  }
  if (nUnits < wide.size()) {
    wide.resize(nUnits);
    wide += u'\u2026';
  }
  const std::string strName = paxlet::Utf16ToUtf8(wide);
  // The name is escaped exactly as JSON strings are elsewhere, so a name
  // cannot break the answer or add members to it.
  std::string name;
  for (const char* p = strName.c_str(); *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': name += "\\\""; break;
      case '\\': name += "\\\\"; break;
      case '\b': name += "\\b"; break;
      case '\f': name += "\\f"; break;
      case '\n': name += "\\n"; break;
      case '\r': name += "\\r"; break;
      case '\t': name += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          name += escaped;
        } else {
          name += static_cast<char>(c);
        }
    }
  }
  char code[16];
  snprintf(code, sizeof code, "%d", NTE_INTERNAL_ERROR);
  return "{\"function\":\"" + name + "\", \"errorcode\":" + code + ", \"result\":false}";
}

int ConvertJSONToResponseMsg(const cJSON* pResponse, const char* pszUTF8FuncName, char** ppszResponseMsg) {
  *ppszResponseMsg = nullptr;
  if (pResponse) {
    *ppszResponseMsg = cJSON_PrintUnformatted(pResponse);
    if (*ppszResponseMsg) return ORVA_OK;
    TRACE_FAIL_N("Print response", E_OUTOFMEMORY, "NULL == pszResponseMsg");
  }
  try {
    const std::string fallback = FormatFallbackResponse(pszUTF8FuncName);
    *ppszResponseMsg = CopyText(fallback.data(), fallback.size());
  } catch (const std::bad_alloc&) {
  }
  if (!*ppszResponseMsg) {
    // Out of memory even for the fallback: answer with a text that needs no
    // allocation beyond its own few bytes, so the page still gets a reply.
    static const char kLastResort[] = "{\"function\":\"\", \"errorcode\":-2146893779, \"result\":false}";
    *ppszResponseMsg = CopyText(kLastResort, sizeof kLastResort - 1);
  }
  return ORVA_OK;
}

HRESULT ConstructResponseJSON(cJSON** ppResponse, const char* pszFunctionName, HRESULT nErrorCode, int nValueType,
                              const void* pValue) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT_N(ppResponse != nullptr, 87, "Check out-parameter");
  *ppResponse = nullptr;
  CHECK_RESULT_N(pszFunctionName != nullptr && *pszFunctionName, 87, "Check response name");
  cJSON* pResponse = cJSON_CreateObject();
  CHECK_RESULT_N(pResponse != nullptr, ORVA_E_RESPONSE_JSON, "Create object");

  bool bBuilt = cJSON_AddStringToObject(pResponse, "function", pszFunctionName) != nullptr &&
                cJSON_AddNumberToObject(pResponse, "errorcode", static_cast<double>(nErrorCode)) != nullptr;
  if (bBuilt && nErrorCode != 0) {
    bBuilt = cJSON_AddFalseToObject(pResponse, "result") != nullptr;
  } else if (bBuilt && pValue) {
    switch (nValueType) {
      case RESPONSE_VALUE_BOOL:
      case RESPONSE_VALUE_TRUE:
        bBuilt = cJSON_AddBoolToObject(pResponse, "result", *static_cast<const uint8_t*>(pValue) != 0) != nullptr;
        break;
      case RESPONSE_VALUE_STRING:
        bBuilt = cJSON_AddStringToObject(pResponse, "result", static_cast<const char*>(pValue)) != nullptr;
        break;
      default:
        cJSON_Delete(pResponse);
        TRACE_FAIL_N("Check value type", -1, "Unknown nValueType");
        return -1;
    }
  }
  if (!bBuilt) cJSON_Delete(pResponse);
  CHECK_RESULT_N(bBuilt, ORVA_E_RESPONSE_JSON, "Add response members");
  *ppResponse = pResponse;
  return ORVA_OK;
}

HRESULT ConverJSONArrayItemtoNULLEndString(int nIndex, const cJSON* pJSONArray, char** ppszNULLEndString) {
  HRESULT hResult = ORVA_OK;
  const cJSON* pItem = nullptr;
  CHECK_RESULT_N((hResult = ArrayItem(nIndex, pJSONArray, &pItem)) == ORVA_OK, hResult, "ArrayItem");
  const char* pszValue = cJSON_GetStringValue(ParamValue(pItem));
  CHECK_RESULT_N(pszValue != nullptr, ORVA_E_PARAM_TYPE, "Check string item");
  char* pszNULLEndString = CopyText(pszValue, strlen(pszValue));
  CHECK_RESULT_N(pszNULLEndString != nullptr, -1, "New memory");
  *ppszNULLEndString = pszNULLEndString;
  return ORVA_OK;
}

HRESULT ConverJSONArrayItemtobool(int nIndex, const cJSON* pJSONArray, uint8_t* pbValue) {
  HRESULT hResult = ORVA_OK;
  const cJSON* pItem = nullptr;
  CHECK_RESULT_N((hResult = ArrayItem(nIndex, pJSONArray, &pItem)) == ORVA_OK, hResult, "ArrayItem");
  const cJSON* pValue = ParamValue(pItem);
  CHECK_RESULT_N(cJSON_IsBool(pValue), ORVA_E_PARAM_TYPE, "Check boolean item");
  *pbValue = cJSON_IsTrue(pValue) ? 1 : 0;
  return ORVA_OK;
}

void WipeJSONStrings(cJSON* pNode) {
  for (; pNode; pNode = pNode->next) {
    if (pNode->valuestring) paxlet::WipeMemory(pNode->valuestring, strlen(pNode->valuestring));
    WipeJSONStrings(pNode->child);
  }
}
