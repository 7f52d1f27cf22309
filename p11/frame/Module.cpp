#include "frame/Module.h"

#include <algorithm>

#include "device/VexaDev.h"

namespace p11 {
namespace {

// The module's own mutex functions, used when the application allows OS locking.
CK_RV OwnCreateMutex(CK_VOID_PTR_PTR ppMutex) {
  *ppMutex = new (std::nothrow) std::mutex;
  return *ppMutex != nullptr ? CKR_OK : CKR_HOST_MEMORY;
}
CK_RV OwnDestroyMutex(CK_VOID_PTR pMutex) {
  delete static_cast<std::mutex*>(pMutex);
  return CKR_OK;
}
CK_RV OwnLockMutex(CK_VOID_PTR pMutex) {
  static_cast<std::mutex*>(pMutex)->lock();
  return CKR_OK;
}
CK_RV OwnUnlockMutex(CK_VOID_PTR pMutex) {
  static_cast<std::mutex*>(pMutex)->unlock();
  return CKR_OK;
}

// Initialise and finalise race with each other, not with the calls they frame.
std::mutex g_lifecycleMutex;

}  // namespace

// The module's state lives as long as the process. Applications close
// sessions and finalise from their own exit handlers (OpenSSL's engine and
// provider do), which may run after this library's static destructors; a
// destroyed module would crash them, a kept one answers. The pointer keeps it
// reachable, so leak checkers do not count it.
CP11Module& CP11Module::Instance() {
  static CP11Module* const pModule = new CP11Module;
  return *pModule;
}

namespace {

// What exit does take: the PIN the module holds for a login, wiped even when
// the application never calls C_Finalize. Everything else stays usable.
struct CExitWipe {
  ~CExitWipe() { CP11Module::Instance().PinCache().Clear(); }
} g_exitWipe;

}  // namespace

CP11Module::CLock::CLock(CP11Module& module) : m_module(module) {
  if (module.m_pfnLock == nullptr) return;
  m_rv = module.m_pfnLock(module.m_pMutex);
  m_bHeld = m_rv == CKR_OK;
}

CP11Module::CLock::~CLock() {
  if (m_bHeld) m_module.m_pfnUnlock(m_module.m_pMutex);
}

CK_RV CP11Module::Initialize(CK_VOID_PTR pInitArgs) {
  std::lock_guard<std::mutex> guard(g_lifecycleMutex);
  if (m_bInitialized) return LOG_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_CREATEMUTEX pfnCreate = nullptr;
  CK_DESTROYMUTEX pfnDestroy = nullptr;
  CK_LOCKMUTEX pfnLock = nullptr;
  CK_UNLOCKMUTEX pfnUnlock = nullptr;
  if (pInitArgs != nullptr) {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args->pReserved != nullptr) return LOG_RV(CKR_ARGUMENTS_BAD);
    int nGiven = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                 (args->UnlockMutex != nullptr);
    if (nGiven != 0 && nGiven != 4) return LOG_RV(CKR_ARGUMENTS_BAD);
    if (nGiven == 4) {
      pfnCreate = args->CreateMutex;
      pfnDestroy = args->DestroyMutex;
      pfnLock = args->LockMutex;
      pfnUnlock = args->UnlockMutex;
    } else if ((args->flags & CKF_OS_LOCKING_OK) != 0) {
      pfnCreate = OwnCreateMutex;
      pfnDestroy = OwnDestroyMutex;
      pfnLock = OwnLockMutex;
      pfnUnlock = OwnUnlockMutex;
    }
  }
  auto pDev = std::make_unique<CVexaDev>();
  CK_RV rv = pDev->OpenLib();
  if (rv != CKR_OK) return LOG_RV(CKR_GENERAL_ERROR);
  std::vector<std::string> names;
  rv = pDev->BuildSlots(CVexaDev::kSlotCount, names);
  if (rv != CKR_OK) {
    pDev->CloseLib();
    return LOG_RV(CKR_GENERAL_ERROR);
  }
  CK_VOID_PTR pMutex = nullptr;
  if (pfnCreate != nullptr) {
    rv = pfnCreate(&pMutex);
    if (rv != CKR_OK) {
      pDev->CloseLib();
      return LOG_RV(rv);
    }
  }
  m_pDev = std::move(pDev);
  for (size_t i = 0; i < CVexaDev::kSlotCount; ++i) {
    auto slot = std::make_unique<CSlot>(static_cast<CK_SLOT_ID>(i + 1), *m_pDev);
    slot->Bind(i < names.size() ? names[i] : std::string());
    m_slots[slot->Id()] = std::move(slot);
  }
  m_pfnCreate = pfnCreate;
  m_pfnDestroy = pfnDestroy;
  m_pfnLock = pfnLock;
  m_pfnUnlock = pfnUnlock;
  m_pMutex = pMutex;
  m_bInitialized = true;
  return CKR_OK;
}

