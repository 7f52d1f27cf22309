#include "Misc.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Executable and script types a page may never have us read or write.
constexpr const char* kRefusedExtensions[] = {".com", ".exe", ".bat", ".cmd", ".vbs", ".vbe",
                                              ".js",  ".jse", ".wsf", ".wsh", ".msc", ".dll"};

constexpr const char* kSystemFolders[] = {"/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec", "/bin",
                                          "/sbin",    "/lib",      "/lib64",   "/etc",         "/boot"};

// The path with symbolic links resolved as far as it exists; the part that
// does not exist yet is appended as written.
std::string ResolveExisting(const std::string& strPath) {
  std::string existing = strPath;
  std::string rest;
  for (;;) {
    char resolved[PATH_MAX];
    if (realpath(existing.c_str(), resolved)) {
      std::string result = resolved;
      if (!rest.empty()) result += (result == "/" ? "" : "/") + rest;
      return result;
    }
    const size_t slash = existing.rfind('/');
    if (existing == "/" || slash == std::string::npos) return strPath;
    const std::string tail = existing.substr(slash + 1);
    rest = rest.empty() ? tail : tail + "/" + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// True when folder is root or lies below it; case is ignored, as the
// checks always have.
bool IsInOrBelow(const std::string& folder, const std::string& root) {
  if (root.empty() || folder.size() < root.size()) return false;
  if (strncasecmp(folder.c_str(), root.c_str(), root.size()) != 0) return false;
  return folder.size() == root.size() || folder[root.size()] == '/' || root == "/";
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  return home && *home ? home : "";
}

}  // namespace

HRESULT GetFullPathName(const std::string& strPath, std::string& strFullPath) {
  if (strPath.empty()) return NormalizeResultCode(ERROR_INVALID_NAME);
  std::string combined;
  if (strPath[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return ResultFromErrno(errno);
    combined = std::string(cwd) + "/" + strPath;
  } else {
    combined = strPath;
  }
  // Lexical normalisation: drop "." and empty components, fold "..".
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= combined.size()) {
    size_t end = combined.find('/', start);
    if (end == std::string::npos) end = combined.size();
    std::string part = combined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string full;
  for (const auto& part : parts) full += "/" + part;
  if (full.empty()) full = "/";
  if (full.size() > MAX_FULL_PATH) return NormalizeResultCode(ERROR_FILENAME_EXCED_RANGE);
  strFullPath = full;
  return ORVA_OK;
}

std::vector<std::string> RefusedFolders() {
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    char resolved[PATH_MAX];
    folders.push_back(realpath(folder.c_str(), resolved) ? std::string(resolved) : folder);
  };
  for (const char* folder : kSystemFolders) add(folder);
  const char* configHome = getenv("XDG_CONFIG_HOME");
  if (configHome && *configHome == '/') {
    add(std::string(configHome) + "/autostart");
  } else if (!HomeFolder().empty()) {
    add(HomeFolder() + "/.config/autostart");
  }
  add("/etc/xdg/autostart");
  return folders;
}

HRESULT IsMaliciousFileFolder(const std::string& strFolder) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  const std::string resolved = ResolveExisting(strFolder);
  for (const auto& refused : RefusedFolders()) {
    CHECK_RESULT(!IsInOrBelow(strFolder, refused) && !IsInOrBelow(resolved, refused), ORVA_E_MALICIOUS_PATH,
                 "Check refused folder");
  }
  return ORVA_OK;
}

HRESULT IsMaliciousFileExtention(const std::string& strExtension) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  for (const char* refused : kRefusedExtensions) {
    CHECK_RESULT(strcasecmp(strExtension.c_str(), refused) != 0, ORVA_E_MALICIOUS_PATH, "Check file extension");
  }
  return ORVA_OK;
}

HRESULT CheckFileAvailability(const std::string& strPath) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  CHECK_RESULT(fd >= 0, ResultFromErrno(errno), "Open file");
  struct stat st {};
  int rc = fstat(fd, &st);
  int err = errno;
  close(fd);
  CHECK_RESULT(rc == 0, ResultFromErrno(err), "Get file size");
  CHECK_RESULT(!S_ISDIR(st.st_mode), NormalizeResultCode(ERROR_ACCESS_DENIED), "Check regular file");
  CHECK_RESULT(st.st_size != 0, ORVA_E_EMPTY_FILE, "0 != nFileSize");
  return ORVA_OK;
}

