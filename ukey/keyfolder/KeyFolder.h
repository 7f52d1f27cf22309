// One virtual key on disk. The folder holds
//   device.conf            serial, label, algorithms, capability flags, versions
//   pins.conf              PIN verifiers (salted PBKDF2), retry counters, the token key
//                          wrapped under each PIN
//   containers/<i>.rec     273-byte container records, i = 1..8
//   keys/<place>.key|.pub  the key pair of a place: the PKCS#8 PEM sealed under the token key
//                          (AES-256-GCM) / the SubjectPublicKeyInfo PEM
//   certs/<place>.der      the certificate of a place
//   objects/<i>.rec|.app|.val   data-object records and their two areas, i = 1..8
//   objects/<i>.new-<pid>  the record of an object process <pid> is still making
//   .lock                  flock'd for every read-modify-write
// A container i owns the places 2i (exchange pair) and 2i+1 (signature pair).
// Every change is an atomic file replacement made while holding .lock, so
// several processes may use one key at once.
#ifndef UKEY_KEYFOLDER_H
#define UKEY_KEYFOLDER_H

#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "Store.h"

namespace ukey {

using SharedKey = std::shared_ptr<EVP_PKEY>;

class KeyFolder {
 public:
  explicit KeyFolder(std::string path) : m_path(std::move(path)) {}
  const std::string& Path() const { return m_path; }

  // Makes a new key folder at path (which must not exist) with both PINs.
  static UK_RV Create(const std::string& path, const DeviceSettings& settings, const paxlet::SecretString& userPin,
                      const paxlet::SecretString& soPin, uint32_t retryLimit);

  UK_RV LoadSettings(DeviceSettings& out) const;
  UK_RV SaveSettings(const DeviceSettings& s);

  // PINs. type is UK_PIN_USER or UK_PIN_SO. VerifyPin checks a PIN;
  // Login checks it and unlocks the token key with it (see KeyFolderPins.cpp).
  UK_RV VerifyPin(uint32_t type, const uint8_t* pin, size_t len);
  UK_RV Login(uint32_t type, const uint8_t* pin, size_t len);
  // DropPrivateKeys forgets the decrypted private keys (the user logged out);
  // Lock also wipes the token key (nobody is logged in any more).
  void DropPrivateKeys();
  void Lock();
  bool Unlocked() const { return m_tokenKey != nullptr; }
  UK_RV ChangePin(uint32_t type, const uint8_t* oldPin, size_t oldLen, const uint8_t* newPin, size_t newLen);
  UK_RV SetPin(uint32_t type, const uint8_t* pin, size_t len, uint32_t limit);  // issuer-set PIN, counter reset
  UK_RV PinInfo(uint32_t type, uint32_t& info) const;
  // Wipes containers, keys, certificates and data objects and sets new PINs.
  UK_RV Reinitialise(const uint8_t* soPin, size_t soLen, uint32_t soLimit, const uint8_t* userPin, size_t userLen,
                     uint32_t userLimit, const std::string& label);

  // Containers.
  UK_RV ListContainers(std::vector<UK_CONTAINER_RECORD>& out) const;
  UK_RV ReadContainer(uint8_t index, UK_CONTAINER_RECORD& out) const;
  UK_RV CreateContainer(UK_CONTAINER_RECORD& rec);
  UK_RV WriteContainer(const UK_CONTAINER_RECORD& rec, uint32_t mask);
  UK_RV DeleteContainer(uint8_t index);

  // Key pairs by place byte (the second byte of a key-file ID).
  UK_RV StoreKeyPair(uint8_t place, EVP_PKEY* privateKey);
  UK_RV StorePublicKey(uint8_t place, EVP_PKEY* publicKey);
  UK_RV LoadPrivateKey(uint8_t place, SharedKey& out);  // UKR_SECURITY_STATUS while locked
  UK_RV HasPrivateKey(uint8_t place) const;             // UKR_OK or UKR_NOT_FOUND
  UK_RV LoadPublicKey(uint8_t place, SharedKey& out);

