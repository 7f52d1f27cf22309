// The function list of libORVA_UKEY_LIB.so. Entry points stay thin: they find
// the handle, take its lock, check the key is still plugged and hand over to
// the key folder, the crypto routines or the APDU handler. The table handed
// out holds each entry wrapped in Guarded, so no exception reaches a caller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "Handles.h"
#include "PlugWatch.h"
#include "devlib/UKeyDeviceLock.h"

namespace ukey {
namespace {

// The guard every entry runs in: running out of memory is UKR_HOST_MEMORY,
// anything else thrown UKR_GENERAL_ERROR. It logs nothing, as that could need
// the memory that just ran out.
template <typename F>
UK_RV Guard(F&& work) noexcept {
  // Any exception is caught here, so the C callers only ever see a return code.
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return UKR_HOST_MEMORY;
  } catch (...) {
    return UKR_GENERAL_ERROR;
  }
}

// Guarded<Entry>::Call has Entry's signature and runs Entry inside Guard; the
// function list holds these instead of the entries themselves.
template <auto Entry>
struct Guarded;
// This partial specialisation takes Args from the entry's function-pointer type. The primary
// template is never defined, so only plain functions returning UK_RV can be wrapped.
template <typename... Args, UK_RV (*Entry)(Args...)>
struct Guarded<Entry> {
  static UK_RV Call(Args... args) noexcept {
    // The lambda captures the arguments by reference and passes them on to Entry unchanged.
    return Guard([&] { return Entry(args...); });
  }
};

// Caller-sized output: a null buffer asks for the size, a short one gets it.
UK_RV PutOut(const uint8_t* data, size_t size, uint8_t* out, uint32_t* pulLen) {
  // The length pointer is needed in every case, to report the size.
  if (pulLen == nullptr) return UKR_ARGUMENTS_BAD;
  // The caller's room is read before *pulLen is overwritten with the real size. With room 10 and
  // size 32, the caller gets *pulLen = 32 and UKR_BUFFER_TOO_SMALL, and nothing is copied.
  uint32_t room = *pulLen;
  *pulLen = static_cast<uint32_t>(size);
  // A null buffer is a size query, and it succeeds.
  if (out == nullptr) return UKR_OK;
  if (room < size) return UKR_BUFFER_TOO_SMALL;
  // memcpy is skipped when there is nothing to copy, since data may be null then.
  if (size != 0) std::memcpy(out, data, size);
  return UKR_OK;
}
UK_RV PutOut(const Bytes& data, uint8_t* out, uint32_t* pulLen) {
  return PutOut(data.data(), data.size(), out, pulLen);
}

// Both type arguments must agree and name the user or SO PIN.
bool ValidPinType(uint32_t a, uint32_t b) { return a == b && (a == UK_PIN_USER || a == UK_PIN_SO); }

// Makes the device lock the SKF module opens by name (see devlib/UKeyDeviceLock.h).
void MakeDeviceLock(const std::string& deviceName) {
  // A lock folder somebody else planted is refused there; the SKF module
  // then reports why when it cannot open the lock.
  int fd = devlib::OpenNamedMutex(devlib::DeviceMutexName(deviceName.c_str()), true);
  // The descriptor is only needed to create the lock, so it is closed at once; a negative result
  // is ignored here.
  if (fd >= 0) close(fd);
}

// The key's place is the second byte of a file id. GenerateKeyPair overwrites the first byte with
// the file type.
uint8_t PlaceOf(const uint8_t* fileId) { return fileId[1]; }

// --------------------------------------------------------------------------

UK_RV Initialize(const char*) {
  // Each Initialize adds a user, and each Finalize removes one.
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  ++TheRegistry().nUsers;
  return UKR_OK;
}

UK_RV Finalize(void*) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  Registry& registry = TheRegistry();
  // Finalize at zero does nothing, and only the last user clears the tables. After two Initialize
  // calls, the first Finalize leaves the count at 1 and every handle intact.
  if (registry.nUsers == 0 || --registry.nUsers > 0) return UKR_OK;
  // The children are cleared before the devices, because each child refers to its device.
  registry.children.clear();
  registry.devices.clear();
  return UKR_OK;
}

UK_RV EnumDevice(char* pszNames, uint32_t* pulCount) {
  if (pulCount == nullptr) return UKR_ARGUMENTS_BAD;
  // This is a snapshot of the plugged keys, taken once for this call.
  auto names = ThePluggedKeys().Get();
  if (pszNames == nullptr) {
    *pulCount = static_cast<uint32_t>(names.size());
    return UKR_OK;
  }
  // At most the caller's count of names is written; extra names are dropped, and the count
  // returned is the number written.
  uint32_t n = std::min<uint32_t>(*pulCount, static_cast<uint32_t>(names.size()));
  for (uint32_t i = 0; i < n; ++i) {
    // Each name takes a fixed cell, which is zero-filled and then given the prefix and the key
    // name. snprintf cuts a long name to fit the cell with its terminator.
    char* cell = pszNames + static_cast<size_t>(i) * UK_DEVICE_NAME_CELL;
    std::memset(cell, 0, UK_DEVICE_NAME_CELL);
    std::snprintf(cell, UK_DEVICE_NAME_CELL, "%s%s", UK_DEVICE_NAME_PREFIX, names[i].c_str());
  }
  *pulCount = n;
  return UKR_OK;
}

UK_RV CheckDevice(const char* pszName) {
  auto name = KeyNameFromDevice(pszName);
  // An unreadable name and a key that is no longer plugged both read as UKR_DEVICE_REMOVED.
  return (name && IsPluggedKey(*name)) ? UKR_OK : UKR_DEVICE_REMOVED;
}

UK_RV OpenDevice(const char* pszName, UK_HANDLE* phDev) {
  if (pszName == nullptr || phDev == nullptr) return UKR_ARGUMENTS_BAD;
  *phDev = nullptr;
  auto name = KeyNameFromDevice(pszName);
  if (!name || !IsPluggedKey(*name)) return UKR_DEVICE_REMOVED;
  auto dev = std::make_shared<Device>(KeyPath(*name));
  struct stat st;
  // The key's folder must exist. Its device and inode numbers are stored in the handle, next to
  // the name.
  if (stat(dev->folder.Path().c_str(), &st) != 0) return UKR_DEVICE_REMOVED;
  dev->keyName = *name;
  dev->deviceName = UK_DEVICE_NAME_PREFIX + *name;
  dev->fsDev = st.st_dev;
  dev->fsIno = st.st_ino;
  // The named device lock is made before the handle is registered or handed out.
  MakeDeviceLock(dev->deviceName);
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  // The handle is the raw pointer of the Device; the registry's shared_ptr keeps it alive until
  // CloseDevice or the last Finalize.
  TheRegistry().devices[dev.get()] = dev;
  *phDev = dev.get();
  return UKR_OK;
}

