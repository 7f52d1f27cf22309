/*
 * Keeps a key's state as files under one folder: container records, public and sealed private key
 * files, certificates, and data objects with their application and value areas. PlaceToContainer
 * reads a place as container index place/2, with the low bit choosing the signature pair. Changes
 * to containers, keys, certificates and data objects take a FolderLock on the folder path first,
 * and return UKR_DEVICE_REMOVED when it is not held. Loaded keys are cached per file path and
 * reused while the file's inode, modification time and size stay the same. Private keys are sealed
 * under the token key, which must be unlocked to write or read them.
 */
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

// Cap on a certificate's DER size, checked on write and used as the read limit.
constexpr size_t kMaxCert = 4096;
// A private key file sealed under the token key: this magic, then
// nonce || ciphertext || tag (AES-256-GCM) of the key's PKCS#8 PEM.
constexpr char kSealedKeyMagic[] = "UKEYENC1";
// sizeof counts the terminating NUL, so subtracting one gives the eight magic characters actually
// written to disk.
constexpr size_t kSealedKeyMagicLen = sizeof kSealedKeyMagic - 1;

// Example: place 3 gives keys/3.key for the private half and keys/3.pub for the public one.
std::string KeyFile(uint8_t place, bool isPrivate) {
  return "keys/" + std::to_string(place) + (isPrivate ? ".key" : ".pub");
}
std::string CertFile(uint8_t place) { return "certs/" + std::to_string(place) + ".der"; }

// Compares at most cap bytes, so a name that fills its fixed array without a terminator still
// compares correctly.
bool SameName(const char* a, const char* b, size_t cap) { return strncmp(a, b, cap) == 0; }

// The relative file name is bound as associated data, so a sealed key copied under another place's
// name fails to open.
std::string KeyFileAad(const std::string& rel) { return "paxlet ukey private key|" + rel; }

// Anything shorter than the magic, or not starting with it, is treated as plain PEM by
// OpenPrivateKey.
bool IsSealedKeyFile(const SecretBytes& raw) {
  return raw.size() >= kSealedKeyMagicLen && std::memcmp(raw.data(), kSealedKeyMagic, kSealedKeyMagicLen) == 0;
}

// Replaces an ID area (container ID, object ID) and its length byte; the rest of the area is zeroed.
template <size_t N>
UK_RV SetIdBytes(uint8_t& len, uint8_t (&area)[N], uint8_t newLen, const uint8_t* bytes) {
  // Checked before anything is touched, so an ID that is too long leaves the record unchanged.
  if (newLen > N) return UKR_ARGUMENTS_BAD;
  len = newLen;
  // Zeroing the whole area first keeps bytes of a longer earlier ID from lingering past newLen.
  std::memset(area, 0, N);
  std::memcpy(area, bytes, newLen);
  return UKR_OK;
}

// Lowest index in 1..max that no record uses; 0 when all are taken.
template <typename Record>
uint8_t FirstFreeIndex(const std::vector<Record>& all, uint8_t max) {
  // Example: records using indices 1 and 3 with max 8 give 2.
  for (uint8_t i = 1; i <= max; ++i)
    if (std::none_of(all.begin(), all.end(), [i](const Record& r) { return r.byIndex == i; })) return i;
  return 0;
}

}  // namespace

// Example: place 5 gives index 2 with signature true, place 4 gives index 2 for exchange. Places 0
// and 1 give index 0 and are rejected, as is any index above UK_MAX_CONTAINERS; index and
// signature are written either way.
bool PlaceToContainer(uint8_t place, uint8_t& index, bool& signature) {
  index = static_cast<uint8_t>(place / 2);
  signature = (place & 1) != 0;
  return index >= 1 && index <= UK_MAX_CONTAINERS;
}

std::string KeyFolder::ContainerFile(uint8_t i) { return "containers/" + std::to_string(i) + ".rec"; }
std::string KeyFolder::ObjectFile(uint8_t i, const char* ext) { return "objects/" + std::to_string(i) + ext; }

