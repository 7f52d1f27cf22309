/*
 * Implements the attribute maps behind PKCS#11 objects and moves them to and from a device. Each
 * class's constructor defines the full set of attribute types the object will ever have, with
 * default values. After construction, Set and ApplyTemplate can only change existing entries,
 * never add new ones. The Load/Create/Update/DeleteFromToken methods go through DEVICE_REF's pDev,
 * and each Create call stores the locator the device returns in CKA_OBJECT_LOCATOR, which later
 * calls read back through Locator(). Two factories pick the concrete class: one from a stored
 * descriptor, the other from the CKA_CLASS and key or certificate type in a caller's template.
 */
#include "object_store/P11Object.h"

#include <cstring>

#include "crypto/SoftCrypto.h"

namespace p11 {
namespace {

// The attribute lists keep several case labels per line.
// clang-format off
bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type) {
  // Attributes whose non-empty value in ApplyTemplate must be exactly sizeof(CK_ULONG) bytes,
  // matching what UlongValue writes and GetUlong reads.
  switch (type) {
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_CERTIFICATE_CATEGORY:
    case CKA_MODULUS_BITS: case CKA_VALUE_LEN: case CKA_KEY_GEN_MECHANISM: case CKA_SM2_BITS:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
      return true;
    default:
      return false;
  }
}

// Attributes whose non-empty value in ApplyTemplate must be exactly one byte, matching BoolValue
// and GetBool.
bool IsBoolAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_TRUSTED: case CKA_DERIVE: case CKA_LOCAL:
    case CKA_ENCRYPT: case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_WRAP: case CKA_SENSITIVE:
    case CKA_DECRYPT: case CKA_SIGN: case CKA_SIGN_RECOVER: case CKA_UNWRAP: case CKA_EXTRACTABLE:
    case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE: case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
      return true;
    default:
      return false;
  }
}

// clang-format on
}  // namespace

// Copies the value in native byte order into sizeof(CK_ULONG) bytes, the exact size GetUlong
// requires to read it back.
SecureBytes UlongValue(CK_ULONG ul) {
  SecureBytes out(sizeof(CK_ULONG));
  std::memcpy(out.data(), &ul, sizeof(ul));
  return out;
}

// A single byte, the only size GetBool accepts.
SecureBytes BoolValue(bool b) { return SecureBytes(1, b ? CK_TRUE : CK_FALSE); }

// ---------------------------------------------------------------------------
// CP11Object

CP11Object::CP11Object(CK_OBJECT_CLASS cls) { Add(CKA_CLASS, UlongValue(cls)); }

// operator[] inserts the type if it is absent, so this both defines new attributes and empties
// existing ones.
void CP11Object::AddEmpty(std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  for (CK_ATTRIBUTE_TYPE t : types) m_attrs[t].clear();
}

// Overwrites any existing value, so a later call in a constructor replaces an earlier default for
// the same type.
void CP11Object::AddBools(bool b, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  for (CK_ATTRIBUTE_TYPE t : types) m_attrs[t] = BoolValue(b);
}

// Returns a pointer into m_attrs; it is valid until that entry is replaced or removed.
const SecureBytes* CP11Object::Get(CK_ATTRIBUTE_TYPE type) const {
  auto it = m_attrs.find(type);
  return it == m_attrs.end() ? nullptr : &it->second;
}

// Falls back to bDefault when the attribute is absent or not one byte, such as an empty
// placeholder. Any non-zero byte counts as true.
bool CP11Object::GetBool(CK_ATTRIBUTE_TYPE type, bool bDefault) const {
  const SecureBytes* v = Get(type);
  return v == nullptr || v->size() != 1 ? bDefault : (*v)[0] != CK_FALSE;
}

// Only an exact sizeof(CK_ULONG) value is decoded. The empty CKA_VALUE_LEN placeholder, for
// example, yields ulDefault.
CK_ULONG CP11Object::GetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG ulDefault) const {
  const SecureBytes* v = Get(type);
  if (v == nullptr || v->size() != sizeof(CK_ULONG)) return ulDefault;
  CK_ULONG ul;
  std::memcpy(&ul, v->data(), sizeof(ul));
  return ul;
}

// Missing and empty attributes both return an empty vector.
Bytes CP11Object::GetBytes(CK_ATTRIBUTE_TYPE type) const {
  const SecureBytes* v = Get(type);
  return v == nullptr ? Bytes() : Bytes(v->begin(), v->end());
}