UK_RV CloseDevice(UK_HANDLE hDev) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  auto it = TheRegistry().devices.find(hDev);
  if (it == TheRegistry().devices.end()) return UKR_INVALID_HANDLE;
  // Every child opened on this device is removed; erase returns the next position, so the loop
  // goes on from there.
  for (auto c = TheRegistry().children.begin(); c != TheRegistry().children.end();)
    c = c->second->dev == it->second ? TheRegistry().children.erase(c) : std::next(c);
  TheRegistry().devices.erase(it);
  return UKR_OK;
}

UK_RV SendAPDUCmd(UK_HANDLE hDev, const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                  uint32_t* pulResponseLen) {
  // The response buffer is required here, so there is no size query as PutOut otherwise allows.
  if (pbCommand == nullptr || pbResponse == nullptr || pulResponseLen == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    Apdu apdu;
    Bytes data;
    uint16_t sw = ParseApdu(pbCommand, ulCommandLen, apdu);
    // A status other than 9000 from parsing skips execution and is answered directly.
    if (sw == 0x9000) sw = ExecuteApdu(dev, apdu, data);
    Bytes response;
    // The response is a 2-byte big-endian data length, then the data, then the 2-byte status.
    // Three data bytes with status 9000 give 00 03 d1 d2 d3 90 00, which is 7 bytes.
    response.push_back(static_cast<uint8_t>(data.size() >> 8));
    response.push_back(static_cast<uint8_t>(data.size()));
    response.insert(response.end(), data.begin(), data.end());
    response.push_back(static_cast<uint8_t>(sw >> 8));
    response.push_back(static_cast<uint8_t>(sw));
    UK_RV rv = PutOut(response, pbResponse, pulResponseLen);
    if (rv != UKR_OK) return rv;
    // The response is written even when the status is an error; the status is then mapped to a
    // return code by UKR_ISO.
    return sw == 0x9000 ? UKR_OK : UKR_ISO(sw);
  });
}

UK_RV GetLabel(UK_HANDLE hDev, char* pszLabel, uint32_t* pulLen) {
  if (pulLen == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    DeviceSettings s;
    UK_RV rv = dev.folder.LoadSettings(s);
    if (rv != UKR_OK) return rv;
    // need counts the terminating NUL.
    uint32_t need = static_cast<uint32_t>(s.label.size() + 1);
    // A null or short buffer gets the needed size, terminator included; only the null buffer
    // counts as success.
    if (pszLabel == nullptr || *pulLen < need) {
      *pulLen = need;
      return pszLabel == nullptr ? UKR_OK : UKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pszLabel, s.label.c_str(), need);
    *pulLen = need - 1;
    return UKR_OK;
  });
}

UK_RV SetLabel(UK_HANDLE hDev, const char* pszLabel, uint32_t ulLen) {
  // The label is at most 63 bytes; strnlen also stops at an embedded NUL.
  if (pszLabel == nullptr || ulLen > 63) return UKR_ARGUMENTS_BAD;
  std::string label(pszLabel, strnlen(pszLabel, ulLen));
  // Labels containing CR or LF are refused.
  if (label.find_first_of("\r\n") != std::string::npos) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    // The folder lock is taken over both the load and the save; if it cannot be held, the call
    // reports UKR_DEVICE_REMOVED.
    FolderLock lock(dev.folder.Path());
    DeviceSettings s;
    UK_RV rv = lock.Held() ? dev.folder.LoadSettings(s) : UKR_DEVICE_REMOVED;
    if (rv != UKR_OK) return rv;
    s.label = label;
    return dev.folder.SaveSettings(s);
  });
}

UK_RV GetDevInfo(UK_HANDLE hDev, UK_DEVICE_INFO* pInfo) {
  if (pInfo == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    DeviceSettings s;
    UK_RV rv = dev.folder.LoadSettings(s);
    if (rv != UKR_OK) return rv;
    // byRequest survives the memset, which clears every other field before it is filled in.
    uint8_t request = pInfo->byRequest;
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->byRequest = request;
    std::memcpy(pInfo->abSerial, s.serial.data(), s.serial.size());
    pInfo->ulSerialLen = static_cast<uint32_t>(s.serial.size());
    pInfo->byHwMajor = s.hw[0];
    pInfo->byHwMinor = s.hw[1];
    pInfo->byFwMajor = s.fw[0];
    pInfo->byFwMinor = s.fw[1];
    pInfo->ulCapabilities = s.capabilities;
    return UKR_OK;
  });
}

UK_RV ModifyPIN(UK_HANDLE hDev, uint32_t t1, uint32_t t2, const uint8_t* pbOld, uint32_t ulOldLen, const uint8_t* pbNew,
                uint32_t ulNewLen) {
  if (!ValidPinType(t1, t2)) return UKR_INCORRECT_P1P2;
  return WithDevice(hDev, [&](Device& dev) { return dev.folder.ChangePin(t1, pbOld, ulOldLen, pbNew, ulNewLen); });
}

UK_RV ResetUserPIN(UK_HANDLE hDev, uint32_t t1, uint32_t t2, const uint8_t* pbNew, uint32_t ulNewLen) {
  if (t1 != UK_PIN_USER || t2 != UK_PIN_USER) return UKR_INCORRECT_P1P2;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    // Resetting the user PIN requires an SO login on this handle.
    if (!dev.soLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.SetPin(UK_PIN_USER, pbNew, ulNewLen, 0);
  });
}

UK_RV Login(UK_HANDLE hDev, uint32_t t1, uint32_t t2, const uint8_t* pbPin, uint32_t ulPinLen) {
  if (!ValidPinType(t1, t2)) return UKR_INCORRECT_P1P2;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    // state refers to the flag of the PIN named, so the lines below set that flag and no other.
    bool& state = t1 == UK_PIN_SO ? dev.soLoggedIn : dev.userLoggedIn;
    if (state) {  // a failed attempt leaves this PIN logged out
      state = false;
      ForgetSecrets(dev);
    }
    // The flag becomes true only when the folder accepts the PIN; any failure also forgets the
    // secrets.
    UK_RV rv = dev.folder.Login(t1, pbPin, ulPinLen);
    state = rv == UKR_OK;
    if (!state) ForgetSecrets(dev);
    return rv;
  });
}

