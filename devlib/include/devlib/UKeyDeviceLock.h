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
#ifndef DEVLIB_UKEYDEVICELOCK_H
#define DEVLIB_UKEYDEVICELOCK_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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
inline std::string NamedMutexFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/paxlet/mutex";
  return "/tmp/paxlet-" + std::to_string(static_cast<unsigned long>(getuid())) + "/mutex";
}

// The lock file of a mutex name: every byte outside [A-Za-z0-9._-] is written
// as %XX, so "Global\alice" becomes "Global%5Calice".
inline std::string NamedMutexPath(const std::string& mutexName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string file;
  for (unsigned char c : mutexName) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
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

}  // namespace devlib

#endif  // DEVLIB_UKEYDEVICELOCK_H
