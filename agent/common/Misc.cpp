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

namespace {

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(-1); }
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The folder and type rules, applied to one absolute path.
HRESULT CheckPathRules(const std::string& strFullPath) {
  HRESULT hResult = ORVA_OK;
  const size_t slash = strFullPath.rfind('/');
  const std::string strFolder = slash == 0 ? "/" : strFullPath.substr(0, slash);
  CHECK_HR(IsMaliciousFileFolder(strFolder), "IsMaliciousFileFolder");
  const std::string strName = strFullPath.substr(slash + 1);
  const size_t dot = strName.rfind('.');
  CHECK_HR(IsMaliciousFileExtention(dot == std::string::npos ? std::string() : strName.substr(dot)),
           "IsMaliciousFileExtention");
  return hResult;
}

// A path changed after it was checked: a symbolic link, or something that
// is not a folder, stands where the check saw a plain folder or file.
HRESULT OpenFailure(int err) { return err == ELOOP || err == ENOTDIR ? ORVA_E_MALICIOUS_PATH : ResultFromErrno(err); }

// Opens the folder that holds the last component of an absolute, fully
// resolved path, one component at a time and never through a symbolic
// link. Out: the last component's name.
HRESULT OpenParentFolder(const std::string& strResolved, Descriptor* pFolder, std::string* pstrName) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(!strResolved.empty() && strResolved[0] == '/', E_INVALIDARG, "Check absolute path");
  pFolder->Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  CHECK_RESULT(pFolder->Get() >= 0, ResultFromErrno(errno), "Open the root folder");
  size_t start = 1;
  for (;;) {
    const size_t end = strResolved.find('/', start);
    if (end == std::string::npos) break;
    const std::string strPart = strResolved.substr(start, end - start);
    start = end + 1;
    if (strPart.empty()) continue;
    const int next = openat(pFolder->Get(), strPart.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CHECK_RESULT(next >= 0, OpenFailure(errno), "Open a folder of the path");
    pFolder->Reset(next);
  }
  *pstrName = strResolved.substr(start);
  return hResult;
}

// Every symbolic link of the path resolved, the last component's too.
HRESULT ResolvePath(const std::string& strFullPath, std::string* pstrResolved) {
  HRESULT hResult = ORVA_OK;
  char resolved[PATH_MAX];
  CHECK_RESULT(realpath(strFullPath.c_str(), resolved) != nullptr, ResultFromErrno(errno), "Resolve the path");
  *pstrResolved = resolved;
  return hResult;
}

