#include "FileEncryption.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CryptoAgent.h"
#include "MessageEncryption.h"
#include "Misc.h"
#include "OperationIO.h"
#include "RSADataEncryption.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

// The mode a new file gets from the user's umask, read without changing
// it (umask() itself would, for a moment, for every thread).
mode_t NewFileMode() {
  if (FILE* pStatus = fopen("/proc/self/status", "re")) {
    char szLine[128];
    unsigned nMask = 0;
    bool bFound = false;
    while (!bFound && fgets(szLine, sizeof szLine, pStatus)) bFound = sscanf(szLine, "Umask: %o", &nMask) == 1;
    fclose(pStatus);
    if (bFound) return 0666 & ~static_cast<mode_t>(nMask);
  }
  const mode_t mask = umask(077);
  umask(mask);
  return 0666 & ~mask;
}

// Temporaries are named ".<target>.<pid>.<12 hex digits>.part": the pid
// says whose they are, so a later run can tell one left by a process that
// died from one still being written.
constexpr char kPartSuffix[] = ".part";
constexpr size_t kTagDigits = 12;
// Room for the rest of the name within NAME_MAX.
constexpr size_t kMaxNameInTemp = 200;

// The pid of a name of our temporaries' pattern; 0 for any other name.
pid_t TempOwner(const std::string& strName) {
  const size_t nSuffix = sizeof kPartSuffix - 1;
  if (strName.size() < 1 + 1 + 2 + kTagDigits + nSuffix || strName[0] != '.') return 0;
  if (strName.compare(strName.size() - nSuffix, nSuffix, kPartSuffix) != 0) return 0;
  const size_t nTagEnd = strName.size() - nSuffix;
  const size_t nTag = nTagEnd - kTagDigits;
  for (size_t i = nTag; i < nTagEnd; ++i) {
    if (!isxdigit(static_cast<unsigned char>(strName[i])) || isupper(static_cast<unsigned char>(strName[i]))) return 0;
  }
  if (strName[nTag - 1] != '.') return 0;
  size_t nPid = nTag - 1;
  while (nPid > 0 && isdigit(static_cast<unsigned char>(strName[nPid - 1]))) --nPid;
  if (nPid == nTag - 1 || nTag - 1 - nPid > 9 || nPid < 2 || strName[nPid - 1] != '.') return 0;
  return static_cast<pid_t>(std::strtol(strName.c_str() + nPid, nullptr, 10));
}