void CP11Module::ReleaseAll() {
  m_sessions.clear();
  m_slots.clear();
  if (m_pDev) m_pDev->CloseLib();
  m_pDev.reset();
  m_pinCache.Clear();
}

CK_RV CP11Module::Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return LOG_RV(CKR_ARGUMENTS_BAD);
  std::lock_guard<std::mutex> guard(g_lifecycleMutex);
  if (!m_bInitialized) return LOG_RV(CKR_CRYPTOKI_NOT_INITIALIZED);
  {
    CLock lock(*this);
    // Sessions first: they end the operations that still use device handles.
    for (auto& [h, session] : m_sessions) {
      session->EndOperations();
      session->Slot().DetachSession(session.get());
    }
    ReleaseAll();
    m_bInitialized = false;
  }
  if (m_pfnDestroy != nullptr && m_pMutex != nullptr) m_pfnDestroy(m_pMutex);
  m_pfnCreate = nullptr;
  m_pfnDestroy = nullptr;
  m_pfnLock = nullptr;
  m_pfnUnlock = nullptr;
  m_pMutex = nullptr;
  return CKR_OK;
}

CSlot* CP11Module::FindSlot(CK_SLOT_ID id) {
  auto it = m_slots.find(id);
  return it == m_slots.end() ? nullptr : it->second.get();
}

CSession* CP11Module::FindSession(CK_SESSION_HANDLE h) {
  auto it = m_sessions.find(h);
  return it == m_sessions.end() ? nullptr : it->second.get();
}

CK_RV CP11Module::GetSlotList(bool bTokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pSlotList == nullptr) {
    for (auto& [id, slot] : m_slots) {
      if (slot->Poll()) CloseAllSessions(*slot);
    }
  }
  std::vector<CK_SLOT_ID> ids;
  for (auto& [id, slot] : m_slots) {
    if (!bTokenPresent || slot->HoldsToken()) ids.push_back(id);
  }
  if (pSlotList == nullptr) {
    *pulCount = ids.size();
    return CKR_OK;
  }
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ids.size();
  return CKR_OK;
}

void CP11Module::CheckSlot(CSlot& slot) {
  if (slot.Check()) CloseAllSessions(slot);
}

CK_RV CP11Module::OpenSession(CSlot& slot, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY notify,
                              CK_SESSION_HANDLE_PTR phSession) {
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  CheckSlot(slot);
  CK_RV rv = slot.OpenForSession();
  if (rv != CKR_OK) return rv;
  if ((flags & CKF_RW_SESSION) == 0 && slot.LoginState() == LOGIN_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE h = m_nextSession++;
  // The module's table owns the session before the slot points at it, and a
  // session that fails to open (an error or a throw) leaves neither: a throw
  // must not leave the slot holding a pointer to a freed session.
  CSession* pSession = (m_sessions[h] = std::make_unique<CSession>(h, slot, flags, pApplication, notify)).get();
  try {
    slot.AttachSession(pSession);
  } catch (...) {
    m_sessions.erase(h);
    throw;
  }
  // Public objects appear with the first session; later sessions find them
  // listed, along with any another process has put on the key meanwhile.
  try {
    rv = slot.RefreshPublicObjects();
  } catch (...) {
    slot.DetachSession(pSession);
    m_sessions.erase(h);
    throw;
  }
  if (rv != CKR_OK) {
    slot.DetachSession(pSession);
    m_sessions.erase(h);
    return rv;
  }
  *phSession = h;
  return CKR_OK;
}

CK_RV CP11Module::CloseSession(CSession& session) {
  CK_SESSION_HANDLE h = session.Handle();
  session.EndOperations();
  session.Slot().DetachSession(&session);
  m_sessions.erase(h);
  return CKR_OK;
}

CK_RV CP11Module::CloseAllSessions(CSlot& slot) {
  std::vector<CK_SESSION_HANDLE> handles;
  for (const CSlotSession* s : slot.Sessions()) handles.push_back(s->Handle());
  for (CK_SESSION_HANDLE h : handles) {
    auto it = m_sessions.find(h);
    if (it != m_sessions.end()) CloseSession(*it->second);
  }
  return CKR_OK;
}

}  // namespace p11
