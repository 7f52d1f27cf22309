#include "KeyFolder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <cstring>

namespace ukey {

namespace {

// PBKDF2 rounds for a PIN set from now on: one derivation serves both the
// verifier and the key that wraps the token key, so a login costs one
// derivation (about 25 ms of one core here, see docs/PERFORMANCE.md), and so
// does every guess made against a copy of the folder.
constexpr uint32_t kPbkdf2Iterations = 100000;
constexpr size_t kMaxCert = 4096;
constexpr size_t kTokenKeySize = 32;
// A private key file sealed under the token key: this magic, then
// nonce || ciphertext || tag (AES-256-GCM) of the key's PKCS#8 PEM.
constexpr char kSealedKeyMagic[] = "UKEYENC1";
constexpr size_t kSealedKeyMagicLen = sizeof kSealedKeyMagic - 1;

std::string ContainerFile(uint8_t i) { return "containers/" + std::to_string(i) + ".rec"; }
std::string ObjectFile(uint8_t i, const char* ext) { return "objects/" + std::to_string(i) + ext; }
std::string KeyFile(uint8_t place, bool isPrivate) { return "keys/" + std::to_string(place) + (isPrivate ? ".key" : ".pub"); }
std::string CertFile(uint8_t place) { return "certs/" + std::to_string(place) + ".der"; }

bool SameName(const char* a, const char* b, size_t cap) { return strncmp(a, b, cap) == 0; }

const char* RoleName(uint32_t type) { return type == UK_PIN_SO ? "so" : "user"; }
std::string WrapAad(uint32_t type) { return std::string("paxlet ukey token key|") + RoleName(type); }
std::string KeyFileAad(const std::string& rel) { return "paxlet ukey private key|" + rel; }

// The verifier and the wrapping key of a PIN (see PinState).
UK_RV DerivePin(const PinState& s, const uint8_t* pin, size_t len, Bytes& verifier, SecretBytes& kek) {
  SecretBytes master;
  UK_RV rv = Pbkdf2Sha256(pin, len, s.salt, s.iterations, master.data);
  if (rv != UKR_OK || s.kdf == kPinKdfPlain) {
    if (rv == UKR_OK) verifier = master.data;
    return rv;
  }
  rv = HmacSha256(master.data, "verifier", verifier);
  if (rv == UKR_OK) rv = HmacSha256(master.data, "wrap", kek.data);
  return rv;
}

// A new PIN (kdf 2) with a fresh salt; kek receives its wrapping key.
UK_RV MakePin(const uint8_t* pin, size_t len, uint32_t limit, PinState& out, SecretBytes& kek) {
  if (pin == nullptr || len == 0 || len > UK_PIN_MAX_LEN || limit == 0 || limit > 15) return UKR_ARGUMENTS_BAD;
  PinState s;
  s.present = true;
  s.salt.resize(16);
  s.iterations = kPbkdf2Iterations;
  s.limit = s.left = limit;
  s.issuerSet = true;
  s.kdf = kPinKdfSplit;
  UK_RV rv = RandomBytes(s.salt.data(), s.salt.size());
  if (rv == UKR_OK) rv = DerivePin(s, pin, len, s.hash, kek);
  if (rv == UKR_OK) out = s;
  return rv;
}

UK_RV WrapTokenKey(const SecretBytes& kek, uint32_t type, const SecretBytes& tokenKey, PinState& s) {
  return SealAesGcm(kek.data, WrapAad(type), tokenKey.data.data(), tokenKey.data.size(), s.wrap);
}

UK_RV UnwrapTokenKey(const SecretBytes& kek, uint32_t type, const PinState& s, std::unique_ptr<SecretBytes>& out) {
  auto key = std::make_unique<SecretBytes>();
  UK_RV rv = OpenAesGcm(kek.data, WrapAad(type), s.wrap.data(), s.wrap.size(), key->data);
  if (rv != UKR_OK) return rv;
  if (key->data.size() != kTokenKeySize) return UKR_STORAGE;
  out = std::move(key);
  return UKR_OK;
}

UK_RV NewTokenKey(std::unique_ptr<SecretBytes>& out) {
  auto key = std::make_unique<SecretBytes>(kTokenKeySize);
  UK_RV rv = RandomBytes(key->data.data(), key->data.size());
  if (rv == UKR_OK) out = std::move(key);
  return rv;
}

Bytes TokenCheck(const SecretBytes& tokenKey) {
  Bytes mac;
  if (HmacSha256(tokenKey.data, "token key check", mac) != UKR_OK) return Bytes();
  mac.resize(16);
  return mac;
}

bool IsSealedKeyFile(const Bytes& raw) {
  return raw.size() >= kSealedKeyMagicLen && std::memcmp(raw.data(), kSealedKeyMagic, kSealedKeyMagicLen) == 0;
}

PinState& PinOf(PinFile& pins, uint32_t type) { return type == UK_PIN_SO ? pins.so : pins.user; }

// Replaces an ID area (container ID, object ID) and its length byte; the rest of the area is zeroed.
template <size_t N>
UK_RV SetIdBytes(uint8_t& len, uint8_t (&area)[N], uint8_t newLen, const uint8_t* bytes) {
  if (newLen > N) return UKR_ARGUMENTS_BAD;
  len = newLen;
  std::memset(area, 0, N);
  std::memcpy(area, bytes, newLen);
  return UKR_OK;
}

// Lowest index in 1..max that no record uses; 0 when all are taken.
template <typename Record>
uint8_t FirstFreeIndex(const std::vector<Record>& all, uint8_t max) {
  for (uint8_t i = 1; i <= max; ++i)
    if (std::none_of(all.begin(), all.end(), [i](const Record& r) { return r.byIndex == i; })) return i;
  return 0;
}

}  // namespace

bool PlaceToContainer(uint8_t place, uint8_t& index, bool& signature) {
  index = static_cast<uint8_t>(place / 2);
  signature = (place & 1) != 0;
  return index >= 1 && index <= UK_MAX_CONTAINERS;
}

UK_RV KeyFolder::Create(const std::string& path, const DeviceSettings& settings, const std::string& userPin,
                        const std::string& soPin, uint32_t retryLimit) {
  if (mkdir(path.c_str(), 0700) != 0) return UKR_STORAGE;
  KeyFolder key(path);
  PinFile pins;
  std::unique_ptr<SecretBytes> tokenKey;
  SecretBytes userKek, soKek;
  UK_RV rv = NewTokenKey(tokenKey);
  if (rv == UKR_OK)
    rv = MakePin(reinterpret_cast<const uint8_t*>(userPin.data()), userPin.size(), retryLimit, pins.user, userKek);
  if (rv == UKR_OK)
    rv = MakePin(reinterpret_cast<const uint8_t*>(soPin.data()), soPin.size(), retryLimit, pins.so, soKek);
  if (rv == UKR_OK) rv = WrapTokenKey(userKek, UK_PIN_USER, *tokenKey, pins.user);
  if (rv == UKR_OK) rv = WrapTokenKey(soKek, UK_PIN_SO, *tokenKey, pins.so);
  if (rv == UKR_OK) pins.tokenCheck = TokenCheck(*tokenKey);
  for (const char* sub : {"containers", "keys", "certs", "objects"})
    if (rv == UKR_OK && !MakeDir(key.File(sub))) rv = UKR_STORAGE;
  if (rv == UKR_OK) rv = key.SavePins(pins);
  // device.conf last: a folder without it is not a key, so a failed create never shows up half-made.
  if (rv == UKR_OK) rv = key.SaveSettings(settings);
  return rv;
}

UK_RV KeyFolder::ReadConf(const char* name, std::string& text, UK_RV missing) const {
  Bytes raw;
  if (!ReadFile(File(name), raw, 65536)) return missing;
  text.assign(raw.begin(), raw.end());
  return UKR_OK;
}

UK_RV KeyFolder::WriteConf(const char* name, const std::string& text) {
  return WriteFileAtomic(File(name), text) ? UKR_OK : UKR_STORAGE;
}

// A folder without device.conf is not a key (or no longer one).
UK_RV KeyFolder::LoadSettings(DeviceSettings& out) const {
  std::string text;
  UK_RV rv = ReadConf("device.conf", text, UKR_DEVICE_REMOVED);
  return rv != UKR_OK ? rv : (ParseDeviceSettings(text, out) ? UKR_OK : UKR_STORAGE);
}

UK_RV KeyFolder::SaveSettings(const DeviceSettings& s) { return WriteConf("device.conf", FormatDeviceSettings(s)); }

UK_RV KeyFolder::LoadPins(PinFile& pins) const {
  std::string text;
  UK_RV rv = ReadConf("pins.conf", text, UKR_STORAGE);
  return rv != UKR_OK ? rv : (ParsePinFile(text, pins) ? UKR_OK : UKR_STORAGE);
}

UK_RV KeyFolder::SavePins(const PinFile& pins) { return WriteConf("pins.conf", FormatPinFile(pins)); }

UK_RV KeyFolder::VerifyPin(uint32_t type, const uint8_t* pin, size_t len) {
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  PinFile pins;
  SecretBytes kek;
  UK_RV rv = LoadPins(pins);
  return rv != UKR_OK ? rv : CheckPinLocked(pins, type, pin, len, kek);
}

// With the folder lock held: spends one try, durably, before the PIN is
// compared, and gives it back when the PIN was right. A process killed at any
// point therefore has either not compared the PIN yet or has paid for it, as a
// card pays before it answers. kek receives the PIN's wrapping key (empty for
// a PIN of kdf 1).
UK_RV KeyFolder::CheckPinLocked(PinFile& pins, uint32_t type, const uint8_t* pin, size_t len, SecretBytes& kek) {
  if (pin == nullptr || len == 0 || len > UK_PIN_MAX_LEN) return UKR_ARGUMENTS_BAD;  // no PIN is 0 bytes long
  PinState& s = PinOf(pins, type);
  if (!s.present) return UKR_PIN_NOT_FOUND;
  if (s.left == 0) return UKR_PIN_BLOCKED;
  --s.left;
  UK_RV rv = SavePins(pins);  // written and fsync'd (WriteFileAtomic)
  if (rv != UKR_OK) return rv;
  Bytes hash;
  rv = DerivePin(s, pin, len, hash, kek);
  if (rv != UKR_OK) return rv;
  if (!ConstantTimeEqual(hash, s.hash)) return UKR_PIN_WRONG(s.left);
  s.left = s.limit;
  return SavePins(pins);
}

// The token key: 32 random bytes that seal every private key file. Each PIN
// holds it wrapped under its own PIN-derived key, so a login unwraps it and a
// PIN change only rewraps it. Folders from before (PINs of kdf 1, no wraps,
// PEM key files) get a token key at the first user login: the PIN's wrap is
// written first, then the key files are sealed one by one (a key file still
// in PEM is sealed at the next login). The SO wrap of such a folder is
// written once the SO PIN is presented while the token key is unlocked.
UK_RV KeyFolder::Login(uint32_t type, const uint8_t* pin, size_t len) {
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  PinFile pins;
  SecretBytes kek;
  UK_RV rv = LoadPins(pins);
  if (rv == UKR_OK) rv = CheckPinLocked(pins, type, pin, len, kek);
  if (rv != UKR_OK) return rv;
  PinState& s = PinOf(pins, type);
  PinState& other = PinOf(pins, type == UK_PIN_SO ? UK_PIN_USER : UK_PIN_SO);
  bool changed = false;
  if (s.kdf == kPinKdfPlain) {
    // A PIN from before: a fresh salt and kdf 2, same counters and flags.
    PinState made;
    if ((rv = MakePin(pin, len, s.limit, made, kek)) != UKR_OK) return rv;
    made.left = s.left;
    made.issuerSet = s.issuerSet;
    s = made;
    changed = true;
  }
  if (!TokenKeyCurrent(pins)) m_tokenKey.reset();  // the key was re-initialised since
  if (!s.wrap.empty()) {
    std::unique_ptr<SecretBytes> key;
    if ((rv = UnwrapTokenKey(kek, type, s, key)) != UKR_OK) return rv;
    m_tokenKey = std::move(key);
  } else if (!m_tokenKey && type == UK_PIN_USER && other.wrap.empty()) {
    if ((rv = NewTokenKey(m_tokenKey)) != UKR_OK) return rv;  // the folder's first token key
    pins.tokenCheck = TokenCheck(*m_tokenKey);
    changed = true;
  }
  if (m_tokenKey && pins.tokenCheck.empty()) {
    pins.tokenCheck = TokenCheck(*m_tokenKey);
    changed = true;
  }
  if (m_tokenKey && s.wrap.empty()) {
    if ((rv = WrapTokenKey(kek, type, *m_tokenKey, s)) != UKR_OK) return rv;
    changed = true;
  }
  if (type == UK_PIN_SO && s.wrap.empty()) {
    m_soKek = std::make_unique<SecretBytes>(kek.data.data(), kek.data.size());
    m_soKekSalt = s.salt;
  }
  // Only while the SO PIN is still the one that key came from (its salt
  // changes with every new SO PIN).
  if (type == UK_PIN_USER && m_tokenKey && m_soKek && other.present && other.wrap.empty() &&
      other.salt == m_soKekSalt) {
    if ((rv = WrapTokenKey(*m_soKek, UK_PIN_SO, *m_tokenKey, other)) != UKR_OK) return rv;
    changed = true;
  }
  if (changed && (rv = SavePins(pins)) != UKR_OK) return rv;
  if (type == UK_PIN_USER && m_tokenKey) SealPlainKeys();
  return UKR_OK;
}

// The token key this handle holds is the folder's own (see PinFile::tokenCheck).
bool KeyFolder::TokenKeyCurrent(const PinFile& pins) const {
  if (!m_tokenKey) return false;
  return pins.tokenCheck.empty() || ConstantTimeEqual(pins.tokenCheck, TokenCheck(*m_tokenKey));
}

void KeyFolder::DropPrivateKeys() {
  m_cache.erase(std::remove_if(m_cache.begin(), m_cache.end(), [](const CachedKey& c) { return c.isPrivate; }),
                m_cache.end());
}

void KeyFolder::Lock() {
  DropPrivateKeys();
  m_tokenKey.reset();
  m_soKek.reset();
}

UK_RV KeyFolder::ChangePin(uint32_t type, const uint8_t* oldPin, size_t oldLen, const uint8_t* newPin, size_t newLen) {
  if (newPin == nullptr || newLen == 0 || newLen > UK_PIN_MAX_LEN) return UKR_ARGUMENTS_BAD;
  FolderLock lock(m_path);  // check and change under one lock
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  PinFile pins;
  SecretBytes kek;
  UK_RV rv = LoadPins(pins);
  if (rv == UKR_OK) rv = CheckPinLocked(pins, type, oldPin, oldLen, kek);
  if (rv != UKR_OK) return rv;
  PinState& s = PinOf(pins, type);
  const PinState& other = PinOf(pins, type == UK_PIN_SO ? UK_PIN_USER : UK_PIN_SO);
  // The token key this PIN unwraps (or this handle holds) goes on under the new PIN.
  std::unique_ptr<SecretBytes> tokenKey;
  if (!s.wrap.empty()) {
    if ((rv = UnwrapTokenKey(kek, type, s, tokenKey)) != UKR_OK) return rv;
  } else if (TokenKeyCurrent(pins)) {
    tokenKey = std::make_unique<SecretBytes>(m_tokenKey->data.data(), m_tokenKey->data.size());
  }
  bool firstKey = !tokenKey && type == UK_PIN_USER && other.wrap.empty();
  if (firstKey && (rv = NewTokenKey(tokenKey)) != UKR_OK) return rv;
  if (firstKey) pins.tokenCheck = TokenCheck(*tokenKey);
  SecretBytes newKek;
  rv = MakePin(newPin, newLen, s.limit, s, newKek);
  if (rv == UKR_OK && tokenKey) rv = WrapTokenKey(newKek, type, *tokenKey, s);
  if (rv != UKR_OK) return rv;
  s.issuerSet = false;
  if ((rv = SavePins(pins)) != UKR_OK) return rv;
  if (firstKey) {  // seal the PEM key files of a folder from before under the new token key
    std::swap(m_tokenKey, tokenKey);
    SealPlainKeys();
    std::swap(m_tokenKey, tokenKey);
  }
  return UKR_OK;
}

// An issuer-set PIN (the SO's reset and unblock of the user PIN). The token
// key the SO login unlocked is wrapped for the new PIN; without it (a folder
// whose SO PIN has no wrap yet, see Login) the keys would be lost, so the
// reset is refused.
UK_RV KeyFolder::SetPin(uint32_t type, const uint8_t* pin, size_t len, uint32_t limit) {
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  PinFile pins;
  UK_RV rv = LoadPins(pins);
  if (rv != UKR_OK) return rv;
  PinState& s = PinOf(pins, type);
  const PinState& other = PinOf(pins, type == UK_PIN_SO ? UK_PIN_USER : UK_PIN_SO);
  bool anyWrap = !s.wrap.empty() || !other.wrap.empty();
  bool haveKey = TokenKeyCurrent(pins);
  if (anyWrap && !haveKey) return UKR_CONDITIONS;
  SecretBytes kek;
  rv = MakePin(pin, len, limit != 0 ? limit : (s.present ? s.limit : 6), s, kek);
  if (rv == UKR_OK && haveKey) rv = WrapTokenKey(kek, type, *m_tokenKey, s);
  return rv != UKR_OK ? rv : SavePins(pins);
}

UK_RV KeyFolder::PinInfo(uint32_t type, uint32_t& info) const {
  PinFile pins;
  UK_RV rv = LoadPins(pins);
  if (rv != UKR_OK) return rv;
  const PinState& s = type == UK_PIN_SO ? pins.so : pins.user;
  if (!s.present) return UKR_PIN_NOT_FOUND;
  info = (s.left & 0xFF) | ((s.limit & 0xFF) << 8) | (s.issuerSet ? UK_RETRY_DEFAULT_PIN : 0);
  return UKR_OK;
}

UK_RV KeyFolder::Reinitialise(const uint8_t* soPin, size_t soLen, uint32_t soLimit, const uint8_t* userPin,
                              size_t userLen, uint32_t userLimit, const std::string& label) {
  PinFile pins;
  std::unique_ptr<SecretBytes> tokenKey;
  SecretBytes soKek, userKek;
  UK_RV rv = NewTokenKey(tokenKey);  // the wiped key starts over with a token key of its own
  if (rv == UKR_OK) rv = MakePin(soPin, soLen, soLimit, pins.so, soKek);
  if (rv == UKR_OK) rv = WrapTokenKey(soKek, UK_PIN_SO, *tokenKey, pins.so);
  if (rv == UKR_OK && userPin != nullptr) rv = MakePin(userPin, userLen, userLimit, pins.user, userKek);
  if (rv == UKR_OK && userPin != nullptr) rv = WrapTokenKey(userKek, UK_PIN_USER, *tokenKey, pins.user);
  if (rv != UKR_OK) return rv;
  pins.tokenCheck = TokenCheck(*tokenKey);
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  for (uint8_t i = 1; i <= UK_MAX_CONTAINERS; ++i) {
    RemoveFile(File(ContainerFile(i)));
    RemovePlace(ExchangePlace(i));
    RemovePlace(SignaturePlace(i));
    for (const char* ext : {".rec", ".app", ".val"}) RemoveFile(File(ObjectFile(i, ext)));
  }
  std::vector<ObjectEntry> pending;
  if (ScanDataObjects(pending, true) == UKR_OK)
    for (const auto& e : pending) RemoveFile(File(e.file));
  m_cache.clear();
  Lock();
  DeviceSettings s;
  if ((rv = LoadSettings(s)) != UKR_OK) return rv;
  s.label = label.substr(0, 63);
  if ((rv = SaveSettings(s)) != UKR_OK) return rv;
  return SavePins(pins);
}

UK_RV KeyFolder::ReadContainer(uint8_t index, UK_CONTAINER_RECORD& out) const {
  if (index < 1 || index > UK_MAX_CONTAINERS) return UKR_NOT_FOUND;
  Bytes raw;
  if (!ReadFile(File(ContainerFile(index)), raw, 4096)) return UKR_NOT_FOUND;
  if (!CheckContainerRecord(raw, index)) return UKR_STORAGE;
  std::memcpy(&out, raw.data(), sizeof out);
  return UKR_OK;
}

UK_RV KeyFolder::ListContainers(std::vector<UK_CONTAINER_RECORD>& out) const {
  out.clear();
  for (uint8_t i = 1; i <= UK_MAX_CONTAINERS; ++i) {
    UK_CONTAINER_RECORD rec;
    UK_RV rv = ReadContainer(i, rec);
    if (rv == UKR_OK) out.push_back(rec);
    else if (rv != UKR_NOT_FOUND) return rv;
  }
  return UKR_OK;
}

UK_RV KeyFolder::SaveContainer(const UK_CONTAINER_RECORD& rec) {
  return WriteFileAtomic(File(ContainerFile(rec.byIndex)), reinterpret_cast<const uint8_t*>(&rec), sizeof rec)
             ? UKR_OK : UKR_STORAGE;
}

UK_RV KeyFolder::CreateContainer(UK_CONTAINER_RECORD& rec) {
  if (memchr(rec.szName, 0, sizeof rec.szName) == nullptr || rec.szName[0] == '\0' || rec.byIdLen > UK_CONTAINER_ID_LEN)
    return UKR_ARGUMENTS_BAD;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  std::vector<UK_CONTAINER_RECORD> all;
  UK_RV rv = ListContainers(all);
  if (rv != UKR_OK) return rv;
  uint8_t free = FirstFreeIndex(all, UK_MAX_CONTAINERS);
  for (const auto& r : all) {
    if (SameName(r.szName, rec.szName, sizeof rec.szName)) {
      rec = r;
      return UKR_CONTAINER_EXISTS;
    }
  }
  if (free == 0) return UKR_NO_SPACE;
  UK_CONTAINER_RECORD made;
  std::memset(&made, 0, sizeof made);
  made.byIndex = free;
  made.byAlgorithm = (rec.byAlgorithm == UK_ALG_RSA || rec.byAlgorithm == UK_ALG_SM2) ? rec.byAlgorithm : 0;
  uint8_t ex = ExchangePlace(free), sg = SignaturePlace(free);
  made.abExchangePublic[1] = made.abExchangePrivate[1] = made.abExchangeCert[1] = ex;
  made.abSignaturePublic[1] = made.abSignaturePrivate[1] = made.abSignatureCert[1] = sg;
  made.abExchangeCert[0] = made.abSignatureCert[0] = UK_FILE_CERTIFICATE;
  std::memcpy(made.szName, rec.szName, sizeof made.szName);
  made.byIdLen = rec.byIdLen;
  std::memcpy(made.abId, rec.abId, rec.byIdLen);
  if ((rv = SaveContainer(made)) != UKR_OK) return rv;
  rec = made;
  return UKR_OK;
}

UK_RV KeyFolder::WriteContainer(const UK_CONTAINER_RECORD& in, uint32_t mask) {
  if ((mask & ~(UK_CONTAINER_HEADER | UK_CONTAINER_NAME | UK_CONTAINER_ID)) != 0 || mask == 0) return UKR_ARGUMENTS_BAD;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  UK_CONTAINER_RECORD rec;
  UK_RV rv = ReadContainer(in.byIndex, rec);
  if (rv != UKR_OK) return rv;
  if (mask & UK_CONTAINER_NAME) {
    if (memchr(in.szName, 0, sizeof in.szName) == nullptr || in.szName[0] == '\0') return UKR_ARGUMENTS_BAD;
    std::vector<UK_CONTAINER_RECORD> all;
    if ((rv = ListContainers(all)) != UKR_OK) return rv;
    for (const auto& r : all)
      if (r.byIndex != rec.byIndex && SameName(r.szName, in.szName, sizeof in.szName)) return UKR_CONTAINER_EXISTS;
    std::memcpy(rec.szName, in.szName, sizeof rec.szName);
  }
  if (mask & UK_CONTAINER_ID && (rv = SetIdBytes(rec.byIdLen, rec.abId, in.byIdLen, in.abId)) != UKR_OK) return rv;
  if (mask & UK_CONTAINER_HEADER) {
    // A pair whose size code is cleared loses its keys: that is how callers drop a key pair.
    if (rec.byExchangeSize != 0 && in.byExchangeSize == 0) RemovePlace(ExchangePlace(rec.byIndex));
    if (rec.bySignatureSize != 0 && in.bySignatureSize == 0) RemovePlace(SignaturePlace(rec.byIndex));
    rec.byAlgorithm = in.byAlgorithm;
    rec.byExchangeSize = in.byExchangeSize;
    rec.bySignatureSize = in.bySignatureSize;
  }
  return SaveContainer(rec);
}

void KeyFolder::RemovePlace(uint8_t place) {
  RemoveFile(File(KeyFile(place, true)));
  RemoveFile(File(KeyFile(place, false)));
}

UK_RV KeyFolder::DeleteContainer(uint8_t index) {
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  UK_CONTAINER_RECORD rec;
  UK_RV rv = ReadContainer(index, rec);
  if (rv != UKR_OK) return rv;
  for (uint8_t place : {ExchangePlace(index), SignaturePlace(index)}) {
    RemovePlace(place);
    RemoveFile(File(CertFile(place)));
  }
  return RemoveFile(File(ContainerFile(index))) ? UKR_OK : UKR_STORAGE;
}

UK_RV KeyFolder::StoreKeyFiles(uint8_t place, EVP_PKEY* privateKey, EVP_PKEY* publicKey) {
  uint8_t index = 0;
  bool signature = false;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  bool sm2 = IsSm2(publicKey);
  uint8_t alg = sm2 ? UK_ALG_SM2 : UK_ALG_RSA;
  uint8_t size = static_cast<uint8_t>(sm2 ? 1 : KeyBits(publicKey) / 1024);
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  UK_CONTAINER_RECORD rec;
  UK_RV rv = ReadContainer(index, rec);
  if (rv != UKR_OK) return rv;
  PinFile pins;
  if (privateKey != nullptr && ((rv = LoadPins(pins)) != UKR_OK || !TokenKeyCurrent(pins)))
    return rv != UKR_OK ? rv : UKR_SECURITY_STATUS;  // a login from before a re-initialisation
  uint8_t otherSize = signature ? rec.byExchangeSize : rec.bySignatureSize;
  if (otherSize != 0 && rec.byAlgorithm != alg) return UKR_CONDITIONS;  // one algorithm per container
  std::string pubPem;
  Bytes sealed;
  if ((rv = EncodePublicPem(publicKey, pubPem)) != UKR_OK) return rv;
  if (privateKey != nullptr && (rv = SealPrivateKey(place, privateKey, sealed)) != UKR_OK) return rv;
  bool ok = privateKey != nullptr ? WriteFileAtomic(File(KeyFile(place, true)), sealed.data(), sealed.size())
                                  : RemoveFile(File(KeyFile(place, true)));
  if (!ok || !WriteFileAtomic(File(KeyFile(place, false)), pubPem)) return UKR_STORAGE;
  rec.byAlgorithm = alg;
  (signature ? rec.bySignatureSize : rec.byExchangeSize) = size;
  uint8_t* pub = signature ? rec.abSignaturePublic : rec.abExchangePublic;
  uint8_t* priv = signature ? rec.abSignaturePrivate : rec.abExchangePrivate;
  pub[0] = sm2 ? UK_FILE_SM2_PUBLIC : UK_FILE_RSA_PUBLIC;
  priv[0] = sm2 ? UK_FILE_SM2_PRIVATE : UK_FILE_RSA_PRIVATE;
  return SaveContainer(rec);
}

UK_RV KeyFolder::StoreKeyPair(uint8_t place, EVP_PKEY* privateKey) {
  Pkey pub;
  UK_RV rv = PublicOnly(privateKey, pub);
  return rv != UKR_OK ? rv : StoreKeyFiles(place, privateKey, pub.get());
}

// The content of keys/<place>.key: the PKCS#8 PEM sealed under the token key,
// bound to the file's name. Nothing is written while the key is locked.
UK_RV KeyFolder::SealPrivateKey(uint8_t place, EVP_PKEY* privateKey, Bytes& out) const {
  if (!m_tokenKey) return UKR_SECURITY_STATUS;
  std::string pem;
  UK_RV rv = EncodePrivatePem(privateKey, pem);
  Bytes sealed;
  if (rv == UKR_OK)
    rv = SealAesGcm(m_tokenKey->data, KeyFileAad(KeyFile(place, true)), reinterpret_cast<const uint8_t*>(pem.data()),
                    pem.size(), sealed);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (rv != UKR_OK) return rv;
  out.assign(kSealedKeyMagic, kSealedKeyMagic + kSealedKeyMagicLen);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return UKR_OK;
}

// Reads keys/<place>.key: sealed (needs the token key) or, in a folder from
// before, PEM as it stands until the next user login seals it.
UK_RV KeyFolder::OpenPrivateKey(uint8_t place, const Bytes& raw, Pkey& out) const {
  if (!IsSealedKeyFile(raw)) return DecodePrivatePem(raw, out);
  if (!m_tokenKey) return UKR_SECURITY_STATUS;
  SecretBytes pem;
  UK_RV rv = OpenAesGcm(m_tokenKey->data, KeyFileAad(KeyFile(place, true)), raw.data() + kSealedKeyMagicLen,
                        raw.size() - kSealedKeyMagicLen, pem.data);
  return rv != UKR_OK ? rv : DecodePrivatePem(pem.data, out);
}

// With the folder lock held and the token key unlocked: seals every private
// key file still in PEM, and writes the public half beside any that lacks it
// (the public key must stay readable without a login).
void KeyFolder::SealPlainKeys() {
  for (uint8_t i = 1; i <= UK_MAX_CONTAINERS; ++i) {
    for (uint8_t place : {ExchangePlace(i), SignaturePlace(i)}) {
      SecretBytes raw;
      if (!ReadFile(File(KeyFile(place, true)), raw.data, 65536) || IsSealedKeyFile(raw.data)) continue;
      Pkey key, pub;
      Bytes sealed;
      if (DecodePrivatePem(raw.data, key) != UKR_OK || SealPrivateKey(place, key.get(), sealed) != UKR_OK) continue;
      struct stat st;
      std::string pubPem;
      if (stat(File(KeyFile(place, false)).c_str(), &st) != 0 &&
          (PublicOnly(key.get(), pub) != UKR_OK || EncodePublicPem(pub.get(), pubPem) != UKR_OK ||
           !WriteFileAtomic(File(KeyFile(place, false)), pubPem)))
        continue;
      WriteFileAtomic(File(KeyFile(place, true)), sealed.data(), sealed.size());
    }
  }
}

UK_RV KeyFolder::StorePublicKey(uint8_t place, EVP_PKEY* publicKey) {
  // A public key that joins an existing private key must be its half.
  SharedKey priv;
  UK_RV rv = LoadPrivateKey(place, priv);
  if (rv != UKR_OK && rv != UKR_NOT_FOUND) return rv;  // never drop a private key that could not be read
  if (rv == UKR_OK) {
    Bytes a1, b1, a2, b2;
    if (ExportPublic(priv.get(), a1, b1) != UKR_OK || ExportPublic(publicKey, a2, b2) != UKR_OK || a1 != a2 ||
        b1 != b2)
      return UKR_INCORRECT_DATA;
    return StoreKeyFiles(place, priv.get(), publicKey);
  }
  return StoreKeyFiles(place, nullptr, publicKey);
}

UK_RV KeyFolder::LoadKey(uint8_t place, bool isPrivate, SharedKey& out) {
  uint8_t index = 0;
  bool signature = false;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  std::string path = File(KeyFile(place, isPrivate));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return UKR_NOT_FOUND;
  long long stamp[3] = {static_cast<long long>(st.st_ino),
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_size)};
  for (auto& c : m_cache) {
    if (c.file == path) {
      if (std::equal(stamp, stamp + 3, c.stamp)) {
        out = c.key;
        return UKR_OK;
      }
      c.file.clear();  // stale: the file was replaced
    }
  }
  SecretBytes raw;
  if (!ReadFile(path, raw.data, 65536)) return UKR_NOT_FOUND;
  Pkey key;
  UK_RV rv = isPrivate ? OpenPrivateKey(place, raw.data, key) : DecodePublicPem(raw.data, key);
  if (rv != UKR_OK) return rv;
  out = SharedKey(key.release(), EVP_PKEY_free);
  m_cache.erase(std::remove_if(m_cache.begin(), m_cache.end(), [](const CachedKey& c) { return c.file.empty(); }),
                m_cache.end());
  CachedKey entry;
  entry.file = path;
  entry.key = out;
  entry.isPrivate = isPrivate;
  std::copy(stamp, stamp + 3, entry.stamp);
  m_cache.push_back(entry);
  return UKR_OK;
}