// Removes the temporaries a process of this user left in the folder when
// it died before finishing (killed, or the machine stopped): they may hold
// partial plaintext. Only names of our pattern, regular files the caller
// owns, whose process is gone.
void RemoveStaleTemporaries(int nFolder) {
  const int nList = openat(nFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nList < 0) return;
  DIR* pDir = fdopendir(nList);
  if (!pDir) {
    close(nList);
    return;
  }
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    const pid_t pid = TempOwner(strName);
    if (pid <= 0 || pid == getpid()) continue;
    struct stat st {};
    if (fstatat(nFolder, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (unlinkat(nFolder, strName.c_str(), 0) == 0) TRACE_OK("Remove a stale temporary");
  }
  closedir(pDir);
}

// The target is written under a temporary name beside it and moved into
// place only when the whole operation succeeded; anything else removes it,
// so a failed operation never leaves a partial file behind. The temporary
// is readable by its owner only while it is written, and everything
// happens in the folder that was checked, opened once.
class TempTarget {
 public:
  TempTarget() = default;
  TempTarget(const TempTarget&) = delete;
  TempTarget& operator=(const TempTarget&) = delete;
  ~TempTarget() {
    if (m_pFile) fclose(m_pFile);
    if (!m_strTemp.empty()) unlinkat(m_nFolder, m_strTemp.c_str(), 0);
    if (m_nFolder >= 0) close(m_nFolder);
  }

  // Takes the folder (closed with this object) and the target's name in it.
  void Adopt(int nFolder, const std::string& strName) {
    m_nFolder = nFolder;
    m_strTarget = strName;
  }

  HRESULT Create() {
    HRESULT hResult = ORVA_OK;
    const std::string& strName = m_strTarget;
    RemoveStaleTemporaries(m_nFolder);
    for (int nTry = 0; nTry < 8; ++nTry) {
      unsigned char abyTag[kTagDigits / 2];
      CHECK_RESULT(RAND_bytes(abyTag, sizeof abyTag) == 1, ORVA_E_OPEN_FAILED, "RAND_bytes");
      char szTag[kTagDigits + 1];
      for (size_t i = 0; i < sizeof abyTag; ++i) std::snprintf(szTag + 2 * i, 3, "%02x", abyTag[i]);
      const std::string strTemp =
          "." + strName.substr(0, kMaxNameInTemp) + "." + std::to_string(getpid()) + "." + szTag + kPartSuffix;
      const int fd = openat(m_nFolder, strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      CHECK_RESULT(fd >= 0, ORVA_E_OPEN_FAILED, "Open the target");
      m_strTemp = strTemp;
      m_pFile = fdopen(fd, "wb");
      if (!m_pFile) close(fd);
      CHECK_RESULT(m_pFile != nullptr, ORVA_E_OPEN_FAILED, "fdopen");
      return hResult;
    }
    CHECK_RESULT(false, ORVA_E_OPEN_FAILED, "Find a free temporary name");
    return hResult;
  }

  FILE* Get() const { return m_pFile; }

  // Gives the file the mode a new file of the user gets, closes it and
  // moves it to the target name, never over a file that appeared there
  // meanwhile.
  HRESULT Commit() {
    HRESULT hResult = ORVA_OK;
    FILE* pFile = m_pFile;
    m_pFile = nullptr;
    const bool bModeSet = fchmod(fileno(pFile), NewFileMode()) == 0;
    CHECK_RESULT(fclose(pFile) == 0 && bModeSet, NormalizeResultCode(ERROR_WRITE_FAULT), "Close the target");
    int rc = renameat2(m_nFolder, m_strTemp.c_str(), m_nFolder, m_strTarget.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the no-replace rename: link refuses an
      // existing name just the same.
      rc = linkat(m_nFolder, m_strTemp.c_str(), m_nFolder, m_strTarget.c_str(), 0);
      if (rc == 0) unlinkat(m_nFolder, m_strTemp.c_str(), 0);
    }
    CHECK_RESULT(rc == 0, errno == EEXIST ? NormalizeResultCode(ERROR_ALREADY_EXISTS) : ResultFromErrno(errno),
                 "Move the target into place");
    m_strTemp.clear();
    return hResult;
  }

 private:
  int m_nFolder = -1;
  std::string m_strTarget;
  std::string m_strTemp;
  FILE* m_pFile = nullptr;
};

// The size of an open source against the limit of encryption.
HRESULT CheckOpenFileSize(FILE* pFile) {
  HRESULT hResult = ORVA_OK;
  struct stat st {};
  CHECK_RESULT(fstat(fileno(pFile), &st) == 0, ORVA_E_INTERNAL_ERROR, "Take the size");
  // The true 64-bit size: a 32-bit one would let 4 GiB + 1 pass as 1.
  CHECK_RESULT(st.st_size <= dwAllowedSize, ORVA_E_FILE_TOO_LARGE, "The file size exceeds the limit allowed.");
  return hResult;
}

// SymEncryptFile and SymDecryptFile: the same checks in the same order,
// except that only encryption limits the source size.
HRESULT SymFileOperation(bool bEncrypt, LPCWSTR pwszSource, LPCWSTR pwszAlg, LPCWSTR pwszKey, LPCWSTR pwszTarget) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(HasText(pwszSource) && HasText(pwszAlg) && HasText(pwszTarget) && HasText(pwszKey) &&
                   wcslen16(pwszKey) == SYM_KEY_TEXT_LENGTH,
               E_INVALIDARG, "Check parameters");
  const std::string strSource = ToUtf8(pwszSource);
  struct stat st {};
  CHECK_RESULT(stat(strSource.c_str(), &st) == 0, ResultFromErrno(errno), "PathFileExists");
  FILE* pSource = nullptr;
  CHECK_HR(OpenCheckedSourceFile(pwszSource, &pSource), "OpenCheckedSourceFile");
  FilePtr source(pSource, fclose);
  int nFolder = -1;
  std::string strTargetName;
  CHECK_HR(OpenCheckedTargetFolder(pwszTarget, &nFolder, &strTargetName), "OpenCheckedTargetFolder");
  TempTarget target;
  target.Adopt(nFolder, strTargetName);
  if (bEncrypt) CHECK_HR(CheckOpenFileSize(source.get()), "CheckFileSize");
  paxlet::SecureBytes material;
  CHECK_HR(ConvertSymKeyText(pwszKey, &material), "ConvertSymKeyText");
  CHECK_HR(target.Create(), "Create the target");

  SYM_KEY_SELECTION sel{};
  CHECK_HR(SelectSymCipher(ToUtf8(pwszAlg).c_str(), material, &sel), "SelectSymCipher");
  hResult = bEncrypt ? SymFileEncrypt(sel.pbKey, source.get(), sel.nNID, sel.pbIV, sel.cbKey, target.Get())
                     : SymFileDecrypt(sel.pbKey, source.get(), sel.nNID, sel.pbIV, target.Get());
  if (hResult == -1) hResult = bEncrypt ? ERROR_ENCRYPTION_FAILED : ERROR_DECRYPTION_FAILED;
  CHECK_HR(NormalizeResultCode(hResult), bEncrypt ? "SymFileEncrypt" : "SymFileDecrypt");
  CHECK_HR(target.Commit(), "Commit the target");
  return hResult;
}

}  // namespace

