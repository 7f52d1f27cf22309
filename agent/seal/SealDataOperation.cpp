/*
 * Reads the seal record kept on a PKCS#11 token and returns its picture. GetSealImage drives the
 * whole path: LoadModules turns the page's library name into a file below the agent's folder and
 * loads it through CkInitialize, the single slot is checked, and GetSealInfo opens a session and
 * finds exactly one CKO_DATA value that ParseSealData accepts. ParseSealData decodes the picture,
 * four length-prefixed texts and a trailer, and the picture goes back as Base64 text. SessionScope
 * and ModuleInfoSetScope close the session and unload the library on every exit path, including a
 * thrown std::bad_alloc.
 */
#include "SealDataOperation.h"

#include <iconv.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "Base64Utility.h"
#include "CryptoAgent.h"
#include "OperationIO.h"
#include "paxlet/Module.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Reads a little-endian 32-bit value whatever the host order: bytes 10 00 00 00 give 16. The
// caller must first make sure four bytes remain.
DWORD ReadDword(const BYTE* pbData) {
  return static_cast<DWORD>(pbData[0]) | static_cast<DWORD>(pbData[1]) << 8 | static_cast<DWORD>(pbData[2]) << 16 |
         static_cast<DWORD>(pbData[3]) << 24;
}

// Builds the 64-bit pattern with byte 7 as the most significant, then copies it into a double. The
// memcpy keeps the reinterpretation defined behaviour.
double ReadDate(const BYTE* pbData) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | pbData[i];
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Zero-terminates the copy. Allocation failure throws std::bad_alloc, which GetSealImage turns
// into E_OUTOFMEMORY.
std::unique_ptr<char[]> DuplicateText(std::string_view text) {
  std::unique_ptr<char[]> pszCopy(new char[text.size() + 1]);
  std::memcpy(pszCopy.get(), text.data(), text.size());
  pszCopy[text.size()] = 0;
  return pszCopy;
}

// Reads one length-prefixed text at *pdwOffset. Every check compares with
// the bytes that remain, so no sum can wrap around.
HRESULT ReadSealText(const BYTE* lpSealData, DWORD dwSealDataSize, DWORD* pdwOffset, const char* pszStep,
                     bool bLocalCharSet, bool bDistinguishedName, std::unique_ptr<char[]>* ppszText) {
  HRESULT hResult = ORVA_OK;
  const DWORD dwOffset = *pdwOffset;
  // The offset never passes dwSealDataSize, so the subtraction cannot wrap. With size 10 and
  // offset 8, two bytes remain, fewer than four, and the record is refused.
  CHECK_RESULT(sizeof(DWORD) <= dwSealDataSize - dwOffset, HRESULT_BAD_FORMAT, pszStep);
  const DWORD dwLength = ReadDword(lpSealData + dwOffset);
  const DWORD dwTextOffset = dwOffset + sizeof(DWORD);
  // For offset 4, a length of 5 and size 12, the text starts at 8 and four bytes remain. Since 5 >
  // 4, the record is refused.
  CHECK_RESULT(dwLength <= dwSealDataSize - dwTextOffset, HRESULT_BAD_FORMAT, pszStep);

  // A text ends at its first zero byte, if it holds one.
  const char* pszStored = reinterpret_cast<const char*>(lpSealData + dwTextOffset);
  // strnlen bounds the scan to dwLength, so a text with no zero is taken whole. Bytes after a zero
  // are dropped, but the offset still advances by the full dwLength.
  std::string strText(pszStored, strnlen(pszStored, dwLength));
  // Only GIF records hold their texts in the local code page and are converted. PNG texts are kept
  // as stored. A distinguished name gets its comma spacing before conversion.
  if (bLocalCharSet) {
    if (bDistinguishedName) AddWhileSpaceDelimiter(strText);
    std::string strUtf8;
    CHECK_HR(LocalCharSetToUTF8(strText.c_str(), &strUtf8), "LocalCharSetToUTF8");
    strText.swap(strUtf8);
  }
  *ppszText = DuplicateText(strText);
  *pdwOffset = dwTextOffset + dwLength;
  return ORVA_OK;
}

