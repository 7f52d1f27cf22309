// Logs readable by their owner only, for every component that writes one
// (the agent's trace, the token modules' logs).
#ifndef PAXLET_PRIVATELOG_H
#define PAXLET_PRIVATELOG_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace paxlet {

// Opens a log for appending, readable by its owner only: a log may hold
// names, paths and codes of the user's work. A log that exists already is
// brought to the same mode (regular files only: a log may be /dev/null).
inline FILE* OpenPrivateLog(const char* pszPath) {
  const int fd = ::open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  FILE* fp = ::fdopen(fd, "a");
  if (fp == nullptr) ::close(fd);
  return fp;
}

}  // namespace paxlet

#endif
