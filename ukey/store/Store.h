// The key folder on disk: settings, file I/O with atomic replacement, the
// folder lock, and the small text and record formats the folder holds.
#ifndef UKEY_STORE_H
#define UKEY_STORE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devlib/UKeyDeviceLib.h"
#include "paxlet/Secret.h"

namespace ukey {

using Bytes = std::vector<uint8_t>;

// PAXLET_HOME (default ~/.local/share/paxlet).
std::string ProfileHome();
// PAXLET_UKEY_DIR (default $PAXLET_HOME/ukeys): every sub-folder is a plugged key.
std::string PluggedDir();
// Sibling of the plugged folder where `ukeyctl unplug` parks keys: "<dir>.unplugged".
std::string UnpluggedDir();

// Key folder names: 1-64 bytes of [A-Za-z0-9._-], not starting with '.'.
bool IsValidKeyName(const std::string& name);
// "ukey:NAME" -> NAME when NAME is valid.
std::optional<std::string> KeyNameFromDevice(const char* pszDevice);

// Whole-file reads and writes. WriteFileAtomic writes a temporary file in the
// same folder, fsyncs it, renames it over the target and fsyncs the folder, so
// readers see the old or the new content, never a mixture. Mode 0600, the
// temporary included. The temporary is named .tmp-PID-XXXXXX after the
// writing process, and every write first removes the temporaries of the same
// folder whose process is gone (and those of the older .tmp-XXXXXX form once
// they are a minute old).
bool ReadFile(const std::string& path, Bytes& out, size_t maxSize = 1u << 20);
// The same for a file that holds a secret (a private key file): the bytes
// only ever pass through wiped storage.
bool ReadFile(const std::string& path, paxlet::SecretBytes& out, size_t maxSize = 1u << 20);
bool WriteFileAtomic(const std::string& path, const uint8_t* data, size_t size);
bool WriteFileAtomic(const std::string& path, const std::string& text);
// The temporary file name pattern and the test for a stale one: our own
// pattern only, and only when its owner has ended (st and now judge the
// older, unowned form by age).
std::string TempFileTemplate(const std::string& dir);
bool IsStaleTempName(const std::string& name, const struct stat* st, time_t now);
void RemoveStaleTemporaries(const std::string& dir);
bool RemoveFile(const std::string& path);  // true also when it did not exist
bool MakeDir(const std::string& path);     // 0700; true when it exists

// Exclusive flock on <folder>/.lock for one read-modify-write of the folder.
// Released by the destructor; dies with the process.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// "name=value" lines; '#' starts a comment line; later keys override earlier.
// Returns false on a line without '=' or with an empty name.
bool ParseSettings(const std::string& text, std::map<std::string, std::string>& out);
std::string FormatSettings(const std::map<std::string, std::string>& values);

std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(const std::string& hex, Bytes& out);

// Device settings kept in device.conf.
struct DeviceSettings {
  std::string serial;          // up to 32 ASCII bytes
  std::string label;           // up to 63 bytes
  std::vector<uint32_t> algs;  // UK_ALG_* codes offered
  uint32_t capabilities = 0;   // UK_CAP_* bits
  uint8_t hw[2] = {1, 0};
  uint8_t fw[2] = {1, 0};
};
bool ParseDeviceSettings(const std::string& text, DeviceSettings& out);
std::string FormatDeviceSettings(const DeviceSettings& s);
// "rsa,sm2,sm3,..." <-> codes; unknown names make the parse fail.
bool ParseAlgNames(const std::string& list, std::vector<uint32_t>& out);
std::string AlgNames(const std::vector<uint32_t>& algs);

// One PIN kept in pins.conf: never the PIN. master = PBKDF2-HMAC-SHA256(PIN,
// salt, iterations). With kdf 1 (folders made before private keys were
// encrypted) the verifier hash is master itself; with kdf 2 it is
// HMAC-SHA256(master, "verifier"), and HMAC-SHA256(master, "wrap") is the key
// that wraps the folder's token key into `wrap` (AES-256-GCM: nonce ||
// ciphertext || tag, 60 bytes), so the file holding the verifier never holds
// what unwraps the token key.
constexpr uint32_t kPinKdfPlain = 1;
constexpr uint32_t kPinKdfSplit = 2;
constexpr size_t kPinWrapSize = 12 + 32 + 16;
struct PinState {
  bool present = false;
  Bytes salt;
  Bytes hash;
  uint32_t iterations = 0;
  uint32_t limit = 6;
  uint32_t left = 6;
  bool issuerSet = true;  // the PIN was set by the issuer and not changed since
  uint32_t kdf = kPinKdfPlain;
  Bytes wrap;  // empty: this PIN unwraps no token key (yet)
  // PINs compared against this one so far, right or wrong (by every process;
  // written with the try it spends), so tests and users can see how often
  // programs log in.
  uint64_t checks = 0;
};
struct PinFile {
  PinState user;
  PinState so;
  // HMAC-SHA256(token key, "token key check"), first 16 bytes: tells a
  // handle whether the token key it holds is still the folder's (another
  // process may have re-initialised the key since). Empty before the
  // folder's first token key.
  Bytes tokenCheck;
};
bool ParsePinFile(const std::string& text, PinFile& out);
std::string FormatPinFile(const PinFile& pins);

// Records are kept byte for byte; these check what the library relies on.
bool CheckContainerRecord(const Bytes& raw, uint8_t expectedIndex);
bool CheckDataObjectRecord(const Bytes& raw, uint8_t expectedIndex);

}  // namespace ukey

#endif  // UKEY_STORE_H
