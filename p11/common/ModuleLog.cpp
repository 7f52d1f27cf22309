/*
 * Writes the module's log lines to a file chosen from the environment. ModuleLogPath picks the
 * file on every call. WriteLine opens, appends and closes it under a process-wide mutex, creating
 * missing folders when the first open fails. LogError and the LogCall overloads only format the
 * "what" text before handing it to WriteLine. CallLogOn reads its switch from the environment each
 * time it is asked.
 */
#include "common/ModuleLog.h"

#include <strings.h>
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
  // Starts at index 1 so the root slash is skipped: "/a/b/x.log" creates "/a", then "/a/b".
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

std::mutex g_logMutex;

}  // namespace

std::string ModuleLogPath() {
  // Precedence: a non-empty ORVA_P11_LOG, then an absolute XDG_STATE_HOME, then HOME, then /tmp.
  if (const char* psz = std::getenv("ORVA_P11_LOG"); psz != nullptr && psz[0] != '\0') return psz;
  if (const char* psz = std::getenv("XDG_STATE_HOME"); psz != nullptr && psz[0] == '/') {
    return std::string(psz) + "/mvsoft/mvpkcs11.log";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.local/state/mvsoft/mvpkcs11.log";
}

namespace {

// Appends one line "THREAD: <id>: <what>---->ErrorCode: 0x<code>".
void WriteLine(const char* pszWhat, unsigned long ulCode) {
  std::string path = ModuleLogPath();
  if (path == "-" || path == "off") return;  // logging switched off by the user
  // errno is restored at the end, so logging never changes the error a caller is about to read.
  int savedErrno = errno;
  std::lock_guard<std::mutex> guard(g_logMutex);
  // Opened per line and closed again, so the file is never held open between calls.
  FILE* fp = paxlet::OpenPrivateLog(path.c_str());
  if (fp == nullptr) {
    MakeParents(path);
    fp = paxlet::OpenPrivateLog(path.c_str());
  }
  if (fp != nullptr) {
    std::fprintf(fp, "THREAD: %08x: %s---->ErrorCode: 0x%08x\n", static_cast<unsigned>(::syscall(SYS_gettid)), pszWhat,
                 static_cast<unsigned>(ulCode));
    std::fclose(fp);
  }
  errno = savedErrno;
}

}  // namespace

void LogError(int nLine, unsigned long ulCode) {
  char what[32];
  // "Line :" plus any int fits in 32 bytes.
  std::snprintf(what, sizeof(what), "Line :%d", nLine);
  WriteLine(what, ulCode);
}

bool CallLogOn() {
  const char* psz = std::getenv("ORVA_P11_LOG_CALLS");
  if (psz == nullptr) return false;
  // Compared without regard to case, so "ON" and "True" also count.
  for (const char* on : {"1", "on", "yes", "true"}) {
    if (strcasecmp(psz, on) == 0) return true;
  }
  return false;
}

void LogCall(const char* pszCall, unsigned long ulCode) { WriteLine(pszCall, ulCode); }

void LogCall(const char* pszCall, unsigned long ulMechanism, unsigned long ulCode) {
  char what[96];
  // A call name long enough to exceed 96 bytes is cut off by snprintf.
  std::snprintf(what, sizeof(what), "%s mechanism 0x%08lx", pszCall, ulMechanism);
  WriteLine(what, ulCode);
}

}  // namespace p11
