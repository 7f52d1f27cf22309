// Module-wide state of libMovraSKF.so: the device library, the log and the
// registry of every handle the module gave out. Loaded on the first SKF_
// call, released when the module is unloaded.
#ifndef SKF_FRAME_SKFMODULE_H
#define SKF_FRAME_SKFMODULE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "devlib/UKeyDeviceLib.h"
#include "devlib/UKeyLoader.h"
#include "frame/SkfLog.h"
#include "paxlet/Secret.h"
#include "skf/SKF.h"

namespace skf {

class CDevEventWatcher;

// Every handle the module hands out derives from this. The registry holds a
// reference; a call holds its own for as long as it runs, so closing a handle
// never frees an object under a running call.
class CSkfHandle {
 public:
  virtual ~CSkfHandle() = default;
  // The device handle this object belongs to (null for a device itself):
  // disconnecting that device closes it too.
  virtual HANDLE Owner() const { return nullptr; }
  // Serialises the calls on this one object (its state is not shared).
  std::mutex& CallMutex() { return m_callMutex; }
  // The value the registry gave this object (set once, when registered).
  HANDLE Self() const { return m_hSelf; }

 private:
  friend class CSkfModule;
  std::mutex m_callMutex;
  HANDLE m_hSelf = nullptr;
};

// A PIN held for the file calls' own logins; wiped when replaced or cleared.
class CPinCacheEntry {
 public:
  ~CPinCacheEntry() { Clear(); }
  void Set(const char* pszPin);
  void Clear();
  const paxlet::SecretString& Value() const { return m_pin; }

 private:
  paxlet::SecretString m_pin;
};

// The PINs an application handle verified: the file calls log in with them,
// on that handle's key only.
struct CKeptPins {
  std::mutex mutex;
  CPinCacheEntry user, admin;
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    user.Clear();
    admin.Clear();
  }
};

class CSkfModule {
 public:
  static CSkfModule& Instance();

  // The device library's table, or null when it could not be loaded.
  UK_FUNCTION_LIST* Lib() const { return m_lib.pList; }
  CSkfLog& Log() { return m_log; }

  // Takes ownership; returns the handle value given to the caller. Values
  // come from a counter and are never given out twice while the process
  // lives, so a closed handle never names a later object.
  HANDLE Register(std::shared_ptr<CSkfHandle> object);
  // The object behind a handle when it is one of ours and of type T; the
  // reference keeps it alive for the caller even if the handle is closed.
  template <typename T>
  std::shared_ptr<T> Find(HANDLE h) {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    auto it = m_handles.find(h);
    return it == m_handles.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // Closes the handle; false when it is not one of ours. The object goes
  // when its last running call ends.
  bool Release(HANDLE h);
  // Closes every handle owned by the device handle hDev.
  void ReleaseOwnedBy(HANDLE hDev);

  // The device-event watcher: made by the first wait, kept until unload.
  // Null after a cancel (it is not started again).
  std::shared_ptr<CDevEventWatcher> Watcher(bool bStart);
  void CancelWatcher();

  void Shutdown();
  ~CSkfModule();

 private:
  CSkfModule();
  std::mutex m_watcherMutex;
  std::shared_ptr<CDevEventWatcher> m_watcher;
  bool m_bWatcherCancelled = false;
  devlib::LoadedDeviceLib m_lib;
  CSkfLog m_log;
  std::mutex m_handleMutex;
  uintptr_t m_nextHandle = 0;
  std::unordered_map<HANDLE, std::shared_ptr<CSkfHandle>> m_handles;
};

inline CSkfLog& Log() { return CSkfModule::Instance().Log(); }

}  // namespace skf

// Logging shorthands: every message names the function that writes it.
#define SKF_LOG(level, fmt, ...) ::skf::Log().Write(level, "[%s(%d)]" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define SKF_ERR(fmt, ...) SKF_LOG(::skf::LOG_ERROR, fmt, ##__VA_ARGS__)
#define SKF_DBG(fmt, ...) SKF_LOG(::skf::LOG_DEBUG, fmt, ##__VA_ARGS__)
// A required pointer: logs "Null Pointer: <name>" and returns the code when null.
#define SKF_REQUIRE(ptr, code)                                                                    \
  do {                                                                                            \
    if ((ptr) == nullptr) {                                                                       \
      ::skf::Log().Write(::skf::LOG_ERROR, "[%s(%d)]Null Pointer: %s", __func__, __LINE__, #ptr); \
      return (code);                                                                              \
    }                                                                                             \
  } while (0)

#endif
