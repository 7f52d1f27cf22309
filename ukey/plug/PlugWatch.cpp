#include "PlugWatch.h"

#include <dirent.h>
#include <sys/inotify.h>

#include <algorithm>

#include "KeyFolder.h"
#include "Store.h"

namespace ukey {

std::string KeyPath(const std::string& name) { return PluggedDir() + "/" + name; }

bool IsPluggedKey(const std::string& name) {
  if (!IsValidKeyName(name)) return false;
  DeviceSettings s;
  return KeyFolder(KeyPath(name)).LoadSettings(s) == UKR_OK;
}

namespace {

// Reads the key folder. bComplete is false when a folder with a key's name
// is not (yet) a key, say while it is being copied into place.
std::vector<std::string> ReadPluggedKeys(const std::string& path, bool& bComplete) {
  std::vector<std::string> names;
  bComplete = true;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (IsPluggedKey(e->d_name)) {
      names.push_back(e->d_name);
    } else if (IsValidKeyName(e->d_name)) {
      bComplete = false;
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> PluggedKeyList::Get() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path = PluggedDir();
  if (path != m_path || !m_watch.Active()) {
    // Watching before reading: a change during the read is seen next time.
    m_path = path;
    m_bValid = false;
    m_watch.Start({path}, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
  }
  bool bChanged = m_watch.Drain();
  if (!m_watch.Active() || bChanged || !m_bValid) {
    bool bComplete = true;
    m_names = ReadPluggedKeys(path, bComplete);
    m_bValid = m_watch.Active() && bComplete;
  }
  return m_names;
}

PluggedKeyList& ThePluggedKeys() {
  static PluggedKeyList* const pList = new PluggedKeyList;
  return *pList;
}

}  // namespace ukey