HRESULT CheckFileSize(LPCWSTR pwszPath) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(HasText(pwszPath), E_INVALIDARG, "Check parameters");
  const std::string strPath = ToUtf8(pwszPath);
  struct stat st {};
  CHECK_RESULT(stat(strPath.c_str(), &st) == 0, ResultFromErrno(errno), "PathFileExists");
  // Opened without waiting: a FIFO has no size to give.
  const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  CHECK_RESULT(fd >= 0, ORVA_E_OPEN_FAILED, "Open the file");
  FilePtr file(fdopen(fd, "rb"), fclose);
  if (!file) close(fd);
  CHECK_RESULT(file, ORVA_E_OPEN_FAILED, "fdopen");
  CHECK_HR(CheckOpenFileSize(file.get()), "CheckOpenFileSize");
  return hResult;
}

HRESULT CCryptoAgent::SymEncryptFile(LPCWSTR bstrSourceFile, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                     LPCWSTR bstrEncryptedFile, VARIANT_BOOL* pbResult) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbResult);
  CHECK_RESULT(pbResult != nullptr, E_POINTER, "Check parameters");
  CHECK_HR(SymFileOperation(true, bstrSourceFile, bstrSymAlg, bstrKey, bstrEncryptedFile), "SymFileOperation");
  *pbResult = VARIANT_TRUE;
  return hResult;
}

HRESULT CCryptoAgent::SymDecryptFile(LPCWSTR bstrEncryptedFile, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                     LPCWSTR bstrDecryptedFile, VARIANT_BOOL* pbResult) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbResult);
  CHECK_RESULT(pbResult != nullptr, E_POINTER, "Check parameters");
  CHECK_HR(SymFileOperation(false, bstrEncryptedFile, bstrSymAlg, bstrKey, bstrDecryptedFile), "SymFileOperation");
  *pbResult = VARIANT_TRUE;
  return hResult;
}