UK_RV KeyFolder::LoadPrivateKey(uint8_t place, SharedKey& out) { return LoadKey(place, true, out); }

UK_RV KeyFolder::HasPrivateKey(uint8_t place) const {
  uint8_t index = 0;
  bool signature = false;
  struct stat st;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  return stat(File(KeyFile(place, true)).c_str(), &st) == 0 ? UKR_OK : UKR_NOT_FOUND;
}

UK_RV KeyFolder::LoadPublicKey(uint8_t place, SharedKey& out) {
  UK_RV rv = LoadKey(place, false, out);
  if (rv != UKR_NOT_FOUND) return rv;
  SharedKey priv;  // an older pair may lack the .pub file: derive it
  if ((rv = LoadKey(place, true, priv)) != UKR_OK) return rv;
  Pkey pub;
  if ((rv = PublicOnly(priv.get(), pub)) != UKR_OK) return rv;
  out = SharedKey(pub.release(), EVP_PKEY_free);
  return UKR_OK;
}

UK_RV KeyFolder::WriteCert(uint8_t place, const uint8_t* der, size_t len) {
  uint8_t index = 0;
  bool signature = false;
  if (der == nullptr || len == 0 || len > kMaxCert) return UKR_ARGUMENTS_BAD;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  UK_CONTAINER_RECORD rec;
  UK_RV rv = ReadContainer(index, rec);
  if (rv != UKR_OK) return rv;
  return WriteFileAtomic(File(CertFile(place)), der, len) ? UKR_OK : UKR_STORAGE;
}