HRESULT IsMaliciousFilePathName(LPCWSTR pwszPath, BOOL bIsTarget) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pwszPath != nullptr, E_INVALIDARG, "Check parameters");

  std::string strFullPath;
  CHECK_HR(GetFullPathName(paxlet::Utf16ToUtf8(std::u16string_view(pwszPath, wcslen16(pwszPath))), strFullPath),
           "GetFullPathName");

  if (bIsTarget == 1) {
    struct stat st {};
    // A dangling symbolic link counts as existing: writing through it would
    // create a file somewhere else.
    CHECK_RESULT(lstat(strFullPath.c_str(), &st) != 0, NormalizeResultCode(ERROR_ALREADY_EXISTS),
                 "Check target does not exist");
  }

  const size_t slash = strFullPath.rfind('/');
  const std::string strFolder = slash == 0 ? "/" : strFullPath.substr(0, slash);
  CHECK_HR(IsMaliciousFileFolder(strFolder), "IsMaliciousFileFolder");

  const std::string strName = strFullPath.substr(slash + 1);
  const size_t dot = strName.rfind('.');
  CHECK_HR(IsMaliciousFileExtention(dot == std::string::npos ? std::string() : strName.substr(dot)),
           "IsMaliciousFileExtention");

  if (bIsTarget == 0) CHECK_HR(CheckFileAvailability(strFullPath), "CheckFileAvailability");
  return ORVA_OK;
}

void SplitStrings(LPCWSTR pwszText, std::vector<std::u16string>& vecList) {
  if (!pwszText) return;
  std::u16string_view rest(pwszText, wcslen16(pwszText));
  for (;;) {
    size_t pos = rest.find(u"||");
    std::u16string_view piece = rest.substr(0, pos);
    if (piece.empty()) return;
    vecList.emplace_back(piece);
    if (pos == std::u16string_view::npos) return;
    rest = rest.substr(pos + 2);
  }
}

namespace {

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

HRESULT ConvertStringToBinaryData(DWORD* pdwLength, LPCWSTR pwszText, BYTE** ppbData, BOOL bReverse) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pwszText && pdwLength && ppbData, E_INVALIDARG, "Check parameters");
  const size_t nChars = wcslen16(pwszText);
  for (size_t i = 0; i < nChars; ++i) {
    CHECK_RESULT(HexValue(pwszText[i]) >= 0, E_INVALIDARG, "Check hexadecimal digit");
  }
  CHECK_RESULT(nChars / 2 <= UINT32_MAX - 4, E_INVALIDARG, "Check length");
  const size_t n = nChars / 2;  // an odd last digit is ignored
  BYTE* pbData = new (std::nothrow) BYTE[n + 4]();
  CHECK_RESULT(pbData != nullptr, E_OUTOFMEMORY, "New memory");
  for (size_t i = 0; i < n; ++i) {
    const size_t at = 2 * (bReverse == 1 ? n - 1 - i : i);
    pbData[i] = static_cast<BYTE>(HexValue(pwszText[at]) << 4 | HexValue(pwszText[at + 1]));
  }
  *ppbData = pbData;
  *pdwLength = static_cast<DWORD>(n);
  return ORVA_OK;
}

HRESULT ConvertBinaryDataToString(WCHAR** ppwszText, DWORD dwCount, const BYTE* pbData, BOOL bReverse) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  if (!ppwszText || (!pbData && dwCount)) return E_INVALIDARG;
  WCHAR* pwszText = new (std::nothrow) WCHAR[2 * size_t{dwCount} + 1];
  if (!pwszText) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < dwCount; ++i) {
    BYTE b = pbData[bReverse == 1 ? dwCount - 1 - i : i];
    pwszText[2 * i] = kDigits[b >> 4];
    pwszText[2 * i + 1] = kDigits[b & 15];
  }
  pwszText[2 * size_t{dwCount}] = 0;
  *ppwszText = pwszText;
  return ORVA_OK;
}

HRESULT ConvertBinaryDataToString(DWORD dwCount, char** ppszText, const BYTE* pbData) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!ppszText || (!pbData && dwCount)) return E_INVALIDARG;
  char* pszText = new (std::nothrow) char[2 * size_t{dwCount} + 1];
  if (!pszText) return -1;
  for (DWORD i = 0; i < dwCount; ++i) {
    pszText[2 * i] = kDigits[pbData[i] >> 4];
    pszText[2 * i + 1] = kDigits[pbData[i] & 15];
  }
  pszText[2 * size_t{dwCount}] = 0;
  *ppszText = pszText;
  return ORVA_OK;
}

HRESULT GetFileSize_Ex(FILE* pFile, int64_t* pnSize) {
  if (!pFile || !pnSize) return 87;
  if (fseeko(pFile, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(pFile);
  if (size < 0 || fseeko(pFile, 0, SEEK_SET) != 0) return -1;
  *pnSize = size;
  return ORVA_OK;
}
