/*
 * Turns folders appearing in and leaving the plugged-key folder into insert and remove signals for
 * waiting threads. The constructor records keys already plugged, opens an inotify descriptor and a
 * wake eventfd, then starts Run on its own thread. Run passes folder events to OnArrival or
 * OnRemoval. Those update a fixed name table under the mutex and set flags that Wait consumes one
 * at a time.
 */
#include "frame/DevEventWatcher.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "frame/SkfModule.h"

namespace skf {
namespace {

// A lone "/" is kept, so "/" stays "/" while "/k//" becomes "/k".
std::string WithoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// A non-empty folder variable wins as is; otherwise the profile or home base gets "/ukeys"
// appended, so a base of "/p/" gives "/p/ukeys".
std::string PluggedKeyFolder() {
  const char* dir = std::getenv("PAXLET_UKEY_DIR");
  if (dir != nullptr && dir[0] != '\0') return WithoutTrailingSlashes(dir);
  const char* profile = std::getenv("PAXLET_HOME");
  std::string home;
  if (profile != nullptr && profile[0] != '\0') {
    home = profile;
  } else {
    const char* h = std::getenv("HOME");
    home = std::string(h != nullptr ? h : "") + "/.local/share/paxlet";
  }
  return WithoutTrailingSlashes(home) + "/ukeys";
}

CDevEventWatcher::CDevEventWatcher(UK_FUNCTION_LIST* pList) : m_pList(pList) {
  char cells[kTableSize][UK_DEVICE_NAME_CELL] = {};
  uint32_t ulCount = kTableSize;
  UK_RV rv = m_pList->UK_USB_EnumDevice(&cells[0][0], &ulCount);
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "UK_USB_EnumDevice err[%#x]", rv);
  } else {
    for (uint32_t i = 0; i < ulCount && i < kTableSize; ++i) {
      cells[i][UK_DEVICE_NAME_CELL - 1] = '\0';
      // Preloading keys already plugged lets their later removal signal, since OnRemoval ignores
      // names not in the table.
      m_table[i].bInUse = true;
      m_table[i].name = cells[i];
    }
  }
  m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_inotify >= 0) {
    std::string folder = PluggedKeyFolder();
    if (inotify_add_watch(m_inotify, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) <
        0) {
      Log().Write(LOG_ERROR, "watch %s err[%d]", folder.c_str(), errno);
    }
  }
  // Started last so Run sees the table and both descriptors already set; if either descriptor
  // failed, Run returns at once and no events arrive.
  m_thread = std::thread([this] { Run(); });
}

CDevEventWatcher::~CDevEventWatcher() {
  // Cancel releases threads blocked in Wait; the eventfd write ends poll, and joining before the
  // closes keeps the thread off closed descriptors.
  Cancel();
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_inotify >= 0) close(m_inotify);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void CDevEventWatcher::Run() {
  if (m_inotify < 0 || m_wakeFd < 0) return;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    struct pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(m_inotify, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
      // Each record is a header followed by ev->len name bytes, so this steps to the next record.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->len == 0 || (ev->mask & IN_ISDIR) == 0) continue;
      std::string name = std::string(UK_DEVICE_NAME_PREFIX) + ev->name;
      // A name must leave room for the terminator in a fixed cell, the same width the enumeration
      // uses.
      if (name.size() >= UK_DEVICE_NAME_CELL) continue;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) OnArrival(name);
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) OnRemoval(name);
    }
  }
}

void CDevEventWatcher::OnArrival(const std::string& name) {
  if (m_pList->CheckDevice(name.c_str()) != UKR_OK) return;
  Log().Write(LOG_DEBUG, "ORVA UKey insert");
  std::lock_guard<std::mutex> lock(m_mutex);
  bool bKnown = false;
  // Names compare without case, so a known key is not added twice; with all slots in use the name
  // goes unstored, yet the insert is still signalled.
  for (auto& e : m_table) bKnown = bKnown || (e.bInUse && strcasecmp(e.name.c_str(), name.c_str()) == 0);
  if (!bKnown) {
    for (auto& e : m_table) {
      if (!e.bInUse) {
        e.bInUse = true;
        e.name = name;
        break;
      }
    }
  }
  m_lastInserted = name;
  // A flag, not a count: two arrivals before one Wait give a single insert carrying the later
  // name.
  m_bInsert = true;
  m_cv.notify_all();
}

void CDevEventWatcher::OnRemoval(const std::string& name) {
  Log().Write(LOG_DEBUG, "ORVA UKey out");
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& e : m_table) {
    if (e.bInUse && strcasecmp(e.name.c_str(), name.c_str()) == 0) {
      e.bInUse = false;
      m_lastRemoved = name;
      m_bRemove = true;
      m_cv.notify_all();
      return;
    }
  }
  // A key the watcher never saw inserted signals nothing.
}

DevEvent CDevEventWatcher::Wait(std::string& name) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Insert wins over remove, remove over cancel; only the returned flag is cleared, so a pending
  // remove comes with the next call.
  m_cv.wait(lock, [this] { return m_bInsert || m_bRemove || m_bCancel; });
  if (m_bInsert) {
    m_bInsert = false;
    name = m_lastInserted;
    return DEV_EVENT_INSERT;
  }
  if (m_bRemove) {
    m_bRemove = false;
    name = m_lastRemoved;
    return DEV_EVENT_REMOVE;
  }
  m_bCancel = false;
  return DEV_EVENT_CANCEL;
}

void CDevEventWatcher::Cancel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bCancel = true;
  m_cv.notify_all();
}

}  // namespace skf