UK_RV KeyFolder::ReadCert(uint8_t place, Bytes& out) const {
  return ReadFile(File(CertFile(place)), out, kMaxCert) ? UKR_OK : UKR_NOT_FOUND;
}

UK_RV KeyFolder::DeleteCert(uint8_t place) {
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  struct stat st;
  if (stat(File(CertFile(place)).c_str(), &st) != 0) return UKR_NOT_FOUND;
  return RemoveFile(File(CertFile(place))) ? UKR_OK : UKR_STORAGE;
}

// The data objects on disk: committed records (N.rec) and records of objects
// still being made (N.new-PID, see CreateDataObject). A record being made by
// another live process keeps its index and label taken but is nobody else's
// to see; one whose process is gone is ignored, and removed with its areas by
// the next change made under the lock.
UK_RV KeyFolder::ScanDataObjects(std::vector<ObjectEntry>& out, bool removeDead) const {
  out.clear();
  DIR* dir = opendir(File("objects").c_str());
  if (dir == nullptr) return UKR_OK;  // a folder without objects/ holds none
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  const pid_t self = getpid();
  for (const std::string& name : names) {
    size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 1) continue;  // indices are 1..8
    uint8_t i = static_cast<uint8_t>(name[0] - '0');
    if (i < 1 || i > UK_MAX_DATA_OBJECTS) continue;
    std::string rest = name.substr(dot);
    ObjectEntry entry;
    if (rest == ".rec") {
      entry.pending = false;
    } else if (rest.compare(0, 5, ".new-") == 0 && rest.size() > 5 && rest.size() <= 15 &&
               rest.find_first_not_of("0123456789", 5) == std::string::npos) {
      long pid = std::strtol(rest.c_str() + 5, nullptr, 10);
      entry.pending = true;
      entry.mine = pid == self;
      bool gone = !entry.mine && (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH));
      if (gone) {
        if (removeDead) {
          struct stat st;
          RemoveFile(File("objects/" + name));
          if (stat(File(ObjectFile(i, ".rec")).c_str(), &st) != 0) {  // areas belong to nobody else
            RemoveFile(File(ObjectFile(i, ".app")));
            RemoveFile(File(ObjectFile(i, ".val")));
          }
        }
        continue;
      }
    } else {
      continue;
    }
    Bytes raw;
    if (!ReadFile(File("objects/" + name), raw, 4096)) continue;  // removed meanwhile
    if (!CheckDataObjectRecord(raw, i)) return UKR_STORAGE;
    std::memcpy(&entry.rec, raw.data(), sizeof entry.rec);
    entry.file = "objects/" + name;
    out.push_back(entry);
  }
  return UKR_OK;
}

