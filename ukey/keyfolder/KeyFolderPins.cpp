// The key folder's PINs and its token key: making a folder, checking and
// changing PINs, logging in (which unwraps the token key the private key
// files are sealed under) and wiping the folder with new PINs.
#include "KeyFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace ukey {

namespace {

// PBKDF2 rounds for a PIN set from now on: one derivation serves both the
// verifier and the key that wraps the token key, so a login costs one
// derivation (about 25 ms of one core here, see docs/PERFORMANCE.md), and so
// does every guess made against a copy of the folder.
constexpr uint32_t kPbkdf2Iterations = 100000;
constexpr size_t kTokenKeySize = 32;

const char* RoleName(uint32_t type) { return type == UK_PIN_SO ? "so" : "user"; }
std::string WrapAad(uint32_t type) { return std::string("paxlet ukey token key|") + RoleName(type); }

// The verifier and the wrapping key of a PIN (see PinState).
UK_RV DerivePin(const PinState& s, const uint8_t* pin, size_t len, Bytes& verifier, SecretBytes& kek) {
  SecretBytes master;
  UK_RV rv = Pbkdf2Sha256(pin, len, s.salt, s.iterations, master);
  if (rv != UKR_OK || s.kdf == kPinKdfPlain) {
    if (rv == UKR_OK) verifier.assign(master.begin(), master.end());  // kdf 1 stores the derivation itself
    return rv;
  }
  SecretBytes mac;
  rv = HmacSha256(master, "verifier", mac);
  if (rv == UKR_OK) verifier.assign(mac.begin(), mac.end());  // stored in pins.conf: no longer secret
  if (rv == UKR_OK) rv = HmacSha256(master, "wrap", kek);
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
  return SealAesGcm(kek, WrapAad(type), tokenKey.data(), tokenKey.size(), s.wrap);
}

UK_RV UnwrapTokenKey(const SecretBytes& kek, uint32_t type, const PinState& s, std::unique_ptr<SecretBytes>& out) {
  auto key = std::make_unique<SecretBytes>();
  UK_RV rv = OpenAesGcm(kek, WrapAad(type), s.wrap.data(), s.wrap.size(), *key);
  if (rv != UKR_OK) return rv;
  if (key->size() != kTokenKeySize) return UKR_STORAGE;
  out = std::move(key);
  return UKR_OK;
}

UK_RV NewTokenKey(std::unique_ptr<SecretBytes>& out) {
  auto key = std::make_unique<SecretBytes>(kTokenKeySize);
  UK_RV rv = RandomBytes(key->data(), key->size());
  if (rv == UKR_OK) out = std::move(key);
  return rv;
}

// Stored in pins.conf: a MAC, not the key.
Bytes TokenCheck(const SecretBytes& tokenKey) {
  SecretBytes mac;
  if (HmacSha256(tokenKey, "token key check", mac) != UKR_OK) return Bytes();
  return Bytes(mac.begin(), mac.begin() + 16);
}

PinState& PinOf(PinFile& pins, uint32_t type) { return type == UK_PIN_SO ? pins.so : pins.user; }

}  // namespace

UK_RV KeyFolder::Create(const std::string& path, const DeviceSettings& settings, const paxlet::SecretString& userPin,
                        const paxlet::SecretString& soPin, uint32_t retryLimit) {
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
  ++s.checks;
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
    m_soKek = std::make_unique<SecretBytes>(kek);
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
    tokenKey = std::make_unique<SecretBytes>(*m_tokenKey);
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

}  // namespace ukey