UK_RV Logout(UK_HANDLE hDev, uint32_t t1, uint32_t t2) {
  if (!ValidPinType(t1, t2)) return UKR_INCORRECT_P1P2;
  return WithDevice(hDev, [&](Device& dev) {
    (t1 == UK_PIN_SO ? dev.soLoggedIn : dev.userLoggedIn) = false;
    // Logging the SO out also disarms a pending InitToken.
    if (t1 == UK_PIN_SO) dev.initArmed = false;
    ForgetSecrets(dev);
    return UKR_OK;
  });
}

UK_RV GetRetryTimes(UK_HANDLE hDev, uint32_t t1, uint32_t t2, uint32_t* pulInfo) {
  if (pulInfo == nullptr) return UKR_ARGUMENTS_BAD;
  if (!ValidPinType(t1, t2)) return UKR_INCORRECT_P1P2;
  return WithDevice(hDev, [&](Device& dev) { return dev.folder.PinInfo(t1, *pulInfo); });
}

UK_RV GetAlgList(UK_HANDLE hDev, uint32_t* pulAlgs, uint32_t* pulCount) {
  if (pulCount == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    DeviceSettings s;
    UK_RV rv = dev.folder.LoadSettings(s);
    if (rv != UKR_OK) return rv;
    uint32_t room = *pulCount;
    *pulCount = static_cast<uint32_t>(s.algs.size());
    if (pulAlgs == nullptr) return UKR_OK;
    if (room < s.algs.size()) return UKR_BUFFER_TOO_SMALL;
    std::copy(s.algs.begin(), s.algs.end(), pulAlgs);
    return UKR_OK;
  });
}

UK_RV GenRandom(UK_HANDLE hDev, uint8_t* pbRandom, uint32_t ulLen) {
  // From 1 to 65536 bytes may be asked for at a time.
  if (pbRandom == nullptr || ulLen == 0 || ulLen > 65536) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device&) { return RandomBytes(pbRandom, ulLen); });
}

// The key offers only the algorithms of its list.
UK_RV Offers(Device& dev, uint32_t algorithm) {
  DeviceSettings s;
  UK_RV rv = dev.folder.LoadSettings(s);
  if (rv != UKR_OK) return rv;
  // An algorithm missing from the device's list returns UKR_FUNC_NOT_SUPPORTED.
  return std::find(s.algs.begin(), s.algs.end(), algorithm) != s.algs.end() ? UKR_OK : UKR_FUNC_NOT_SUPPORTED;
}

UK_RV GenerateKeyPair(UK_HANDLE hDev, uint32_t ulAlgorithm, uint32_t ulBits, uint32_t, uint32_t,
                      uint8_t* pbPublicFileId, uint8_t* pbPrivateFileId) {
  // Both file ids must name the same place, because the pair is stored together at a single place.
  if (pbPublicFileId == nullptr || pbPrivateFileId == nullptr || PlaceOf(pbPublicFileId) != PlaceOf(pbPrivateFileId))
    return UKR_ARGUMENTS_BAD;
  if (ulAlgorithm != UK_ALG_RSA && ulAlgorithm != UK_ALG_SM2) return UKR_FUNC_NOT_SUPPORTED;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    UK_RV rv = Offers(dev, ulAlgorithm);
    Pkey key;
    // Each step runs only if every step before it succeeded.
    if (rv == UKR_OK) rv = GenerateKey(ulAlgorithm, ulBits, key);
    if (rv == UKR_OK) rv = dev.folder.StoreKeyPair(PlaceOf(pbPublicFileId), key.get());
    if (rv != UKR_OK) return rv;
    bool sm2 = ulAlgorithm == UK_ALG_SM2;
    // The file types are written into the first bytes only after the pair has been stored.
    pbPublicFileId[0] = sm2 ? UK_FILE_SM2_PUBLIC : UK_FILE_RSA_PUBLIC;
    pbPrivateFileId[0] = sm2 ? UK_FILE_SM2_PRIVATE : UK_FILE_RSA_PRIVATE;
    return UKR_OK;
  });
}

UK_RV ImportPrivateKey(UK_HANDLE hDev, uint32_t ulAlgorithm, const uint8_t* pbFileId, const void* pBlob) {
  if (pbFileId == nullptr || pBlob == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    Pkey key;
    UK_RV rv = UKR_FUNC_NOT_SUPPORTED;
    if (ulAlgorithm == UK_ALG_RSA) {
      rv = ImportRsaPrivate(*static_cast<const UK_RSA_PRIVATE_KEY_BLOB*>(pBlob), key);
    } else if (ulAlgorithm == UK_ALG_SM2) {
      const auto* blob = static_cast<const UK_SM2_PRIVATE_KEY_BLOB*>(pBlob);
      // An SM2 blob must say 256 bits and carry d.
      rv = (blob->ulBits != 256 || blob->pbD == nullptr) ? UKR_ARGUMENTS_BAD : ImportSm2Private(blob->pbD, key);
    }
    // The algorithm list is checked after the import, so a malformed blob is reported first.
    if (rv == UKR_OK) rv = Offers(dev, ulAlgorithm);
    return rv != UKR_OK ? rv : dev.folder.StoreKeyPair(PlaceOf(pbFileId), key.get());
  });
}

UK_RV ImportPublicKey(UK_HANDLE hDev, uint32_t ulAlgorithm, const uint8_t* pbFileId, const UK_PUBLIC_KEY_BLOB* pBlob) {
  if (pbFileId == nullptr || pBlob == nullptr || pBlob->pbX == nullptr || pBlob->pbY == nullptr)
    return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    Pkey key;
    UK_RV rv = UKR_FUNC_NOT_SUPPORTED;
    // For RSA, X holds the modulus (bits/8 bytes) and Y a 4-byte exponent, the same layout
    // ExportPublic writes.
    if (ulAlgorithm == UK_ALG_RSA)
      rv = (pBlob->ulBits != 1024 && pBlob->ulBits != 2048)
               ? UKR_ARGUMENTS_BAD
               : ImportRsaPublic(pBlob->pbX, pBlob->ulBits / 8, pBlob->pbY, 4, key);
    else if (ulAlgorithm == UK_ALG_SM2)
      rv = pBlob->ulBits != 256 ? UKR_ARGUMENTS_BAD : ImportSm2Public(pBlob->pbX, pBlob->pbY, key);
    if (rv == UKR_OK) rv = Offers(dev, ulAlgorithm);
    return rv != UKR_OK ? rv : dev.folder.StorePublicKey(PlaceOf(pbFileId), key.get());
  });
}

