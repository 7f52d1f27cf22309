// Device arrival and removal. On Linux a plugged virtual key is a folder in
// the key folder (PAXLET_UKEY_DIR, default $PAXLET_HOME/ukeys); the watcher
// thread follows that folder with inotify: a folder appearing there whose
// device name the library accepts (CheckDevice) is an insertion, one leaving
// it that the watcher had seen is a removal. Insert, remove and cancel are
// auto-reset signals: each wakes one waiter once.
#ifndef SKF_FRAME_DEVEVENTWATCHER_H
#define SKF_FRAME_DEVEVENTWATCHER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "devlib/UKeyDeviceLib.h"

namespace skf {

enum DevEvent : int { DEV_EVENT_CANCEL = 0, DEV_EVENT_INSERT = 1, DEV_EVENT_REMOVE = 2 };

std::string PluggedKeyFolder();

class CDevEventWatcher {
 public:
  explicit CDevEventWatcher(UK_FUNCTION_LIST* pList);
  ~CDevEventWatcher();
  CDevEventWatcher(const CDevEventWatcher&) = delete;
  CDevEventWatcher& operator=(const CDevEventWatcher&) = delete;

  // Blocks until a signal; the name is that of the last inserted or removed key.
  DevEvent Wait(std::string& name);
  void Cancel();

 private:
  static constexpr int kTableSize = 16;
  struct Entry {
    bool bInUse = false;
    std::string name;
  };
  void Run();
  void OnArrival(const std::string& name);
  void OnRemoval(const std::string& name);

  UK_FUNCTION_LIST* m_pList;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bInsert = false, m_bRemove = false, m_bCancel = false;
  Entry m_table[kTableSize];
  std::string m_lastInserted, m_lastRemoved;
  int m_inotify = -1, m_wakeFd = -1;
  std::thread m_thread;
};

}  // namespace skf

#endif