// Reads with a 65536-byte limit; a missing or unreadable file returns the caller's chosen code,
// which lets LoadSettings report an absent device.conf as a removed key.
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

// Indices outside the range and absent files give UKR_NOT_FOUND, while a file failing
// CheckContainerRecord gives UKR_STORAGE, so ListContainers can skip gaps yet stop on damage.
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

// The record is written as its raw in-memory bytes, so the on-disk layout is the struct layout;
// byIndex chooses the file.
UK_RV KeyFolder::SaveContainer(const UK_CONTAINER_RECORD& rec) {
  return WriteFileAtomic(File(ContainerFile(rec.byIndex)), reinterpret_cast<const uint8_t*>(&rec), sizeof rec)
             ? UKR_OK
             : UKR_STORAGE;
}

// rec is both input and output: on success it becomes the stored record, on a name clash the
// existing container's record.
UK_RV KeyFolder::CreateContainer(UK_CONTAINER_RECORD& rec) {
  // The name must be NUL-terminated within its array and non-empty; these checks run before the
  // lock is taken.
  if (memchr(rec.szName, 0, sizeof rec.szName) == nullptr || rec.szName[0] == '\0' || rec.byIdLen > UK_CONTAINER_ID_LEN)
    return UKR_ARGUMENTS_BAD;
  // Held across listing and saving, so the free index and the name check still hold when the
  // record is written.
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  std::vector<UK_CONTAINER_RECORD> all;
  UK_RV rv = ListContainers(all);
  if (rv != UKR_OK) return rv;
  // Found before the name check, but a name clash is reported in preference to a full table.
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
  // Any other algorithm is stored as 0, leaving it unset until a key pair is stored.
  made.byAlgorithm = (rec.byAlgorithm == UK_ALG_RSA || rec.byAlgorithm == UK_ALG_SM2) ? rec.byAlgorithm : 0;
  // Byte 1 of each key and certificate reference holds the place; byte 0 holds a file type, set
  // here for certificates and for keys later by StoreKeyFiles.
  uint8_t ex = ExchangePlace(free), sg = SignaturePlace(free);
  made.abExchangePublic[1] = made.abExchangePrivate[1] = made.abExchangeCert[1] = ex;
  made.abSignaturePublic[1] = made.abSignaturePrivate[1] = made.abSignatureCert[1] = sg;
  made.abExchangeCert[0] = made.abSignatureCert[0] = UK_FILE_CERTIFICATE;
  std::memcpy(made.szName, rec.szName, sizeof made.szName);
  made.byIdLen = rec.byIdLen;
  // Only byIdLen bytes are copied; the rest of abId stays zero from the memset.
  std::memcpy(made.abId, rec.abId, rec.byIdLen);
  if ((rv = SaveContainer(made)) != UKR_OK) return rv;
  rec = made;
  return UKR_OK;
}

// mask must be non-zero and use only the header, name and ID bits; in.byIndex picks the container,
// which must already exist.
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
    // Keeping the container's own current name is allowed; only another container's name
    // conflicts.
    for (const auto& r : all)
      if (r.byIndex != rec.byIndex && SameName(r.szName, in.szName, sizeof in.szName)) return UKR_CONTAINER_EXISTS;
    std::memcpy(rec.szName, in.szName, sizeof rec.szName);
  }
  if (mask & UK_CONTAINER_ID && (rv = SetIdBytes(rec.byIdLen, rec.abId, in.byIdLen, in.abId)) != UKR_OK) return rv;
  if (mask & UK_CONTAINER_HEADER) {
    // A pair whose size code is cleared loses its keys: that is how callers drop a key pair.
    if (rec.byExchangeSize != 0 && in.byExchangeSize == 0) RemovePlace(ExchangePlace(rec.byIndex));
    // Only the key files go: the certificate at that place remains, and the file-type bytes in the
    // record are left as they were.
    if (rec.bySignatureSize != 0 && in.bySignatureSize == 0) RemovePlace(SignaturePlace(rec.byIndex));
    rec.byAlgorithm = in.byAlgorithm;
    rec.byExchangeSize = in.byExchangeSize;
    rec.bySignatureSize = in.bySignatureSize;
  }
  return SaveContainer(rec);
}

