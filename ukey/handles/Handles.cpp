/*
 * Keeps the process-wide table of open devices and their child objects, and the path every call
 * takes to reach a device. Lookups and inserts hold the registry mutex only briefly; WithDevice
 * then takes the device's own mutex and checks presence before running its callback, and
 * ForgetSecrets clears decrypted keys after a logout.
 */
#include "Handles.h"

#include <sys/stat.h>

namespace ukey {

Registry& TheRegistry() {
  static Registry* const pRegistry = new Registry;
  return *pRegistry;
}

std::shared_ptr<Device> FindDevice(UK_HANDLE h) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  auto it = TheRegistry().devices.find(h);
  return it == TheRegistry().devices.end() ? nullptr : it->second;
}

UK_HANDLE AddChild(const std::shared_ptr<Child>& child) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  TheRegistry().children[child.get()] = child;
  return child.get();
}

void RemoveChild(UK_HANDLE h) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  TheRegistry().children.erase(h);
}

void ForgetSecrets(Device& dev) {
  if (!dev.userLoggedIn) {
    dev.folder.DropPrivateKeys();
    // Taken while dev.mutex is held, so the order here is device mutex first, registry mutex
    // second.
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    for (auto& [h, child] : TheRegistry().children) {
      auto* k = dynamic_cast<KeyObj*>(child.get());
      if (k != nullptr && k->dev.get() == &dev && k->IsPrivate()) k->key.reset();
    }
  }
  if (!dev.userLoggedIn && !dev.soLoggedIn) dev.folder.Lock();
}

UK_RV WithDevice(UK_HANDLE h, const std::function<UK_RV(Device&)>& fn) {
  auto dev = FindDevice(h);
  if (!dev) return UKR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(dev->mutex);
  UK_RV rv = dev->CheckPresent();
  return rv != UKR_OK ? rv : fn(*dev);
}

UK_RV Device::CheckPresent() const {
  if (pulled) return UKR_DEVICE_REMOVED;
  auto now = std::chrono::steady_clock::now();
  // lastSeen moves only after a stat succeeds, e.g. calls 0.3 ms and 0.8 ms after a check both
  // skip the stat.
  if (now - lastSeen < std::chrono::milliseconds(1)) return UKR_OK;
  struct stat st;
  if (stat(folder.Path().c_str(), &st) != 0 || st.st_dev != fsDev || st.st_ino != fsIno) {
    pulled = true;
    return UKR_DEVICE_REMOVED;
  }
  lastSeen = now;
  return UKR_OK;
}

}  // namespace ukey
