/*
 * Holds the one table of agent operations and the lookups over it. Each row pairs a name with its
 * parameter letters, secret-parameter bits, result kind and trace names. It also holds a
 * captureless lambda that unpacks an OperationCall into the matching CCryptoAgent method. An
 * adapter reads a row, fills the call's params, bFlag and result fields, then invokes pfnCall. Row
 * order matters: Operations() hands the array out unchanged, and both lookups return the first row
 * whose name matches.
 */
#include "Operations.h"

#include <strings.h>

#include <cstring>
#include <iterator>

namespace {

// Bit i of Operation::secretParams marks parameter i. SymEncryptMessage's kParam0 | kParam2 is 1 +
// 4 = 5, marking its first and third strings. The rows use only these two bits.
constexpr unsigned kParam0 = 1u << 0;
constexpr unsigned kParam2 = 1u << 2;

constexpr ResultKind kBool = ResultKind::Bool;
constexpr ResultKind kString = ResultKind::String;

// The plug-in's trace units: which group of methods an operation belongs to.
constexpr char kMessageSigning[] = "npMessageSigning";
constexpr char kMessageEncryption[] = "npMessageEncryption";
constexpr char kFileSigning[] = "npFileSigning";
constexpr char kFileEncryption[] = "npFileEncryption";

// Argument checks the plug-in has always traced in a form of their own.
constexpr char kCheckSign[] =
    "3 != argCount || !NPVARIANT_IS_STRING(args[0])|| !NPVARIANT_IS_STRING(args[1])|| "
    "!NPVARIANT_IS_BOOLEAN(args[2])";
// Shared by VerifyMsgSignaturePKCS7Detached and SignFilePKCS7Detached.
// VerifyFileSignaturePKCS7Detached also takes two strings but carries nullptr, so it gets the text
// built from its parameters instead.
constexpr char kCheckTwoTypes[] =
    "2 != argCount || NPVariantType_String != args[0].type || NPVariantType_String != args[1].type";

// p[i] is string parameter i, p.bFlag the boolean one.
#define CALL(expr) [](CCryptoAgent& agent, OperationCall& p) -> HRESULT { return agent.expr; }

// clang-format off
const Operation kOperations[] = {
    // name, answer name, parameters, secret parameters, result, secret result, any failure -1,
    // host handler, plug-in handler, plug-in unit, plug-in check, call
    {"SelectSignCert", "SelectSignCert", "SSSS", 0, kBool, false, false,
     "nmSelectSignCert", "npSelectSignCert", kMessageSigning, nullptr,
     CALL(SelectSignCert(p[0], p[1], p[2], p[3], &p.bResult))},
    {"GetSignCertInfo", "GetSignCertInfo", "S", 0, kString, false, false,
     "nmGetSignCertInfo", "npGetSignCertInfo", kMessageSigning, nullptr,
     CALL(GetSignCertInfo(p[0], &p.bstrResult))},
    {"ValidatePin", "ValidatePin", "S", kParam0, kBool, false, false,
     "nmValidatePin", "npValidatePin", kMessageSigning, nullptr,
     CALL(ValidatePin(p[0], &p.bResult))},
    {"SignMsgPKCS7", "SignMsgPKCS7", "SSB", 0, kString, false, false,
     "nmSignMsgPKCS7", "npSignMsgPKCS7", kMessageSigning, kCheckSign,
     CALL(SignMsgPKCS7(p[0], p[1], p.bFlag, &p.bstrResult))},
    // The host has always answered this one under the name of its attached twin.
    {"VerifyMsgSignaturePKCS7Detached", "VerifyMsgSignaturePKCS7Attached", "SS", 0, kBool, false, false,
     "nmVerifyMsgSignaturePKCS7Detached", "npVerifyMsgSignaturePKCS7Detached", kMessageSigning, kCheckTwoTypes,
     CALL(VerifyMsgSignaturePKCS7Detached(p[0], p[1], &p.bResult))},
    {"SignFilePKCS7Detached", "SignFilePKCS7Detached", "SS", 0, kString, false, false,
     "nmSignFilePKCS7Detached", "npSignFilePKCS7Detached", kFileSigning, kCheckTwoTypes,
     CALL(SignFilePKCS7Detached(p[0], p[1], &p.bstrResult))},
    {"VerifyFileSignaturePKCS7Detached", "VerifyFileSignaturePKCS7Detached", "SS", 0, kBool, false, false,
     "nmVerifyFileSignaturePKCS7Detached", "npVerifyFileSignaturePKCS7Detached", kFileSigning, nullptr,
     CALL(VerifyFileSignaturePKCS7Detached(p[0], p[1], &p.bResult))},
    {"SelectEncryptCert", "SelectEncryptCert", "SSSS", 0, kBool, false, false,
     "nmSelectEncryptCert", "npSelectEncryptCert", kMessageEncryption, nullptr,
     CALL(SelectEncryptCert(p[0], p[1], p[2], p[3], &p.bResult))},
    {"SetEncryptCert", "SetEncryptCert", "S", 0, kBool, false, false,
     "nmSetEncryptCert", "npSetEncryptCert", kMessageEncryption, nullptr,
     CALL(SetEncryptCert(p[0], &p.bResult))},
    {"GetEncryptCertInfo", "GetEncryptCertInfo", "S", 0, kString, false, false,
     "nmGetEncryptCertInfo", "npGetEncryptCertInfo", kMessageEncryption, nullptr,
     CALL(GetEncryptCertInfo(p[0], &p.bstrResult))},
    {"EncryptMsgCMSEnvelope", "EncryptMsgCMSEnvelope", "SS", kParam0, kString, false, false,
     "nmEncryptMsgCMSEnvelope", "npEncryptMsgCMSEnvelope", kMessageEncryption, nullptr,
     CALL(EncryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))},
    {"DecryptMsgCMSEnvelope", "DecryptMsgCMSEnvelope", "SS", 0, kString, true, false,
     "nmDecryptMsgCMSEnvelope", "npDecryptMsgCMSEnvelope", kMessageEncryption, nullptr,
     CALL(DecryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))},
    {"GenSymKey", "GenSymKey", "S", 0, kString, true, false,
     "nmGenSymKey", "npGenSymKey", kMessageEncryption, nullptr,
     CALL(GenSymKey(p[0], &p.bstrResult))},
    {"SymEncryptMessage", "SymEncryptMessage", "SSS", kParam0 | kParam2, kString, false, false,
     "nmSymEncryptMessage", "npSymEncryptMessage", kMessageEncryption, nullptr,
     CALL(SymEncryptMessage(p[0], p[1], p[2], &p.bstrResult))},
    {"SymDecryptMessage", "SymDecryptMessage", "SSS", kParam2, kString, true, false,
     "nmSymDecryptMessage", "npSymDecryptMessage", kMessageEncryption, nullptr,
     CALL(SymDecryptMessage(p[0], p[1], p[2], &p.bstrResult))},
    {"SymEncryptFile", "SymEncryptFile", "SSSS", kParam2, kBool, false, false,
     "nmSymEncryptFile", "npSymEncryptFile", kFileEncryption, nullptr,
     CALL(SymEncryptFile(p[0], p[1], p[2], p[3], &p.bResult))},
    {"SymDecryptFile", "SymDecryptFile", "SSSS", kParam2, kBool, false, false,
     "nmSymDecryptFile", "npSymDecryptFile", kFileEncryption, nullptr,
     CALL(SymDecryptFile(p[0], p[1], p[2], p[3], &p.bResult))},
    {"GetSealImage", "GetSealImage", "S", 0, kString, false, false,
     "nmGetSealImage", "npGetSealImage", kMessageSigning, nullptr,
     CALL(GetSealImage(p[0], &p.bstrResult))},
    // GetLastErrorDesc answers -1 for any failure at all.
    {"GetLastErrorDesc", "GetLastErrorDesc", "", 0, kString, false, true,
     "nmGetLastErrorDesc", "npGetLastErrorDesc", kMessageSigning, nullptr,
     CALL(GetLastErrorDesc(&p.bstrResult))},
};
// clang-format on

