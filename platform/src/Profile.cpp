/*
 * Locates the user's and the machine's state folders from the environment and supplies the file
 * operations that stores build on: creating folder chains, reading a regular file whole within a
 * size limit, and replacing a file through a temporary and a rename. It also removes files and
 * maps any name to one path component and back. FileDescriptor closes descriptors on early
 * returns, and its release lets WriteFileAtomic close by hand and see the error.
 */
#include "paxlet/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

}  // namespace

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

// Parents are made first by recursing on everything before the last '/'. An existing folder
// succeeds, an existing file gives ENOTDIR, and EEXIST from a concurrent mkdir is accepted.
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

HRESULT ReadWholeFile(const std::string& strPath, Bytes& out, size_t cbLimit) {
  out.clear();
  FileDescriptor fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return ResultFromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ResultFromErrno(EINVAL);
  // The size from fstat is checked before resize, so a file over cbLimit allocates nothing and
  // returns the size-limit code.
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
  // The result holds exactly what was read, so a file that shrank during the loop comes back
  // shorter; EINTR restarts a read.
  out.resize(done);
  return S_OK;
}

HRESULT WriteFileAtomic(const std::string& strPath, const uint8_t* pbData, size_t cbData, unsigned mode) {
  std::random_device rd;
  // The random number and the pid are appended in decimal with no separator, e.g. "f" with 123 and
  // 45 gives "f.tmp12345"; O_EXCL makes an existing name fail rather than be reused.
  std::string tmp = strPath + ".tmp" + std::to_string(rd()) + std::to_string(::getpid());
  FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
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
  // fchmod sets the mode exactly, since the mode given to open is reduced by the umask.
  if (err == 0 && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  // The temporary sits in the target's folder, so the rename swaps the whole file in one step; on
  // any error the temporary is unlinked and the target keeps its old content.
  if (err == 0 && ::rename(tmp.c_str(), strPath.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ResultFromErrno(err);
  }
  return S_OK;
}

HRESULT RemoveFile(const std::string& strPath) {
  if (::unlink(strPath.c_str()) != 0 && errno != ENOENT) return ResultFromErrno(errno);
  return S_OK;
}

// Letters, digits, '_', '-', ' ' and a non-leading '.' stay, and every other byte becomes
// uppercase %XX: "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex".
std::string EncodePathComponent(const std::string& strName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < strName.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(strName[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || c == ' ' || (c == '.' && i > 0);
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
  // Re-encoding must reproduce the input, so lowercase hex, "%61" standing for "a", and "." are
  // all refused: each name has exactly one accepted encoding.
  return EncodePathComponent(strName) == strEncoded;
}

}  // namespace paxlet