// RemoveFile results are ignored, so clearing a place that holds no key files does nothing.
void KeyFolder::RemovePlace(uint8_t place) {
  RemoveFile(File(KeyFile(place, true)));
  RemoveFile(File(KeyFile(place, false)));
}

// Key and certificate files of both places go before the record; only failing to remove the record
// itself is reported.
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

// Writes the public key and, when privateKey is non-null, the sealed private key, then updates the
// container's algorithm, size code and file-type bytes. A null privateKey removes any private key
// file, leaving a public-only place.
UK_RV KeyFolder::StoreKeyFiles(uint8_t place, EVP_PKEY* privateKey, EVP_PKEY* publicKey) {
  uint8_t index = 0;
  bool signature = false;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  bool sm2 = IsSm2(publicKey);
  uint8_t alg = sm2 ? UK_ALG_SM2 : UK_ALG_RSA;
  // The size code counts RSA modulus bits in units of 1024, e.g. 2048 bits gives 2; SM2 always
  // records 1.
  uint8_t size = static_cast<uint8_t>(sm2 ? 1 : KeyBits(publicKey) / 1024);
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  UK_CONTAINER_RECORD rec;
  UK_RV rv = ReadContainer(index, rec);
  if (rv != UKR_OK) return rv;
  PinFile pins;
  // Checked only when a private key is stored, since the public key is written in clear.
  if (privateKey != nullptr && ((rv = LoadPins(pins)) != UKR_OK || !TokenKeyCurrent(pins)))
    return rv != UKR_OK ? rv : UKR_SECURITY_STATUS;  // a login from before a re-initialisation
  uint8_t otherSize = signature ? rec.byExchangeSize : rec.bySignatureSize;
  // Example: an SM2 signature key into a container whose exchange pair is RSA with a non-zero size
  // fails; with exchange size 0 the algorithm is simply switched.
  if (otherSize != 0 && rec.byAlgorithm != alg) return UKR_CONDITIONS;  // one algorithm per container
  std::string pubPem;
  Bytes sealed;
  // Both files are encoded before either is written, so an encoding or sealing failure leaves the
  // folder untouched.
  if ((rv = EncodePublicPem(publicKey, pubPem)) != UKR_OK) return rv;
  if (privateKey != nullptr && (rv = SealPrivateKey(place, privateKey, sealed)) != UKR_OK) return rv;
  // The record is saved last, so it names a size only once both key files are in place.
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

// Derives the public half so the .pub file can be written beside the sealed private key.
UK_RV KeyFolder::StoreKeyPair(uint8_t place, EVP_PKEY* privateKey) {
  Pkey pub;
  UK_RV rv = PublicOnly(privateKey, pub);
  return rv != UKR_OK ? rv : StoreKeyFiles(place, privateKey, pub.get());
}

// The content of keys/<place>.key: the PKCS#8 PEM sealed under the token key,
// bound to the file's name. Nothing is written while the key is locked.
UK_RV KeyFolder::SealPrivateKey(uint8_t place, EVP_PKEY* privateKey, Bytes& out) const {
  if (!m_tokenKey) return UKR_SECURITY_STATUS;
  SecretBytes pem;
  UK_RV rv = EncodePrivatePem(privateKey, pem);
  Bytes sealed;
  if (rv == UKR_OK) rv = SealAesGcm(*m_tokenKey, KeyFileAad(KeyFile(place, true)), pem.data(), pem.size(), sealed);
  if (rv != UKR_OK) return rv;
  // Layout is the magic followed by SealAesGcm's output; OpenPrivateKey strips exactly
  // kSealedKeyMagicLen bytes before opening.
  out.assign(kSealedKeyMagic, kSealedKeyMagic + kSealedKeyMagicLen);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return UKR_OK;
}

// Reads keys/<place>.key: sealed (needs the token key) or, in a folder from
// before, PEM as it stands until the next user login seals it.
UK_RV KeyFolder::OpenPrivateKey(uint8_t place, const SecretBytes& raw, Pkey& out) const {
  if (!IsSealedKeyFile(raw)) return DecodePrivatePem(raw, out);
  if (!m_tokenKey) return UKR_SECURITY_STATUS;
  SecretBytes pem;
  // The associated data is rebuilt from place, so it matches only what SealPrivateKey used for the
  // same place.
  UK_RV rv = OpenAesGcm(*m_tokenKey, KeyFileAad(KeyFile(place, true)), raw.data() + kSealedKeyMagicLen,
                        raw.size() - kSealedKeyMagicLen, pem);
  return rv != UKR_OK ? rv : DecodePrivatePem(pem, out);
}

// With the folder lock held and the token key unlocked: seals every private
// key file still in PEM, and writes the public half beside any that lacks it
// (the public key must stay readable without a login).
void KeyFolder::SealPlainKeys() {
  // Each container index is visited whether or not its record exists; places without a .key file
  // are skipped.
  for (uint8_t i = 1; i <= UK_MAX_CONTAINERS; ++i) {
    for (uint8_t place : {ExchangePlace(i), SignaturePlace(i)}) {
      SecretBytes raw;
      // Sealed files are skipped, so running this again rewrites nothing.
      if (!ReadFile(File(KeyFile(place, true)), raw, 65536) || IsSealedKeyFile(raw)) continue;
      Pkey key, pub;
      Bytes sealed;
      // A file that does not parse as PEM, or cannot be sealed, stays as it is.
      if (DecodePrivatePem(raw, key) != UKR_OK || SealPrivateKey(place, key.get(), sealed) != UKR_OK) continue;
      struct stat st;
      std::string pubPem;
      // The public file is written only when absent; if that fails the private file stays in PEM,
      // so the public key stays readable without a login.
      if (stat(File(KeyFile(place, false)).c_str(), &st) != 0 &&
          (PublicOnly(key.get(), pub) != UKR_OK || EncodePublicPem(pub.get(), pubPem) != UKR_OK ||
           !WriteFileAtomic(File(KeyFile(place, false)), pubPem)))
        continue;
      // A failed write is not reported; the file stays plain and is tried again at the next call.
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
    // ExportPublic yields two byte strings per key; both must match, else the public key belongs
    // to another pair.
    if (ExportPublic(priv.get(), a1, b1) != UKR_OK || ExportPublic(publicKey, a2, b2) != UKR_OK || a1 != a2 || b1 != b2)
      return UKR_INCORRECT_DATA;
    // Storing the private key again reseals it, so this path needs the token key; while logged
    // out, a sealed file already fails in LoadPrivateKey.
    return StoreKeyFiles(place, priv.get(), publicKey);
  }
  // No readable private key at the place: StoreKeyFiles writes only the public file and removes
  // the .key path.
  return StoreKeyFiles(place, nullptr, publicKey);
}

// Returns the key cached for the file while its stamp matches, else reads, decodes and caches it.
// Keys are shared_ptrs, so one handed out earlier stays valid after its entry is dropped.
UK_RV KeyFolder::LoadKey(uint8_t place, bool isPrivate, SharedKey& out) {
  uint8_t index = 0;
  bool signature = false;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  std::string path = File(KeyFile(place, isPrivate));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return UKR_NOT_FOUND;
  // A change in inode, nanosecond modification time or size marks the entry stale; replacing a
  // file by rename normally changes the inode even when the other two agree.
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
  Pkey key;
  UK_RV rv = UKR_OK;
  if (isPrivate) {
    SecretBytes raw;
    if (!ReadFile(path, raw, 65536)) return UKR_NOT_FOUND;
    rv = OpenPrivateKey(place, raw, key);
  } else {
    Bytes raw;
    if (!ReadFile(path, raw, 65536)) return UKR_NOT_FOUND;
    rv = DecodePublicPem(raw, key);
  }
  if (rv != UKR_OK) return rv;
  out = SharedKey(key.release(), EVP_PKEY_free);
  // Stale entries are purged only here, just before a fresh one is added, keeping one entry per
  // path.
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

// Checks existence only, without reading or decrypting, so it answers while logged out.
UK_RV KeyFolder::HasPrivateKey(uint8_t place) const {
  uint8_t index = 0;
  bool signature = false;
  struct stat st;
  if (!PlaceToContainer(place, index, signature)) return UKR_NOT_FOUND;
  return stat(File(KeyFile(place, true)).c_str(), &st) == 0 ? UKR_OK : UKR_NOT_FOUND;
}

// Only UKR_NOT_FOUND falls back to the private file; a malformed .pub returns its error. The
// derived public key is not cached, so each call derives it again.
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

// The size is checked before the lock; the container must exist, but its record is not changed.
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
  // Any read failure, including a missing file or one over kMaxCert, reads as UKR_NOT_FOUND.
  return ReadFile(File(CertFile(place)), out, kMaxCert) ? UKR_OK : UKR_NOT_FOUND;
}

// Unlike WriteCert, the place is not checked against a container; a missing file gives
// UKR_NOT_FOUND.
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
  // Names are one digit and a dot, so sorting orders entries by index, with N.new-PID before
  // N.rec.
  std::sort(names.begin(), names.end());
  const pid_t self = getpid();
  for (const std::string& name : names) {
    size_t dot = name.find('.');
    // Example: 3.rec and 3.new-1234 pass; 12.rec and .rec are skipped.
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
      // Signal 0 only probes; a process counts as gone only on ESRCH, so EPERM from another user's
      // live process keeps the record pending.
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
        // Dead pending records are skipped even when not removed, so they never count as taken.
        continue;
      }
    } else {
      continue;
    }
    Bytes raw;
    if (!ReadFile(File("objects/" + name), raw, 4096)) continue;  // removed meanwhile
    // A damaged record fails the whole scan with UKR_STORAGE rather than being skipped.
    if (!CheckDataObjectRecord(raw, i)) return UKR_STORAGE;
    std::memcpy(&entry.rec, raw.data(), sizeof entry.rec);
    // The relative name is kept so later writes go back to the same .rec or .new file.
    entry.file = "objects/" + name;
    out.push_back(entry);
  }
  return UKR_OK;
}

