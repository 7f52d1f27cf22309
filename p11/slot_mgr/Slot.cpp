#include "slot_mgr/Slot.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/ModuleLog.h"
#include "login/PinLogin.h"

namespace p11 {
namespace {

// Object handles are unique across slots for the life of the process.
std::atomic<CK_OBJECT_HANDLE> g_nextObjectHandle{1};

constexpr CK_ULONG kMinPinLen = 6;
constexpr CK_ULONG kMaxPinLen = 16;

bool SameTokenObject(const CP11Object& a, const CP11Object& b) {
  return a.Locator() != 0 && a.Locator() == b.Locator() && a.Class() == b.Class() && a.IsPrivate() == b.IsPrivate();
}

// A session pair's container that no session can end any more: its process
// is gone, or it is ours and none of our objects holds it (its session's
// removal failed, say after a logout).
bool IsOrphanSessionPair(long nOwner, uint32_t loc, const std::vector<std::unique_ptr<CP11Object>>& objects) {
  if (nOwner != static_cast<long>(::getpid())) return ::kill(static_cast<pid_t>(nOwner), 0) != 0 && errno == ESRCH;
  return std::none_of(objects.begin(), objects.end(), [&](const std::unique_ptr<CP11Object>& o) {
    uint32_t other = o->Locator();
    return other != 0 && LocatorKind(other) != LOC_KIND_DATA && LocatorIndex(other) == LocatorIndex(loc) &&
           LocatorPair(other) == LocatorPair(loc);
  });
}

}  // namespace

CSlot::~CSlot() { CloseToken(); }

void CSlot::Bind(const std::string& name) {
  m_name = name;
  m_nState = name.empty() ? TOKEN_ABSENT : TOKEN_PRESENT;
}

bool CSlot::Poll() {
  int nState = TOKEN_ABSENT;
  if (m_dev.PollSlot(m_name, nState) != CKR_OK) return false;
  return TakeState(nState, false);
}

bool CSlot::Check() {
  int nState = TOKEN_ABSENT;
  if (m_dev.CheckSlot(m_name, m_hDev, nState) != CKR_OK) return false;
  // The open handle has just answered: the token stays open.
  bool bLost = TakeState(nState, true);
  // The key may be back already (the same one or another): bind it now.
  if (bLost && m_dev.CheckSlot(m_name, nullptr, nState) == CKR_OK) TakeState(nState, true);
  return bLost;
}

bool CSlot::TakeState(int nState, bool bKeepOpen) {
  bool bLost = HoldsToken() && nState == TOKEN_ABSENT;
  if (bLost) {
    CloseToken();
    m_name.clear();
  }
  // Without bKeepOpen an open token drops to "present", and the next call
  // that needs it re-reads the token information through the handle.
  if (!(bKeepOpen && m_nState == TOKEN_OPEN && nState == TOKEN_PRESENT)) m_nState = nState;
  return bLost;
}

void CSlot::CloseToken() {
  m_objects.clear();
  m_bPublicCurrent = false;
  if (m_hDev != nullptr) m_dev.CloseToken(m_hDev);
  m_hDev = nullptr;
  m_nLogin = LOGIN_NOBODY;
  m_bMechanismsRead = false;
  if (m_nState == TOKEN_OPEN) m_nState = TOKEN_PRESENT;
}

void CSlot::ReleaseToken() {
  // PKCS#11 logs the token out with its last session. Logins belong to the
  // device handle; one that cannot be undone on it goes with the handle.
  if (m_nLogin != LOGIN_NOBODY && m_hDev != nullptr &&
      LOG_RV(m_dev.LogoutUser(m_hDev, m_nLogin != LOGIN_SO)) != CKR_OK) {
    CloseToken();
    return;
  }
  m_nLogin = LOGIN_NOBODY;
  m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(),
                                 [](const std::unique_ptr<CP11Object>& o) { return o->IsPrivate(); }),
                  m_objects.end());
  // Applications that open a session per operation would otherwise open the
  // key and read its public keys and certificates each time. The next call
  // that asks for the token information re-reads it through the handle, as
  // after a closed token, and the slot check finds a key pulled meanwhile
  // through the same handle.
  if (m_nState == TOKEN_OPEN) m_nState = TOKEN_PRESENT;
}

CK_RV CSlot::OpenToken() {
  if (!HoldsToken()) return CKR_TOKEN_NOT_PRESENT;
  if (m_nState == TOKEN_OPEN && m_hDev != nullptr) return CKR_OK;
  if (m_hDev == nullptr) {
    CK_RV rv = m_dev.OpenToken(m_name, &m_hDev);
    if (rv != CKR_OK) return rv;
    rv = m_dev.FillTokenInfo(m_hDev, &m_tokenInfo);
    if (rv != CKR_OK) {
      m_dev.CloseToken(m_hDev);
      m_hDev = nullptr;
      return rv;
    }
  } else if (m_dev.FillTokenInfo(m_hDev, &m_tokenInfo) != CKR_OK) {
    m_dev.CloseToken(m_hDev);
    m_hDev = nullptr;
    CK_RV rv = m_dev.OpenToken(m_name, &m_hDev);
    if (rv == CKR_OK) rv = m_dev.FillTokenInfo(m_hDev, &m_tokenInfo);
    if (rv != CKR_OK) return rv;
  }
  m_nState = TOKEN_OPEN;
  return CKR_OK;
}

