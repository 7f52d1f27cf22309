#include "FileEncryption.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The target is written under a temporary name beside it and moved into
// place only when the whole operation succeeded; anything else removes it,
// so a failed operation never leaves a partial file behind.
class TempTarget {
 public:
  TempTarget() = default;
  TempTarget(const TempTarget&) = delete;
  TempTarget& operator=(const TempTarget&) = delete;
  ~TempTarget() {
    if (m_pFile) fclose(m_pFile);
    if (!m_strTemp.empty()) unlink(m_strTemp.c_str());
  }

  bool Create(const std::string& strTarget) {
    m_strTarget = strTarget;
    const size_t nSlash = strTarget.rfind('/');
    const std::string strFolder = nSlash == std::string::npos ? std::string() : strTarget.substr(0, nSlash + 1);
    const std::string strName = nSlash == std::string::npos ? strTarget : strTarget.substr(nSlash + 1);
    for (int nTry = 0; nTry < 8; ++nTry) {
      unsigned char abyTag[6];
      if (RAND_bytes(abyTag, sizeof abyTag) != 1) return false;
      char szTag[16];
      std::snprintf(szTag, sizeof szTag, "%02x%02x%02x%02x%02x%02x", abyTag[0], abyTag[1], abyTag[2], abyTag[3],
                    abyTag[4], abyTag[5]);
      const std::string strTemp = strFolder + "." + strName + "." + szTag + ".part";
      // 0666 so the finished file gets the user's usual permissions (umask).
      const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      m_strTemp = strTemp;
      m_pFile = fdopen(fd, "wb");
      if (!m_pFile) close(fd);
      return m_pFile != nullptr;
    }
    return false;
  }

  FILE* Get() const { return m_pFile; }

  // Closes the file and moves it to the target name, never over a file
  // that appeared there meanwhile.
  HRESULT Commit() {
    HRESULT hResult = ORVA_OK;
    FILE* pFile = m_pFile;
    m_pFile = nullptr;
    CHECK_RESULT(fclose(pFile) == 0, NormalizeResultCode(ERROR_WRITE_FAULT), "Close the target");
    int rc = renameat2(AT_FDCWD, m_strTemp.c_str(), AT_FDCWD, m_strTarget.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the no-replace rename: link refuses an
      // existing name just the same.
      rc = link(m_strTemp.c_str(), m_strTarget.c_str());
      if (rc == 0) unlink(m_strTemp.c_str());
    }
    CHECK_RESULT(rc == 0, errno == EEXIST ? NormalizeResultCode(ERROR_ALREADY_EXISTS) : ResultFromErrno(errno),
                 "Move the target into place");
    m_strTemp.clear();
    return hResult;
  }

 private:
  std::string m_strTarget;
  std::string m_strTemp;
  FILE* m_pFile = nullptr;
};

// SymEncryptFile and SymDecryptFile: the same checks in the same order,
// except that only encryption limits the source size.
HRESULT SymFileOperation(bool bEncrypt, LPCWSTR pwszSource, LPCWSTR pwszAlg, LPCWSTR pwszKey, LPCWSTR pwszTarget) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(HasText(pwszSource) && HasText(pwszAlg) && HasText(pwszTarget) && HasText(pwszKey) &&
                   wcslen16(pwszKey) == SYM_KEY_TEXT_LENGTH,
               E_INVALIDARG, "Check parameters");
  const std::string strSource = ToUtf8(pwszSource);
  const std::string strTarget = ToUtf8(pwszTarget);
  struct stat st {};
  CHECK_RESULT(stat(strSource.c_str(), &st) == 0, ResultFromErrno(errno), "PathFileExists");
  CHECK_HR(IsMaliciousFilePathName(pwszSource, 0), "IsMaliciousFilePathName(source)");
  CHECK_HR(IsMaliciousFilePathName(pwszTarget, 1), "IsMaliciousFilePathName(target)");
  if (bEncrypt) CHECK_HR(CheckFileSize(pwszSource), "CheckFileSize");
  paxlet::SecureBytes material;
  CHECK_HR(ConvertSymKeyText(pwszKey, &material), "ConvertSymKeyText");

  FilePtr source(fopen(strSource.c_str(), "rb"), fclose);
  CHECK_RESULT(source, ORVA_E_OPEN_FAILED, "Open the source");
  TempTarget target;
  CHECK_RESULT(target.Create(strTarget), ORVA_E_OPEN_FAILED, "Open the target");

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
  FilePtr file(fopen(strPath.c_str(), "rb"), fclose);
  CHECK_RESULT(file, ORVA_E_OPEN_FAILED, "Open the file");
  CHECK_RESULT(fseeko(file.get(), 0, SEEK_END) == 0, ORVA_E_INTERNAL_ERROR, "Seek to the end");
  // The true 64-bit size: a 32-bit one would let 4 GiB + 1 pass as 1.
  const off_t nSize = ftello(file.get());
  CHECK_RESULT(nSize >= 0, ORVA_E_INTERNAL_ERROR, "Take the position");
  CHECK_RESULT(nSize <= dwAllowedSize, ORVA_E_FILE_TOO_LARGE, "The file size exceeds the limit allowed.");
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