// Lists committed objects plus those this process is still making; other processes' pending ones
// stay hidden.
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
    // A non-zero index in ref selects by index alone; index 0 selects by label, and an empty label
    // matches nothing.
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
  // Unlike container names, an empty label is allowed; it is exempt from the uniqueness check.
  if (memchr(rec.szLabel, 0, sizeof rec.szLabel) == nullptr || rec.byOidLen > UK_DATA_OID_LEN) return UKR_ARGUMENTS_BAD;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  std::vector<ObjectEntry> all;
  // Dead pending records are removed first, freeing their indices.
  UK_RV rv = ScanDataObjects(all, true);
  if (rv != UKR_OK) return rv;
  std::vector<UK_DATA_OBJECT_RECORD> taken;
  // Other live processes' pending records are included, so two makers never get the same index or
  // label.
  for (const auto& e : all) taken.push_back(e.rec);
  uint8_t free = FirstFreeIndex(taken, UK_MAX_DATA_OBJECTS);
  // Labels are unique so that a record naming its object by label is never ambiguous.
  for (const auto& r : taken)
    if (rec.szLabel[0] != '\0' && SameName(r.szLabel, rec.szLabel, sizeof r.szLabel)) return UKR_ALREADY_EXISTS;
  if (free == 0) return UKR_NO_SPACE;
  UK_DATA_OBJECT_RECORD made = rec;
  // Fields the caller does not choose are reset: the value length starts at zero and only the
  // first byOidLen OID bytes are kept.
  made.byZero = 0;
  made.byIndex = free;
  made.byReserved = 0;
  made.abValueLen[0] = made.abValueLen[1] = 0;
  std::memset(made.abOid + made.byOidLen, 0, sizeof made.abOid - made.byOidLen);
  // Leftover areas at the chosen index are removed so the new object starts with empty application
  // and value areas.
  RemoveFile(File(ObjectFile(free, ".app")));
  RemoveFile(File(ObjectFile(free, ".val")));
  // Saved under N.new-PID, not N.rec; WriteDataObject moves it to N.rec when the value is written.
  if ((rv = SaveDataRecord(made, PendingObjectFile(free))) != UKR_OK) return rv;
  rec = made;
  return UKR_OK;
}

