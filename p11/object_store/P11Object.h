// The CP11Object tree: every PKCS#11 object of the module. Each class fixes
// which attributes exist and their defaults; templates only change
// attributes that exist.
#ifndef P11_OBJECT_STORE_P11OBJECT_H
#define P11_OBJECT_STORE_P11OBJECT_H

#include <map>
#include <memory>
#include <string>

#include "common/Pkcs11.h"
#include "common/SecureBuffer.h"
#include "crypto/Operation.h"
#include "device/DevLib.h"

namespace p11 {

using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, SecureBytes>;

SecureBytes UlongValue(CK_ULONG ul);
SecureBytes BoolValue(bool b);

class CP11Object {
 public:
  virtual ~CP11Object() = default;
  CP11Object(const CP11Object&) = delete;
  CP11Object& operator=(const CP11Object&) = delete;

  // An empty object (defaults only) of the same class.
  virtual std::unique_ptr<CP11Object> Clone() const = 0;
  virtual CK_RV LoadFromToken(const DEVICE_REF& dev) {
    (void)dev;
    return CKR_OK;
  }
  virtual CK_RV UpdateOnToken(const DEVICE_REF& dev) {
    (void)dev;
    return CKR_OK;
  }
  virtual bool IsStorage() const { return false; }
  virtual bool IsKey() const { return false; }

  // Values no caller may read: private key components, secret values of
  // sensitive or unextractable keys.
  virtual bool IsSensitive(CK_ATTRIBUTE_TYPE type) const {
    (void)type;
    return false;
  }

  bool Has(CK_ATTRIBUTE_TYPE type) const { return m_attrs.count(type) != 0; }
  const SecureBytes* Get(CK_ATTRIBUTE_TYPE type) const;
  bool GetBool(CK_ATTRIBUTE_TYPE type, bool bDefault = false) const;
  CK_ULONG GetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG ulDefault = 0) const;
  Bytes GetBytes(CK_ATTRIBUTE_TYPE type) const;
  std::string GetText(CK_ATTRIBUTE_TYPE type) const;
  // Replaces the value of an existing attribute; false when the class has none.
  bool Set(CK_ATTRIBUTE_TYPE type, SecureBytes value);
  bool Set(CK_ATTRIBUTE_TYPE type, const uint8_t* pb, size_t ulLen) { return Set(type, ToSecure(pb, ulLen)); }
  const AttributeMap& Attributes() const { return m_attrs; }
  // Whole-map copies: C_CopyObject, and undoing a failed C_SetAttributeValue.
  void CopyAttributesFrom(const CP11Object& other) { m_attrs = other.m_attrs; }
  void RestoreAttributes(AttributeMap saved) { m_attrs = std::move(saved); }

  // Each entry's type must exist (CKR_ATTRIBUTE_TYPE_INVALID); entries before
  // a failing one stay applied.
  CK_RV ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // Every entry exists with the same bytes; an empty entry never matches.
  bool Matches(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, SecureBytes>>& tmpl) const;

  CK_OBJECT_CLASS Class() const { return GetUlong(CKA_CLASS); }
  bool IsToken() const { return GetBool(CKA_TOKEN); }
  bool IsPrivate() const { return GetBool(CKA_PRIVATE); }
  // The locator on the key; 0 when the object is not on the key.
  uint32_t Locator() const;

  CK_OBJECT_HANDLE m_hObject = 0;
  CK_SESSION_HANDLE m_hOwner = 0;  // 0: owned by no session

 protected:
  explicit CP11Object(CK_OBJECT_CLASS cls);
  void Add(CK_ATTRIBUTE_TYPE type, SecureBytes value) { m_attrs[type] = std::move(value); }
  void AddEmpty(std::initializer_list<CK_ATTRIBUTE_TYPE> types);
  void AddBools(bool b, std::initializer_list<CK_ATTRIBUTE_TYPE> types);

