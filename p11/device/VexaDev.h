// CVexaDev: CDevLib over the ORVA USB key's device library.
#ifndef P11_DEVICE_VEXADEV_H
#define P11_DEVICE_VEXADEV_H

#include <array>
#include <map>

#include "device/DevLib.h"

namespace p11 {

// Copy construction and assignment are deleted, so no two CVexaDev objects ever hold the same raw
// m_hModule and m_pList pointers. Being final, it ends the CDevLib override chain, and each
// virtual below is marked as overriding a CDevLib member.
class CVexaDev final : public CDevLib {
 public:
  // Sets the length of m_names, so the name table always has exactly four NameCell entries.
  static constexpr size_t kSlotCount = 4;

  // Defaulted, so every field starts from its initializer: both pointers are nullptr, the poll
  // counter is 0, and every name cell is CELL_EMPTY with an empty name.
  CVexaDev() = default;
  ~CVexaDev() override;
  CVexaDev(const CVexaDev&) = delete;
  CVexaDev& operator=(const CVexaDev&) = delete;

  CK_RV OpenLib() override;
  void CloseLib() override;
  CK_RV BuildSlots(size_t ulSlots, std::vector<std::string>& names) override;
  bool IsKnownDevice(const std::string& name) override;
  // PollSlot returns the name through a reference, while CheckSlot also takes an open hDev. Both
  // report the slot's state through the int nState.
  CK_RV PollSlot(std::string& name, int& nState) override;
  CK_RV CheckSlot(std::string& name, UK_HANDLE hDev, int& nState) override;
  void FillSlotInfo(const std::string& name, CK_SLOT_INFO* pInfo) override;
  int HashCapability(UK_HANDLE h) override;
  CK_RV OpenToken(const std::string& name, UK_HANDLE* ph) override;
  void CloseToken(UK_HANDLE h) override;
  CK_RV FillTokenInfo(UK_HANDLE h, CK_TOKEN_INFO* pInfo) override;
  CK_RV ReadDeviceFacts(UK_HANDLE h, DEVICE_FACTS& facts) override;
  CK_RV ListMechanisms(UK_HANDLE h, std::vector<CK_MECHANISM_TYPE>& list) override;
  CK_RV FillMechanismInfo(CK_MECHANISM_TYPE mech, CK_MECHANISM_INFO* pInfo) override;
  CK_RV InitTokenPin(UK_HANDLE h, const uint8_t* pbPin, size_t ulLen, const char* pszLabel) override;
  CK_RV InitUserPin(UK_HANDLE h, const uint8_t* pbPin, size_t ulLen) override;
  CK_RV ChangeTokenPin(UK_HANDLE h, bool bUser, const uint8_t* pbOld, size_t ulOld, const uint8_t* pbNew,
                       size_t ulNew) override;
  // VerifyPin and RetryTimes return uint32_t rather than the CK_RV that the other status-returning
  // members use.
  uint32_t VerifyPin(UK_HANDLE h, uint32_t ulPinType, const uint8_t* pbPin, size_t ulLen) override;
  uint32_t RetryTimes(UK_HANDLE h, uint32_t ulPinType, uint32_t* pulInfo) override;
  CK_RV LogoutUser(UK_HANDLE h, bool bUser) override;
  CK_RV ReadRandom(UK_HANDLE h, uint8_t* pb, size_t ulLen) override;
  CK_RV HashBegin(UK_HANDLE h, CK_MECHANISM_TYPE mech, UK_HANDLE* phHash) override;
  CK_RV HashPart(UK_HANDLE hHash, const uint8_t* pb, size_t ulLen) override;
  CK_RV HashEnd(UK_HANDLE hHash, uint8_t* pbOut, uint32_t* pulLen) override;
  CK_RV LoadObjects(UK_HANDLE h, bool bPrivate, std::vector<OBJECT_DESCRIPTOR>& out) override;
  // Returns bool and passes the value out through ulGeneration, so a failure here carries no CK_RV
  // code.
  bool ObjectGeneration(UK_HANDLE h, uint32_t& ulGeneration) override;
  CK_RV RenameKey(UK_HANDLE h, uint32_t loc, const std::string& label, const Bytes& id) override;
  // Passes out one locator per half of the pair through pPubLoc and pPriLoc. ReadPublicKey,
  // RemoveKeyPair and SignWithKey take the same uint32_t locator type as loc.
  CK_RV MakeKeyPair(UK_HANDLE h, CK_KEY_TYPE keyType, bool bExchange, uint32_t ulBits, const std::string& label,
                    const Bytes& id, uint32_t* pPubLoc, uint32_t* pPriLoc) override;
  CK_RV ReadPublicKey(UK_HANDLE h, uint32_t loc, Bytes& a, Bytes& b) override;
  CK_RV PutPrivateKey(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                      const std::vector<SecureBytes>& parts, uint32_t* pLoc) override;
  CK_RV PutPublicKey(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id, const Bytes& a,
                     const Bytes& b, uint32_t* pLoc) override;
  CK_RV RemoveKeyPair(UK_HANDLE h, uint32_t loc) override;
  CK_RV ReadCertValue(UK_HANDLE h, uint32_t loc, Bytes& out) override;
  CK_RV PutCertificate(UK_HANDLE h, const std::string& label, const Bytes& id, const Bytes& value,
                       uint32_t* pLoc) override;
  CK_RV RemoveCertificate(UK_HANDLE h, uint32_t loc) override;
  CK_RV SignWithKey(UK_HANDLE h, uint32_t loc, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pb, size_t ulLen,
                    Bytes& out) override;
  CK_RV DecryptWithKey(UK_HANDLE h, uint32_t loc, bool bRaw, const uint8_t* pb, size_t ulLen,
                       SecureBytes& out) override;
  bool HasRawRsaSign(UK_HANDLE h) override;
  CK_RV RawSignWithKey(UK_HANDLE h, uint32_t loc, const uint8_t* pb, size_t ulLen, Bytes& out) override;
  CK_RV CipherBegin(UK_HANDLE h, bool bEncrypt, CK_KEY_TYPE keyType, int nMode, int nPadding, const uint8_t* pbKey,
                    size_t ulKeyLen, const uint8_t* pbIV, UK_HANDLE* phCipher) override;
  CK_RV CipherData(UK_HANDLE hCipher, bool bEncrypt, const uint8_t* pbIn, size_t ulIn, uint8_t* pbOut,
                   uint32_t* pulOut) override;
  CK_RV CipherEnd(UK_HANDLE hCipher, bool bEncrypt, uint8_t* pbOut, uint32_t* pulOut) override;
  CK_RV ReadDataValue(UK_HANDLE h, uint32_t loc, Bytes& value, Bytes& application) override;
  CK_RV PutDataObject(UK_HANDLE h, const std::string& label, const Bytes& oid, bool bPrivate, bool bModifiable,
                      uint32_t* pLoc) override;
  CK_RV UpdateDataObject(UK_HANDLE h, uint32_t loc, CK_ATTRIBUTE_TYPE type, const uint8_t* pb, size_t ulLen) override;
  CK_RV RemoveDataObject(UK_HANDLE h, uint32_t loc) override;