// Example: index 3 in process 4321 gives objects/3.new-4321, the name ScanDataObjects parses back.
std::string KeyFolder::PendingObjectFile(uint8_t i) {
  return "objects/" + std::to_string(i) + ".new-" + std::to_string(static_cast<long>(getpid()));
}

// Works on committed objects and this process's own pending ones; another process's pending record
// is not found.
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

// An absent area file reads as empty, while a failed read of an existing one gives UKR_STORAGE.
UK_RV KeyFolder::ReadDataArea(uint8_t index, bool application, Bytes& out) const {
  out.clear();
  std::string path = File(ObjectFile(index, application ? ".app" : ".val"));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return UKR_OK;  // never written: empty
  return ReadFile(path, out, application ? UK_DATA_APPLICATION_MAX : UK_DATA_VALUE_MAX) ? UKR_OK : UKR_STORAGE;
}

UK_RV KeyFolder::WriteDataObject(const UK_DATA_OBJECT_RECORD& ref, uint32_t field, const uint8_t* data, size_t len) {
  // field picks any of header, label and OID taken from ref, plus at most one area written from
  // data and len; a null pointer is allowed only with zero length.
  const uint32_t parts = UK_DATA_HEADER | UK_DATA_LABEL | UK_DATA_OID;
  bool area = (field & (UK_DATA_APPLICATION | UK_DATA_VALUE)) != 0;
  if (field == 0 || (field & ~(parts | UK_DATA_APPLICATION | UK_DATA_VALUE)) != 0 ||
      (field & UK_DATA_APPLICATION && field & UK_DATA_VALUE) || (area && data == nullptr && len != 0))
    return UKR_ARGUMENTS_BAD;
  // Size limits are checked before taking the lock.
  if ((field & UK_DATA_VALUE && len > UK_DATA_VALUE_MAX) ||
      (field & UK_DATA_APPLICATION && len > UK_DATA_APPLICATION_MAX))
    return UKR_NO_SPACE;
  FolderLock lock(m_path);
  if (!lock.Held()) return UKR_DEVICE_REMOVED;
  ObjectEntry entry;
  UK_RV rv = FindObjectEntry(ref, entry, true);
  if (rv != UKR_OK) return rv;
  // A copy inside entry; nothing reaches disk until SaveDataRecord.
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
      // Big-endian length, e.g. len 300 stores 0x01 then 0x2C.
      rec.abValueLen[0] = static_cast<uint8_t>(len >> 8);
      rec.abValueLen[1] = static_cast<uint8_t>(len);
    }
  }
  // A committed record, or a pending one changed without its value, is rewritten where it is.
  if (!entry.pending || (field & UK_DATA_VALUE) == 0) return SaveDataRecord(rec, entry.file);
  // The value of an object being made is in place: the object is complete.
  if ((rv = SaveDataRecord(rec, ObjectFile(rec.byIndex, ".rec"))) != UKR_OK) return rv;
  // N.rec is written before N.new-PID is removed, so one of the two files always holds the record.
  RemoveFile(File(entry.file));
  return UKR_OK;
}

}  // namespace ukey