UK_RV ExportPublicKey(UK_HANDLE hDev, uint32_t ulAlgorithm, const uint8_t* pbFileId, UK_PUBLIC_KEY_BLOB* pBlob) {
  if (pbFileId == nullptr || pBlob == nullptr || pBlob->pbX == nullptr || pBlob->pbY == nullptr)
    return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    SharedKey key;
    UK_RV rv = dev.folder.LoadPublicKey(PlaceOf(pbFileId), key);
    if (rv != UKR_OK) return rv;
    // The algorithm the caller names must match the stored key.
    if ((ulAlgorithm == UK_ALG_SM2) != IsSm2(key.get())) return UKR_INCORRECT_DATA;
    // The caller's bit count must equal the key's, because the caller sized the buffers from it: a
    // 2048-bit key writes 256 bytes to pbX and 4 to pbY, and SM2 writes 32 bytes to each.
    if (pBlob->ulBits != KeyBits(key.get())) return UKR_ARGUMENTS_BAD;
    Bytes a, b;
    if ((rv = ExportPublic(key.get(), a, b)) != UKR_OK) return rv;
    std::memcpy(pBlob->pbX, a.data(), a.size());
    std::memcpy(pBlob->pbY, b.data(), b.size());
    return UKR_OK;
  });
}

UK_RV SymInit(UK_HANDLE hDev, const UK_SYM_KEY_SPEC* pSpec, UK_HANDLE* phCipher, bool encrypt) {
  if (pSpec == nullptr || phCipher == nullptr) return UKR_ARGUMENTS_BAD;
  // The padding byte must be one of the two known values.
  if (pSpec->byPadding != UK_SYM_PKCS7_PADDING && pSpec->byPadding != UK_SYM_NO_PADDING) return UKR_ARGUMENTS_BAD;
  *phCipher = nullptr;
  // The cipher object keeps the device's shared pointer; WithDevice then runs only the checks on
  // the handle and the plugged key.
  auto dev = FindDevice(hDev);
  UK_RV rv = WithDevice(hDev, [&](Device&) { return UKR_OK; });
  if (rv != UKR_OK) return rv;
  auto obj = std::make_shared<CipherObj>();
  obj->dev = dev;
  rv = obj->cipher.Init(pSpec->byAlgorithm, pSpec->byMode, pSpec->byPadding == UK_SYM_PKCS7_PADDING, pSpec->pbKey,
                        pSpec->ulKeyLen, pSpec->pbIV, encrypt);
  // A handle is given out only when Init has succeeded.
  if (rv == UKR_OK) *phCipher = AddChild(obj);
  return rv;
}

UK_RV SymUpdate(UK_HANDLE h, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  if ((pbIn == nullptr && ulInLen != 0) || pulOutLen == nullptr) return UKR_ARGUMENTS_BAD;
  return WithChild<CipherObj>(h, [&](CipherObj& c, Device&) -> UK_RV {
    // This is the exact number of bytes Update will write.
    size_t need = c.cipher.UpdateSize(ulInLen);
    // A null or short buffer gets the needed size; only the null buffer counts as success.
    if (pbOut == nullptr || *pulOutLen < need) {
      *pulOutLen = static_cast<uint32_t>(need);
      return pbOut == nullptr ? UKR_OK : UKR_BUFFER_TOO_SMALL;
    }
    size_t n = 0;
    UK_RV rv = c.cipher.Update(pbIn, ulInLen, pbOut, n);
    *pulOutLen = static_cast<uint32_t>(n);
    return rv;
  });
}

UK_RV SymFinal(UK_HANDLE h, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return UKR_ARGUMENTS_BAD;
  UK_RV rv = WithChild<CipherObj>(h, [&](CipherObj& c, Device&) -> UK_RV {
    if (pbOut == nullptr) {  // the most Final can give: one block
      *pulOutLen = static_cast<uint32_t>(c.cipher.BlockSize());
      return UKR_OK;
    }
    Bytes out;
    UK_RV r = c.cipher.Final(out);
    return r != UKR_OK ? r : PutOut(out, pbOut, pulOutLen);
  });
  // The handle is released after a Final attempt, whether it worked or failed. It is kept after a
  // size query, a short buffer or an unknown handle.
  if (rv != UKR_BUFFER_TOO_SMALL && rv != UKR_INVALID_HANDLE && pbOut != nullptr) RemoveChild(h);
  return rv;
}

UK_RV SymEncryptInit(UK_HANDLE hDev, const UK_SYM_KEY_SPEC* s, UK_HANDLE* ph, uint32_t) {
  return SymInit(hDev, s, ph, true);
}
UK_RV SymDecryptInit(UK_HANDLE hDev, const UK_SYM_KEY_SPEC* s, UK_HANDLE* ph, uint32_t) {
  return SymInit(hDev, s, ph, false);
}

