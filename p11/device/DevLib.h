// CDevLib: everything the frame and the object classes ask of the USB key.
// Operations return 0, a PKCS#11 code, or a device library code with bit 31
// set. CVexaDev is the implementation over libORVA_UKEY_LIB.so.
#ifndef P11_DEVICE_DEVLIB_H
#define P11_DEVICE_DEVLIB_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/Pkcs11.h"
#include "common/SecureBuffer.h"
#include "devlib/UKeyDeviceLib.h"

namespace p11 {

// Locator layout: bits 0-7 container or data-object index, 16-23 kind,
// 24-25 pair (exchange or signature; 0 for data objects).
enum : uint32_t {
  LOC_KIND_PUBLIC = 1,
  LOC_KIND_PRIVATE = 2,
  LOC_KIND_CERT = 3,
  LOC_KIND_DATA = 4,
  LOC_PAIR_EXCHANGE = 1,
  LOC_PAIR_SIGNATURE = 2,
};
inline uint32_t MakeLocator(uint32_t pair, uint32_t kind, uint32_t index) {
  return (pair << 24) | (kind << 16) | (index & 0xFFu);
}
inline uint32_t LocatorIndex(uint32_t loc) { return loc & 0xFFu; }
inline uint32_t LocatorKind(uint32_t loc) { return (loc >> 16) & 0xFFu; }
inline uint32_t LocatorPair(uint32_t loc) { return (loc >> 24) & 0x3u; }

// True when the ID (or label) names a signature pair: it ends in "#2" and is
// longer than the suffix itself.
bool IsSignaturePairId(const uint8_t* pbId, size_t ulLen);

// One object found on the key, as the object classes turn it into a template.
struct OBJECT_DESCRIPTOR {
  uint32_t ulClass = 0;  // 0 data, 1 certificate, 2 public key, 3 private key
  Bytes id;              // object ID (data) or key/certificate ID
  std::string label;
  uint32_t ulLocator = 0;
  uint32_t ulPairOrPrivate = 0;        // keys, certificates: 1 exchange; data: CKA_PRIVATE
  uint32_t ulKeyTypeOrModifiable = 0;  // keys: 0 RSA, CKK_SM2; data: CKA_MODIFIABLE
  uint32_t ulKeySize = 0;              // keys: size code x 1024
  uint32_t ulFurtherFlag = 0;          // data objects: the further flag byte
};

// Token facts read from the key.
struct DEVICE_FACTS {
  std::string serial;
  uint8_t hw[2] = {0, 0};
  uint8_t fw[2] = {0, 0};
};

class CDevLib {
 public:
  virtual ~CDevLib() = default;