UK_RV KeyFolder::ListDataObjects(std::vector<UK_DATA_OBJECT_RECORD>& out) const {
  out.clear();
  std::vector<ObjectEntry> all;
  UK_RV rv = ScanDataObjects(all, false);
  if (rv != UKR_OK) return rv;
  for (const auto& e : all)
    if (!e.pending || e.mine) out.push_back(e.rec);
  return UKR_OK;
}

UK_RV KeyFolder::FindObjectEntry(const UK_DATA_OBJECT_RECORD& ref, ObjectEntry& out, bool removeDead) const {
  std::vector<ObjectEntry> all;
  UK_RV rv = ScanDataObjects(all, removeDead);
  if (rv != UKR_OK) return rv;
  for (const auto& e : all) {
    if (e.pending && !e.mine) continue;
    const UK_DATA_OBJECT_RECORD& r = e.rec;
    bool match = ref.byIndex != 0 ? r.byIndex == ref.byIndex
                                  : (ref.szLabel[0] != '\0' && SameName(r.szLabel, ref.szLabel, sizeof r.szLabel));
    if (match) {
      out = e;
      return UKR_OK;
    }
  }
  return UKR_NOT_FOUND;
}

UK_RV KeyFolder::FindDataObject(const UK_DATA_OBJECT_RECORD& ref, UK_DATA_OBJECT_RECORD& out) const {
  ObjectEntry e;
  UK_RV rv = FindObjectEntry(ref, e, false);
  if (rv == UKR_OK) out = e.rec;
  return rv;
}