UK_RV AsymKeyInit(UK_HANDLE hDev, const UK_ASYM_KEY_SPEC* pSpec, UK_HANDLE* phKey) {
  if (pSpec == nullptr || phKey == nullptr || pSpec->pbKeyFileId == nullptr) return UKR_ARGUMENTS_BAD;
  *phKey = nullptr;
  uint8_t usage = pSpec->byUsage;
  // The algorithm, the usage and the operation are each checked against their known values.
  if ((pSpec->byAlgorithm != UK_ALG_RSA && pSpec->byAlgorithm != UK_ALG_SM2) ||
      (usage != UK_USAGE_SIGN && usage != UK_USAGE_DECRYPT && usage != UK_USAGE_VERIFY && usage != UK_USAGE_ENCRYPT) ||
      (pSpec->byOperation != UK_KEYOP_RAW && pSpec->byOperation != UK_KEYOP_PKCS1))
    return UKR_ARGUMENTS_BAD;
  auto dev = FindDevice(hDev);
  auto obj = std::make_shared<KeyObj>();
  obj->usage = usage;
  obj->place = PlaceOf(pSpec->pbKeyFileId);
  UK_RV rv = WithDevice(hDev, [&](Device& d) -> UK_RV {
    // A private key is sealed under the token key, which only a login
    // unlocks: before it, the handle is made from the key's public half and
    // the operation itself answers that a login is needed, as it always did.
    UK_RV r = UKR_OK;
    if (obj->IsPrivate() && d.userLoggedIn) {
      r = d.folder.LoadPrivateKey(obj->place, obj->key);
      // After a login, key and info refer to the same private key.
      obj->info = obj->key;
    } else {
      // Before a login, only the presence of the private key is checked and its public half is
      // loaded; key stays empty until RunKeyOp loads it.
      r = obj->IsPrivate() ? d.folder.HasPrivateKey(obj->place) : UKR_OK;
      if (r == UKR_OK) r = d.folder.LoadPublicKey(obj->place, obj->info);
      // For the public usages, key and info are the same public key.
      if (r == UKR_OK && !obj->IsPrivate()) obj->key = obj->info;
    }
    if (r != UKR_OK) return r;
    // The algorithm the caller names must match the stored key.
    if ((pSpec->byAlgorithm == UK_ALG_SM2) != IsSm2(obj->info.get())) return UKR_INCORRECT_DATA;
    // For RSA, an ulKeyLen of 0 skips the check; otherwise it must equal the modulus size in
    // bytes, for example 128 for a 1024-bit key.
    if (pSpec->byAlgorithm == UK_ALG_RSA && pSpec->ulKeyLen != 0 && pSpec->ulKeyLen != KeyBits(obj->info.get()) / 8)
      return UKR_ARGUMENTS_BAD;
    return UKR_OK;
  });
  if (rv != UKR_OK) return rv;
  // The object's fields are set and the handle is added only once every check has passed.
  obj->dev = dev;
  obj->algorithm = pSpec->byAlgorithm;
  obj->operation = pSpec->byOperation;
  *phKey = AddChild(obj);
  return UKR_OK;
}

UK_RV AsymKeyFinal(UK_HANDLE hKey) {
  // An unknown handle, or one that is not a key, returns UKR_INVALID_HANDLE.
  if (!FindChild<KeyObj>(hKey)) return UKR_INVALID_HANDLE;
  RemoveChild(hKey);
  return UKR_OK;
}

// Shared frame of the four key operations.
using KeyOp = std::function<UK_RV(KeyObj&, Bytes&)>;
// The checks run in this order: usage, login, loading of a missing key, size query, the operation,
// then copying the result out.
UK_RV RunKeyOp(UK_HANDLE hKey, uint8_t usage, bool needsLogin, size_t sizeHint, const uint8_t* in, uint32_t inLen,
               uint8_t* out, uint32_t* pulOutLen, const KeyOp& op) {
  if ((in == nullptr && inLen != 0) || pulOutLen == nullptr) return UKR_ARGUMENTS_BAD;
  return WithChild<KeyObj>(hKey, [&](KeyObj& k, Device& dev) -> UK_RV {
    if (k.usage != usage) return UKR_CONDITIONS;
    if (needsLogin && !dev.userLoggedIn) return UKR_SECURITY_STATUS;
    // A private key whose handle was made before the login is loaded here, after the login check
    // has passed.
    if (!k.key) {
      UK_RV rv = dev.folder.LoadPrivateKey(k.place, k.key);
      if (rv != UKR_OK) return rv;
    }
    // A size query returns the hint without running the operation; the hint may be larger than the
    // real output, for example the modulus size for a PKCS#1 decrypt.
    if (out == nullptr) {
      *pulOutLen = static_cast<uint32_t>(sizeHint);
      return UKR_OK;
    }
    Bytes result;
    UK_RV rv = op(k, result);
    return rv != UKR_OK ? rv : PutOut(result, out, pulOutLen);
  });
}

// Gives 0 for an unknown handle.
size_t KeyBytes(UK_HANDLE hKey) {
  auto k = FindChild<KeyObj>(hKey);
  return k ? KeyBits(k->info.get()) / 8 : 0;
}

UK_RV PrikeySign(UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbData, uint32_t ulDataLen,
                 uint8_t* pbSig, uint32_t* pulSigLen) {
  auto k = FindChild<KeyObj>(hKey);
  // The hint is the fixed SM2 signature length, or for RSA the modulus size in bytes.
  size_t hint = (k && k->algorithm == UK_ALG_SM2) ? UK_SM2_SIGNATURE_LEN : KeyBytes(hKey);
  return RunKeyOp(hKey, UK_USAGE_SIGN, true, hint, pbData, ulDataLen, pbSig, pulSigLen,
                  [&](KeyObj& key, Bytes& out) -> UK_RV {
                    if (key.algorithm == UK_ALG_RSA) {
                      // RSA signs only data the caller supplies in the given mode.
                      if (ulMode != UK_SIGN_GIVEN) return UKR_NOT_SUPPORTED;
                      // A RAW key runs the bare private operation on a block the size of the
                      // modulus.
                      if (key.operation == UK_KEYOP_RAW) return RsaPrivateRaw(key.key.get(), pbData, ulDataLen, out);
                      return RsaSign(key.key.get(), ulHashAlg, pbData, ulDataLen, out);
                    }
                    // The message modes need the device's capability bit for hashing data on the
                    // key.
                    if (ulMode == UK_SIGN_MESSAGE_XML || ulMode == UK_SIGN_MESSAGE) {
                      DeviceSettings s;
                      UK_RV rv = key.dev->folder.LoadSettings(s);
                      if (rv != UKR_OK) return rv;
                      if ((s.capabilities & UK_CAP_KEY_HASHES_DATA) == 0) return UKR_NOT_SUPPORTED;
                      return Sm2SignMessage(key.key.get(), pbData, ulDataLen, out);
                    }
                    if (ulMode != UK_SIGN_GIVEN) return UKR_ARGUMENTS_BAD;
                    // With SM3 named as the hash, the message is hashed with Z and signed.
                    if (ulHashAlg == UK_ALG_SM3) return Sm2SignMessage(key.key.get(), pbData, ulDataLen, out);
                    if (ulHashAlg != 0) return UKR_NOT_SUPPORTED;
                    // With no hash named, the data must be the 32-byte value e.
                    return Sm2SignDigest(key.key.get(), pbData, ulDataLen, out);
                  });
}

