// The handle registry: the open devices and the hash, cipher and key objects
// that hang off them, and how an entry point reaches one.
#ifndef UKEY_HANDLES_H
#define UKEY_HANDLES_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Device.h"

namespace ukey {

struct Child {
  std::shared_ptr<Device> dev;
  virtual ~Child() = default;
};
struct HashObj : Child {
  HashState hash;
};
struct CipherObj : Child {
  SymCipher cipher;
};
struct KeyObj : Child {
  uint8_t algorithm = 0, usage = 0, operation = 0;
  uint8_t place = 0;
  SharedKey key;   // the key the operation uses; a private key is loaded at the first operation after login
  SharedKey info;  // its public half, for sizes and checks before that
  bool IsPrivate() const { return usage == UK_USAGE_SIGN || usage == UK_USAGE_DECRYPT; }
};

// The open devices and their hash, cipher and key objects. The table lives as
// long as the process: the PKCS#11 module above us, or an application's exit
// handler, may still close a device after this library's static destructors
// would have run (we are loaded after the module, so ours would go first).
// The pointer keeps it reachable, so leak checkers do not count it.
struct Registry {
  std::mutex mutex;
  std::map<void*, std::shared_ptr<Device>> devices;
  std::map<void*, std::shared_ptr<Child>> children;
};
Registry& TheRegistry();
std::shared_ptr<Device> FindDevice(UK_HANDLE h);

template <typename T>
std::shared_ptr<T> FindChild(UK_HANDLE h) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  auto it = TheRegistry().children.find(h);
  return it == TheRegistry().children.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

UK_HANDLE AddChild(const std::shared_ptr<Child>& child);
void RemoveChild(UK_HANDLE h);

// Runs fn on an open, still plugged device under its lock.
UK_RV WithDevice(UK_HANDLE h, const std::function<UK_RV(Device&)>& fn);

template <typename T>
UK_RV WithChild(UK_HANDLE h, const std::function<UK_RV(T&, Device&)>& fn) {
  auto child = FindChild<T>(h);
  if (!child) return UKR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(child->dev->mutex);
  UK_RV rv = child->dev->CheckPresent();
  return rv != UKR_OK ? rv : fn(*child, *child->dev);
}

}  // namespace ukey

#endif  // UKEY_HANDLES_H