// Cuts the value at its first NUL, so a stored "ChinaSM2Curve" plus its terminator comes back
// without the terminator.
std::string CP11Object::GetText(CK_ATTRIBUTE_TYPE type) const {
  const SecureBytes* v = Get(type);
  if (v == nullptr) return std::string();
  std::string text(v->begin(), v->end());
  size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

// Never creates an attribute: a type the constructor did not define is left out and false is
// returned.
bool CP11Object::Set(CK_ATTRIBUTE_TYPE type, SecureBytes value) {
  auto it = m_attrs.find(type);
  if (it == m_attrs.end()) return false;
  it->second = std::move(value);
  return true;
}

// Returns 0 while the locator is still the empty placeholder, that is, until a Create call or a
// factory stores the 4-byte value.
uint32_t CP11Object::Locator() const {
  const SecureBytes* v = Get(CKA_OBJECT_LOCATOR);
  if (v == nullptr || v->size() != sizeof(uint32_t)) return 0;
  uint32_t loc;
  std::memcpy(&loc, v->data(), sizeof(loc));
  return loc;
}

// Checks each entry and writes it in place as it goes. An error on a later entry therefore returns
// with the earlier entries already applied.
CK_RV CP11Object::ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    auto it = m_attrs.find(a.type);
    // Only attribute types defined by the object's constructor can be set.
    if (it == m_attrs.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Caps each value at 0x100000 bytes (1 MiB).
    if (a.ulValueLen > 0x100000) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Checks that apply only to non-empty values; a zero-length entry skips them and simply
    // empties the attribute.
    if (a.ulValueLen != 0) {
      if (IsUlongAttribute(a.type) && a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (IsBoolAttribute(a.type) && a.ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (a.type == CKA_OBJECT_LOCATOR) return CKR_ATTRIBUTE_READ_ONLY;
      // Array attributes hold pointers of the caller; the module keeps none.
      if ((a.type & CKF_ARRAY_ATTRIBUTE) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Rewrites the stored value only if its length or bytes differ, so an identical value leaves
    // the existing buffer untouched.
    const uint8_t* pb = static_cast<const uint8_t*>(a.pValue);
    if (it->second.size() != a.ulValueLen ||
        (a.ulValueLen != 0 && std::memcmp(it->second.data(), pb, a.ulValueLen) != 0)) {
      it->second = ToSecure(pb, a.ulValueLen);
    }
  }
  return CKR_OK;
}

// Every template pair must be present with equal bytes; an empty template value never matches.
bool CP11Object::Matches(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, SecureBytes>>& tmpl) const {
  for (const auto& [type, value] : tmpl) {
    const SecureBytes* v = Get(type);
    // The type is checked for sensitivity only after an exact match, so a sensitive attribute
    // makes the whole template fail even when its value is correct.
    if (v == nullptr || value.empty() || *v != value) return false;
    // A sensitive value is not there to be probed by searching either.
    if (IsSensitive(type)) return false;
  }
  // An empty template matches every object.
  return true;
}

// ---------------------------------------------------------------------------
// Storage objects

CStorageObject::CStorageObject(CK_OBJECT_CLASS cls) : CP11Object(cls) {
  // Objects default to session (not token), public and modifiable.
  AddBools(false, {CKA_TOKEN, CKA_PRIVATE});
  AddBools(true, {CKA_MODIFIABLE});
  // The locator stays empty until the object is placed on or loaded from a device.
  AddEmpty({CKA_LABEL, CKA_OBJECT_LOCATOR});
}

// CKA_VALUE holds the data object's payload; GetSize reports its length.
CDataObject::CDataObject() : CStorageObject(CKO_DATA) { AddEmpty({CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE}); }

// Returns 0 when CKA_VALUE is missing.
CK_ULONG CDataObject::GetSize() const {
  const SecureBytes* v = Get(CKA_VALUE);
  return v == nullptr ? 0 : v->size();
}

// Reads the payload through the locator and keeps the device's value; application and label come
// from the attributes already set.
CK_RV CDataObject::LoadFromToken(const DEVICE_REF& dev) {
  Bytes value, application;
  CK_RV rv = dev.pDev->ReadDataValue(dev.hDev, Locator(), value, application);
  if (rv != CKR_OK) return rv;
  Set(CKA_VALUE, value.data(), value.size());
  // These snapshots record what is taken to be on the device, so that UpdateOnToken writes only
  // what has changed.
  m_tokenValue = value;
  m_tokenApplication = GetBytes(CKA_APPLICATION);
  m_tokenLabel = GetText(CKA_LABEL);
  return CKR_OK;
}

// Creates the object, then writes its application and value in two more calls, all under the one
// locator.
CK_RV CDataObject::CreateOnToken(const DEVICE_REF& dev) {
  Bytes application = GetBytes(CKA_APPLICATION);
  // A non-empty CKA_APPLICATION takes precedence over CKA_OBJECT_ID as the identifier passed to
  // PutDataObject.
  Bytes oid = application.empty() ? GetBytes(CKA_OBJECT_ID) : application;
  uint32_t loc = 0;
  CK_RV rv =
      dev.pDev->PutDataObject(dev.hDev, GetText(CKA_LABEL), oid, IsPrivate(), GetBool(CKA_MODIFIABLE, true), &loc);
  if (rv != CKR_OK) return rv;
  Set(CKA_OBJECT_LOCATOR, reinterpret_cast<const uint8_t*>(&loc), sizeof(loc));
  Bytes value = GetBytes(CKA_VALUE);
  rv = dev.pDev->UpdateDataObject(dev.hDev, loc, CKA_APPLICATION, application.data(), application.size());
  if (rv == CKR_OK) rv = dev.pDev->UpdateDataObject(dev.hDev, loc, CKA_VALUE, value.data(), value.size());
  // If either follow-up write fails, the new device object is removed before the error is
  // returned.
  if (rv != CKR_OK) {
    dev.pDev->RemoveDataObject(dev.hDev, loc);
    return rv;
  }
  // Snapshots are set only after every write succeeds.
  m_tokenValue = value;
  m_tokenApplication = application;
  m_tokenLabel = GetText(CKA_LABEL);
  return CKR_OK;
}

// Application and value are written as a pair when either one changes; the label is written on its
// own.
CK_RV CDataObject::UpdateOnToken(const DEVICE_REF& dev) {
  uint32_t loc = Locator();
  Bytes value = GetBytes(CKA_VALUE), application = GetBytes(CKA_APPLICATION);
  if (value != m_tokenValue || application != m_tokenApplication) {
    CK_RV rv = dev.pDev->UpdateDataObject(dev.hDev, loc, CKA_APPLICATION, application.data(), application.size());
    if (rv == CKR_OK) rv = dev.pDev->UpdateDataObject(dev.hDev, loc, CKA_VALUE, value.data(), value.size());
    // Snapshots stay unchanged on failure, so the same writes are attempted again on the next
    // call.
    if (rv != CKR_OK) return rv;
    m_tokenValue = value;
    m_tokenApplication = application;
  }
  std::string label = GetText(CKA_LABEL);
  if (label != m_tokenLabel) {
    CK_RV rv = dev.pDev->UpdateDataObject(dev.hDev, loc, CKA_LABEL, reinterpret_cast<const uint8_t*>(label.data()),
                                          label.size());
    if (rv != CKR_OK) return rv;
    m_tokenLabel = label;
  }
  return CKR_OK;
}

// Removes the device object the stored locator points to; with an empty locator, 0 is passed.
CK_RV CDataObject::DeleteFromToken(const DEVICE_REF& dev) { return dev.pDev->RemoveDataObject(dev.hDev, Locator()); }

// Every certificate object starts as X.509 with category 0 and CKA_TRUSTED set to true.
CCertObject::CCertObject() : CStorageObject(CKO_CERTIFICATE) {
  Add(CKA_CERTIFICATE_TYPE, UlongValue(CKC_X_509));
  AddBools(true, {CKA_TRUSTED});
  Add(CKA_CERTIFICATE_CATEGORY, UlongValue(0));
  AddEmpty({CKA_CHECK_VALUE, CKA_START_DATE, CKA_END_DATE});
}

// CKA_VALUE holds the DER certificate; subject, issuer, serial number and dates are filled from it
// by FillFromValue.
CX509CertObj::CX509CertObj() {
  AddEmpty({CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_URL, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
            CKA_HASH_OF_ISSUER_PUBLIC_KEY, CKA_JAVA_MIDP_SECURITY_DOMAIN});
}

// If parsing fails, CKR_DATA_INVALID is returned and no attribute is changed.
CK_RV CX509CertObj::FillFromValue() {
  CERT_FACTS facts;
  if (!ParseCertificate(GetBytes(CKA_VALUE), facts)) return CKR_DATA_INVALID;
  Set(CKA_SUBJECT, facts.subject.data(), facts.subject.size());
  Set(CKA_ISSUER, facts.issuer.data(), facts.issuer.size());
  Set(CKA_SERIAL_NUMBER, facts.serial.data(), facts.serial.size());
  // The dates are copied as the raw characters of notBefore and notAfter, with no conversion.
  Set(CKA_START_DATE, reinterpret_cast<const uint8_t*>(facts.notBefore.data()), facts.notBefore.size());
  Set(CKA_END_DATE, reinterpret_cast<const uint8_t*>(facts.notAfter.data()), facts.notAfter.size());
  return CKR_OK;
}

// The parsed subject, issuer, serial number and dates come only from the device's certificate
// bytes.
CK_RV CX509CertObj::LoadFromToken(const DEVICE_REF& dev) {
  Bytes value;
  CK_RV rv = dev.pDev->ReadCertValue(dev.hDev, Locator(), value);
  if (rv != CKR_OK) return rv;
  Set(CKA_VALUE, value.data(), value.size());
  return FillFromValue();
}

// The label and ID may be at most 200 bytes each, and the value 1 to 4096 bytes. The label limit
// counts raw bytes, while the name sent is cut at its first NUL.
CK_RV CX509CertObj::CreateOnToken(const DEVICE_REF& dev) {
  Bytes label = GetBytes(CKA_LABEL), id = GetBytes(CKA_ID), value = GetBytes(CKA_VALUE);
  if (label.size() > 200 || id.size() > 200 || value.empty() || value.size() > 4096) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  uint32_t loc = 0;
  CK_RV rv = dev.pDev->PutCertificate(dev.hDev, GetText(CKA_LABEL), id, value, &loc);
  if (rv != CKR_OK) return rv;
  Set(CKA_OBJECT_LOCATOR, reinterpret_cast<const uint8_t*>(&loc), sizeof(loc));
  return CKR_OK;
}

// Passes the current label and ID to the device under the same locator; the certificate bytes are
// not rewritten.
CK_RV CX509CertObj::UpdateOnToken(const DEVICE_REF& dev) {
  return dev.pDev->RenameKey(dev.hDev, Locator(), GetText(CKA_LABEL), GetBytes(CKA_ID));
}

CK_RV CX509CertObj::DeleteFromToken(const DEVICE_REF& dev) { return dev.pDev->RemoveCertificate(dev.hDev, Locator()); }

// ---------------------------------------------------------------------------
// Keys

CKeyObject::CKeyObject(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) : CStorageObject(cls) {
  // All key classes share the key type, ID, dates and the derive and local flags, both of which
  // default to false.
  Add(CKA_KEY_TYPE, UlongValue(keyType));
  AddEmpty({CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_KEY_GEN_MECHANISM, CKA_ALLOWED_MECHANISMS});
  AddBools(false, {CKA_DERIVE, CKA_LOCAL});
}

// Returns CKR_KEY_FUNCTION_NOT_PERMITTED for every mechanism; none of the arguments is used.
CK_RV CKeyObject::EncryptInit(const CK_MECHANISM&, const DEVICE_REF&, OperationPtr&) {
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CKeyObject::DecryptInit(const CK_MECHANISM&, const DEVICE_REF&, OperationPtr&) {
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CKeyObject::SignInit(const CK_MECHANISM&, const DEVICE_REF&, OperationPtr&) {
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CKeyObject::VerifyInit(const CK_MECHANISM&, const DEVICE_REF&, OperationPtr&) {
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// Only the label and ID are sent to the device; key material is never rewritten here.
CK_RV CKeyObject::UpdateOnToken(const DEVICE_REF& dev) {
  return dev.pDev->RenameKey(dev.hDev, Locator(), GetText(CKA_LABEL), GetBytes(CKA_ID));
}

CK_RV CKeyObject::DeleteFromToken(const DEVICE_REF& dev) { return dev.pDev->RemoveKeyPair(dev.hDev, Locator()); }

// Public keys default to being allowed to encrypt, verify, verify-recover and wrap, and to being
// trusted.
CPublicKeyObj::CPublicKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_PUBLIC_KEY, keyType) {
  AddEmpty({CKA_SUBJECT, CKA_WRAP_TEMPLATE});
  AddBools(true, {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED});
}

// Modulus, modulus bits and public exponent start empty and are filled by LoadFromToken, or by the
// caller for creation.
CRSAPubKeyObj::CRSAPubKeyObj() : CPublicKeyObj(CKK_RSA) {
  AddEmpty({CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
}

namespace {
const char kSm2Curve[] = "ChinaSM2Curve";  // 14 bytes with its NUL

// The device's two output buffers are taken as the modulus and the public exponent.
CK_RV LoadRsaPublic(CP11Object& obj, const DEVICE_REF& dev) {
  Bytes n, e;
  CK_RV rv = dev.pDev->ReadPublicKey(dev.hDev, obj.Locator(), n, e);
  if (rv != CKR_OK) return rv;
  obj.Set(CKA_MODULUS, n.data(), n.size());
  // Bit length is the modulus byte count times 8: a 256-byte modulus gives 2048. Leading zero
  // bytes are counted.
  obj.Set(CKA_MODULUS_BITS, UlongValue(n.size() * 8));
  obj.Set(CKA_PUBLIC_EXPONENT, e.data(), e.size());
  return CKR_OK;
}

// The same device read gives the X and Y coordinates for SM2 keys.
CK_RV LoadSm2Public(CP11Object& obj, const DEVICE_REF& dev) {
  Bytes x, y;
  CK_RV rv = dev.pDev->ReadPublicKey(dev.hDev, obj.Locator(), x, y);
  if (rv != CKR_OK) return rv;
  obj.Set(CKA_SM2_X, x.data(), x.size());
  obj.Set(CKA_SM2_Y, y.data(), y.size());
  // sizeof includes the terminator, so the stored curve name ends in NUL.
  obj.Set(CKA_SM2_CURVE, reinterpret_cast<const uint8_t*>(kSm2Curve), sizeof(kSm2Curve));
  return CKR_OK;
}

// Writes the native-order 4 bytes that Locator() reads back.
void SetLocator(CP11Object& obj, uint32_t loc) {
  obj.Set(CKA_OBJECT_LOCATOR, reinterpret_cast<const uint8_t*>(&loc), sizeof(loc));
}
}  // namespace

// Loads only the public modulus and exponent.
CK_RV CRSAPubKeyObj::LoadFromToken(const DEVICE_REF& dev) { return LoadRsaPublic(*this, dev); }

// Sends the modulus and exponent exactly as set; the locator is stored only on success.
CK_RV CRSAPubKeyObj::CreateOnToken(const DEVICE_REF& dev) {
  uint32_t loc = 0;
  CK_RV rv = dev.pDev->PutPublicKey(dev.hDev, CKK_RSA, GetText(CKA_LABEL), GetBytes(CKA_ID), GetBytes(CKA_MODULUS),
                                    GetBytes(CKA_PUBLIC_EXPONENT), &loc);
  if (rv == CKR_OK) SetLocator(*this, loc);
  return rv;
}

// SM2 keys always report 256 bits.
CSM2PubKeyObj::CSM2PubKeyObj() : CPublicKeyObj(CKK_SM2) {
  AddEmpty({CKA_SM2_CURVE, CKA_SM2_X, CKA_SM2_Y});
  Add(CKA_SM2_BITS, UlongValue(256));
}

CK_RV CSM2PubKeyObj::LoadFromToken(const DEVICE_REF& dev) { return LoadSm2Public(*this, dev); }

// The public point is sent as the separate X and Y attributes.
CK_RV CSM2PubKeyObj::CreateOnToken(const DEVICE_REF& dev) {
  uint32_t loc = 0;
  CK_RV rv = dev.pDev->PutPublicKey(dev.hDev, CKK_SM2, GetText(CKA_LABEL), GetBytes(CKA_ID), GetBytes(CKA_SM2_X),
                                    GetBytes(CKA_SM2_Y), &loc);
  if (rv == CKR_OK) SetLocator(*this, loc);
  return rv;
}

// Private keys default to sensitive, never-extractable and usable for decrypt, sign, sign-recover
// and unwrap.
CPrivateKeyObj::CPrivateKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_PRIVATE_KEY, keyType) {
  AddEmpty({CKA_SUBJECT, CKA_UNWRAP_TEMPLATE});
  AddBools(true, {CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_NEVER_EXTRACTABLE,
                  CKA_ALWAYS_SENSITIVE});
  AddBools(false, {CKA_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED});
}

// Alongside the public parts, the private exponent, the primes and the CRT values start empty.
CRSAPriKeyObj::CRSAPriKeyObj() : CPrivateKeyObj(CKK_RSA) {
  AddEmpty({CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
            CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
}

// clang-format off
bool CRSAPriKeyObj::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
  // The six private RSA components; the modulus and public exponent are not sensitive.
  switch (type) {
    case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1: case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}
// clang-format on

CK_RV CRSAPriKeyObj::LoadFromToken(const DEVICE_REF& dev) { return LoadRsaPublic(*this, dev); }

// All eight parts must be non-empty, and they are passed to the device in the order kParts lists
// them.
CK_RV CRSAPriKeyObj::CreateOnToken(const DEVICE_REF& dev) {
  static const CK_ATTRIBUTE_TYPE kParts[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                             CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  std::vector<SecureBytes> parts;
  for (CK_ATTRIBUTE_TYPE t : kParts) {
    const SecureBytes* v = Get(t);
    if (v == nullptr || v->empty()) return CKR_TEMPLATE_INCOMPLETE;
    parts.push_back(*v);
  }
  uint32_t loc = 0;
  CK_RV rv = dev.pDev->PutPrivateKey(dev.hDev, CKK_RSA, GetText(CKA_LABEL), GetBytes(CKA_ID), parts, &loc);
  // On failure, the private parts stay in the object's attributes.
  if (rv != CKR_OK) return rv;
  SetLocator(*this, loc);
  // The key now holds the private parts; the module keeps none of them.
  for (size_t i = 2; i < 8; ++i) Set(kParts[i], SecureBytes());
  // Recomputes the bit length from the modulus, as LoadRsaPublic does.
  Set(CKA_MODULUS_BITS, UlongValue(GetBytes(CKA_MODULUS).size() * 8));
  return CKR_OK;
}

// CKA_SM2_D is the private scalar and is used only by CreateOnToken.
CSM2PriKeyObj::CSM2PriKeyObj() : CPrivateKeyObj(CKK_SM2) {
  AddEmpty({CKA_SM2_CURVE, CKA_SM2_X, CKA_SM2_Y, CKA_SM2_D});
  Add(CKA_SM2_BITS, UlongValue(256));
}

CK_RV CSM2PriKeyObj::LoadFromToken(const DEVICE_REF& dev) { return LoadSm2Public(*this, dev); }

// Only the private scalar is sent; X and Y are then read back from the device.
CK_RV CSM2PriKeyObj::CreateOnToken(const DEVICE_REF& dev) {
  const SecureBytes* d = Get(CKA_SM2_D);
  if (d == nullptr || d->empty()) return CKR_TEMPLATE_INCOMPLETE;
  uint32_t loc = 0;
  CK_RV rv = dev.pDev->PutPrivateKey(dev.hDev, CKK_SM2, GetText(CKA_LABEL), GetBytes(CKA_ID), {*d}, &loc);
  if (rv != CKR_OK) return rv;
  SetLocator(*this, loc);
  // Cleared as soon as the device holds the key, before the public read.
  Set(CKA_SM2_D, SecureBytes());
  // If this read fails, its error is returned even though the key and its locator are already set.
  return LoadSm2Public(*this, dev);
}

// Secret keys default to non-sensitive and extractable, with every usage flag enabled.
CSecretKeyObj::CSecretKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_SECRET_KEY, keyType) {
  AddBools(false, {CKA_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE});
  AddBools(true, {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE,
                  CKA_ALWAYS_SENSITIVE, CKA_TRUSTED});
  AddEmpty({CKA_CHECK_VALUE, CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_VALUE, CKA_VALUE_LEN});
}

bool CSecretKeyObj::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
  // CKA_VALUE is the only attribute that can be sensitive here. It is sensitive when CKA_SENSITIVE
  // is true or CKA_EXTRACTABLE is false, and the latter counts as true when absent.
  return type == CKA_VALUE && (GetBool(CKA_SENSITIVE) || !GetBool(CKA_EXTRACTABLE, true));
}

// Fills a buffer of GeneratedLength() bytes with device random data, then sets both the value and
// its length.
CK_RV CSecretKeyObj::GenerateValue(const DEVICE_REF& dev) {
  size_t ulLen = GeneratedLength();
  SecureBytes value(ulLen, 0);
  CK_RV rv = dev.pDev->ReadRandom(dev.hDev, value.data(), value.size());
  // On failure the previous value and length are kept.
  if (rv != CKR_OK) return rv;
  Set(CKA_VALUE, std::move(value));
  Set(CKA_VALUE_LEN, UlongValue(ulLen));
  return CKR_OK;
}

// ECB gives mode 1 and CBC gives mode 2; the CBC_PAD variant differs from CBC only in nPadding.
// Other mechanisms leave both outputs unchanged.
CK_RV CDESKeyObj::MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const {
  switch (mech) {
    case CKM_DES_ECB:
      nMode = 1;
      nPadding = 64;
      return CKR_OK;
    case CKM_DES_CBC:
      nMode = 2;
      nPadding = 64;
      return CKR_OK;
    case CKM_DES_CBC_PAD:
      nMode = 2;
      nPadding = 128;
      return CKR_OK;
    default: return CKR_MECHANISM_INVALID;
  }
}

// Uses the same mode and padding mapping as the single-DES mechanisms, applied to the DES3
// mechanisms.
CK_RV CDES3KeyObj::MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const {
  switch (mech) {
    case CKM_DES3_ECB:
      nMode = 1;
      nPadding = 64;
      return CKR_OK;
    case CKM_DES3_CBC:
      nMode = 2;
      nPadding = 64;
      return CKR_OK;
    case CKM_DES3_CBC_PAD:
      nMode = 2;
      nPadding = 128;
      return CKR_OK;
    default: return CKR_MECHANISM_INVALID;
  }
}

// Uses the same mapping, applied to the AES ECB, CBC and CBC_PAD mechanisms.
CK_RV CAESKeyObj::MechanismMode(CK_MECHANISM_TYPE mech, int& nMode, int& nPadding) const {
  switch (mech) {
    case CKM_AES_ECB:
      nMode = 1;
      nPadding = 64;
      return CKR_OK;
    case CKM_AES_CBC:
      nMode = 2;
      nPadding = 64;
      return CKR_OK;
    case CKM_AES_CBC_PAD:
      nMode = 2;
      nPadding = 128;
      return CKR_OK;
    default: return CKR_MECHANISM_INVALID;
  }
}

// Uses CKA_VALUE_LEN when it holds a CK_ULONG, otherwise 16. The empty placeholder from the
// constructor therefore gives a 16-byte key.
size_t CAESKeyObj::GeneratedLength() const {
  CK_ULONG ulLen = GetUlong(CKA_VALUE_LEN, 16);
  return ulLen;
}

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<CP11Object> ObjectFromDescriptor(const OBJECT_DESCRIPTOR& desc, bool bPrivateLoad) {
  // Descriptor class 0 gives a data object, 1 an X.509 certificate, and 2 and 3 a public and
  // private key; any other class returns nullptr.
  std::unique_ptr<CP11Object> obj;
  // Used only for classes 2 and 3, where this field holds the key type; for data objects the same
  // field is the modifiable flag.
  bool bSm2 = desc.ulKeyTypeOrModifiable == CKK_SM2;
  switch (desc.ulClass) {
    case 0: obj = std::make_unique<CDataObject>(); break;
    case 1: obj = std::make_unique<CX509CertObj>(); break;
    case 2: obj = bSm2 ? std::unique_ptr<CP11Object>(new CSM2PubKeyObj) : std::make_unique<CRSAPubKeyObj>(); break;
    case 3: obj = bSm2 ? std::unique_ptr<CP11Object>(new CSM2PriKeyObj) : std::make_unique<CRSAPriKeyObj>(); break;
    default: return nullptr;
  }
  const auto* label = reinterpret_cast<const uint8_t*>(desc.label.data());
  obj->Set(CKA_LABEL, label, desc.label.size());
  SetLocator(*obj, desc.ulLocator);
  // Every object built here is marked as a token object.
  obj->Set(CKA_TOKEN, BoolValue(true));
  if (desc.ulClass == 0) {
    obj->Set(CKA_OBJECT_ID, desc.id.data(), desc.id.size());
    // The descriptor's id fills both CKA_OBJECT_ID and CKA_APPLICATION for data objects, and
    // ulPairOrPrivate gives the private flag.
    obj->Set(CKA_APPLICATION, desc.id.data(), desc.id.size());
    obj->Set(CKA_PRIVATE, BoolValue(desc.ulPairOrPrivate != 0));
    obj->Set(CKA_MODIFIABLE, BoolValue(desc.ulKeyTypeOrModifiable != 0));
    return obj;
  }
  obj->Set(CKA_ID, desc.id.data(), desc.id.size());
  // Certificates keep their constructor defaults for everything except label, locator, token flag
  // and ID.
  if (desc.ulClass == 1) return obj;
  obj->Set(CKA_PRIVATE, BoolValue(bPrivateLoad));
  obj->Set(CKA_MODIFIABLE, BoolValue(false));
  // A non-zero ulPairOrPrivate enables encryption on a public key or decryption on a private key;
  // zero disables it.
  obj->Set(desc.ulClass == 2 ? CKA_ENCRYPT : CKA_DECRYPT, BoolValue(desc.ulPairOrPrivate != 0));
  return obj;
}

namespace {
// Only the first entry of the requested type is checked. If it is null or not sizeof(CK_ULONG)
// bytes, the result is CKR_ATTRIBUTE_VALUE_INVALID; if no entry has that type, it is
// CKR_ATTRIBUTE_TYPE_INVALID. value is written only on success.
bool FindUlong(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG& value, CK_RV& rv) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != type) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return false;
    }
    std::memcpy(&value, pTemplate[i].pValue, sizeof(CK_ULONG));
    return true;
  }
  rv = CKR_ATTRIBUTE_TYPE_INVALID;
  return false;
}
}  // namespace

// Picks and constructs the class with its defaults only; none of the template's values are applied
// here.
CK_RV ObjectForTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, std::unique_ptr<CP11Object>& obj) {
  CK_RV rv = CKR_OK;
  CK_ULONG cls = 0, sub = 0;
  // An empty or null template fails before CKA_CLASS is looked up.
  if (pTemplate == nullptr || ulCount == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (!FindUlong(pTemplate, ulCount, CKA_CLASS, cls, rv)) return rv;
  switch (cls) {
    case CKO_DATA: obj = std::make_unique<CDataObject>(); return CKR_OK;
    case CKO_CERTIFICATE:
      if (!FindUlong(pTemplate, ulCount, CKA_CERTIFICATE_TYPE, sub, rv)) return rv;
      // Only X.509 certificates are supported.
      if (sub != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      obj = std::make_unique<CX509CertObj>();
      return CKR_OK;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      if (!FindUlong(pTemplate, ulCount, CKA_KEY_TYPE, sub, rv)) return rv;
      // Public and private keys support only the RSA and SM2 types; any other type returns
      // CKR_KEY_TYPE_INCONSISTENT.
      if (sub == CKK_RSA) {
        obj =
            cls == CKO_PUBLIC_KEY ? std::unique_ptr<CP11Object>(new CRSAPubKeyObj) : std::make_unique<CRSAPriKeyObj>();
      } else if (sub == CKK_SM2) {
        obj =
            cls == CKO_PUBLIC_KEY ? std::unique_ptr<CP11Object>(new CSM2PubKeyObj) : std::make_unique<CSM2PriKeyObj>();
      } else {
        return CKR_KEY_TYPE_INCONSISTENT;
      }
      return CKR_OK;
    case CKO_SECRET_KEY:
      if (!FindUlong(pTemplate, ulCount, CKA_KEY_TYPE, sub, rv)) return rv;
      switch (sub) {
        case CKK_DES: obj = std::make_unique<CDESKeyObj>(); return CKR_OK;
        case CKK_DES2:
        // DES2 and DES3 share one class, and the key type found is passed to its constructor.
        case CKK_DES3: obj = std::make_unique<CDES3KeyObj>(sub); return CKR_OK;
        case CKK_AES: obj = std::make_unique<CAESKeyObj>(); return CKR_OK;
        default: return CKR_KEY_TYPE_INCONSISTENT;
      }
    // Any other class value, including a vendor-defined one, is rejected.
    default: return CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

}  // namespace p11