UK_RV PrikeyDec(UK_HANDLE hKey, uint32_t, uint32_t, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                uint32_t* pulOutLen) {
  auto k = FindChild<KeyObj>(hKey);
  // For SM2 the hint is the input size minus UK_SM2_CIPHER_OVERHEAD, or 0 if the input is shorter;
  // for RSA it is the modulus size.
  size_t hint = (k && k->algorithm == UK_ALG_SM2)
                    ? (ulInLen > UK_SM2_CIPHER_OVERHEAD ? ulInLen - UK_SM2_CIPHER_OVERHEAD : 0)
                    : KeyBytes(hKey);
  return RunKeyOp(hKey, UK_USAGE_DECRYPT, true, hint, pbIn, ulInLen, pbOut, pulOutLen,
                  [&](KeyObj& key, Bytes& out) -> UK_RV {
                    if (key.algorithm == UK_ALG_SM2) return Sm2Decrypt(key.key.get(), pbIn, ulInLen, out);
                    if (key.operation == UK_KEYOP_RAW) return RsaPrivateRaw(key.key.get(), pbIn, ulInLen, out);
                    return RsaDecrypt(key.key.get(), pbIn, ulInLen, out);
                  });
}

UK_RV PubkeyEnc(UK_HANDLE hKey, uint32_t, uint32_t, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                uint32_t* pulOutLen) {
  auto k = FindChild<KeyObj>(hKey);
  // For SM2 the hint is the plaintext plus UK_SM2_CIPHER_OVERHEAD; for RSA it is the modulus size.
  size_t hint = (k && k->algorithm == UK_ALG_SM2) ? ulInLen + UK_SM2_CIPHER_OVERHEAD : KeyBytes(hKey);
  return RunKeyOp(hKey, UK_USAGE_ENCRYPT, false, hint, pbIn, ulInLen, pbOut, pulOutLen,
                  [&](KeyObj& key, Bytes& out) -> UK_RV {
                    if (key.algorithm == UK_ALG_SM2) return Sm2Encrypt(key.key.get(), pbIn, ulInLen, out);
                    if (key.operation == UK_KEYOP_RAW) return RsaPublicRaw(key.key.get(), pbIn, ulInLen, out);
                    return RsaEncrypt(key.key.get(), pbIn, ulInLen, out);
                  });
}

UK_RV PubkeyVerify(UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbData, uint32_t ulDataLen,
                   const uint8_t* pbSig, uint32_t ulSigLen) {
  // The signature is required, while the data may be empty.
  if ((pbData == nullptr && ulDataLen != 0) || pbSig == nullptr) return UKR_ARGUMENTS_BAD;
  return WithChild<KeyObj>(hKey, [&](KeyObj& key, Device&) -> UK_RV {
    if (key.usage != UK_USAGE_VERIFY) return UKR_CONDITIONS;
    if (key.algorithm == UK_ALG_RSA) {
      // RSA verifies only in the given mode, and never with a RAW key.
      if (ulMode != UK_SIGN_GIVEN || key.operation == UK_KEYOP_RAW) return UKR_NOT_SUPPORTED;
      return RsaVerify(key.key.get(), ulHashAlg, pbData, ulDataLen, pbSig, ulSigLen);
    }
    // SM3 and the message modes go through message verification; unlike signing, there is no
    // capability check here.
    if (ulHashAlg == UK_ALG_SM3 || ulMode == UK_SIGN_MESSAGE_XML || ulMode == UK_SIGN_MESSAGE)
      return Sm2VerifyMessage(key.key.get(), pbData, ulDataLen, pbSig, ulSigLen);
    if (ulHashAlg != 0 || ulMode != UK_SIGN_GIVEN) return UKR_NOT_SUPPORTED;
    return Sm2VerifyDigest(key.key.get(), pbData, ulDataLen, pbSig, ulSigLen);
  });
}

UK_RV HashInit(UK_HANDLE hDev, uint32_t ulAlgorithm, UK_HANDLE* phHash) {
  if (phHash == nullptr) return UKR_ARGUMENTS_BAD;
  *phHash = nullptr;
  auto dev = FindDevice(hDev);
  auto obj = std::make_shared<HashObj>();
  // The hash is started inside the device checks; the handle is added only if Init succeeds.
  UK_RV rv = WithDevice(hDev, [&](Device&) { return obj->hash.Init(ulAlgorithm); });
  if (rv != UKR_OK) return rv;
  obj->dev = dev;
  *phHash = AddChild(obj);
  return UKR_OK;
}

UK_RV HashUpdate(UK_HANDLE hHash, const uint8_t* pbData, uint32_t ulLen) {
  if (pbData == nullptr && ulLen != 0) return UKR_ARGUMENTS_BAD;
  return WithChild<HashObj>(hHash, [&](HashObj& h, Device&) { return h.hash.Update(pbData, ulLen); });
}

UK_RV HashFinal(UK_HANDLE hHash, uint8_t* pbDigest, uint32_t* pulLen) {
  if (pulLen == nullptr) return UKR_ARGUMENTS_BAD;
  bool done = false;
  UK_RV rv = WithChild<HashObj>(hHash, [&](HashObj& h, Device&) -> UK_RV {
    size_t n = h.hash.Size();
    // The caller's room is read before *pulLen receives the digest size.
    uint32_t room = *pulLen;
    *pulLen = static_cast<uint32_t>(n);
    if (pbDigest == nullptr) return UKR_OK;
    if (room < n) return UKR_BUFFER_TOO_SMALL;
    // done is set before Final runs, so the handle is removed after any Final attempt. A size
    // query or a short buffer keeps the handle.
    done = true;
    return h.hash.Final(pbDigest);
  });
  if (done) RemoveChild(hHash);
  return rv;
}

UK_RV PrepareInit(UK_HANDLE hDev, void*, const uint8_t* pbSoPin, uint32_t ulSoPinLen) {
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    // The flag is cleared first, so a failed PIN check leaves the device disarmed.
    dev.initArmed = false;
    UK_RV rv = dev.folder.VerifyPin(UK_PIN_SO, pbSoPin, ulSoPinLen);
    dev.initArmed = rv == UKR_OK;
    return rv;
  });
}

UK_RV InitToken(UK_HANDLE hDev, const uint8_t* pbSoPin, uint32_t ulSoPinLen, uint32_t ulSoRetry,
                const uint8_t* pbUserPin, uint32_t ulUserPinLen, uint32_t ulUserRetry, const char* pszLabel, uint32_t) {
  if (pbSoPin == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    // InitToken needs a successful PrepareInit on this handle beforehand.
    if (!dev.initArmed) return UKR_CONDITIONS;
    // The label is cut to 63 bytes, or left empty when none is given.
    std::string label = pszLabel != nullptr ? std::string(pszLabel, strnlen(pszLabel, 63)) : std::string();
    UK_RV rv = dev.folder.Reinitialise(pbSoPin, ulSoPinLen, ulSoRetry, pbUserPin, ulUserPinLen, ulUserRetry, label);
    if (rv == UKR_OK) {
      // After success the device is disarmed, logged out of both PINs and its secrets are
      // forgotten.
      dev.initArmed = dev.userLoggedIn = dev.soLoggedIn = false;
      ForgetSecrets(dev);
    }
    return rv;
  });
}