// Closes the session of GetSealInfo on every path.
class SessionScope {
 public:
  SessionScope() = default;
  // Handle 0 means CkConnect never stored a session, so there is nothing to close.
  ~SessionScope() {
    if (m_hSession) CkDisconnect(m_hSession);
  }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
  // Overloading address-of lets &hSession go straight to CkConnect, so the new handle lands inside
  // the scope that will close it.
  CK_SESSION_HANDLE* operator&() { return &m_hSession; }
  CK_SESSION_HANDLE Get() const { return m_hSession; }

 private:
  CK_SESSION_HANDLE m_hSession = 0;
};

// Unloads every library of the set on every path.
class ModuleInfoSetScope {
 public:
  explicit ModuleInfoSetScope(ModuleInfoSet& vtrModuleInfo) : m_vtrModuleInfo(vtrModuleInfo) {}
  ~ModuleInfoSetScope() {
    if (m_bActive) CleanupModuleInfoSet(m_vtrModuleInfo);
  }
  ModuleInfoSetScope(const ModuleInfoSetScope&) = delete;
  ModuleInfoSetScope& operator=(const ModuleInfoSetScope&) = delete;
  // Called after success so the caller keeps the loaded library. Otherwise the destructor unloads
  // and empties the whole set.
  void Dismiss() { m_bActive = false; }

 private:
  ModuleInfoSet& m_vtrModuleInfo;
  bool m_bActive = true;
};

HRESULT ParseSealAttribute(SealInfo* pstSealInfo, const TokenAttribute& stValue) {
  HRESULT hResult = ORVA_OK;
  // A null pointer marks an attribute the library could not read. CK_ULONG may be wider than
  // DWORD, so longer values are refused before the narrowing cast.
  CHECK_RESULT(stValue.pValue.Get() != nullptr, E_INVALIDARG, "CKA_VALUE");
  CHECK_RESULT(stValue.ulValueLen <= UINT32_MAX, HRESULT_BAD_FORMAT, "CKA_VALUE");
  return ParseSealData(pstSealInfo, stValue.pValue.Get(), static_cast<DWORD>(stValue.ulValueLen));
}