 private:
  // The uint8_t underlying type keeps each NameCell's status to one byte. The three values are the
  // only states a name table cell can be in.
  enum CellStatus : uint8_t { CELL_EMPTY = 0, CELL_NEW = 1, CELL_BOUND = 2 };
  // One entry of m_names, pairing a key name with its status. A default cell is CELL_EMPTY with an
  // empty name.
  struct NameCell {
    std::string name;
    CellStatus status = CELL_EMPTY;
  };

  // Enumerates the plugged keys into the name table.
  CK_RV RefreshNames();
  // Binds the first newly seen key to an empty slot name; false when none.
  bool BindNewName(std::string& name);

  // Fills rec from a locator of the same uint32_t type that the key, certificate and signing calls
  // take as loc.
  CK_RV ReadContainerByLocator(UK_HANDLE h, uint32_t loc, UK_CONTAINER_RECORD& rec);
  // Besides the container record, passes out an algorithm code and an exchange flag through
  // references. It takes the same label and id pair that MakeKeyPair, PutPrivateKey and
  // PutPublicKey take.
  CK_RV OpenContainer(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                      UK_CONTAINER_RECORD& rec, uint32_t& ulAlg, bool& bExchange);
  // Buffer is a template parameter, so this routine can fill either the Bytes output type of
  // SignWithKey or the SecureBytes type of DecryptWithKey. ulOutCapacity is passed separately from
  // the buffer itself.
  template <class Buffer>
  CK_RV PrivateKeyOperation(UK_HANDLE h, uint32_t loc, uint8_t byUsage, uint8_t byOperation, uint32_t ulMode,
                            uint32_t ulHashAlg, const uint8_t* pb, size_t ulLen, Buffer& out, size_t ulOutCapacity);

  // Untyped handle, nullptr by default. Because copying is deleted, only this object holds it.
  void* m_hModule = nullptr;
  // Table of device library functions, nullptr by default. Any call made through it needs it to be
  // set first.
  UK_FUNCTION_LIST* m_pList = nullptr;
  std::array<NameCell, kSlotCount> m_names;
  // HashCapability's answers by open device handle.
  std::map<UK_HANDLE, int> m_hashCapability;
  // HasRawRsaSign's answers by open device handle.
  std::map<UK_HANDLE, bool> m_rawRsaSign;
  // Unsigned, so counting past its maximum wraps to 0 instead of overflowing. It starts at 0.
  unsigned m_nPollCounter = 0;
};

// Mechanisms that an algorithm code of GetAlgList adds, in list order.
void MechanismsForAlgorithm(uint32_t ulAlg, std::vector<CK_MECHANISM_TYPE>& list);

}  // namespace p11

#endif
