// FolderWatch: whether entries of some folders changed since it was last
// asked, told by inotify, so that a caller can keep what it read from them.
#ifndef UKEY_FOLDERWATCH_H
#define UKEY_FOLDERWATCH_H

#include <cstdint>
#include <string>
#include <vector>

namespace ukey {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch() { Stop(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches every folder for the inotify events in ulMask. False, and no
  // watch, when inotify has no instance left or a folder cannot be watched.
  bool Start(const std::vector<std::string>& folders, uint32_t ulMask);
  void Stop();
  bool Active() const { return m_fd >= 0; }
  // True when events were queued since the last call. A watch that ended (a
  // folder removed or moved, the queue overflowed) stops, so Active() tells
  // the caller to trust nothing it kept.
  bool Drain();

 private:
  int m_fd = -1;
};

}  // namespace ukey

#endif