  // Certificates by place.
  UK_RV WriteCert(uint8_t place, const uint8_t* der, size_t len);
  UK_RV ReadCert(uint8_t place, Bytes& out) const;
  UK_RV DeleteCert(uint8_t place);

  // Data objects. A record with index 0 names its object by label.
  UK_RV ListDataObjects(std::vector<UK_DATA_OBJECT_RECORD>& out) const;
  UK_RV FindDataObject(const UK_DATA_OBJECT_RECORD& ref, UK_DATA_OBJECT_RECORD& out) const;
  UK_RV CreateDataObject(UK_DATA_OBJECT_RECORD& rec);
  UK_RV DeleteDataObject(const UK_DATA_OBJECT_RECORD& ref);
  UK_RV ReadDataArea(uint8_t index, bool application, Bytes& out) const;
  UK_RV WriteDataObject(const UK_DATA_OBJECT_RECORD& ref, uint32_t field, const uint8_t* data, size_t len);

  static uint8_t ExchangePlace(uint8_t index) { return static_cast<uint8_t>(2 * index); }
  static uint8_t SignaturePlace(uint8_t index) { return static_cast<uint8_t>(2 * index + 1); }

 private:
  std::string File(const std::string& rel) const { return m_path + "/" + rel; }
  // A container's record and a data object's files, relative to the folder.
  static std::string ContainerFile(uint8_t i);
  static std::string ObjectFile(uint8_t i, const char* ext);
  UK_RV ReadConf(const char* name, std::string& text, UK_RV missing) const;
  UK_RV WriteConf(const char* name, const std::string& text);
  UK_RV LoadPins(PinFile& pins) const;
  UK_RV CheckPinLocked(PinFile& pins, uint32_t type, const uint8_t* pin, size_t len, SecretBytes& kek);
  UK_RV SealPrivateKey(uint8_t place, EVP_PKEY* privateKey, Bytes& out) const;
  UK_RV OpenPrivateKey(uint8_t place, const SecretBytes& raw, Pkey& out) const;
  void SealPlainKeys();
  bool TokenKeyCurrent(const PinFile& pins) const;
  UK_RV SavePins(const PinFile& pins);
  UK_RV StoreKeyFiles(uint8_t place, EVP_PKEY* privateKey, EVP_PKEY* publicKey);
  UK_RV LoadKey(uint8_t place, bool isPrivate, SharedKey& out);
  UK_RV SaveContainer(const UK_CONTAINER_RECORD& rec);
  struct ObjectEntry {
    UK_DATA_OBJECT_RECORD rec{};
    std::string file;      // relative to the folder
    bool pending = false;  // still being made (objects/<i>.new-<pid>)
    bool mine = false;     // ... by this process
  };
  UK_RV ScanDataObjects(std::vector<ObjectEntry>& out, bool removeDead) const;
  UK_RV FindObjectEntry(const UK_DATA_OBJECT_RECORD& ref, ObjectEntry& out, bool removeDead) const;
  UK_RV SaveDataRecord(const UK_DATA_OBJECT_RECORD& rec, const std::string& file);
  static std::string PendingObjectFile(uint8_t i);
  void RemovePlace(uint8_t place);

  std::string m_path;
  struct CachedKey {
    std::string file;
    SharedKey key;
    long long stamp[3] = {0, 0, 0};  // inode, mtime ns, size of the file it came from
    bool isPrivate = false;
  };
  std::vector<CachedKey> m_cache;  // keys parsed before; reused while their file is unchanged
  // The token key, present only while a login on this handle unlocked it,
  // and an SO login's wrapping key kept until the SO wrap can be written.
  std::unique_ptr<SecretBytes> m_tokenKey;
  std::unique_ptr<SecretBytes> m_soKek;
  Bytes m_soKekSalt;  // the SO PIN's salt when m_soKek was derived
};

// Place bytes of a container's pair: pair 0 exchange, 1 signature.
bool PlaceToContainer(uint8_t place, uint8_t& index, bool& signature);

}  // namespace ukey

#endif  // UKEY_KEYFOLDER_H