CK_RV CSlot::OpenForSession() {
  if (HoldsToken() && m_hDev != nullptr) return CKR_OK;
  return OpenToken();
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* pInfo) {
  m_dev.FillSlotInfo(m_name, pInfo);
  return CKR_OK;
}

CK_RV CSlot::GetTokenInfo(CK_TOKEN_INFO* pInfo) {
  CK_RV rv = OpenToken();
  if (rv != CKR_OK) return rv;
  *pInfo = m_tokenInfo;
  pInfo->ulSessionCount = m_sessions.size();
  pInfo->ulRwSessionCount = RwSessionCount();
  return CKR_OK;
}

CK_RV CSlot::GetMechanismList(CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  CK_RV rv = OpenToken();
  if (rv != CKR_OK) return rv;
  if (!m_bMechanismsRead) {
    rv = m_dev.ListMechanisms(m_hDev, m_mechanisms);
    if (rv != CKR_OK) return rv;
    m_bMechanismsRead = true;
  }
  if (pList == nullptr) {
    *pulCount = m_mechanisms.size();
    return CKR_OK;
  }
  if (*pulCount < m_mechanisms.size()) {
    *pulCount = m_mechanisms.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(m_mechanisms.begin(), m_mechanisms.end(), pList);
  *pulCount = m_mechanisms.size();
  return CKR_OK;
}

CK_RV CSlot::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  CK_ULONG ulCount = 0;
  CK_RV rv = GetMechanismList(nullptr, &ulCount);
  if (rv != CKR_OK) return rv;
  if (std::find(m_mechanisms.begin(), m_mechanisms.end(), type) == m_mechanisms.end()) {
    return CKR_MECHANISM_INVALID;
  }
  return m_dev.FillMechanismInfo(type, pInfo);
}

CK_RV CSlot::InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  CK_RV rv = OpenToken();
  if (rv != CKR_OK) return rv;
  if (!m_sessions.empty()) return CKR_SESSION_EXISTS;
  if (ulPinLen < kMinPinLen || ulPinLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  // The label arrives as 32 blank-padded bytes.
  char szLabel[33] = {};
  std::memcpy(szLabel, pLabel, 32);
  for (int i = 31; i >= 0 && (szLabel[i] == ' ' || szLabel[i] == '\0'); --i) szLabel[i] = '\0';
  rv = m_dev.InitTokenPin(m_hDev, pPin, ulPinLen, szLabel);
  if (rv != CKR_OK) return rv;
  // Everything on the key is gone; so are the objects that mirrored it.
  m_objects.clear();
  m_bPublicCurrent = false;
  return CKR_OK;
}

void CSlot::AttachSession(CSlotSession* pSession) { m_sessions.push_back(pSession); }

void CSlot::DetachSession(CSlotSession* pSession) {
  m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), pSession), m_sessions.end());
  RemoveSessionObjects(pSession->Handle());
  if (m_sessions.empty()) ReleaseToken();
}

CK_ULONG CSlot::RwSessionCount() const {
  return static_cast<CK_ULONG>(
      std::count_if(m_sessions.begin(), m_sessions.end(), [](const CSlotSession* s) { return s->IsReadWrite(); }));
}

CK_STATE CSlot::SessionStateFor(bool bReadWrite) const {
  if (!bReadWrite) return m_nLogin == LOGIN_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  if (m_nLogin == LOGIN_SO) return CKS_RW_SO_FUNCTIONS;
  return m_nLogin == LOGIN_USER ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
}

void CSlot::RefreshSessionStates() {
  for (CSlotSession* s : m_sessions) s->SetState(SessionStateFor(s->IsReadWrite()));
}

CK_RV CSlot::Login(CSlotSession& session, CK_USER_TYPE userType, const uint8_t* pbPin, size_t ulLen, CPinCache& cache) {
  (void)session;
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (userType == CKU_SO &&
      std::any_of(m_sessions.begin(), m_sessions.end(), [](const CSlotSession* s) { return !s->IsReadWrite(); })) {
    return CKR_SESSION_READ_ONLY_EXISTS;
  }
  if (ulLen < kMinPinLen || ulLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  int nWanted = userType == CKU_SO ? LOGIN_SO : LOGIN_USER;
  // One identity at a time: the key's logins belong to the one device handle.
  if (m_nLogin != LOGIN_NOBODY && m_nLogin != nWanted) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  CK_RV rv = OpenToken();
  if (rv != CKR_OK) return rv;
  rv = LoginToKey(m_dev, m_hDev, userType, pbPin, ulLen, cache);
  if (rv != CKR_OK) return rv;
  m_nLogin = nWanted;
  RefreshSessionStates();
  // Private objects become visible now; failing to read them does not undo the login.
  LoadObjects(true);
  return CKR_OK;
}

CK_RV CSlot::Logout(CSlotSession& session) {
  CK_STATE state = session.State();
  if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION) return CKR_USER_NOT_LOGGED_IN;
  CK_RV rv = m_dev.LogoutUser(m_hDev, m_nLogin != LOGIN_SO);
  m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(),
                                 [](const std::unique_ptr<CP11Object>& o) { return o->IsPrivate(); }),
                  m_objects.end());
  m_nLogin = LOGIN_NOBODY;
  RefreshSessionStates();
  return rv;
}

