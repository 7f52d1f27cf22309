// FolderWatch: whether entries of some folders changed since it was last
// asked, told by inotify, so that a caller can keep what it read from them.
#ifndef PAXLET_FOLDERWATCH_H
#define PAXLET_FOLDERWATCH_H

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace paxlet {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch() { Stop(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts an empty watch; folders are added with Add. False when inotify
  // has no instance left.
  bool Start() {
    Stop();
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return m_fd >= 0;
  }
  // Watches one more folder for the inotify events in ulMask. False, and
  // the whole watch stopped, when the folder cannot be watched.
  bool Add(const std::string& folder, uint32_t ulMask) {
    if (m_fd < 0) return false;
    if (inotify_add_watch(m_fd, folder.c_str(), ulMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) >= 0) return true;
    Stop();
    return false;
  }
  // Watches every folder for the inotify events in ulMask. False, and no
  // watch, when inotify has no instance left or a folder cannot be watched.
  bool Start(const std::vector<std::string>& folders, uint32_t ulMask) {
    if (!Start()) return false;
    for (const std::string& folder : folders)
      if (!Add(folder, ulMask)) return false;
    return true;
  }
  void Stop() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool Active() const { return m_fd >= 0; }
  // True when events were queued since the last call. A watch that ended (a
  // folder removed or moved, the queue overflowed) stops, so Active() tells
  // the caller to trust nothing it kept.
  bool Drain() {
    if (m_fd < 0) return false;
    bool bAny = false;
    bool bEnded = false;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(m_fd, buf, sizeof buf)) > 0) {
      bAny = true;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0) bEnded = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (bEnded) Stop();
    return bAny;
  }

 private:
  int m_fd = -1;
};

}  // namespace paxlet

#endif