#undef CALL

}  // namespace

// Counts the letters of pszParams, so "SSSS" gives 4 and GetLastErrorDesc's "" gives 0. No row has
// more than kMaxOperationParams letters.
size_t Operation::ParamCount() const { return std::strlen(pszParams); }

// Spans the whole static array, so the list stays valid for the program's lifetime and is never
// empty.
OperationList Operations() { return {std::begin(kOperations), std::end(kOperations)}; }

// An exact, case-sensitive match on pszName, as the plug-in needs; a null name returns null before
// reaching strcmp. Answer names are not searched, so "VerifyMsgSignaturePKCS7Attached" finds
// nothing.
const Operation* FindOperation(const char* pszName) {
  if (!pszName) return nullptr;
  for (const Operation& op : kOperations)
    if (std::strcmp(op.pszName, pszName) == 0) return &op;
  return nullptr;
}

// The same walk with POSIX strcasecmp, which folds ASCII letters, so "getlasterrordesc" finds
// GetLastErrorDesc. The first row in table order wins if two names differ only in case.
const Operation* FindOperationIgnoringCase(const char* pszName) {
  if (!pszName) return nullptr;
  for (const Operation& op : kOperations)
    if (strcasecmp(op.pszName, pszName) == 0) return &op;
  return nullptr;
}
