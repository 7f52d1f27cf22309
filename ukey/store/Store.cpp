/*
 * Maps the profile and key-folder paths from environment variables and does the folder's
 * whole-file I/O. Writes go through a per-process temporary that is renamed over the target, and
 * each write first sweeps away temporaries left by dead writers. FolderLock serialises a
 * read-modify-write of one folder through an exclusive flock held for the object's lifetime. The
 * rest converts between the folder's text files (name=value lines for device settings and PIN
 * verifiers) and their structs, and checks binary container and data-object records against the
 * index they are expected to hold.
 */
#include "Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace ukey {

namespace {

// An empty variable counts as unset, so PAXLET_HOME="" still yields the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? std::string(v) : fallback;
}

// Keeps a lone "/" intact: "///" becomes "/", while "/a/b//" becomes "/a/b".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Rejects empty text, more than 12 characters, trailing junk, a leading '-' and values above 32
// bits. With base 16 it parses the hex written by FormatDeviceSettings.
bool ParseUint(const std::string& text, uint32_t& out, int base = 10) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Needs exactly one dot with both parts in 0..255: "1.2" gives {1,2}; "1.2.3" fails because "2.3"
// leaves junk for ParseUint, and "256.0" fails the range check.
bool ParseVersion(const std::string& text, uint8_t out[2]) {
  auto dot = text.find('.');
  uint32_t major = 0, minor = 0;
  if (dot == std::string::npos || !ParseUint(text.substr(0, dot), major) || !ParseUint(text.substr(dot + 1), minor) ||
      major > 255 || minor > 255)
    return false;
  out[0] = static_cast<uint8_t>(major);
  out[1] = static_cast<uint8_t>(minor);
  return true;
}

struct AlgName {
  uint32_t code;
  const char* name;
};
// One table serves both directions, ParseAlgNames (name to code) and AlgNames (code to name), so a
// name added here is accepted and written alike.
const AlgName kAlgNames[] = {
    {UK_ALG_RSA, "rsa"},   {UK_ALG_DES, "des"},       {UK_ALG_3DES, "3des"}, {UK_ALG_AES, "aes"}, {UK_ALG_MD5, "md5"},
    {UK_ALG_SHA1, "sha1"}, {UK_ALG_SHA256, "sha256"}, {UK_ALG_SM2, "sm2"},   {UK_ALG_SM3, "sm3"}, {UK_ALG_SM4, "sm4"},
};

}  // namespace

std::string ProfileHome() {
  const char* home = std::getenv("HOME");
  // With HOME unset the fallback becomes "/.local/share/paxlet".
  std::string fallback = std::string(home != nullptr ? home : "") + "/.local/share/paxlet";
  return StripTrailingSlashes(EnvOr("PAXLET_HOME", fallback));
}

std::string PluggedDir() { return StripTrailingSlashes(EnvOr("PAXLET_UKEY_DIR", ProfileHome() + "/ukeys")); }

// Built from the already stripped plugged path, so "/h/ukeys/" yields "/h/ukeys.unplugged" rather
// than a hidden folder inside it.
std::string UnpluggedDir() { return PluggedDir() + ".unplugged"; }

