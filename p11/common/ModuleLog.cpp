#include "common/ModuleLog.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "paxlet/PrivateLog.h"

namespace p11 {
namespace {

// mkdir -p for the log's folder; failures show up as a missing log only.
void MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

std::mutex g_logMutex;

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
  FILE* fp = paxlet::OpenPrivateLog(path.c_str());
  if (fp == nullptr) {
    MakeParents(path);
    fp = paxlet::OpenPrivateLog(path.c_str());
  }
  if (fp != nullptr) {
    std::fprintf(fp, "THREAD: %08x: Line :%d---->ErrorCode: 0x%08x\n",
                 static_cast<unsigned>(::syscall(SYS_gettid)), nLine, static_cast<unsigned>(ulCode));
    std::fclose(fp);
  }
  errno = savedErrno;
}

}  // namespace p11