// The library's file name below the agent's folder. Names that would leave
// the folder are refused: a page chooses the name, and it must not be able
// to have us load an arbitrary library on the computer.
HRESULT LibraryRelativePath(LPCWSTR bstrP11Name, std::string* pstrRelative) {
  HRESULT hResult = ORVA_OK;
  std::string strName = paxlet::Utf16ToUtf8(std::u16string_view(bstrP11Name, wcslen16(bstrP11Name)));
  for (char& c : strName) {
    // Turning backslashes into slashes lets Windows-style names split and check the same way.
    if (c == '\\') c = '/';
  }
  CHECK_RESULT(strName[0] != '/', ORVA_E_MALICIOUS_PATH, "Check library name");
  std::vector<std::string> vtrParts;
  // Splits on every slash and keeps empty parts. "a//b" gives "a", "", "b", and a trailing slash
  // gives an empty last part. The <= lets the part after the last slash be taken.
  for (size_t nStart = 0; nStart <= strName.size();) {
    size_t nEnd = strName.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = strName.size();
    vtrParts.push_back(strName.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  for (const auto& strPart : vtrParts) {
    // Any ".." part is refused, wherever it stands, so "x/../../y" fails.
    CHECK_RESULT(strPart != "..", ORVA_E_MALICIOUS_PATH, "Check library name");
  }
  // Pages written for Windows name "X.dll"; here that library is "libX.so".
  std::string& strFile = vtrParts.back();
  // The comparison ignores case, so "Seal.DLL" becomes "libSeal.so". A bare ".dll" (size 4) is
  // left unchanged.
  if (strFile.size() > 4 && strcasecmp(strFile.c_str() + strFile.size() - 4, ".dll") == 0) {
    strFile = "lib" + strFile.substr(0, strFile.size() - 4) + ".so";
  }
  std::string strRelative;
  // Rejoins the parts with single slashes, keeping any empty parts.
  for (size_t i = 0; i < vtrParts.size(); ++i) strRelative += (i ? "/" : "") + vtrParts[i];
  *pstrRelative = std::move(strRelative);
  return ORVA_OK;
}

// The UTF-16 form of the system's codes: host byte order, no byte-order mark.
constexpr const char* kUtf16Name = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";

// iconv_open returns (iconv_t)-1 on failure, so only a descriptor it actually opened is closed.
class IconvHandle {
 public:
  IconvHandle(const char* pszTo, const char* pszFrom) : m_hConverter(iconv_open(pszTo, pszFrom)) {}
  ~IconvHandle() {
    if (Valid()) iconv_close(m_hConverter);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool Valid() const { return m_hConverter != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return m_hConverter; }

 private:
  iconv_t m_hConverter;
};

}  // namespace

DWORD GetImageType(const BYTE* pbImage, DWORD dwSize) {
  if (!pbImage) return IMAGETYPE_UNKNOWN;
  // GIF is known by its first three bytes. Null or too-short data stays unknown.
  if (dwSize >= 3 && pbImage[0] == 'G' && pbImage[1] == 'I' && pbImage[2] == 'F') return IMAGETYPE_GIF;
  // PNG is known by bytes 1 to 3 only; byte 0 is not checked.
  if (dwSize >= 4 && pbImage[1] == 'P' && pbImage[2] == 'N' && pbImage[3] == 'G') return IMAGETYPE_PNG;
  return IMAGETYPE_UNKNOWN;
}

// Adds a space after each comma: "CN=a,O=b" becomes "CN=a, O=b". The reserve covers the worst case
// of all commas.
void AddWhileSpaceDelimiter(std::string& strText) {
  std::string strSpaced;
  strSpaced.reserve(strText.size() * 2);
  for (char c : strText) {
    strSpaced += c;
    if (c == ',') strSpaced += ' ';
  }
  strText.swap(strSpaced);
}

HRESULT LocalCharSetToUTF8(const char* pszText, std::string* pstrUtf8) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszText != nullptr && pstrUtf8 != nullptr, E_POINTER, "Check parameters");
  // Converts from CP936 to host-order UTF-16, then from there to UTF-8.
  IconvHandle converter(kUtf16Name, "CP936");
  CHECK_RESULT(converter.Valid(), ResultFromErrno(errno), "iconv_open");

  std::u16string strWide;
  size_t nLeft = std::strlen(pszText);
  char* pszIn = const_cast<char*>(pszText);
  char16_t achOut[256];
  while (nLeft > 0) {
    char* pszOut = reinterpret_cast<char*>(achOut);
    size_t nRoom = sizeof achOut;
    const size_t nResult = iconv(converter.Get(), &pszIn, &nLeft, &pszOut, &nRoom);
    const int nError = errno;
    // Keeps whatever iconv produced before it stopped, whether the stop was success or an error.
    strWide.append(achOut, (sizeof achOut - nRoom) / sizeof(char16_t));
    if (nResult != static_cast<size_t>(-1)) break;
    // E2BIG only means the 256-unit buffer is full. The chunk is already appended, so the loop
    // runs again with the buffer emptied.
    if (nError == E2BIG) continue;
    CHECK_RESULT(nError == EILSEQ || nError == EINVAL, ResultFromErrno(nError), "iconv");
    // Not a GBK sequence (or one cut short at the end): one replacement
    // character for its first byte, then carry on after it.
    strWide += u'\uFFFD';
    // Skips exactly one input byte. Conversion resumes at the next byte, so a bad two-byte
    // sequence may yield one or two replacement characters.
    ++pszIn;
    --nLeft;
  }
  *pstrUtf8 = paxlet::Utf16ToUtf8(strWide);
  return ORVA_OK;
}

