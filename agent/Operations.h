// The agent's operations, each described once: the name a page calls it by,
// the name the host answers under, its parameters and which of them are
// secret, its result, and the agent call. The host's commands and the
// plug-in's methods are this table read by two adapters (host/nmMessageSigning
// and plugin/ScriptablePluginObject), and a test holds browser/paxlet.js and
// browser/paxlet.d.ts to it, so adding an operation means CCryptoAgent, one
// row here and the page library.
#pragma once

#include <cstddef>

#include "CryptoAgent.h"
#include "paxlet/WinTypes.h"

// The most parameters an operation takes.
constexpr size_t kMaxOperationParams = 4;

// What an adapter hands an operation: the parameters it read and converted,
// and the places of the results. The adapter owns the texts.
struct OperationCall {
  LPCWSTR params[kMaxOperationParams] = {};  // string parameter i, by its index
  VARIANT_BOOL bFlag = VARIANT_FALSE;        // the boolean parameter
  VARIANT_BOOL bResult = VARIANT_FALSE;      // a boolean result
  paxlet::BStr bstrResult;                   // a string result

  LPCWSTR operator[](size_t i) const { return params[i]; }
};

enum class ResultKind { Bool, String };

struct Operation {
  const char* pszName;        // the page's, the plug-in method's and the host command's name
  const char* pszAnswerName;  // the "function" of the host's answer
  // The parameters in order, one letter each: 'S' a string, 'B' a boolean.
  const char* pszParams;
  unsigned secretParams;  // bit i: parameter i is a PIN, a key or content to be encrypted
  ResultKind result;
  bool bSecretResult;        // the result is a key or decrypted content
  bool bAnyFailureIsMinus1;  // the host answers every failure with -1, not with its code
  // The handler names readers search for: the host command's (nm...) and
  // the plug-in method's (np...), which is also the plug-in's traced function.
  const char* pszHostHandler;
  const char* pszPluginHandler;
  const char* pszPluginUnit;  // the plug-in's trace unit for the method
  // The plug-in's argument check as its trace reason, where it is not the
  // text made from pszParams (see the plug-in); null otherwise.
  const char* pszPluginCheck;
  HRESULT (*pfnCall)(CCryptoAgent& agent, OperationCall& call);

  size_t ParamCount() const;
  bool IsSecretParam(size_t nIndex) const { return nIndex < 32 && (secretParams >> nIndex & 1u) != 0; }
  // Some parameter or the result must stay out of the trace and be wiped.
  bool CarriesSecrets() const { return secretParams != 0 || bSecretResult; }
};

// The operations in their fixed order: the page library's, and the order in
// which both front ends compare names.
struct OperationList {
  const Operation* pBegin;
  const Operation* pEnd;
  const Operation* begin() const { return pBegin; }
  const Operation* end() const { return pEnd; }
  size_t size() const { return static_cast<size_t>(pEnd - pBegin); }
};
OperationList Operations();

// The operation of a name, compared exactly (the plug-in) or ignoring ASCII
// case (the host); the first in order wins. Null when none has the name.
const Operation* FindOperation(const char* pszName);
const Operation* FindOperationIgnoringCase(const char* pszName);