// The checks of a file to be read, and its opening: the name given and the
// file it leads to must both pass the rules, and the descriptor is that
// very file. Only regular files are read: a FIFO, a device or a socket is
// refused before it is opened, and the open itself never waits, so a FIFO
// swapped in meanwhile cannot hold the caller.
HRESULT CheckAndOpenSource(const std::string& strFullPath, Descriptor* pFile) {
  HRESULT hResult = ORVA_OK;
  CHECK_HR(CheckPathRules(strFullPath), "CheckPathRules(given)");
  std::string strResolved;
  CHECK_HR(ResolvePath(strFullPath, &strResolved), "ResolvePath");
  CHECK_HR(CheckPathRules(strResolved), "CheckPathRules(resolved)");

  Descriptor folder;
  std::string strName;
  CHECK_HR(OpenParentFolder(strResolved, &folder, &strName), "OpenParentFolder");
  struct stat st {};
  CHECK_RESULT(fstatat(folder.Get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, ResultFromErrno(errno),
               "Look at the file");
  CHECK_RESULT(!S_ISLNK(st.st_mode), ORVA_E_MALICIOUS_PATH, "Check no link replaced the file");
  CHECK_RESULT(S_ISREG(st.st_mode), NormalizeResultCode(ERROR_ACCESS_DENIED), "Check regular file");
  pFile->Reset(openat(folder.Get(), strName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  CHECK_RESULT(pFile->Get() >= 0, OpenFailure(errno), "Open file");
  CHECK_RESULT(fstat(pFile->Get(), &st) == 0, ResultFromErrno(errno), "Get file size");
  CHECK_RESULT(S_ISREG(st.st_mode), NormalizeResultCode(ERROR_ACCESS_DENIED), "Check regular file");
  const int flags = fcntl(pFile->Get(), F_GETFL);
  CHECK_RESULT(flags != -1 && fcntl(pFile->Get(), F_SETFL, flags & ~O_NONBLOCK) == 0, ResultFromErrno(errno),
               "Clear O_NONBLOCK");
  CHECK_RESULT(st.st_size != 0, ORVA_E_EMPTY_FILE, "0 != nFileSize");
  return hResult;
}

// The checks of a file to be created, and the opening of the folder it
// goes in: the folder as written and as resolved must pass the rules, the
// name the type rule, and nothing may exist under the name yet.
HRESULT CheckAndOpenTargetFolder(const std::string& strFullPath, Descriptor* pFolder, std::string* pstrName) {
  HRESULT hResult = ORVA_OK;
  struct stat st {};
  // A dangling symbolic link counts as existing: writing through it would
  // create a file somewhere else.
  CHECK_RESULT(lstat(strFullPath.c_str(), &st) != 0, NormalizeResultCode(ERROR_ALREADY_EXISTS),
               "Check target does not exist");
  CHECK_HR(CheckPathRules(strFullPath), "CheckPathRules");
  if (!pFolder) return hResult;

  const size_t slash = strFullPath.rfind('/');
  std::string strFolder;
  CHECK_HR(ResolvePath(slash == 0 ? "/" : strFullPath.substr(0, slash), &strFolder), "ResolvePath(folder)");
  CHECK_HR(IsMaliciousFileFolder(strFolder), "IsMaliciousFileFolder(resolved)");
  *pstrName = strFullPath.substr(slash + 1);
  if (strFolder == "/") {
    pFolder->Reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    Descriptor parent;
    std::string strFolderName;
    CHECK_HR(OpenParentFolder(strFolder, &parent, &strFolderName), "OpenParentFolder");
    pFolder->Reset(openat(parent.Get(), strFolderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  CHECK_RESULT(pFolder->Get() >= 0, OpenFailure(errno), "Open the target folder");
  return hResult;
}

HRESULT FullPathOf(LPCWSTR pwszPath, std::string* pstrFullPath) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pwszPath != nullptr, E_INVALIDARG, "Check parameters");
  CHECK_HR(GetFullPathName(paxlet::Utf16ToUtf8(std::u16string_view(pwszPath, wcslen16(pwszPath))), *pstrFullPath),
           "GetFullPathName");
  return hResult;
}

}  // namespace

HRESULT IsMaliciousFilePathName(LPCWSTR pwszPath, BOOL bIsTarget) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  std::string strFullPath;
  CHECK_HR(FullPathOf(pwszPath, &strFullPath), "FullPathOf");
  if (bIsTarget == 1) {
    CHECK_HR(CheckAndOpenTargetFolder(strFullPath, nullptr, nullptr), "CheckAndOpenTargetFolder");
  } else {
    Descriptor file;
    CHECK_HR(CheckAndOpenSource(strFullPath, &file), "CheckAndOpenSource");
  }
  return ORVA_OK;
}

HRESULT OpenCheckedSourceFile(LPCWSTR pwszPath, FILE** ppFile) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppFile != nullptr, E_INVALIDARG, "Check parameters");
  *ppFile = nullptr;
  std::string strFullPath;
  CHECK_HR(FullPathOf(pwszPath, &strFullPath), "FullPathOf");
  Descriptor file;
  CHECK_HR(CheckAndOpenSource(strFullPath, &file), "CheckAndOpenSource");
  *ppFile = fdopen(file.Get(), "rb");
  CHECK_RESULT(*ppFile != nullptr, ResultFromErrno(errno), "fdopen");
  file.Release();
  return hResult;
}

HRESULT OpenCheckedTargetFolder(LPCWSTR pwszPath, int* pnFolder, std::string* pstrName) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pnFolder != nullptr && pstrName != nullptr, E_INVALIDARG, "Check parameters");
  *pnFolder = -1;
  std::string strFullPath;
  CHECK_HR(FullPathOf(pwszPath, &strFullPath), "FullPathOf");
  Descriptor folder;
  CHECK_HR(CheckAndOpenTargetFolder(strFullPath, &folder, pstrName), "CheckAndOpenTargetFolder");
  *pnFolder = folder.Release();
  return hResult;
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
