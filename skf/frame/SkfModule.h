// Module-wide state of libMovraSKF.so: the device library, the log, the PIN
// cache and the registry of every handle the module gave out. Loaded on the
// first SKF_ call, released when the module is unloaded.
#ifndef SKF_FRAME_SKFMODULE_H
#define SKF_FRAME_SKFMODULE_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "devlib/UKeyDeviceLib.h"
#include "devlib/UKeyLoader.h"
#include "frame/SkfLog.h"
#include "skf/SKF.h"

namespace skf {

class CDevEventWatcher;

// Every handle the module hands out derives from this; the registry owns them.
class CSkfHandle {
 public:
  virtual ~CSkfHandle() = default;
};

// A PIN held for the file calls' own logins; wiped when replaced or cleared.
class CPinCacheEntry {
 public:
  ~CPinCacheEntry() { Clear(); }
  void Set(const char* pszPin);
  void Clear();
  const std::string& Value() const { return m_pin; }

 private:
  std::string m_pin;
};

class CSkfModule {
 public:
  static CSkfModule& Instance();

  // The device library's table, or null when it could not be loaded.
  UK_FUNCTION_LIST* Lib() const { return m_lib.pList; }
  CSkfLog& Log() { return m_log; }

  CPinCacheEntry& AdminPin() { return m_adminPin; }
  CPinCacheEntry& UserPin() { return m_userPin; }
  std::mutex& PinMutex() { return m_pinMutex; }

  // Takes ownership; returns the handle value given to the caller.
  HANDLE Register(std::unique_ptr<CSkfHandle> object);
  // The object behind a handle when it is one of ours and of type T.
  template <typename T>
  T* Find(HANDLE h) {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    auto it = m_handles.find(h);
    return it == m_handles.end() ? nullptr : dynamic_cast<T*>(it->second.get());
  }
  // Frees the handle; false when it is not one of ours.
  bool Release(HANDLE h);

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
  CPinCacheEntry m_adminPin, m_userPin;
  std::mutex m_pinMutex;
  std::mutex m_handleMutex;
  std::unordered_map<HANDLE, std::unique_ptr<CSkfHandle>> m_handles;
};

inline CSkfLog& Log() { return CSkfModule::Instance().Log(); }

}  // namespace skf

// Logging shorthands: every message names the function that writes it.
#define SKF_LOG(level, fmt, ...) ::skf::Log().Write(level, "[%s(%d)]" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define SKF_ERR(fmt, ...) SKF_LOG(::skf::LOG_ERROR, fmt, ##__VA_ARGS__)
#define SKF_DBG(fmt, ...) SKF_LOG(::skf::LOG_DEBUG, fmt, ##__VA_ARGS__)
// A required pointer: logs "Null Pointer: <name>" and returns the code when null.
#define SKF_REQUIRE(ptr, code)                                    \
  do {                                                            \
    if ((ptr) == nullptr) {                                       \
      ::skf::Log().Write(::skf::LOG_ERROR, "[%s(%d)]Null Pointer: %s", __func__, __LINE__, #ptr); \
      return (code);                                              \
    }                                                             \
  } while (0)

#endif