UK_RV KeyFolder::SaveDataRecord(const UK_DATA_OBJECT_RECORD& rec, const std::string& file) {
  return WriteFileAtomic(File(file), reinterpret_cast<const uint8_t*>(&rec), sizeof rec) ? UKR_OK : UKR_STORAGE;
}

// Callers make an object in two or three calls (the record, then the
// application area and the value), and a process may die between them. So a
// new record is kept as N.new-PID, seen only by its own process, until its
// value is written: only then is it renamed N.rec. An object is therefore
// absent or whole for everyone else, whatever point its maker died at.
UK_RV KeyFolder::CreateDataObject(UK_DATA_OBJECT_RECORD& rec) {
  if (memchr(rec.szLabel, 0, sizeof rec.szLabel) == nullptr || rec.byOidLen > UK_DATA_OID_LEN) return UKR_ARGUMENTS_BAD;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  std::vector<ObjectEntry> all;
  UK_RV rv = ScanDataObjects(all, true);
  if (rv != UKR_OK) return rv;
  std::vector<UK_DATA_OBJECT_RECORD> taken;
  for (const auto& e : all) taken.push_back(e.rec);
  uint8_t free = FirstFreeIndex(taken, UK_MAX_DATA_OBJECTS);
  // Labels are unique so that a record naming its object by label is never ambiguous.
  for (const auto& r : taken)
    if (rec.szLabel[0] != '\0' && SameName(r.szLabel, rec.szLabel, sizeof r.szLabel)) return UKR_ALREADY_EXISTS;
  if (free == 0) return UKR_NO_SPACE;
  UK_DATA_OBJECT_RECORD made = rec;
  made.byZero = 0;
  made.byIndex = free;
  made.byReserved = 0;
  made.abValueLen[0] = made.abValueLen[1] = 0;
  std::memset(made.abOid + made.byOidLen, 0, sizeof made.abOid - made.byOidLen);
  RemoveFile(File(ObjectFile(free, ".app")));
  RemoveFile(File(ObjectFile(free, ".val")));
  if ((rv = SaveDataRecord(made, PendingObjectFile(free))) != UKR_OK) return rv;
  rec = made;
  return UKR_OK;
}

