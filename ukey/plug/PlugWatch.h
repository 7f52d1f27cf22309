// The plugged-key watch: which keys are plugged (folders of the plugged-key
// folder with a readable device.conf), read again only when that folder
// changes.
#ifndef UKEY_PLUGWATCH_H
#define UKEY_PLUGWATCH_H

#include <mutex>
#include <string>
#include <vector>

#include "paxlet/FolderWatch.h"

namespace ukey {

// The folder of the key of that name.
std::string KeyPath(const std::string& name);

// A plugged key is a folder with a readable device.conf.
bool IsPluggedKey(const std::string& name);

// Token modules enumerate on every presence check of an empty slot, so the
// list is kept and read again only when entries of the key folder were
// made, removed or renamed (inotify), or the folder itself moved. Without a
// watch (no folder yet, no inotify instance left) every call reads.
class PluggedKeyList {
 public:
  std::vector<std::string> Get();

 private:
  std::mutex m_mutex;
  std::string m_path;
  paxlet::FolderWatch m_watch;
  bool m_bValid = false;
  std::vector<std::string> m_names;
};

// Kept for the process's life like the device table: a caller's exit
// handler may still enumerate keys. The kernel closes the inotify descriptor
// at exit.
PluggedKeyList& ThePluggedKeys();

}  // namespace ukey

#endif  // UKEY_PLUGWATCH_H
