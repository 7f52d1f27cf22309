// An opened key (a device handle) and the handles that hang off it.
#ifndef UKEY_DEVICE_H
#define UKEY_DEVICE_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Crypto.h"
#include "KeyFolder.h"
#include "paxlet/FolderWatch.h"

namespace ukey {

struct Device {
  std::string keyName;     // folder name
  std::string deviceName;  // "ukey:" + folder name
  KeyFolder folder;
  dev_t fsDev = 0;
  ino_t fsIno = 0;
  std::mutex mutex;  // serialises the calls made on this handle
  bool userLoggedIn = false;
  bool soLoggedIn = false;
  bool initArmed = false;  // PrepareInit succeeded on this handle
  // The cipher the cipher APDUs drive, and the result of the last chunk sent.
  std::unique_ptr<SymCipher> apduCipher;
  Bytes apduResult;
  bool apduResultReady = false;
  mutable bool pulled = false;  // once seen pulled, this handle stays dead even if the key comes back
  mutable std::chrono::steady_clock::time_point lastSeen{};
  // GetObjectGeneration: a watch on the folders that hold the key's objects,
  // started at the first question, and the number of changes it has seen.
  paxlet::FolderWatch objectWatch;
  uint32_t objectGeneration = 0;

  explicit Device(std::string path) : folder(std::move(path)) {}
  // UKR_OK while the folder opened is still plugged (same inode at the same
  // path). A stat costs more than hashing a KiB, so a folder seen less than a
  // millisecond ago counts as present; calls that touch the key's files fail
  // at once anyway, since the files are gone with the folder.
  UK_RV CheckPresent() const;
};

// After a logout: forgets the private keys decrypted for this handle (its key
// objects' and the folder's), and wipes the token key once nobody is logged
// in. Called with dev.mutex held.
void ForgetSecrets(Device& dev);

// A parsed command APDU: header, command data and expected length.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  const uint8_t* data = nullptr;
  size_t dataLen = 0;
  bool hasLe = false;
  size_t le = 0;
};

// Parses the short APDU cases 1-4; 0x9000 on success, else the ISO status word.
uint16_t ParseApdu(const uint8_t* cmd, size_t len, Apdu& out);
// Runs one command on the key; returns the status word and the response data.
uint16_t ExecuteApdu(Device& dev, const Apdu& apdu, Bytes& response);

}  // namespace ukey

#endif  // UKEY_DEVICE_H
