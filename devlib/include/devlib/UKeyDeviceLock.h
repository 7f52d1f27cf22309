// Where the cross-process device lock of a USB key lives.
//
// The SKF module serialises callers of one key across processes with a named
// lock, "Global\" followed by the device name from its sixth character on
// (for the device "ukey:alice" that is "Global\alice"). The device library
// makes the lock when the key is opened; whoever opens it by name finds it at
// the path below. The lock itself is flock(2) (LOCK_EX) on that file: it is
// released when its holder closes the file or dies, so a crashed process never
// leaves a key locked. A missing file means nobody has opened the key yet
// (the Windows "OpenMutex fails" case).
//
// The folder may sit in /tmp, where any local user can create names first.
// Every folder on the way that we make (paxlet-<uid> or paxlet, then mutex) is
// made 0700 and used only when it is a real folder, not a symbolic link,
// owned by the caller and closed to group and others; anything else is
// refused. Lock files are opened relative to the checked folder, never
// through a symbolic link, so a folder planted by someone else can never
// make us create or open files where they choose.
#ifndef DEVLIB_UKEYDEVICELOCK_H
#define DEVLIB_UKEYDEVICELOCK_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devlib/UKeyDeviceLib.h"

namespace devlib {

// "Global\" + device name from its sixth character (empty tail for short names).
inline std::string DeviceMutexName(const char* pszDeviceName) {
  std::string name = UK_DEVICE_MUTEX_PREFIX;
  if (pszDeviceName != nullptr && std::strlen(pszDeviceName) > 5) name += pszDeviceName + 5;
  return name;
}

// Folder of the named locks: $XDG_RUNTIME_DIR/paxlet/mutex, or
// /tmp/paxlet-<uid>/mutex when XDG_RUNTIME_DIR is not set.
// The base folder (trusted as it is) and the folders we make below it.
inline std::string NamedMutexBase(std::vector<std::string>& ownFolders) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    ownFolders = {"paxlet", "mutex"};
    return runtime;
  }
  ownFolders = {"paxlet-" + std::to_string(static_cast<unsigned long>(getuid())), "mutex"};
  return "/tmp";
}

inline std::string NamedMutexFolder() {
  std::vector<std::string> own;
  std::string folder = NamedMutexBase(own);
  for (const std::string& name : own) folder += "/" + name;
  return folder;
}

// The lock file of a mutex name: every byte outside [A-Za-z0-9._-] is written
// as %XX, so "Global\alice" becomes "Global%5Calice".
inline std::string NamedMutexPath(const std::string& mutexName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string file;
  for (unsigned char c : mutexName) {
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  return NamedMutexFolder() + "/" + file;
}

namespace detail {

inline int RefuseMutexPath(std::string* pError, int err, const std::string& text) {
  if (pError != nullptr) *pError = text;
  errno = err;
  return -1;
}

// Opens one folder below parentFd (bCreate: making it 0700 first) if it is
// ours alone; otherwise -1 with errno set and the reason in *pError.
inline int OpenPrivateFolder(int parentFd, const std::string& path, const char* name, bool bCreate,
                             std::string* pError) {
  if (bCreate && mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) {
    int err = errno;
    return RefuseMutexPath(pError, err, "cannot create " + path + ": " + std::strerror(err));
  }
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return RefuseMutexPath(pError, err,
                             path + " is not a folder (a symbolic link or a file is in its place); not using it");
    return RefuseMutexPath(pError, err, "cannot open " + path + ": " + std::strerror(err));
  }
  struct stat st {};
  std::string why;
  int err = EPERM;
  if (fstat(fd, &st) != 0) {
    err = errno;
    why = "cannot inspect " + path + ": " + std::strerror(err);
  } else if (st.st_uid != geteuid()) {
    why = path + " belongs to another user (uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
          "); not using it";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = path + " is open to other users (mode " + mode + ", 0700 expected); not using it";
  }
  if (!why.empty()) {
    close(fd);
    return RefuseMutexPath(pError, err, why);
  }
  return fd;
}

}  // namespace detail

// Opens the lock file of a mutex name for reading and writing, close-on-exec.
// bCreate (the device library, when a key is opened) makes the folders and
// the file (0600) as needed; without it (the SKF module) a missing file is
// ENOENT. Returns the descriptor, or -1 with errno set and the reason in
// *pError when given. The caller closes the descriptor.
inline int OpenNamedMutex(const std::string& mutexName, bool bCreate, std::string* pError = nullptr) {
  std::vector<std::string> own;
  std::string path = NamedMutexBase(own);
  int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    int err = errno;
    return detail::RefuseMutexPath(pError, err, "cannot open " + path + ": " + std::strerror(err));
  }
  for (const std::string& name : own) {
    path += "/" + name;
    int next = detail::OpenPrivateFolder(dirFd, path, name.c_str(), bCreate, pError);
    int err = errno;
    close(dirFd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dirFd = next;
  }
  std::string file = NamedMutexPath(mutexName);
  file = file.substr(file.rfind('/') + 1);
  path += "/" + file;
  int fd = openat(dirFd, file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (bCreate ? O_CREAT : 0), 0600);
  int err = errno;
  close(dirFd);
  if (fd < 0) return detail::RefuseMutexPath(pError, err, "cannot open " + path + ": " + std::strerror(err));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return detail::RefuseMutexPath(pError, EINVAL, path + " is not a regular file; not using it");
  }
  return fd;
}

}  // namespace devlib

#endif  // DEVLIB_UKEYDEVICELOCK_H
