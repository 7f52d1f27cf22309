// Result codes shared by every component: 32-bit signed values in the layout
// of Windows HRESULTs, so codes reach a web page exactly as its scripts know
// them.
#pragma once

#include <cstdint>

using HRESULT = int32_t;
using DWORD = uint32_t;
using BOOL = int32_t;

constexpr HRESULT MakeCode(uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// Generic and Windows-family codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;  // succeeded, with nothing to do
constexpr HRESULT ORVA_OK = 0;
constexpr HRESULT E_NOTIMPL = MakeCode(0x80004001);
constexpr HRESULT E_POINTER = MakeCode(0x80004003);
constexpr HRESULT E_FAIL = MakeCode(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeCode(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeCode(0x80070005);
constexpr HRESULT E_HANDLE = MakeCode(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeCode(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeCode(0x80070057);

// CryptoAPI family.
constexpr HRESULT NTE_BAD_DATA = MakeCode(0x80090005);
constexpr HRESULT NTE_BAD_SIGNATURE = MakeCode(0x80090006);
constexpr HRESULT NTE_BAD_ALGID = MakeCode(0x80090008);
constexpr HRESULT NTE_BAD_KEYSET = MakeCode(0x80090016);
constexpr HRESULT NTE_NO_KEY = MakeCode(0x8009000D);
constexpr HRESULT NTE_NOT_FOUND = MakeCode(0x80090011);
constexpr HRESULT NTE_INTERNAL_ERROR = MakeCode(0x8009002D);
constexpr HRESULT CRYPT_E_NOT_FOUND = MakeCode(0x80092004);
constexpr HRESULT CRYPT_E_EXISTS = MakeCode(0x80092005);
constexpr HRESULT CRYPT_E_ASN1_BADTAG = MakeCode(0x8009310B);
constexpr HRESULT CRYPT_E_NO_MATCH = MakeCode(0x80092009);
constexpr HRESULT SCARD_E_NO_SMARTCARD = MakeCode(0x8010000C);
constexpr HRESULT SCARD_E_FILE_NOT_FOUND = MakeCode(0x80100024);
constexpr HRESULT SCARD_W_CANCELLED_BY_USER = MakeCode(0x8010006E);

// Windows error numbers (positive; NormalizeResultCode turns them into codes).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_CANCELLED = 1223;

// The system's own codes: failure bit, own-code bit, facility 7; the low
// 16 bits are the id of the message text.
constexpr HRESULT ORVA_E_NO_CERTIFICATE = MakeCode(0xA0071001);
constexpr HRESULT ORVA_E_USER_CANCELED = MakeCode(0xA0071002);
constexpr HRESULT ORVA_E_QUERY_TYPE_UNSUPPORTED = MakeCode(0xA0071003);
constexpr HRESULT ORVA_E_BASE64_ENCODE = MakeCode(0xA0071004);
constexpr HRESULT ORVA_E_BASE64_DECODE = MakeCode(0xA0071005);
constexpr HRESULT ORVA_E_MALICIOUS_PATH = MakeCode(0xA0071006);
constexpr HRESULT ORVA_E_EMPTY_FILE = MakeCode(0xA0071007);
constexpr HRESULT ORVA_E_TOO_MANY_SIGNERS = MakeCode(0xA0071008);
constexpr HRESULT ORVA_E_NOT_UNREGISTERED_CERT = MakeCode(0xA0071009);
constexpr HRESULT ORVA_E_NO_KEY_USAGE = MakeCode(0xA0071020);
constexpr HRESULT ORVA_E_NO_SUBJECT_KEY_ID = MakeCode(0xA0071021);
constexpr HRESULT ORVA_E_GET_EXTENSION = MakeCode(0xA0071022);
constexpr HRESULT ORVA_E_CHAIN_TIME_INVALID = MakeCode(0xA0071031);
constexpr HRESULT ORVA_E_CERT_IN_OFFLINE_CRL = MakeCode(0xA0071032);
constexpr HRESULT ORVA_E_CHAIN_INCOMPLETE = MakeCode(0xA0071033);
constexpr HRESULT ORVA_E_CHAIN_SIGNATURE_INVALID = MakeCode(0xA0071034);
constexpr HRESULT ORVA_E_CERT_NOT_EXIST = MakeCode(0xA0071035);
constexpr HRESULT ORVA_E_ASN1_DECODE = MakeCode(0xA0071041);
constexpr HRESULT ORVA_E_PKCS7_DECODE = MakeCode(0xA0071042);
constexpr HRESULT ORVA_E_DATA_TOO_LONG = MakeCode(0xA0071101);
constexpr HRESULT ORVA_E_RECURSION_TOO_DEEP = MakeCode(0xA0071102);
constexpr HRESULT ORVA_E_SM2_FILE_CERT_DECODE = MakeCode(0xA0071103);
constexpr HRESULT ORVA_E_INVALID_PKCS7_FORMAT = MakeCode(0xA0071104);
constexpr HRESULT ORVA_E_INVALID_CMS_ENVELOPE = MakeCode(0xA0071105);
constexpr HRESULT ORVA_E_SM2_DECRYPT_CERT_NOT_FOUND = MakeCode(0xA0071106);
constexpr HRESULT ORVA_E_SIGN_FAILED = MakeCode(0xA0071107);
constexpr HRESULT ORVA_E_SM2_FILE_CERT_DECRYPT = MakeCode(0xA0071108);
constexpr HRESULT ORVA_E_CHAIN_DOCUMENT = MakeCode(0xA0071402);
constexpr HRESULT ORVA_E_MULTIPLE_USBKEYS = MakeCode(0xA0071601);
constexpr HRESULT ORVA_E_MULTIPLE_SEALS = MakeCode(0xA0071602);
constexpr HRESULT ORVA_E_CONFIG_FILE_MISSING = MakeCode(0xA0071603);
constexpr HRESULT ORVA_E_PKCS11_LIBRARY_MISSING = MakeCode(0xA0071604);
constexpr HRESULT ORVA_E_PKCS11 = MakeCode(0xA0071800);
constexpr HRESULT ORVA_E_CERT_NOT_READY = MakeCode(0xA0072001);
constexpr HRESULT ORVA_E_LANGUAGE_UNSUPPORTED = MakeCode(0xA0072002);
constexpr HRESULT ORVA_E_CERT_NOT_UNIQUE = MakeCode(0xA0072003);
constexpr HRESULT ORVA_E_INVALID_HASH_ALG = MakeCode(0xA0072020);
constexpr HRESULT ORVA_E_INVALID_CERT_USAGE = MakeCode(0xA0072021);
constexpr HRESULT ORVA_E_INVALID_SIGN_TYPE = MakeCode(0xA0072022);
constexpr HRESULT ORVA_E_INVALID_ENVELOPE_TYPE = MakeCode(0xA0072023);
constexpr HRESULT ORVA_E_DATA_EXCEEDS_LIMIT = MakeCode(0xA0072024);
constexpr HRESULT ORVA_E_DATA_NOT_READY = MakeCode(0xA0072025);
constexpr HRESULT ORVA_E_FILE_TOO_LARGE = MakeCode(0xA0072026);
constexpr HRESULT ORVA_E_INVALID_KEY_ALG = MakeCode(0xA0072401);
constexpr HRESULT ORVA_E_SEND_MSG_TOO_LONG = MakeCode(0xA0073201);
constexpr HRESULT ORVA_E_RESPONSE_JSON = MakeCode(0xA0073202);
constexpr HRESULT ORVA_E_PARAM_TYPE = MakeCode(0xA0073204);

// A PKCS#11 return value carried inside the own family.
constexpr HRESULT Pkcs11ResultCode(unsigned long rv) {
  return MakeCode(0xA0071800u | static_cast<uint32_t>(rv & 0xE7FFu));
}

// Zero and negative values stay; a positive value with bit 29 set is an own
// code written in its positive form; any other positive value is a Windows
// error number.
constexpr HRESULT NormalizeResultCode(int64_t v) {
  if (v <= 0 && v >= INT32_MIN) return static_cast<HRESULT>(v);
  uint32_t u = static_cast<uint32_t>(v);
  if (static_cast<int32_t>(u) <= 0) return static_cast<HRESULT>(u);
  if (u & 0x20000000u) return MakeCode(0xA0070000u | (u & 0xFFFFu));
  return MakeCode(0x80070000u | (u & 0xFFFFu));
}

// The Windows-family code of an errno value, for failures of file and
// process calls.
HRESULT ResultFromErrno(int err);
// The Windows error number (positive) that best describes an errno value.
DWORD WinErrorFromErrno(int err);