std::string KeyFolder::PendingObjectFile(uint8_t i) {
  return "objects/" + std::to_string(i) + ".new-" + std::to_string(static_cast<long>(getpid()));
}

UK_RV KeyFolder::DeleteDataObject(const UK_DATA_OBJECT_RECORD& ref) {
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  ObjectEntry e;
  UK_RV rv = FindObjectEntry(ref, e, true);
  if (rv != UKR_OK) return rv;
  // The record goes first: without it the areas are unreachable leftovers.
  if (!RemoveFile(File(e.file))) return UKR_STORAGE;
  RemoveFile(File(ObjectFile(e.rec.byIndex, ".app")));
  RemoveFile(File(ObjectFile(e.rec.byIndex, ".val")));
  return UKR_OK;
}

UK_RV KeyFolder::ReadDataArea(uint8_t index, bool application, Bytes& out) const {
  out.clear();
  std::string path = File(ObjectFile(index, application ? ".app" : ".val"));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return UKR_OK;  // never written: empty
  return ReadFile(path, out, application ? UK_DATA_APPLICATION_MAX : UK_DATA_VALUE_MAX) ? UKR_OK : UKR_STORAGE;
}

UK_RV KeyFolder::WriteDataObject(const UK_DATA_OBJECT_RECORD& ref, uint32_t field, const uint8_t* data, size_t len) {
  const uint32_t parts = UK_DATA_HEADER | UK_DATA_LABEL | UK_DATA_OID;
  bool area = (field & (UK_DATA_APPLICATION | UK_DATA_VALUE)) != 0;
  if (field == 0 || (field & ~(parts | UK_DATA_APPLICATION | UK_DATA_VALUE)) != 0 ||
      (field & UK_DATA_APPLICATION && field & UK_DATA_VALUE) || (area && data == nullptr && len != 0))
    return UKR_ARGUMENTS_BAD;
  if ((field & UK_DATA_VALUE && len > UK_DATA_VALUE_MAX) || (field & UK_DATA_APPLICATION && len > UK_DATA_APPLICATION_MAX))
    return UKR_NO_SPACE;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  ObjectEntry entry;
  UK_RV rv = FindObjectEntry(ref, entry, true);
  if (rv != UKR_OK) return rv;
  UK_DATA_OBJECT_RECORD& rec = entry.rec;
  if (field & UK_DATA_HEADER) {
    rec.byPrivate = ref.byPrivate;
    rec.byModifiable = ref.byModifiable;
    rec.byFlags = ref.byFlags;
  }
  if (field & UK_DATA_LABEL && ref.byIndex != 0) {  // a record found by label cannot rename itself
    if (memchr(ref.szLabel, 0, sizeof ref.szLabel) == nullptr) return UKR_ARGUMENTS_BAD;
    std::vector<UK_DATA_OBJECT_RECORD> all;
    if ((rv = ListDataObjects(all)) != UKR_OK) return rv;
    for (const auto& r : all)
      if (r.byIndex != rec.byIndex && ref.szLabel[0] != '\0' && SameName(r.szLabel, ref.szLabel, sizeof r.szLabel))
        return UKR_ALREADY_EXISTS;
    std::memcpy(rec.szLabel, ref.szLabel, sizeof rec.szLabel);
  }
  if (field & UK_DATA_OID && (rv = SetIdBytes(rec.byOidLen, rec.abOid, ref.byOidLen, ref.abOid)) != UKR_OK) return rv;
  if (area) {
    bool app = (field & UK_DATA_APPLICATION) != 0;
    if (!WriteFileAtomic(File(ObjectFile(rec.byIndex, app ? ".app" : ".val")), data, len)) return UKR_STORAGE;
    if (!app) {
      rec.abValueLen[0] = static_cast<uint8_t>(len >> 8);
      rec.abValueLen[1] = static_cast<uint8_t>(len);
    }
  }
  if (!entry.pending || (field & UK_DATA_VALUE) == 0) return SaveDataRecord(rec, entry.file);
  // The value of an object being made is in place: the object is complete.
  if ((rv = SaveDataRecord(rec, ObjectFile(rec.byIndex, ".rec"))) != UKR_OK) return rv;
  RemoveFile(File(entry.file));
  return UKR_OK;
}

}  // namespace ukey