CK_RV CSlot::RefreshPublicObjects() {
  if (m_hDev == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Asked before reading, so a change made during the read moves the
  // generation past the one kept here.
  uint32_t ulGeneration = 0;
  bool bKnown = m_dev.ObjectGeneration(m_hDev, ulGeneration);
  if (bKnown && m_bPublicCurrent && ulGeneration == m_ulPublicGeneration) return CKR_OK;
  // The first session after a release reads the key afresh, as when the key
  // was opened anew: objects another process changed or removed meanwhile
  // go. Only public token objects are left then (the logout took the private
  // ones, the closed sessions theirs), and no session holds a handle of one.
  if (m_sessions.size() <= 1) m_objects.clear();
  bool bComplete = false;
  CK_RV rv = LoadObjects(false, &bComplete);
  // An object that could not be read is tried again by the next session.
  m_bPublicCurrent = bKnown && rv == CKR_OK && bComplete;
  m_ulPublicGeneration = ulGeneration;
  return rv;
}

CK_RV CSlot::LoadObjects(bool bPrivate, bool* pbComplete) {
  if (pbComplete != nullptr) *pbComplete = false;
  if (m_hDev == nullptr) return CKR_TOKEN_NOT_PRESENT;
  std::vector<OBJECT_DESCRIPTOR> found;
  CK_RV rv = m_dev.LoadObjects(m_hDev, bPrivate, found);
  if (rv != CKR_OK) return rv;
  bool bComplete = true;
  for (const auto& desc : found) {
    long nOwner = 0;
    if (SessionPairOwner(desc.label, nOwner)) {
      // Session pairs are objects of their sessions, never token objects. An
      // orphan is removed once the key is logged in (the key asks for that).
      if (bPrivate && IsOrphanSessionPair(nOwner, desc.ulLocator, m_objects)) {
        LOG_RV(m_dev.RemoveKeyPair(m_hDev, desc.ulLocator));
      }
      continue;
    }
    std::unique_ptr<CP11Object> obj = ObjectFromDescriptor(desc, bPrivate);
    if (!obj) continue;
    bool bKnown = std::any_of(m_objects.begin(), m_objects.end(),
                              [&](const std::unique_ptr<CP11Object>& o) { return SameTokenObject(*o, *obj); });
    if (bKnown) continue;
    // One unreadable object (say, a certificate that does not parse) does not hide the others.
    if (LOG_RV(obj->LoadFromToken(Device())) != CKR_OK) {
      bComplete = false;
      continue;
    }
    AddObject(std::move(obj));
  }
  if (pbComplete != nullptr) *pbComplete = bComplete;
  return CKR_OK;
}

CK_OBJECT_HANDLE CSlot::AddObject(std::unique_ptr<CP11Object> obj) {
  CK_OBJECT_HANDLE h = g_nextObjectHandle++;
  obj->m_hObject = h;
  m_objects.push_back(std::move(obj));
  return h;
}

CP11Object* CSlot::FindObject(CK_OBJECT_HANDLE hObject) const {
  for (const auto& o : m_objects) {
    if (o->m_hObject == hObject) return o.get();
  }
  return nullptr;
}

void CSlot::RemoveObject(CK_OBJECT_HANDLE hObject) {
  m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(),
                                 [&](const std::unique_ptr<CP11Object>& o) { return o->m_hObject == hObject; }),
                  m_objects.end());
}

void CSlot::RemoveSessionObjects(CK_SESSION_HANDLE hSession) {
  // A session key pair leaves the key with its session (removed through its
  // private half, once per pair).
  if (m_hDev != nullptr) {
    for (const auto& o : m_objects) {
      if (o->m_hOwner == hSession && o->Locator() != 0 && o->Class() == CKO_PRIVATE_KEY) {
        LOG_RV(m_dev.RemoveKeyPair(m_hDev, o->Locator()));
      }
    }
  }
  m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(),
                                 [&](const std::unique_ptr<CP11Object>& o) { return o->m_hOwner == hSession; }),
                  m_objects.end());
}

void CSlot::RemovePairObjects(uint32_t loc) {
  uint32_t kind = LocatorKind(loc);
  if (kind != LOC_KIND_PUBLIC && kind != LOC_KIND_PRIVATE) return;
  m_objects.erase(std::remove_if(m_objects.begin(), m_objects.end(),
                                 [&](const std::unique_ptr<CP11Object>& o) {
                                   uint32_t other = o->Locator();
                                   return other != 0 && LocatorKind(other) != LOC_KIND_DATA &&
                                          LocatorIndex(other) == LocatorIndex(loc) &&
                                          LocatorPair(other) == LocatorPair(loc);
                                 }),
                  m_objects.end());
}

}  // namespace p11