void CleanupSealInfo(SealInfo* pstSealInfo) {
  // Assigning a fresh SealInfo releases the owned picture and text buffers.
  if (pstSealInfo) *pstSealInfo = SealInfo();
}

HRESULT ParseSealData(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(lpSealData != nullptr && pstSealInfo != nullptr && dwSealDataSize != 0, E_INVALIDARG,
               "Check parameters");

  SealInfo stInfo;
  // Layout: a DWORD picture size, the picture bytes, four length-prefixed texts (user,
  // organization, description, subject DN), then the trailer.
  CHECK_RESULT(dwSealDataSize >= sizeof(DWORD), HRESULT_BAD_FORMAT, "Read dwImageDataSize");
  stInfo.dwImageDataSize = ReadDword(lpSealData);
  DWORD dwOffset = sizeof(DWORD);
  // For a 100-byte record, the picture may take at most the 96 bytes after the size field.
  CHECK_RESULT(stInfo.dwImageDataSize <= dwSealDataSize - dwOffset, HRESULT_BAD_FORMAT, "Read picture");
  const BYTE* pbImage = lpSealData + dwOffset;
  // The picture type decides both the text encoding and the trailer form. GetImageType needs at
  // least three bytes, so the buffer allocated below is never empty.
  const DWORD dwImageType = GetImageType(pbImage, stInfo.dwImageDataSize);
  CHECK_RESULT(dwImageType != IMAGETYPE_UNKNOWN, HRESULT_UNSUPPORTED_TYPE, "GetImageType");
  stInfo.pbImageData.reset(new BYTE[stInfo.dwImageDataSize]);
  std::memcpy(stInfo.pbImageData.get(), pbImage, stInfo.dwImageDataSize);
  dwOffset += stInfo.dwImageDataSize;

  const bool bGif = dwImageType == IMAGETYPE_GIF;
  CHECK_HR(ReadSealText(lpSealData, dwSealDataSize, &dwOffset, "Read dwUserLength", bGif, false, &stInfo.pszUser),
           "Read user");
  CHECK_HR(ReadSealText(lpSealData, dwSealDataSize, &dwOffset, "Read dwOrganizationLength", bGif, false,
                        &stInfo.pszOrganization),
           "Read organization");
  CHECK_HR(ReadSealText(lpSealData, dwSealDataSize, &dwOffset, "Read dwDescriptionLength", bGif, false,
                        &stInfo.pszDescription),
           "Read description");
  CHECK_HR(ReadSealText(lpSealData, dwSealDataSize, &dwOffset, "Read dwCertSubjectDNLength", bGif, true,
                        &stInfo.pszCertSubjectDN),
           "Read certificate subject DN");

  // The GIF form carries at least four trailer bytes, the PNG form the two
  // validity dates.
  CHECK_RESULT(sizeof(DWORD) <= dwSealDataSize - dwOffset, HRESULT_BAD_FORMAT, "Read trailer");
  // The GIF trailer bytes are only required to exist, not read. The PNG form needs 16 bytes for
  // two dates.
  if (bGif) {
    stInfo.dwVersion = SEAL_RECORD_VERSION_GIF;
  } else {
    CHECK_RESULT(2 * sizeof(double) <= dwSealDataSize - dwOffset, HRESULT_BAD_FORMAT, "Read validity");
    stInfo.dwVersion = SEAL_RECORD_VERSION_PNG;
    stInfo.dValidFrom = ReadDate(lpSealData + dwOffset);
    stInfo.dValidTo = ReadDate(lpSealData + dwOffset + sizeof(double));
  }
  *pstSealInfo = std::move(stInfo);
  return ORVA_OK;
}