  AttributeMap m_attrs;
};

class CStorageObject : public CP11Object {
 public:
  bool IsStorage() const override { return true; }
  virtual CK_RV DeleteFromToken(const DEVICE_REF& dev) {
    (void)dev;
    return CKR_OK;
  }
  virtual CK_RV CreateOnToken(const DEVICE_REF& dev) {
    (void)dev;
    return CKR_OK;
  }
  virtual CK_ULONG GetSize() const { return 0; }

 protected:
  explicit CStorageObject(CK_OBJECT_CLASS cls);
};

class CDataObject final : public CStorageObject {
 public:
  CDataObject();
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CDataObject>(); }
  CK_RV LoadFromToken(const DEVICE_REF& dev) override;
  CK_RV UpdateOnToken(const DEVICE_REF& dev) override;
  CK_RV DeleteFromToken(const DEVICE_REF& dev) override;
  CK_RV CreateOnToken(const DEVICE_REF& dev) override;
  CK_ULONG GetSize() const override;

 private:
  // What the key holds, so updates write only what changed.
  Bytes m_tokenValue, m_tokenApplication;
  std::string m_tokenLabel;
};

class CCertObject : public CStorageObject {
 protected:
  CCertObject();
};

class CX509CertObj final : public CCertObject {
 public:
  CX509CertObj();
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CX509CertObj>(); }
  CK_RV LoadFromToken(const DEVICE_REF& dev) override;
  CK_RV UpdateOnToken(const DEVICE_REF& dev) override;
  CK_RV DeleteFromToken(const DEVICE_REF& dev) override;
  CK_RV CreateOnToken(const DEVICE_REF& dev) override;
  // Subject, issuer, serial and dates from CKA_VALUE.
  CK_RV FillFromValue();
};

// Init calls of the key classes: a context for the mechanism, or
// CKR_KEY_FUNCTION_NOT_PERMITTED when the class has no such operation.
using OperationPtr = std::unique_ptr<CCryptoOperation>;

class CKeyObject : public CStorageObject {
 public:
  bool IsKey() const override { return true; }
  CK_KEY_TYPE KeyType() const { return GetUlong(CKA_KEY_TYPE); }
  virtual CK_RV EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op);
  virtual CK_RV DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op);
  virtual CK_RV SignInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op);
  virtual CK_RV VerifyInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op);
  CK_RV UpdateOnToken(const DEVICE_REF& dev) override;
  CK_RV DeleteFromToken(const DEVICE_REF& dev) override;

 protected:
  CKeyObject(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);
};

class CPublicKeyObj : public CKeyObject {
 protected:
  explicit CPublicKeyObj(CK_KEY_TYPE keyType);
};

class CRSAPubKeyObj final : public CPublicKeyObj {
 public:
  CRSAPubKeyObj();
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CRSAPubKeyObj>(); }
  CK_RV LoadFromToken(const DEVICE_REF& dev) override;
  CK_RV CreateOnToken(const DEVICE_REF& dev) override;
  CK_RV EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
  CK_RV VerifyInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
};

class CSM2PubKeyObj final : public CPublicKeyObj {
 public:
  CSM2PubKeyObj();
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CSM2PubKeyObj>(); }
  CK_RV LoadFromToken(const DEVICE_REF& dev) override;
  CK_RV CreateOnToken(const DEVICE_REF& dev) override;
  CK_RV EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
  CK_RV VerifyInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
};

class CPrivateKeyObj : public CKeyObject {
 public:
  // Generates the pair on the key and fills both objects.
  CK_RV GenerateKeyPair(const DEVICE_REF& dev, CKeyObject& pub);

 protected:
  explicit CPrivateKeyObj(CK_KEY_TYPE keyType);
};

