/*
 * Reports whether inotify queued events for the watched folders since the last Drain, and closes
 * the watch once any folder's watch has ended or events were lost.
 */
#include "FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace ukey {

bool FolderWatch::Start(const std::vector<std::string>& folders, uint32_t ulMask) {
  // Any earlier watch is closed first, so a failed Start leaves none.
  Stop();
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) return false;
  for (const std::string& folder : folders) {
    // IN_ONLYDIR makes a path that is not a folder fail the Start.
    if (inotify_add_watch(m_fd, folder.c_str(), ulMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
      Stop();
      return false;
    }
  }
  return true;
}

void FolderWatch::Stop() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool FolderWatch::Drain() {
  if (m_fd < 0) return false;
  bool bAny = false;
  bool bEnded = false;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  // The descriptor is nonblocking, so read fails once the queue is empty.
  while ((n = read(m_fd, buf, sizeof buf)) > 0) {
    bAny = true;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0) bEnded = true;
      // Each event is its header followed by len name bytes.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  if (bEnded) Stop();
  return bAny;
}

}  // namespace ukey
