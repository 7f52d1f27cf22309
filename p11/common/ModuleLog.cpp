#include "common/ModuleLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace p11 {
namespace {

// mkdir -p for the log's folder; failures show up as a missing log only.
void MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

std::mutex g_logMutex;

// Opens a log for appending, readable by its owner only: a log may hold
// names, paths and codes of the user's work. A log that exists already is
// brought to the same mode (regular files only: a log may be /dev/null).
FILE* OpenPrivateLog(const char* pszPath) {
  const int fd = ::open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  FILE* fp = ::fdopen(fd, "a");
  if (fp == nullptr) ::close(fd);
  return fp;
}

}  // namespace

std::string ModuleLogPath() {
  if (const char* psz = std::getenv("ORVA_P11_LOG"); psz != nullptr && psz[0] != '\0') return psz;
  if (const char* psz = std::getenv("XDG_STATE_HOME"); psz != nullptr && psz[0] == '/') {
    return std::string(psz) + "/mvsoft/mvpkcs11.log";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.local/state/mvsoft/mvpkcs11.log";
}

void LogError(int nLine, unsigned long ulCode) {
  std::string path = ModuleLogPath();
  if (path == "-" || path == "off") return;  // logging switched off by the user
  int savedErrno = errno;
  std::lock_guard<std::mutex> guard(g_logMutex);
  FILE* fp = OpenPrivateLog(path.c_str());
  if (fp == nullptr) {
    MakeParents(path);
    fp = OpenPrivateLog(path.c_str());
  }
  if (fp != nullptr) {
    std::fprintf(fp, "THREAD: %08x: Line :%d---->ErrorCode: 0x%08x\n",
                 static_cast<unsigned>(::syscall(SYS_gettid)), nLine, static_cast<unsigned>(ulCode));
    std::fclose(fp);
  }
  errno = savedErrno;
}

}  // namespace p11