class CRSAPriKeyObj final : public CPrivateKeyObj {
 public:
  CRSAPriKeyObj();
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CRSAPriKeyObj>(); }
  bool IsSensitive(CK_ATTRIBUTE_TYPE type) const override;
  CK_RV LoadFromToken(const DEVICE_REF& dev) override;
  CK_RV CreateOnToken(const DEVICE_REF& dev) override;
  CK_RV DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
  CK_RV SignInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
};

class CSM2PriKeyObj final : public CPrivateKeyObj {
 public:
  CSM2PriKeyObj();
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CSM2PriKeyObj>(); }
  bool IsSensitive(CK_ATTRIBUTE_TYPE type) const override { return type == CKA_SM2_D; }
  CK_RV LoadFromToken(const DEVICE_REF& dev) override;
  CK_RV CreateOnToken(const DEVICE_REF& dev) override;
  CK_RV DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
  CK_RV SignInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
};

class CSecretKeyObj : public CKeyObject {
 public:
  bool IsSensitive(CK_ATTRIBUTE_TYPE type) const override;
  // Secret keys never live on the USB key.
  CK_RV LoadFromToken(const DEVICE_REF&) override { return CKR_OK; }
  CK_RV UpdateOnToken(const DEVICE_REF&) override { return CKR_OK; }
  CK_RV DeleteFromToken(const DEVICE_REF&) override { return CKR_OK; }
  CK_RV CreateOnToken(const DEVICE_REF&) override { return CKR_OK; }
  CK_RV EncryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
  CK_RV DecryptInit(const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op) override;
  // Mode 1 (ECB) or 2 (CBC) and padding 128 (PKCS#7) or 64 (none).
  virtual CK_RV MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const = 0;
  virtual size_t BlockSize() const = 0;
  // The value length a generated key gets.
  virtual size_t GeneratedLength() const = 0;
  CK_RV GenerateValue(const DEVICE_REF& dev);

 protected:
  explicit CSecretKeyObj(CK_KEY_TYPE keyType);
  CK_RV CipherInit(bool bEncrypt, const CK_MECHANISM& mech, const DEVICE_REF& dev, OperationPtr& op);
};

class CDESKeyObj final : public CSecretKeyObj {
 public:
  CDESKeyObj() : CSecretKeyObj(CKK_DES) {}
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CDESKeyObj>(); }
  CK_RV MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const override;
  size_t BlockSize() const override { return 8; }
  size_t GeneratedLength() const override { return 8; }
};

class CDES3KeyObj final : public CSecretKeyObj {
 public:
  explicit CDES3KeyObj(CK_KEY_TYPE keyType = CKK_DES3) : CSecretKeyObj(keyType) {}
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CDES3KeyObj>(KeyType()); }
  CK_RV MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const override;
  size_t BlockSize() const override { return 8; }
  size_t GeneratedLength() const override { return KeyType() == CKK_DES2 ? 16 : 24; }
};

class CAESKeyObj final : public CSecretKeyObj {
 public:
  CAESKeyObj() : CSecretKeyObj(CKK_AES) {}
  std::unique_ptr<CP11Object> Clone() const override { return std::make_unique<CAESKeyObj>(); }
  CK_RV MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const override;
  size_t BlockSize() const override { return 16; }
  size_t GeneratedLength() const override;
};

// Key pairs made with CKA_TOKEN false are session objects, yet the key keeps
// every pair in a container. Such a container is named for its owner process,
// "~session-pair <pid> <random>", so that one whose process died without
// closing its session can be recognised and removed later.
std::string SessionPairName(const std::string& strUnique);
// The owner process of a session pair's container; false for other names.
bool SessionPairOwner(const std::string& strName, long& nPid);

// Object from a descriptor found on the key (before LoadFromToken).
std::unique_ptr<CP11Object> ObjectFromDescriptor(const OBJECT_DESCRIPTOR& desc, bool bPrivateLoad);
// Empty object of the class a creation template names.
CK_RV ObjectForTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, std::unique_ptr<CP11Object>& obj);

}  // namespace p11

#endif
