/*
 * Finds the user's and the machine's state folders from the environment and gives stores their
 * file primitives: folder creation, bounded whole-file reads, atomic replacement, a lock file and
 * a reversible name encoding. WriteFileAtomic sweeps the target's folder with
 * RemoveStaleTemporaries, then writes a TemporaryName file beside the target and renames it over
 * the target. TemporaryOwner reads the writer's pid back from such a name, so the sweep removes
 * only files whose writer has died.
 */
#include "paxlet/Profile.h"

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
#include <memory>
#include <random>

#include "paxlet/LastError.h"

namespace paxlet {
namespace {

constexpr HRESULT kFileTooLarge = MakeCode(0x800700DF);

std::string EnvOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Closes a descriptor on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  // Gives up ownership so the destructor no longer closes the descriptor; used where close's own
  // result must be checked, or where the descriptor must outlive this object.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

}  // namespace

// Each candidate counts only when non-empty; with all three unset the result is
// "/.local/share/paxlet".
std::string ProfileRoot() {
  std::string root = EnvOr("PAXLET_HOME");
  if (!root.empty()) return root;
  std::string data = EnvOr("XDG_DATA_HOME");
  if (!data.empty()) return data + "/paxlet";
  return EnvOr("HOME") + "/.local/share/paxlet";
}

std::string MachineRoot() {
  std::string root = EnvOr("PAXLET_MACHINE_DIR");
  return root.empty() ? std::string("/var/lib/paxlet") : root;
}

// Recurses toward the root before creating, so parents come first: for "/a/b/c" with only "/a"
// present it makes "/a/b", then "/a/b/c". An existing non-folder gives ENOTDIR, and EEXIST is
// accepted when another process creates a folder at the same moment.
HRESULT MakeDirectories(const std::string& strPath, unsigned mode) {
  if (strPath.empty()) return E_INVALIDARG;
  struct stat st {};
  if (::stat(strPath.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? S_OK : ResultFromErrno(ENOTDIR);
  size_t slash = strPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    HRESULT hr = MakeDirectories(strPath.substr(0, slash), mode);
    if (FAILED(hr)) return hr;
  }
  if (::mkdir(strPath.c_str(), mode) != 0 && errno != EEXIST) return ResultFromErrno(errno);
  return S_OK;
}

template <class Buffer>
HRESULT ReadWholeFileInto(const std::string& strPath, Buffer& out, size_t cbLimit) {
  out.clear();
  FileDescriptor fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return ResultFromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ResultFromErrno(EINVAL);
  // The size is checked before resize, so an oversized file never causes an allocation and out
  // stays empty.
  if (static_cast<uint64_t>(st.st_size) > cbLimit) return kFileTooLarge;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return ResultFromErrno(errno);
    }
    if (n == 0) break;  // the file shrank while we read it
    done += static_cast<size_t>(n);
  }
  // Trims to what was read: a file that shrank from 100 to 60 bytes during the loop yields 60, and
  // bytes added after fstat are not read.
  out.resize(done);
  return S_OK;
}

HRESULT ReadWholeFile(const std::string& strPath, Bytes& out, size_t cbLimit) {
  return ReadWholeFileInto(strPath, out, cbLimit);
}

HRESULT ReadWholeFile(const std::string& strPath, SecretBytes& out, size_t cbLimit) {
  return ReadWholeFileInto(strPath, out, cbLimit);
}

