// CSlot: one virtual reader, the key bound to it, its login state and the
// objects it shows.
#ifndef P11_SLOT_MGR_SLOT_H
#define P11_SLOT_MGR_SLOT_H

#include <memory>
#include <string>
#include <vector>

#include "common/Pkcs11.h"
#include "crypto/Operation.h"
#include "device/DevLib.h"
#include "object_store/P11Object.h"
#include "slot_mgr/SlotSession.h"

namespace p11 {

class CPinCache;

enum : int { TOKEN_ABSENT = 0, TOKEN_OPEN = 1, TOKEN_PRESENT = 4 };
enum : int { LOGIN_NOBODY = 0, LOGIN_USER = 1, LOGIN_SO = 2 };

class CSlot {
 public:
  CSlot(CK_SLOT_ID id, CDevLib& dev) : m_id(id), m_dev(dev) {}
  ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  CK_SLOT_ID Id() const { return m_id; }
  int State() const { return m_nState; }
  int LoginState() const { return m_nLogin; }
  bool HoldsToken() const { return m_nState == TOKEN_OPEN || m_nState == TOKEN_PRESENT; }
  DEVICE_REF Device() const { return DEVICE_REF{&m_dev, m_hDev}; }
  CDevLib& Bridge() const { return m_dev; }
  const std::string& DeviceName() const { return m_name; }

  void Bind(const std::string& name);
  // Re-scan step: asks the bridge whether the key is still there. Returns
  // true when the key was lost (the caller closes the slot's sessions).
  bool Poll();
  // The same step for this slot alone, asked now by the calls that look at
  // one slot. Returns true when the key was lost; a key found (again) is
  // bound to the slot before it returns.
  bool Check();
  // Closes the device handle and drops every object (key lost, module finalised).
  void CloseToken();
  // The last session has gone: the token is logged out and its private
  // objects go; the device handle and the public objects stay for the next
  // session.
  void ReleaseToken();

  CK_RV OpenToken();
  // What a new session needs: the key's handle. One kept from an earlier
  // session serves as it is; the token information is read when asked for.
  CK_RV OpenForSession();
  CK_RV GetSlotInfo(CK_SLOT_INFO* pInfo);
  CK_RV GetTokenInfo(CK_TOKEN_INFO* pInfo);
  CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount);
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
  CK_RV InitToken(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);

  // Sessions of this slot, kept by the module.
  void AttachSession(CSlotSession* pSession);
  void DetachSession(CSlotSession* pSession);
  const std::vector<CSlotSession*>& Sessions() const { return m_sessions; }
  CK_ULONG RwSessionCount() const;

  CK_RV Login(CSlotSession& session, CK_USER_TYPE userType, const uint8_t* pbPin, size_t ulLen, CPinCache& cache);
  CK_RV Logout(CSlotSession& session);
  // The state a new or existing session has under the current login.
  CK_STATE SessionStateFor(bool bReadWrite) const;

  // Objects: loaded from the key, created or generated in a session.
  // pbComplete, when given, is false if an object found could not be read.
  CK_RV LoadObjects(bool bPrivate, bool* pbComplete = nullptr);
  // Each new session: the public objects another process (or handle) put on
  // the key since they were last read. Reads them again only when the key's
  // object generation moved, or when the key cannot tell; the slot's only
  // session then starts from a fresh read.
  CK_RV RefreshPublicObjects();
  CK_OBJECT_HANDLE AddObject(std::unique_ptr<CP11Object> obj);
  CP11Object* FindObject(CK_OBJECT_HANDLE hObject) const;
  void RemoveObject(CK_OBJECT_HANDLE hObject);
  // Drops the objects a closed session owned.
  void RemoveSessionObjects(CK_SESSION_HANDLE hSession);
  // Drops the other objects that lived in the same key pair on the key.
  void RemovePairObjects(uint32_t loc);
  const std::vector<std::unique_ptr<CP11Object>>& Objects() const { return m_objects; }

 private:
  void RefreshSessionStates();
  // Takes the bridge's answer: a held key that is gone closes the token and
  // clears the name. Returns true when the key was lost.
  bool TakeState(int nState, bool bKeepOpen);

  CK_SLOT_ID m_id;
  CDevLib& m_dev;
  std::string m_name;
  int m_nState = TOKEN_ABSENT;
  UK_HANDLE m_hDev = nullptr;
  CK_TOKEN_INFO m_tokenInfo{};
  int m_nLogin = LOGIN_NOBODY;
  std::vector<CK_MECHANISM_TYPE> m_mechanisms;
  bool m_bMechanismsRead = false;
  std::vector<CSlotSession*> m_sessions;
  std::vector<std::unique_ptr<CP11Object>> m_objects;
  // The key's object generation when every public object was last read in
  // full; m_bPublicCurrent is false until then and after the objects go.
  uint32_t m_ulPublicGeneration = 0;
  bool m_bPublicCurrent = false;
};

}  // namespace p11

#endif