UK_RV SelectApp(UK_HANDLE hDev) {
  // Runs only the checks on the handle and the plugged key.
  return WithDevice(hDev, [](Device&) { return UKR_OK; });
}

// Token modules keep the objects they enumerated while this number stays. Any
// change in the object folders counts, made through any handle or process;
// the watch begins before the caller's next enumeration, so a change during
// that enumeration shows at the question after it.
UK_RV GetObjectGeneration(UK_HANDLE hDev, uint32_t* pulGeneration) {
  if (pulGeneration == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    // The watch starts on the first call, or again after it has stopped.
    if (!dev.objectWatch.Active()) {
      // Nothing read before the watch (re)starts can be vouched for.
      ++dev.objectGeneration;
      std::vector<std::string> folders;
      // The same four folders under the key's folder are watched each time.
      for (const char* sub : {"containers", "keys", "certs", "objects"}) {
        folders.push_back(dev.folder.Path() + "/" + sub);
      }
      if (!dev.objectWatch.Start(folders,
                                 IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE)) {
        return UKR_NOT_SUPPORTED;
      }
    }
    // Drain reports whether any event arrived, and any number of events raises the number once;
    // three files changed between two questions give +1.
    if (dev.objectWatch.Drain()) ++dev.objectGeneration;
    *pulGeneration = dev.objectGeneration;
    return UKR_OK;
  });
}

UK_RV EnumContainer(UK_HANDLE hDev, UK_CONTAINER_RECORD* pRecords, uint32_t* pulCount) {
  if (pulCount == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    std::vector<UK_CONTAINER_RECORD> all;
    UK_RV rv = dev.folder.ListContainers(all);
    if (rv != UKR_OK) return rv;
    // A null array gets the full count; otherwise at most the caller's count of records is copied.
    uint32_t n = pRecords == nullptr ? static_cast<uint32_t>(all.size())
                                     : std::min<uint32_t>(*pulCount, static_cast<uint32_t>(all.size()));
    if (pRecords != nullptr) std::copy(all.begin(), all.begin() + n, pRecords);
    *pulCount = n;
    return UKR_OK;
  });
}

UK_RV CreateContainer(UK_HANDLE hDev, UK_CONTAINER_RECORD* pRecord) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.CreateContainer(*pRecord);
  });
}

UK_RV DeleteContainer(UK_HANDLE hDev, const UK_CONTAINER_RECORD* pRecord) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.DeleteContainer(pRecord->byIndex);
  });
}

UK_RV ReadContainer(UK_HANDLE hDev, UK_CONTAINER_RECORD* pRecord) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  // The record's index selects the container, and the record is then overwritten with what is
  // stored.
  return WithDevice(hDev, [&](Device& dev) { return dev.folder.ReadContainer(pRecord->byIndex, *pRecord); });
}

UK_RV WriteContainer(UK_HANDLE hDev, const UK_CONTAINER_RECORD* pRecord, uint32_t ulMask) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.WriteContainer(*pRecord, ulMask);
  });
}

UK_RV WriteCert(UK_HANDLE hDev, const uint8_t* pbFileId, const uint8_t* pbCert, uint32_t ulLen) {
  if (pbFileId == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.WriteCert(PlaceOf(pbFileId), pbCert, ulLen);
  });
}

UK_RV ReadCert(UK_HANDLE hDev, const uint8_t* pbFileId, uint8_t* pbCert, uint32_t* pulLen) {
  if (pbFileId == nullptr || pulLen == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    Bytes cert;
    UK_RV rv = dev.folder.ReadCert(PlaceOf(pbFileId), cert);
    return rv != UKR_OK ? rv : PutOut(cert, pbCert, pulLen);
  });
}

UK_RV DeleteCert(UK_HANDLE hDev, const uint8_t* pbFileId) {
  if (pbFileId == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.DeleteCert(PlaceOf(pbFileId));
  });
}

UK_RV EnumDataObj(UK_HANDLE hDev, UK_DATA_OBJECT_RECORD* pRecords, uint32_t* pulCount) {
  if (pulCount == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    std::vector<UK_DATA_OBJECT_RECORD> all;
    UK_RV rv = dev.folder.ListDataObjects(all);
    if (rv != UKR_OK) return rv;
    uint32_t n = pRecords == nullptr ? static_cast<uint32_t>(all.size())
                                     : std::min<uint32_t>(*pulCount, static_cast<uint32_t>(all.size()));
    if (pRecords != nullptr) std::copy(all.begin(), all.begin() + n, pRecords);
    *pulCount = n;
    return UKR_OK;
  });
}

UK_RV CreateDataObj(UK_HANDLE hDev, UK_DATA_OBJECT_RECORD* pRecord) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.CreateDataObject(*pRecord);
  });
}

UK_RV DeleteDataObj(UK_HANDLE hDev, const UK_DATA_OBJECT_RECORD* pRecord) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.DeleteDataObject(*pRecord);
  });
}

