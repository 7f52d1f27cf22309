// CP11Module: the module state of one process (initialisation, locking,
// slots, sessions, the PIN cache) and the frame every C_ call runs in.
#ifndef P11_FRAME_MODULE_H
#define P11_FRAME_MODULE_H

#include <map>
#include <memory>
#include <mutex>

#include "common/ModuleLog.h"
#include "common/Pkcs11.h"
#include "device/DevLib.h"
#include "login/PinLogin.h"
#include "session_mgr/Session.h"
#include "slot_mgr/Slot.h"

namespace p11 {

class CP11Module {
 public:
  static CP11Module& Instance();

  CK_RV Initialize(CK_VOID_PTR pInitArgs);
  CK_RV Finalize(CK_VOID_PTR pReserved);
  bool Initialized() const { return m_bInitialized; }

  // The frame: initialised check, module lock, slot or session lookup, the
  // work, and one log line for a failure (nLine names the call site).
  template <typename F>
  CK_RV WithModule(int nLine, F&& fn);
  template <typename F>
  CK_RV WithSlot(CK_SLOT_ID slotID, int nLine, F&& fn);
  template <typename F>
  CK_RV WithSession(CK_SESSION_HANDLE hSession, int nLine, F&& fn);

  // Calls that change the module's own tables.
  CK_RV GetSlotList(bool bTokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
  CK_RV OpenSession(CSlot& slot, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR phSession);
  CK_RV CloseSession(CSession& session);
  CK_RV CloseAllSessions(CSlot& slot);
  // Re-scan of one slot: a lost key closes the slot's sessions.
  void CheckSlot(CSlot& slot);
  CPinCache& PinCache() { return m_pinCache; }

 private:
  // The module lock: the application's callbacks, our own mutex, or none.
  class CLock {
   public:
    explicit CLock(CP11Module& module);
    ~CLock();
    CK_RV Result() const { return m_rv; }

   private:
    CP11Module& m_module;
    CK_RV m_rv = CKR_OK;
    bool m_bHeld = false;
  };

  CSlot* FindSlot(CK_SLOT_ID id);
  CSession* FindSession(CK_SESSION_HANDLE h);
  void ReleaseAll();

  bool m_bInitialized = false;
  CK_CREATEMUTEX m_pfnCreate = nullptr;
  CK_DESTROYMUTEX m_pfnDestroy = nullptr;
  CK_LOCKMUTEX m_pfnLock = nullptr;
  CK_UNLOCKMUTEX m_pfnUnlock = nullptr;
  CK_VOID_PTR m_pMutex = nullptr;
  std::unique_ptr<CDevLib> m_pDev;
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> m_slots;
  std::map<CK_SESSION_HANDLE, std::unique_ptr<CSession>> m_sessions;
  CK_SESSION_HANDLE m_nextSession = 1;
  CPinCache m_pinCache;
};

template <typename F>
CK_RV CP11Module::WithModule(int nLine, F&& fn) {
  if (!m_bInitialized) return LogRv(CKR_CRYPTOKI_NOT_INITIALIZED, nLine);
  CLock lock(*this);
  if (lock.Result() != CKR_OK) return LogRv(lock.Result(), nLine);
  return LogRv(fn(), nLine);
}

template <typename F>
CK_RV CP11Module::WithSlot(CK_SLOT_ID slotID, int nLine, F&& fn) {
  return WithModule(nLine, [&]() -> CK_RV {
    CSlot* pSlot = FindSlot(slotID);
    return pSlot == nullptr ? CKR_SLOT_ID_INVALID : fn(*pSlot);
  });
}

template <typename F>
CK_RV CP11Module::WithSession(CK_SESSION_HANDLE hSession, int nLine, F&& fn) {
  return WithModule(nLine, [&]() -> CK_RV {
    CSession* pSession = FindSession(hSession);
    return pSession == nullptr ? CKR_SESSION_HANDLE_INVALID : fn(*pSession);
  });
}

}  // namespace p11

#endif