bool IsValidKeyName(const std::string& name) {
  // Forbidding a leading '.' keeps ".", "..", ".lock" and ".tmp-" names from ever being taken as
  // key folders.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> KeyNameFromDevice(const char* pszDevice) {
  if (pszDevice == nullptr) return std::nullopt;
  // A length equal to the cell size means no terminator lies inside the cell, so the name is
  // refused rather than read past it.
  size_t len = strnlen(pszDevice, UK_DEVICE_NAME_CELL);
  if (len >= UK_DEVICE_NAME_CELL) return std::nullopt;
  std::string dev(pszDevice, len);
  const std::string prefix = UK_DEVICE_NAME_PREFIX;
  // A device string shorter than the prefix compares unequal here and is refused.
  if (dev.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string name = dev.substr(prefix.size());
  if (!IsValidKeyName(name)) return std::nullopt;
  return name;
}

namespace {

// Shared by the Bytes and SecretBytes overloads. On a read error or when the file exceeds maxSize
// it returns false, and out may then hold the part already read.
template <class Buffer>
bool ReadFileInto(const std::string& path, Buffer& out, size_t maxSize) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  uint8_t buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // The size is checked before each append, so a file larger than maxSize is never held whole in
    // memory.
    if (out.size() + static_cast<size_t>(n) > maxSize) {
      ok = false;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  // The stack buffer may have held secret bytes, so it is wiped before returning whatever the
  // result.
  paxlet::WipeMemory(buf, sizeof buf);
  return ok;
}

}  // namespace

bool ReadFile(const std::string& path, Bytes& out, size_t maxSize) { return ReadFileInto(path, out, maxSize); }

bool ReadFile(const std::string& path, paxlet::SecretBytes& out, size_t maxSize) {
  return ReadFileInto(path, out, maxSize);
}

namespace {

constexpr char kTempPrefix[] = ".tmp-";
constexpr size_t kTempPrefixLen = sizeof kTempPrefix - 1;
// Six characters follow the last dash of every temporary name, which is what IsStaleTempName
// measures against.
constexpr size_t kTempRandomLen = 6;  // the XXXXXX of mkostemp
// Temporaries named before the owner's process ID went into the name: their
// owner cannot be asked, so only their age tells. No write takes this long.
constexpr time_t kLegacyTempAge = 60;

// An empty or out-of-range span yields false, so an empty PID or random part never counts as a
// match.
bool AllOf(const std::string& s, size_t from, size_t to, bool (*pred)(char)) {
  if (from >= to || to > s.size()) return false;
  for (size_t i = from; i < to; ++i)
    if (!pred(s[i])) return false;
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsTempRandom(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string TempFileTemplate(const std::string& dir) {
  return dir + "/" + kTempPrefix + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
}

// Example: ".tmp-1234-aB3xYz" has its dash at 9, a 4-digit PID and a 16-character total, so it is
// stale only if process 1234 no longer exists.
bool IsStaleTempName(const std::string& name, const struct stat* st, time_t now) {
  if (name.compare(0, kTempPrefixLen, kTempPrefix) != 0) return false;
  size_t dash = name.find('-', kTempPrefixLen);
  if (dash != std::string::npos) {
    // .tmp-PID-XXXXXX: stale once PID is gone.
    if (dash - kTempPrefixLen > 10 || !AllOf(name, kTempPrefixLen, dash, IsDigit) ||
        name.size() != dash + 1 + kTempRandomLen || !AllOf(name, dash + 1, name.size(), IsTempRandom))
      return false;
    long pid = std::strtol(name.c_str() + kTempPrefixLen, nullptr, 10);
    if (pid <= 0 || pid > 0x7FFFFFFF) return false;
    // EPERM from kill means the process exists under another user, so only ESRCH marks the owner
    // as gone.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  // .tmp-XXXXXX of earlier versions.
  if (name.size() != kTempPrefixLen + kTempRandomLen || !AllOf(name, kTempPrefixLen, name.size(), IsTempRandom))
    return false;
  // The legacy form is exactly 11 characters, ".tmp-" plus six, and counts as stale only for a
  // regular file modified more than 60 seconds before now.
  return st != nullptr && S_ISREG(st->st_mode) && now - st->st_mtime > kLegacyTempAge;
}

void RemoveStaleTemporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = dirfd(d);
  time_t now = time(nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, kTempPrefixLen, kTempPrefix) != 0) continue;
    struct stat st;
    // lstat-style checking skips symlinks and directories, so only regular files the sweep can
    // judge are unlinked; unlink failures are ignored.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (IsStaleTempName(name, &st, now)) unlinkat(dfd, e->d_name, 0);
  }
  closedir(d);
}

bool WriteFileAtomic(const std::string& path, const uint8_t* data, size_t size) {
  auto slash = path.rfind('/');
  // A path without a slash puts the temporary in the current directory.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // A process killed between creating its temporary and renaming it leaves
  // the temporary behind, and it may hold key material: whoever writes into
  // the folder next removes the ones whose owner is gone.
  RemoveStaleTemporaries(dir);
  std::string tmpl = TempFileTemplate(dir);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file 0600 whatever the umask says, so no moment
  // exists in which another user could open it.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as failure so the loop cannot spin forever.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs before ok is tested, so the descriptor is released even after a failed write or
  // fsync.
  ok = (close(fd) == 0) && ok;
  // On any failure the temporary is unlinked and the target keeps its old content.
  ok = ok && rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  // Syncing the directory makes the rename itself durable; its failure is ignored because the new
  // content is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
  return WriteFileAtomic(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// On failure m_fd stays -1 and Held() reports false; callers must check it before touching the
// folder.
FolderLock::FolderLock(const std::string& folder) {
  // O_CREAT inside the folder only: a pulled key (folder gone) fails here.
  m_fd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) return;
  // Blocks until the lock is free, retrying when a signal interrupts the wait.
  while (flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(m_fd);
      m_fd = -1;
      return;
    }
  }
}

FolderLock::~FolderLock() {
  if (m_fd >= 0) close(m_fd);  // closing releases the flock
}

// Entries are added to out without clearing it, and a later duplicate name replaces the earlier
// value. CRLF line endings are accepted.
bool ParseSettings(const std::string& text, std::map<std::string, std::string>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    // Everything after the first '=' is the value, so "a=b=c" gives a -> "b=c".
    if (eq == std::string::npos || eq == 0) return false;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

// The keys come out in std::map order, so output is sorted by name whatever order they were set
// in.
std::string FormatSettings(const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& [k, v] : values) text += k + "=" + v + "\n";
  return text;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    s += kHex[data[i] >> 4];
    s += kHex[data[i] & 15];
  }
  return s;
}

// Accepts either case, while ToHex writes lowercase. Empty text gives an empty result, and a bad
// digit returns false with out partly filled.
bool FromHex(const std::string& hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Empty items are skipped ("rsa,,sm2"), repeats are kept once in first-seen order, and one unknown
// name fails the whole list.
bool ParseAlgNames(const std::string& list, std::vector<uint32_t>& out) {
  out.clear();
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    bool found = false;
    for (const auto& a : kAlgNames) {
      if (item == a.name) {
        found = true;
        bool dup = false;
        for (uint32_t c : out) dup = dup || c == a.code;
        if (!dup) out.push_back(a.code);
      }
    }
    if (!found) return false;
  }
  return true;
}

// Codes not in the table are dropped silently, so {SM2, an unknown code, RSA} formats as
// "sm2,rsa".
std::string AlgNames(const std::vector<uint32_t>& algs) {
  std::string s;
  for (uint32_t code : algs)
    for (const auto& a : kAlgNames)
      if (a.code == code) s += (s.empty() ? "" : ",") + std::string(a.name);
  return s;
}

// A missing algs key reads as an empty string and so yields an empty list, while caps, hw and fw
// keep their defaults when absent. out changes only on success.
bool ParseDeviceSettings(const std::string& text, DeviceSettings& out) {
  std::map<std::string, std::string> kv;
  if (!ParseSettings(text, kv)) return false;
  DeviceSettings s;
  s.serial = kv["serial"];
  s.label = kv["label"];
  if (s.serial.empty() || s.serial.size() > 32 || s.label.size() > 63) return false;
  if (!ParseAlgNames(kv["algs"], s.algs)) return false;
  if (kv.count("caps") != 0 && !ParseUint(kv["caps"], s.capabilities, 16)) return false;
  if (kv.count("hw") != 0 && !ParseVersion(kv["hw"], s.hw)) return false;
  if (kv.count("fw") != 0 && !ParseVersion(kv["fw"], s.fw)) return false;
  out = s;
  return true;
}

std::string FormatDeviceSettings(const DeviceSettings& s) {
  char caps[16];
  // Eight lowercase hex digits, so 0x1A becomes "0000001a", which ParseUint reads back in base 16.
  std::snprintf(caps, sizeof caps, "%08x", s.capabilities);
  std::map<std::string, std::string> kv{
      {"serial", s.serial},
      {"label", s.label},
      {"algs", AlgNames(s.algs)},
      {"caps", caps},
      {"hw", std::to_string(s.hw[0]) + "." + std::to_string(s.hw[1])},
      {"fw", std::to_string(s.fw[0]) + "." + std::to_string(s.fw[1])},
  };
  return "# virtual USB key: device settings\n" + FormatSettings(kv);
}

namespace {

// Any present value other than "1" means no PIN and resets the state to defaults. Otherwise each
// field must be in range: salt of 8 to 64 bytes, hash of 32, iterations from 1 to ten million,
// limit from 1 to 15, left no greater than limit.
bool ParsePin(std::map<std::string, std::string>& kv, const std::string& who, PinState& pin) {
  if (kv[who + ".present"] != "1") {
    pin = PinState();
    pin.present = false;
    return true;
  }
  pin.present = true;
  uint32_t issuer = 0;
  if (!FromHex(kv[who + ".salt"], pin.salt) || pin.salt.size() < 8 || pin.salt.size() > 64) return false;
  if (!FromHex(kv[who + ".hash"], pin.hash) || pin.hash.size() != 32) return false;
  if (!ParseUint(kv[who + ".iterations"], pin.iterations) || pin.iterations == 0 || pin.iterations > 10000000)
    return false;
  if (!ParseUint(kv[who + ".limit"], pin.limit) || pin.limit == 0 || pin.limit > 15) return false;
  if (!ParseUint(kv[who + ".left"], pin.left) || pin.left > pin.limit) return false;
  if (!ParseUint(kv[who + ".issuer"], issuer) || issuer > 1) return false;
  pin.issuerSet = issuer == 1;
  pin.kdf = kPinKdfPlain;
  if (kv.count(who + ".kdf") != 0 &&
      (!ParseUint(kv[who + ".kdf"], pin.kdf) || (pin.kdf != kPinKdfPlain && pin.kdf != kPinKdfSplit)))
    return false;
  pin.checks = 0;
  if (kv.count(who + ".checks") != 0) {
    const std::string& text = kv[who + ".checks"];
    // At most 19 digits keeps the value below 2^64, so stoull cannot throw.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    pin.checks = std::stoull(text);
  }
  pin.wrap.clear();
  // A wrap is only legal with the split KDF and must be exactly 60 bytes, nonce plus key plus tag.
  if (kv.count(who + ".wrap") != 0 &&
      (pin.kdf != kPinKdfSplit || !FromHex(kv[who + ".wrap"], pin.wrap) || pin.wrap.size() != kPinWrapSize))
    return false;
  return true;
}

// Fields equal to their parse defaults (plain KDF, empty wrap, zero checks) are left out so files
// without them read back unchanged.
void FormatPin(std::map<std::string, std::string>& kv, const std::string& who, const PinState& pin) {
  kv[who + ".present"] = pin.present ? "1" : "0";
  if (!pin.present) return;
  kv[who + ".salt"] = ToHex(pin.salt.data(), pin.salt.size());
  kv[who + ".hash"] = ToHex(pin.hash.data(), pin.hash.size());
  kv[who + ".iterations"] = std::to_string(pin.iterations);
  kv[who + ".limit"] = std::to_string(pin.limit);
  kv[who + ".left"] = std::to_string(pin.left);
  kv[who + ".issuer"] = pin.issuerSet ? "1" : "0";
  if (pin.kdf != kPinKdfPlain) kv[who + ".kdf"] = std::to_string(pin.kdf);
  if (!pin.wrap.empty()) kv[who + ".wrap"] = ToHex(pin.wrap.data(), pin.wrap.size());
  if (pin.checks != 0) kv[who + ".checks"] = std::to_string(pin.checks);
}

}  // namespace

bool ParsePinFile(const std::string& text, PinFile& out) {
  std::map<std::string, std::string> kv;
  PinFile pins;
  if (!ParseSettings(text, kv) || !ParsePin(kv, "user", pins.user) || !ParsePin(kv, "so", pins.so)) return false;
  // A token check, when present, must be exactly 16 bytes. out is replaced only after both PINs
  // and the check parse.
  if (kv.count("token.check") != 0 && (!FromHex(kv["token.check"], pins.tokenCheck) || pins.tokenCheck.size() != 16))
    return false;
  out = pins;
  return true;
}

std::string FormatPinFile(const PinFile& pins) {
  std::map<std::string, std::string> kv;
  FormatPin(kv, "user", pins.user);
  FormatPin(kv, "so", pins.so);
  if (!pins.tokenCheck.empty()) kv["token.check"] = ToHex(pins.tokenCheck.data(), pins.tokenCheck.size());
  return "# PIN verifiers (derived from PBKDF2-HMAC-SHA256 of the PIN, never the PIN) and the token key\n"
         "# wrapped under a second key derived from the same PIN\n" +
         FormatSettings(kv);
}

// The raw bytes are copied into a struct first, so the fields are read without alignment concerns.
// The name must be non-empty and NUL-terminated inside its field.
bool CheckContainerRecord(const Bytes& raw, uint8_t expectedIndex) {
  if (raw.size() != sizeof(UK_CONTAINER_RECORD)) return false;
  UK_CONTAINER_RECORD rec;
  std::memcpy(&rec, raw.data(), sizeof rec);
  return rec.byZero == 0 && rec.byIndex == expectedIndex && rec.byIdLen <= UK_CONTAINER_ID_LEN &&
         memchr(rec.szName, 0, sizeof rec.szName) != nullptr && rec.szName[0] != '\0';
}

// Unlike container names, an empty label passes; it only has to be terminated inside its field.
bool CheckDataObjectRecord(const Bytes& raw, uint8_t expectedIndex) {
  if (raw.size() != sizeof(UK_DATA_OBJECT_RECORD)) return false;
  UK_DATA_OBJECT_RECORD rec;
  std::memcpy(&rec, raw.data(), sizeof rec);
  return rec.byZero == 0 && rec.byIndex == expectedIndex && rec.byOidLen <= UK_DATA_OID_LEN &&
         memchr(rec.szLabel, 0, sizeof rec.szLabel) != nullptr;
}

}  // namespace ukey