HRESULT GetSealInfo(SealInfo* pstSealInfo, DWORD hModuleHandle, const char* lpPin) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  CHECK_RESULT(hModuleHandle != 0 && lpPin != nullptr && pstSealInfo != nullptr, E_INVALIDARG, "Check parameters");

  SessionScope hSession;
  CHECK_HR(CkConnect(&hSession, hModuleHandle, lpPin), "CkConnect");
  ObjectList vtrObjects;
  CHECK_HR(CkEnumerateAllObjects(hSession.Get(), &vtrObjects), "CkEnumerateAllObjects");
  // An empty token gives SCARD_E_FILE_NOT_FOUND, the same code as a token holding no seal.
  CHECK_RESULT(!vtrObjects.empty(), SCARD_E_FILE_NOT_FOUND, "Find objects");

  // Other data objects (certificates kept as data, say) are no seal: only
  // a value that parses counts.
  const TokenAttribute* pSealValue = nullptr;
  DWORD uSealCount = 0;
  for (const TokenObject& stObject : vtrObjects) {
    // Skips objects of other classes and those whose attribute list is too short to hold CKA_VALUE
    // at its index.
    if (stObject.ulClass != CKO_DATA || stObject.vtrAttributes.size() <= DATA_OBJECT_VALUE_INDEX) continue;
    const TokenAttribute& stValue = stObject.vtrAttributes[DATA_OBJECT_VALUE_INDEX];
    SealInfo stTrial;
    // A value that does not parse is no seal and is ignored, not reported.
    if (FAILED(ParseSealAttribute(&stTrial, stValue))) continue;
    ++uSealCount;
    // A second parsable value fails the whole read, even though the first was fine.
    CHECK_RESULT(uSealCount <= 1, ORVA_E_MULTIPLE_SEALS, "Count seals");
    // The pointer stays valid because vtrObjects is not changed until the function returns.
    pSealValue = &stValue;
  }
  CHECK_RESULT(pSealValue != nullptr, SCARD_E_FILE_NOT_FOUND, "Find seal");
  // Parses again straight into the output. The trial results in the loop are discarded.
  CHECK_HR(ParseSealAttribute(pstSealInfo, *pSealValue), "ParseSealData");
  return ORVA_OK;
}

HRESULT CleanupModuleInfoSet(ModuleInfoSet& vtrModuleInfo) {
  TraceHelper trace(__func__);
  for (ModuleInfo& stModuleInfo : vtrModuleInfo) {
    // Handle 0 marks an entry that never got registered, so only registered entries are
    // uninitialised. Their results are not checked, and the function always returns ORVA_OK.
    if (stModuleInfo.hModuleHandle != 0) CkUninitialize(stModuleInfo.hModuleHandle);
    CkCleanupObjects(&stModuleInfo.vtrObjects);
  }
  vtrModuleInfo.clear();
  return ORVA_OK;
}

HRESULT LoadModulesFromFolder(const std::string& strFolder, LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace("LoadModules");
  // From here on, any failure unloads and empties the set, including whatever the caller passed
  // in.
  ModuleInfoSetScope cleanup(vtrModuleInfo);
  CHECK_RESULT(HasText(bstrP11Name), E_INVALIDARG, "Check parameters");
  // The folder must be absolute, so the joined path never depends on the working directory.
  CHECK_RESULT(!strFolder.empty() && strFolder[0] == '/', E_UNEXPECTED, "Agent folder");

  std::string strRelative;
  CHECK_HR(LibraryRelativePath(bstrP11Name, &strRelative), "LibraryRelativePath");
  // Adds a slash only when the folder lacks one, giving exactly one separator.
  const std::string strPath = strFolder + (strFolder.back() == '/' ? "" : "/") + strRelative;
  // The path must fit the buffer the library name was always built in.
  CHECK_RESULT(paxlet::Utf8ToUtf16(strPath).size() < MAX_MODULE_PATH, HRESULT_FILENAME_EXCED_RANGE,
               "Build library path");
  paxlet::trace::DumpText("LoadModules", "Library", 0, std::string_view(strPath));

  struct stat stStat {};
  // The file must exist and be a regular file before anything is loaded. Otherwise the result is
  // ORVA_E_PKCS11_LIBRARY_MISSING.
  CHECK_RESULT(stat(strPath.c_str(), &stStat) == 0 && S_ISREG(stStat.st_mode), ORVA_E_PKCS11_LIBRARY_MISSING,
               "Find library");

  // Releases earlier entries so the set holds exactly one module.
  CleanupModuleInfoSet(vtrModuleInfo);
  vtrModuleInfo.emplace_back();
  ModuleInfo& stModuleInfo = vtrModuleInfo.front();
  // CkInitialize fills the module handle and the KeyContext of that single entry.
  CHECK_HR(CkInitialize(&stModuleInfo, strPath.c_str(), &stModuleInfo.KeyContext), "CkInitialize");
  cleanup.Dismiss();
  return ORVA_OK;
}

