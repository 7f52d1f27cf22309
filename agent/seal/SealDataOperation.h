// SealDataOperation: the seal record on the USB key and the agent's loading
// of the PKCS#11 library that reads it.
//
// A seal record is the CKA_VALUE of one CKO_DATA object; all counts are
// 32-bit little-endian:
//   dwImageDataSize, picture (GIF or PNG bytes),
//   dwUserLength, user, dwOrganizationLength, organisation,
//   dwDescriptionLength, description, dwCertSubjectDNLength, subject DN,
//   then, by the picture's type:
//     GIF: at least 4 trailer bytes (not read); texts in code page 936
//     PNG: valid-from and valid-to, two little-endian doubles (OLE
//          Automation dates); texts kept as stored
// Bytes after the trailer or the dates are ignored.
#pragma once

#include <memory>
#include <string>

#include "PKCS11Kernel.h"
#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

constexpr HRESULT HRESULT_BAD_FORMAT = MakeCode(0x8007000B);        // ERROR_BAD_FORMAT
constexpr HRESULT HRESULT_UNSUPPORTED_TYPE = MakeCode(0x8007065E);  // ERROR_UNSUPPORTED_TYPE
constexpr HRESULT HRESULT_FILENAME_EXCED_RANGE = MakeCode(0x800700CE);

constexpr DWORD IMAGETYPE_UNKNOWN = 0;
constexpr DWORD IMAGETYPE_GIF = 1;
constexpr DWORD IMAGETYPE_PNG = 2;

constexpr DWORD SEAL_RECORD_VERSION_GIF = 0x10000;
constexpr DWORD SEAL_RECORD_VERSION_PNG = 0x10001;

// The longest library path we build, in UTF-16 units with the terminator.
constexpr size_t MAX_MODULE_PATH = 260;

// What the agent logs in with instead of a PIN: our token module recognises
// it and asks the user for the PIN in its own dialog; any other library
// takes it as an ordinary PIN.
constexpr char SEAL_PIN_MARKER[] =
    "\x01\x08"
    "40962731";

// A parsed seal record; it owns every part. A default-constructed one is
// the cleared state.
struct SealInfo {
  DWORD dwVersion = 0;  // SEAL_RECORD_VERSION_GIF or SEAL_RECORD_VERSION_PNG
  DWORD dwImageDataSize = 0;
  std::unique_ptr<BYTE[]> pbImageData;
  // Zero-terminated: UTF-8 in the GIF form, as stored in the PNG form.
  std::unique_ptr<char[]> pszUser;
  std::unique_ptr<char[]> pszOrganization;
  std::unique_ptr<char[]> pszDescription;
  std::unique_ptr<char[]> pszCertSubjectDN;
  double dValidFrom = 0;  // OLE Automation dates; 0 in the GIF form
  double dValidTo = 0;
};

// Parses one record into *pstSealInfo, replacing what it held. On failure
// *pstSealInfo is left untouched: HRESULT_BAD_FORMAT for a short or
// truncated record, HRESULT_UNSUPPORTED_TYPE for a picture neither GIF nor
// PNG, E_INVALIDARG for null or empty input.
HRESULT ParseSealData(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize);
// IMAGETYPE_GIF, IMAGETYPE_PNG or IMAGETYPE_UNKNOWN, looking only at the
// dwSize bytes of the picture.
DWORD GetImageType(const BYTE* pbImage, DWORD dwSize);
// Puts a blank after every comma of a distinguished name.
void AddWhileSpaceDelimiter(std::string& strText);
// Code page 936 (GBK) text -> UTF-8. Bytes that are not valid GBK become
// U+FFFD, so one bad byte does not cost the user the whole seal.
HRESULT LocalCharSetToUTF8(const char* pszText, std::string* pstrUtf8);
// Frees every part; accepts null and a cleared record.
void CleanupSealInfo(SealInfo* pstSealInfo);

// Connects to the first slot of an initialised library, logs in with lpPin
// and finds the one seal record among the token's data objects.
HRESULT GetSealInfo(SealInfo* pstSealInfo, DWORD hModuleHandle, const char* lpPin);

// Finds the library bstrP11Name in the folder of the agent's own module and
// initialises it into the first (only) record of the set. Only files in or
// below that folder are loaded: absolute names and ".." parts are refused.
// "\" separates folders as "/" does, and a Windows library name "X.dll"
// stands for "libX.so".
HRESULT LoadModules(LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo);
// The same with the folder given (strFolder is absolute).
HRESULT LoadModulesFromFolder(const std::string& strFolder, LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo);
// Uninitialises every record's library and empties the set; returns 0.
HRESULT CleanupModuleInfoSet(ModuleInfoSet& vtrModuleInfo);
