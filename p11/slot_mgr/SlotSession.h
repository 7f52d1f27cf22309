// CSlotSession: what a slot knows of a session opened on it. The slot counts
// its read-write sessions and moves every session's state at login and
// logout; the rest of a session (its objects, searches and operations)
// belongs to CSession, one floor up, which derives from this.
#ifndef P11_SLOT_MGR_SLOT_SESSION_H
#define P11_SLOT_MGR_SLOT_SESSION_H

#include "common/Pkcs11.h"

namespace p11 {

class CSlotSession {
 public:
  CSlotSession(CK_SESSION_HANDLE h, CK_FLAGS flags) : m_hSession(h), m_flags(flags) {}
  CSlotSession(const CSlotSession&) = delete;
  CSlotSession& operator=(const CSlotSession&) = delete;

  CK_SESSION_HANDLE Handle() const { return m_hSession; }
  CK_STATE State() const { return m_state; }
  void SetState(CK_STATE state) { m_state = state; }
  bool IsReadWrite() const { return (m_flags & CKF_RW_SESSION) != 0; }
  bool UserFunctions() const { return m_state == CKS_RO_USER_FUNCTIONS || m_state == CKS_RW_USER_FUNCTIONS; }

 protected:
  ~CSlotSession() = default;

  CK_SESSION_HANDLE m_hSession;
  CK_STATE m_state = CKS_RO_PUBLIC_SESSION;
  CK_FLAGS m_flags;
};

}  // namespace p11

#endif
