// Process states a test can wait on: a child that has ended, a thread
// blocked in a system call, an inotify watch in place.
#ifndef TESTSUPPORT_PROCESS_H
#define TESTSUPPORT_PROCESS_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/Poll.h"

namespace testsupport {

// Reaps `pid` once it ends within `limit`: true and its wait status in
// *pStatus; false (and the child left alone) when it is still running.
inline bool WaitForExit(pid_t pid, int* pStatus, std::chrono::milliseconds limit = kWaitLimit) {
  int status = 0;
  const bool bEnded = PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (bEnded && pStatus != nullptr) *pStatus = status;
  return bEnded;
}

// The system call a thread of this process is blocked in (its number, as
// <sys/syscall.h> has it), or -1 while it runs.
inline long BlockedSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running" || first.empty() || first[0] == '-') return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

// Whether every thread of this process but the calling one is blocked in a
// system call: nothing is left running that could still change what the
// caller is about to look at.
inline bool OtherThreadsBlocked() {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool bAllBlocked = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (tid != self && BlockedSyscall(tid) < 0) bAllBlocked = false;
  }
  closedir(d);
  return bAllBlocked;
}

// How many inotify watches this process holds on the file or folder `path`.
inline int InotifyWatchesOn(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  char ino[32];
  std::snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
  int count = 0;
  DIR* d = opendir("/proc/self/fdinfo");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(info, line)) {
      if (line.compare(0, 11, "inotify wd:") == 0 && (line + " ").find(ino) != std::string::npos) ++count;
    }
  }
  closedir(d);
  return count;
}

}  // namespace testsupport

#endif  // TESTSUPPORT_PROCESS_H