namespace {

// Temporary files are named "<target>.tmp~<8 hex digits>~<pid>". No encoded
// path component holds '~', so a store, key or registry file never matches.
constexpr char kTempMark[] = ".tmp~";

// Gives e.g. "/p/f.tmp~1a2b3c4d~4321" for "/p/f" written by pid 4321; 48 bytes hold the mark, 8
// hex digits, '~' and any pid.
std::string TemporaryName(const std::string& strPath) {
  std::random_device rd;
  char tail[48];
  std::snprintf(tail, sizeof tail, "%s%08x~%ld", kTempMark, static_cast<unsigned>(rd()), static_cast<long>(::getpid()));
  return strPath + tail;
}

// The owner's pid of one of our temporary names, or 0 when the name is not
// one of ours.
pid_t TemporaryOwner(const char* pszName) {
  const char* mark = std::strstr(pszName, kTempMark);
  if (mark == nullptr || mark == pszName) return 0;
  while (const char* next = std::strstr(mark + 1, kTempMark)) mark = next;
  const char* p = mark + sizeof kTempMark - 1;
  // Exactly eight lowercase hex digits must follow; a terminating NUL fails the test, so a short
  // name stops here.
  for (int i = 0; i < 8; ++i, ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return 0;
  // The pid must start with 1 to 9, which rules out pid 0 and leading zeros, so a result of 0 can
  // mean the name is not ours.
  if (*p++ != '~' || *p < '1' || *p > '9') return 0;
  long pid = 0;
  for (; *p; ++p) {
    // Checking before each multiply keeps the pid to nine digits, so it cannot overflow; "~4321"
    // yields 4321.
    if (*p < '0' || *p > '9' || pid > 99999999) return 0;
    pid = pid * 10 + (*p - '0');
  }
  return static_cast<pid_t>(pid);
}

std::string FolderOf(const std::string& strPath) {
  size_t slash = strPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : strPath.substr(0, slash);
}

}  // namespace

void RemoveStaleTemporaries(const std::string& strFolder) {
  // The folder descriptor anchors fstatat and unlinkat to the listed folder; fdopendir takes
  // ownership of its descriptor, so it gets a dup.
  FileDescriptor dirFd(::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return;
  int scanFd = ::dup(dirFd.get());
  if (scanFd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(scanFd), ::closedir);
  if (!dir) {
    ::close(scanFd);
    return;
  }
  const uid_t self = ::geteuid();
  while (dirent* e = ::readdir(dir.get())) {
    pid_t owner = TemporaryOwner(e->d_name);
    // Temporaries of this process are skipped, since another of its threads may be between its
    // open and its rename.
    if (owner <= 0 || owner == ::getpid()) continue;
    struct stat st {};
    if (::fstatat(dirFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files owned by the effective user go: a symbolic link, or another user's file
    // with a matching name, stays.
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    // Only a writer that no longer exists leaves its temporary behind; a live
    // one (or an unreaped one) is still between its open and its rename.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dirFd.get(), e->d_name, 0);
  }
}

HRESULT WriteFileAtomic(const std::string& strPath, const uint8_t* pbData, size_t cbData, unsigned mode) {
  RemoveStaleTemporaries(FolderOf(strPath));
  std::string tmp = TemporaryName(strPath);
  // The temporary is the owner's alone whatever the target's mode: a killed
  // writer leaves nothing that anybody else can read.
  FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return ResultFromErrno(errno);
  size_t done = 0;
  int err = 0;
  while (done < cbData) {
    ssize_t n = ::write(fd.get(), pbData + done, cbData - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename means the new name never points at content that has not reached the
  // disk.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // The whole content is on disk; the file takes its intended mode as it is
  // renamed into place.
  if (err == 0 && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), strPath.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ResultFromErrno(err);
  }
  return S_OK;
}

FileLock::~FileLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing drops the flock
}

// A second Acquire on the same object fails with E_FAIL instead of waiting on itself. The lock
// file is created if missing and never removed, so later holders reuse it.
HRESULT FileLock::Acquire(const std::string& strPath) {
  if (m_fd >= 0) return E_FAIL;
  FileDescriptor fd(::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return ResultFromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ResultFromErrno(EINVAL);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ResultFromErrno(errno);
  }
  m_fd = fd.release();
  return S_OK;
}

HRESULT RemoveFile(const std::string& strPath) {
  if (::unlink(strPath.c_str()) != 0 && errno != ENOENT) return ResultFromErrno(errno);
  return S_OK;
}

// "a/b" gives "a%2Fb" and ".x" gives "%2Ex", while "a.b" stays; '%' itself becomes "%25", and each
// byte of a multibyte character is encoded on its own.
std::string EncodePathComponent(const std::string& strName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < strName.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(strName[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == ' ' || (c == '.' && i > 0);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only uppercase hex is accepted, and the final re-encoding refuses any text that is not the one
// canonical encoding: "%61" re-encodes as "a", and "." as "%2E", so both fail.
bool DecodePathComponent(const std::string& strEncoded, std::string& strName) {
  strName.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < strEncoded.size(); ++i) {
    char c = strEncoded[i];
    if (c != '%') {
      strName += c;
      continue;
    }
    if (i + 2 >= strEncoded.size()) return false;
    int hi = hex(strEncoded[i + 1]), lo = hex(strEncoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    strName += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return EncodePathComponent(strName) == strEncoded;
}

}  // namespace paxlet
