// The registry as a folder tree; see paxlet/WinReg.h for the layout.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "paxlet/Profile.h"
#include "paxlet/Utf.h"
#include "paxlet/WinReg.h"

// An opened key: its folder, fixed at open, and the rights asked, which RegSetValueExW and
// RegEnumKeyExW check. It lives outside the namespace because WinReg.h declares HKEY as a pointer
// to it.
struct RegKeyHandle {
  std::string strFolder;
  REGSAM samDesired = 0;
};

namespace paxlet {
namespace {

// Asking any of these rights makes OpenHandle require write access to the folder; anything else
// needs read and search access.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 /* DELETE */;

LSTATUS ErrorFromErrno(int err) { return static_cast<LSTATUS>(WinErrorFromErrno(err)); }

// The Windows error number inside a result of the file helpers.
LSTATUS ErrorFromResult(HRESULT hr) {
  // A result of the form 0x8007xxxx carries the Windows error in its low 16 bits, so 0x800700DF
  // gives 0xDF; any other result maps to ERROR_INVALID_DATA.
  uint32_t u = static_cast<uint32_t>(hr);
  return (u & 0xFFFF0000u) == 0x80070000u ? static_cast<LSTATUS>(u & 0xFFFFu)
                                          : static_cast<LSTATUS>(ERROR_INVALID_DATA);
}

// The folder of an open key; empty for a handle we do not know.
std::string FolderOf(HKEY hKey) {
  // The root's folder is recomputed from MachineRoot on each call; any other non-null handle is
  // dereferenced, so it must still be open.
  if (hKey == HKEY_LOCAL_MACHINE) return MachineRoot() + "/registry/HKEY_LOCAL_MACHINE";
  return hKey ? hKey->strFolder : std::string();
}

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // ASCII letters fold and bytes from 0x80 up must match exactly: "Root" equals "ROOT", but "é"
    // and "É" differ.
    if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

// The folder entry of a subkey in parent: the existing spelling when one
// matches without regard to case, else the encoded name as given.
std::string SubkeyEntry(const std::string& strParent, const std::string& strName) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(strParent.c_str()), ::closedir);
  while (dir) {
    dirent* e = ::readdir(dir.get());
    if (!e) break;
    std::string decoded;
    // Entries starting with '@' are values, and those starting with '.' include "." and ".."; no
    // encoded name starts with either character, so no key is missed.
    if (e->d_name[0] != '@' && e->d_name[0] != '.' && DecodePathComponent(e->d_name, decoded) &&
        SameNameNoCase(decoded, strName))
      return e->d_name;
  }
  // With no match, or a parent that cannot be listed, the name is used in its encoded form, which
  // is how a new key gets its first spelling.
  return EncodePathComponent(strName);
}

