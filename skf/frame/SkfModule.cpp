#include "frame/SkfModule.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/DevEventWatcher.h"
#include "frame/IniFile.h"

namespace skf {

void CPinCacheEntry::Set(const char* pszPin) {
  m_pin.assign(pszPin, pszPin != nullptr ? strnlen(pszPin, UK_PIN_MAX_LEN + 1) : 0);
}

void CPinCacheEntry::Clear() { m_pin.clear(); }

namespace {
CSkfModule* s_module = nullptr;
std::once_flag s_once;

// Process detach: stop the watcher, finalize and unload the device library,
// free what callers left open. A static object's destructor is registered
// with this module's own handle, so it runs when the module is unloaded
// (dlclose) or, at process exit, before OpenSSL's own clean-up (registered
// earlier), while OpenSSL still works. (A plain atexit would do the same
// under glibc, but a sanitizer that intercepts atexit loses the module's
// handle and calls the function after the module is gone.)
struct ModuleUnloader {
  ~ModuleUnloader() {
    delete s_module;
    s_module = nullptr;
  }
};
}  // namespace

CSkfModule& CSkfModule::Instance() {
  std::call_once(s_once, [] {
    OPENSSL_init_crypto(0, nullptr);
    s_module = new CSkfModule();
    static ModuleUnloader unloader;
  });
  return *s_module;
}

CSkfModule::~CSkfModule() { Shutdown(); }

std::shared_ptr<CDevEventWatcher> CSkfModule::Watcher(bool bStart) {
  std::lock_guard<std::mutex> lock(m_watcherMutex);
  if (!m_watcher && bStart && !m_bWatcherCancelled && m_lib.pList != nullptr) {
    m_watcher = std::make_shared<CDevEventWatcher>(m_lib.pList);
  }
  return m_watcher;
}

void CSkfModule::CancelWatcher() {
  std::shared_ptr<CDevEventWatcher> doomed;
  {
    std::lock_guard<std::mutex> lock(m_watcherMutex);
    if (m_watcher) m_bWatcherCancelled = true;
    if (m_watcher) m_watcher->Cancel();
    doomed = std::move(m_watcher);
  }
  // Destroying it joins the thread; a waiter still inside Wait holds its own
  // reference (see CDevEventWatcher), so the object outlives it.
}

CSkfModule::CSkfModule() {
  std::string folder = devlib::FolderOf(reinterpret_cast<const void*>(&CSkfModule::Instance));
  std::string ini;
  int nLevel = 5;
  if (ReadSmallFile(folder + "/config.ini", ini)) nLevel = ReadIniInt(ini, "exe_config", "loglevel", 5);
  const char* stem = std::getenv("PAXLET_SKF_LOG");
  m_log.Configure(nLevel, stem != nullptr && stem[0] != '\0' ? stem : DefaultLogStem());
  if (!devlib::LoadDeviceLib(reinterpret_cast<const void*>(&CSkfModule::Instance), "ORVA_UKEY", m_lib)) {
    m_log.Write(LOG_ERROR, "无法加载动态库tarvel (%s/%s)", folder.c_str(), UK_LIBRARY_FILE);
  }
}

HANDLE CSkfModule::Register(std::shared_ptr<CSkfHandle> object) {
  std::lock_guard<std::mutex> lock(m_handleMutex);
  // Small numbers in a range no allocation uses; 2^60 handles never run out.
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5000) + (++m_nextHandle << 4));
  object->m_hSelf = h;
  m_handles[h] = std::move(object);
  return h;
}

bool CSkfModule::Release(HANDLE h) {
  std::shared_ptr<CSkfHandle> doomed;
  {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    auto it = m_handles.find(h);
    if (it == m_handles.end()) return false;
    doomed = std::move(it->second);
    m_handles.erase(it);
  }
  return true;  // destroyed outside the lock (or by the last running call)
}

void CSkfModule::ReleaseOwnedBy(HANDLE hDev) {
  std::vector<std::shared_ptr<CSkfHandle>> doomed;
  {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    for (auto it = m_handles.begin(); it != m_handles.end();) {
      if (it->second->Owner() == hDev) {
        doomed.push_back(std::move(it->second));
        it = m_handles.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void CSkfModule::Shutdown() {
  CancelWatcher();
  {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    m_handles.clear();
  }
  devlib::UnloadDeviceLib(m_lib);
}

}  // namespace skf