HRESULT LoadModules(LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo) {
  // The folder is found from the address of LoadModules, so it is the folder of the binary that
  // contains this code.
  return LoadModulesFromFolder(paxlet::ModuleFolderOf(reinterpret_cast<const void*>(&LoadModules)), bstrP11Name,
                               vtrModuleInfo);
}

HRESULT CCryptoAgent::GetSealImage(LPCWSTR bstrPKCS11Module, BSTR* pbstrSealImage) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  // The output is cleared before the checks, so every failure returns it empty.
  ClearOutput(pbstrSealImage);
  CHECK_RESULT(pbstrSealImage != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(HasText(bstrPKCS11Module), E_INVALIDARG, "Check parameters");

  // Any std::bad_alloc below ends as E_OUTOFMEMORY. The scope destructors still run during
  // unwinding.
  try {
    ModuleInfoSet vtrModuleInfo;
    ModuleInfoSetScope cleanup(vtrModuleInfo);
    CHECK_HR(LoadModules(bstrPKCS11Module, vtrModuleInfo), "LoadModules");
    const DWORD dwSlotCount = vtrModuleInfo[0].KeyContext.SlotCount;
    // Exactly one slot with a token is accepted. None gives SCARD_E_NO_SMARTCARD, more than one
    // gives ORVA_E_MULTIPLE_USBKEYS.
    CHECK_RESULT(dwSlotCount >= 1, SCARD_E_NO_SMARTCARD, "Not detected USBKEY");
    CHECK_RESULT(dwSlotCount <= 1, ORVA_E_MULTIPLE_USBKEYS, "More than one USBKEY");

    SealInfo stSealInfo;
    // A login the process already holds on the token (a signing selection's)
    // serves the read as it is: CkConnect neither refuses nor ends it.
    CHECK_HR(GetSealInfo(&stSealInfo, vtrModuleInfo[0].hModuleHandle, SEAL_PIN_MARKER), "GetSealInfo");

    char* pszBase64 = nullptr;
    size_t cchBase64 = 0;
    CHECK_HR(Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszBase64, stSealInfo.pbImageData.get(), stSealInfo.dwImageDataSize,
                            &cchBase64),
             "Base64EncodeEx");
    // Takes ownership of the Base64 text so it is freed on every later path.
    std::unique_ptr<char[]> pszOwned(pszBase64);
    const std::u16string strWide = paxlet::Utf8ToUtf16(std::string_view(pszBase64, cchBase64));
    *pbstrSealImage = SysAllocStringLen(strWide.data(), static_cast<uint32_t>(strWide.size()));
    CHECK_RESULT(*pbstrSealImage != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  } catch (const std::bad_alloc&) {
    hResult = E_OUTOFMEMORY;
    TRACE_FAIL("Allocate", hResult, "std::bad_alloc");
    return hResult;
  }
  hResult = ORVA_OK;
  return hResult;
}