// Splits "A\B\C" into its names; empty inner names are refused (a single
// trailing backslash is tolerated, as the registry does).
bool SplitKeyPath(LPCWSTR lpSubKey, std::vector<std::string>& names) {
  if (!lpSubKey) return true;
  std::string path = Utf16ToUtf8(lpSubKey);
  // Only one trailing backslash is dropped: "A\B\" gives A and B, but "A\\" and "A\\B" reach an
  // empty name and are refused.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (name.empty() || name.size() > 255) return false;
    names.push_back(name);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ValuePath(HKEY hKey, LPCWSTR lpValueName) {
  std::string name = lpValueName ? Utf16ToUtf8(lpValueName) : std::string();
  // An empty or null name encodes to nothing, so the default value is the file "@" alone; "Blob"
  // becomes "@Blob".
  return FolderOf(hKey) + "/@" + EncodePathComponent(name);
}

// access checks the real user, not the effective one; the caller owns the heap handle until
// RegCloseKey deletes it.
LSTATUS OpenHandle(std::string folder, REGSAM samDesired, PHKEY phkResult) {
  if ((samDesired & kWriteRights) && ::access(folder.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  if (!(samDesired & kWriteRights) && ::access(folder.c_str(), R_OK | X_OK) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = new RegKeyHandle{std::move(folder), samDesired};
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace paxlet

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, const void*,
                        PHKEY phkResult, DWORD* lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::string folder = paxlet::FolderOf(hKey);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  std::vector<std::string> names;
  if (!paxlet::SplitKeyPath(lpSubKey, names)) return ERROR_BAD_PATHNAME;
  // Only the root folder is created along with its parents; if that fails but the folder exists,
  // for instance made meanwhile by another process, the call goes on.
  if (hKey == HKEY_LOCAL_MACHINE && FAILED(paxlet::MakeDirectories(folder, 0755))) {
    if (!paxlet::IsFolder(folder)) return ERROR_ACCESS_DENIED;
  }
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  for (const std::string& name : names) {
    // Each level is resolved against what exists, so a key is reused under its existing case, or
    // else created under the case given.
    folder += "/" + paxlet::SubkeyEntry(folder, name);
    if (::mkdir(folder.c_str(), 0755) == 0) {
      disposition = REG_CREATED_NEW_KEY;
    } else if (errno != EEXIST) {
      return paxlet::ErrorFromErrno(errno);
    } else if (!paxlet::IsFolder(folder)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return paxlet::OpenHandle(std::move(folder), samDesired, phkResult);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::string folder = paxlet::FolderOf(hKey);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  std::vector<std::string> names;
  if (!paxlet::SplitKeyPath(lpSubKey, names)) return ERROR_BAD_PATHNAME;
  for (const std::string& name : names) folder += "/" + paxlet::SubkeyEntry(folder, name);
  // EACCES on any level means a folder on the way cannot be searched; every other failure counts
  // as a missing key.
  if (::access(folder.c_str(), F_OK) != 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if (!paxlet::IsFolder(folder)) return ERROR_FILE_NOT_FOUND;
  return paxlet::OpenHandle(std::move(folder), samDesired, phkResult);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!hKey || hKey == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;  // the root holds no values
  // Writing needs KEY_SET_VALUE among the rights asked at open.
  if (!(hKey->samDesired & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (dwType != REG_BINARY) return ERROR_NOT_SUPPORTED;
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  // A zero-length value with null data still needs a valid pointer; nothing is read through it
  // when cbData is 0.
  static const BYTE kNothing = 0;
  HRESULT hr = paxlet::WriteFileAtomic(paxlet::ValuePath(hKey, lpValueName), lpData ? lpData : &kNothing, cbData, 0644);
  if (SUCCEEDED(hr)) return ERROR_SUCCESS;
  return paxlet::ErrorFromResult(hr);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (!hKey || hKey == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  paxlet::Bytes value;
  HRESULT hr = paxlet::ReadWholeFile(paxlet::ValuePath(hKey, lpValueName), value);
  if (FAILED(hr)) return paxlet::ErrorFromResult(hr);
  if (lpType) *lpType = REG_BINARY;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD cbBuffer = *lpcbData;
  *lpcbData = static_cast<DWORD>(value.size());
  if (!lpData) return ERROR_SUCCESS;
  if (cbBuffer < value.size()) return ERROR_MORE_DATA;
  std::copy(value.begin(), value.end(), lpData);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  std::vector<std::string> names;
  if (paxlet::FolderOf(hKey).empty()) return ERROR_INVALID_HANDLE;
  if (!paxlet::SplitKeyPath(lpSubKey, names)) return ERROR_BAD_PATHNAME;
  if (names.empty()) return ERROR_INVALID_PARAMETER;  // a key does not delete itself here
  std::string folder = paxlet::FolderOf(hKey);
  for (const std::string& name : names) folder += "/" + paxlet::SubkeyEntry(folder, name);
  if (!paxlet::IsFolder(folder)) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> values;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return paxlet::ErrorFromErrno(errno);
    while (dirent* e = ::readdir(dir.get())) {
      std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      if (entry[0] != '@') return ERROR_ACCESS_DENIED;  // subkeys first, as the registry asks
      // Value files, including temporaries of an interrupted value write (they also start with
      // '@'), are deleted with the key.
      values.push_back(entry);
    }
  }
  // Removing inside a folder needs write access to it and to its parent;
  // check both first so a refused delete changes nothing.
  std::string parent = folder.substr(0, folder.rfind('/'));
  if (::access(folder.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  for (const std::string& value : values)
    if (::unlink((folder + "/" + value).c_str()) != 0) return paxlet::ErrorFromErrno(errno);
  if (::rmdir(folder.c_str()) != 0) return paxlet::ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (!hKey) return ERROR_INVALID_HANDLE;
  if (hKey != HKEY_LOCAL_MACHINE) delete hKey;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*, LPWSTR lpClass,
                      DWORD* lpcchClass, void*) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  std::string folder = paxlet::FolderOf(hKey);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  if (hKey != HKEY_LOCAL_MACHINE && !(hKey->samDesired & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // A root folder that was never created lists as having no subkeys.
    if (!dir) return errno == ENOENT ? ERROR_NO_MORE_ITEMS : paxlet::ErrorFromErrno(errno);
    while (dirent* e = ::readdir(dir.get())) {
      std::string decoded;
      if (e->d_name[0] != '@' && e->d_name[0] != '.' && paxlet::DecodePathComponent(e->d_name, decoded) &&
          paxlet::IsFolder(folder + "/" + e->d_name))
        names.push_back(decoded);
    }
  }
  // Byte order of the UTF-8 names keeps the index order stable between calls, with "B" before "a";
  // each call lists and sorts the folder again.
  std::sort(names.begin(), names.end());
  if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
  std::u16string name = paxlet::Utf8ToUtf16(names[dwIndex]);
  // The room must include the terminator: "Root" with *lpcchName 4 gives ERROR_MORE_DATA and asks
  // for 5.
  if (*lpcchName <= name.size()) {
    *lpcchName = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::copy(name.begin(), name.end(), lpName);
  lpName[name.size()] = u'\0';
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = u'\0';
  if (lpcchClass) *lpcchClass = 0;
  return ERROR_SUCCESS;
}