  virtual CK_RV OpenLib() = 0;
  virtual void CloseLib() = 0;
  // Names of the keys to bind to the first slots, at most ulSlots of them.
  virtual CK_RV BuildSlots(size_t ulSlots, std::vector<std::string>& names) = 0;
  virtual bool IsKnownDevice(const std::string& name) = 0;
  // Returns 4 (key present) or 0; binds a newly seen key to an empty name.
  virtual CK_RV PollSlot(std::string& name, int& nState) = 0;
  // The same question for one slot, answered now: a slot bound to a key
  // keeps it while the key answers (through its open handle hDev, else by
  // name); a key that does not answer is let go, so that it binds again as a
  // new key when it comes back. An empty slot takes a key found by a fresh
  // enumeration. Returns 4 (key present) or 0 in nState.
  virtual CK_RV CheckSlot(std::string& name, UK_HANDLE hDev, int& nState) = 0;
  virtual void FillSlotInfo(const std::string& name, CK_SLOT_INFO* pInfo) = 0;
  virtual int HashCapability(UK_HANDLE h) = 0;
  virtual CK_RV OpenToken(const std::string& name, UK_HANDLE* ph) = 0;
  virtual void CloseToken(UK_HANDLE h) = 0;
  virtual CK_RV FillTokenInfo(UK_HANDLE h, CK_TOKEN_INFO* pInfo) = 0;
  virtual CK_RV ReadDeviceFacts(UK_HANDLE h, DEVICE_FACTS& facts) = 0;
  virtual CK_RV ListMechanisms(UK_HANDLE h, std::vector<CK_MECHANISM_TYPE>& list) = 0;
  virtual CK_RV FillMechanismInfo(CK_MECHANISM_TYPE mech, CK_MECHANISM_INFO* pInfo) = 0;
  virtual CK_RV InitTokenPin(UK_HANDLE h, const uint8_t* pbPin, size_t ulLen, const char* pszLabel) = 0;
  virtual CK_RV InitUserPin(UK_HANDLE h, const uint8_t* pbPin, size_t ulLen) = 0;
  virtual CK_RV ChangeTokenPin(UK_HANDLE h, bool bUser, const uint8_t* pbOld, size_t ulOld, const uint8_t* pbNew,
                               size_t ulNew) = 0;
  // One PIN check on the key: the raw device code (0 on success).
  virtual uint32_t VerifyPin(UK_HANDLE h, uint32_t ulPinType, const uint8_t* pbPin, size_t ulLen) = 0;
  virtual uint32_t RetryTimes(UK_HANDLE h, uint32_t ulPinType, uint32_t* pulInfo) = 0;
  virtual CK_RV LogoutUser(UK_HANDLE h, bool bUser) = 0;
  virtual CK_RV ReadRandom(UK_HANDLE h, uint8_t* pb, size_t ulLen) = 0;
  virtual CK_RV HashBegin(UK_HANDLE h, CK_MECHANISM_TYPE mech, UK_HANDLE* phHash) = 0;
  virtual CK_RV HashPart(UK_HANDLE hHash, const uint8_t* pb, size_t ulLen) = 0;
  virtual CK_RV HashEnd(UK_HANDLE hHash, uint8_t* pbOut, uint32_t* pulLen) = 0;
  virtual CK_RV LoadObjects(UK_HANDLE h, bool bPrivate, std::vector<OBJECT_DESCRIPTOR>& out) = 0;
  // True with a number that changes whenever the key's objects change (any
  // process); what LoadObjects found stays right while it stays the same.
  // False when the key cannot tell: then only a new LoadObjects is right.
  virtual bool ObjectGeneration(UK_HANDLE h, uint32_t& ulGeneration) = 0;
  virtual CK_RV RenameKey(UK_HANDLE h, uint32_t loc, const std::string& label, const Bytes& id) = 0;
  virtual CK_RV MakeKeyPair(UK_HANDLE h, CK_KEY_TYPE keyType, bool bExchange, uint32_t ulBits, const std::string& label,
                            const Bytes& id, uint32_t* pPubLoc, uint32_t* pPriLoc) = 0;
  virtual CK_RV ReadPublicKey(UK_HANDLE h, uint32_t loc, Bytes& a, Bytes& b) = 0;
  // RSA: the eight parts (modulus, e, d, p, q, dp, dq, qinv); SM2: d alone.
  virtual CK_RV PutPrivateKey(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                              const std::vector<SecureBytes>& parts, uint32_t* pLoc) = 0;
  // RSA: modulus and e; SM2: x and y.
  virtual CK_RV PutPublicKey(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                             const Bytes& a, const Bytes& b, uint32_t* pLoc) = 0;
  virtual CK_RV RemoveKeyPair(UK_HANDLE h, uint32_t loc) = 0;
  virtual CK_RV ReadCertValue(UK_HANDLE h, uint32_t loc, Bytes& out) = 0;
  virtual CK_RV PutCertificate(UK_HANDLE h, const std::string& label, const Bytes& id, const Bytes& value,
                               uint32_t* pLoc) = 0;
  virtual CK_RV RemoveCertificate(UK_HANDLE h, uint32_t loc) = 0;
  virtual CK_RV SignWithKey(UK_HANDLE h, uint32_t loc, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pb,
                            size_t ulLen, Bytes& out) = 0;
  // bRaw: the bare RSA operation (CKM_RSA_X_509); otherwise the key removes the padding.
  virtual CK_RV DecryptWithKey(UK_HANDLE h, uint32_t loc, bool bRaw, const uint8_t* pb, size_t ulLen,
                               SecureBytes& out) = 0;
  // True when the key reports the bare RSA private operation for signing,
  // around which the module builds RSA-PSS signatures and OAEP decryption.
  virtual bool HasRawRsaSign(UK_HANDLE h) = 0;
  // The bare RSA private operation with a signature pair or exchange pair:
  // pb is a block of exactly the modulus length, padded by the caller.
  virtual CK_RV RawSignWithKey(UK_HANDLE h, uint32_t loc, const uint8_t* pb, size_t ulLen, Bytes& out) = 0;
  virtual CK_RV CipherBegin(UK_HANDLE h, bool bEncrypt, CK_KEY_TYPE keyType, int nMode, int nPadding,
                            const uint8_t* pbKey, size_t ulKeyLen, const uint8_t* pbIV, UK_HANDLE* phCipher) = 0;
  virtual CK_RV CipherData(UK_HANDLE hCipher, bool bEncrypt, const uint8_t* pbIn, size_t ulIn, uint8_t* pbOut,
                           uint32_t* pulOut) = 0;
  virtual CK_RV CipherEnd(UK_HANDLE hCipher, bool bEncrypt, uint8_t* pbOut, uint32_t* pulOut) = 0;
  virtual CK_RV ReadDataValue(UK_HANDLE h, uint32_t loc, Bytes& value, Bytes& application) = 0;
  virtual CK_RV PutDataObject(UK_HANDLE h, const std::string& label, const Bytes& oid, bool bPrivate, bool bModifiable,
                              uint32_t* pLoc) = 0;
  // Writes one area (CKA_APPLICATION, CKA_VALUE) or the label of a data object.
  virtual CK_RV UpdateDataObject(UK_HANDLE h, uint32_t loc, CK_ATTRIBUTE_TYPE type, const uint8_t* pb,
                                 size_t ulLen) = 0;
  virtual CK_RV RemoveDataObject(UK_HANDLE h, uint32_t loc) = 0;
};

}  // namespace p11

#endif