UK_RV ReadDataObj(UK_HANDLE hDev, UK_DATA_OBJECT_RECORD* pRecord, uint32_t ulField, uint8_t* pbData, uint32_t* pulLen) {
  // These fields are copied into the caller's record.
  const uint32_t parts = UK_DATA_HEADER | UK_DATA_LABEL | UK_DATA_OID;
  bool app = (ulField & UK_DATA_APPLICATION) != 0, value = (ulField & UK_DATA_VALUE) != 0;
  // ulField must be non-zero and use only known bits; the application area and the value are
  // mutually exclusive, and either one needs pulLen.
  if (pRecord == nullptr || ulField == 0 || (ulField & ~(parts | UK_DATA_APPLICATION | UK_DATA_VALUE)) != 0 ||
      (app && value) || ((app || value) && pulLen == nullptr))
    return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    UK_DATA_OBJECT_RECORD rec;
    UK_RV rv = dev.folder.FindDataObject(*pRecord, rec);
    if (rv != UKR_OK) return rv;
    // Reading the application area or the value of a private object needs a user login; the header
    // fields do not.
    if ((app || value) && rec.byPrivate != 0 && !dev.userLoggedIn) return UKR_SECURITY_STATUS;
    if (app || value) {
      Bytes area;
      if ((rv = dev.folder.ReadDataArea(rec.byIndex, app, area)) != UKR_OK) return rv;
      // The area goes through PutOut, so a size query works; a short buffer returns before any
      // record field is copied.
      if ((rv = PutOut(area, pbData, pulLen)) != UKR_OK) return rv;
    }
    auto* dst = reinterpret_cast<uint8_t*>(pRecord);
    const auto* src = reinterpret_cast<const uint8_t*>(&rec);
    // The header is every byte of the record in front of szLabel.
    if (ulField & UK_DATA_HEADER) std::memcpy(dst, src, offsetof(UK_DATA_OBJECT_RECORD, szLabel));
    if (ulField & UK_DATA_LABEL) std::memcpy(pRecord->szLabel, rec.szLabel, sizeof rec.szLabel);
    if (ulField & UK_DATA_OID) {
      pRecord->byOidLen = rec.byOidLen;
      std::memcpy(pRecord->abOid, rec.abOid, sizeof rec.abOid);
    }
    return UKR_OK;
  });
}

UK_RV WriteDataObj(UK_HANDLE hDev, const UK_DATA_OBJECT_RECORD* pRecord, uint32_t ulField, const uint8_t* pbData,
                   uint32_t ulLen) {
  if (pRecord == nullptr) return UKR_ARGUMENTS_BAD;
  return WithDevice(hDev, [&](Device& dev) -> UK_RV {
    if (!dev.userLoggedIn) return UKR_SECURITY_STATUS;
    return dev.folder.WriteDataObject(*pRecord, ulField, pbData, ulLen);
  });
}

UK_FUNCTION_LIST MakeFunctionList() {
  UK_FUNCTION_LIST f;
  // The table is zero-filled first, so any field not assigned below stays null.
  std::memset(&f, 0, sizeof f);
  f.Initialize = Guarded<Initialize>::Call;
  f.Finalize = Guarded<Finalize>::Call;
  f.UK_USB_EnumDevice = Guarded<EnumDevice>::Call;
  f.OpenDevice = Guarded<OpenDevice>::Call;
  f.CloseDevice = Guarded<CloseDevice>::Call;
  f.SendAPDUCmd = Guarded<SendAPDUCmd>::Call;
  f.GetLabel = Guarded<GetLabel>::Call;
  f.SetLabel = Guarded<SetLabel>::Call;
  f.GetDevInfo = Guarded<GetDevInfo>::Call;
  f.ModifyPIN = Guarded<ModifyPIN>::Call;
  f.ResetUserPIN = Guarded<ResetUserPIN>::Call;
  f.Login = Guarded<Login>::Call;
  f.Logout = Guarded<Logout>::Call;
  f.GetRetryTimes = Guarded<GetRetryTimes>::Call;
  f.GetAlgList = Guarded<GetAlgList>::Call;
  f.GenRandom = Guarded<GenRandom>::Call;
  f.GenerateKeyPair = Guarded<GenerateKeyPair>::Call;
  f.ImportPrivateKey = Guarded<ImportPrivateKey>::Call;
  f.ExportPublicKey = Guarded<ExportPublicKey>::Call;
  f.ImportPublicKey = Guarded<ImportPublicKey>::Call;
  f.SymEncryptInit = Guarded<SymEncryptInit>::Call;
  // Both directions share the Update and Final entries; the direction is kept inside the cipher
  // object.
  f.SymEncryptUpdate = Guarded<SymUpdate>::Call;
  f.SymEncryptFinal = Guarded<SymFinal>::Call;
  f.SymDecryptInit = Guarded<SymDecryptInit>::Call;
  f.SymDecryptUpdate = Guarded<SymUpdate>::Call;
  f.SymDecryptFinal = Guarded<SymFinal>::Call;
  f.AsymKeyInit = Guarded<AsymKeyInit>::Call;
  f.AsymKeyFinal = Guarded<AsymKeyFinal>::Call;
  f.PubkeyVerify = Guarded<PubkeyVerify>::Call;
  f.PrikeyDec = Guarded<PrikeyDec>::Call;
  f.PrikeySign = Guarded<PrikeySign>::Call;
  f.PubkeyEnc = Guarded<PubkeyEnc>::Call;
  f.HashInit = Guarded<HashInit>::Call;
  f.HashUpdate = Guarded<HashUpdate>::Call;
  f.HashFinal = Guarded<HashFinal>::Call;
  f.GetObjectGeneration = Guarded<GetObjectGeneration>::Call;
  f.CheckDevice = Guarded<CheckDevice>::Call;
  f.InitToken = Guarded<InitToken>::Call;
  f.PrepareInit = Guarded<PrepareInit>::Call;
  f.SelectApp = Guarded<SelectApp>::Call;
  f.EnumContainer = Guarded<EnumContainer>::Call;
  f.CreateContainer = Guarded<CreateContainer>::Call;
  f.DeleteContainer = Guarded<DeleteContainer>::Call;
  f.ReadContainer = Guarded<ReadContainer>::Call;
  f.WriteContainer = Guarded<WriteContainer>::Call;
  f.WriteCert = Guarded<WriteCert>::Call;
  f.ReadCert = Guarded<ReadCert>::Call;
  f.DeleteCert = Guarded<DeleteCert>::Call;
  f.EnumDataObj = Guarded<EnumDataObj>::Call;
  f.CreateDataObj = Guarded<CreateDataObj>::Call;
  f.DeleteDataObj = Guarded<DeleteDataObj>::Call;
  f.ReadDataObj = Guarded<ReadDataObj>::Call;
  f.WriteDataObj = Guarded<WriteDataObj>::Call;
  return f;
}

// The table is built during static initialisation, when the library loads.
UK_FUNCTION_LIST g_functionList = MakeFunctionList();

}  // namespace
}  // namespace ukey

extern "C" __attribute__((visibility("default"))) UK_RV ukGetFunctionList(UK_FUNCTION_LIST** ppList) {
  // The exported entry also runs inside Guard, so it throws nothing.
  return ukey::Guard([&]() -> UK_RV {
    if (ppList == nullptr) return UKR_ARGUMENTS_BAD;
    *ppList = &ukey::g_functionList;
    return UKR_OK;
  });
}
