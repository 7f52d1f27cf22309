/*
 * Implements device handles on top of the vendor library's function table. Connecting opens one
 * library handle per CSkfDevice, registers it with the module, and FindDevice finds it again
 * later. Each call on a device enters and leaves a counter guarded by m_callsMutex. A disconnect
 * first marks the device closing and waits for that count to reach zero, then closes the library
 * handle, and only then releases the device's children and its own handle. Lock and Unlock hold an
 * exclusive flock on the descriptor that devlib::OpenNamedMutex returns, counted so the same
 * handle can lock again. Enumeration, presence checks and event waits work on device names through
 * the library and the module's watcher, without a handle.
 */
#include "device/SkfDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "devlib/UKeyDeviceLock.h"
#include "frame/DevEventWatcher.h"
#include "frame/SkfLength.h"

namespace skf {
namespace {

// Cap on enumerated names: the name buffer holds 16 cells, and any larger count the library
// reports is cut to 16.
constexpr uint32_t kMaxDevices = 16;
// A Lock timeout equal to this waits with no deadline; any other value, 0 included, is a limit in
// milliseconds.
constexpr ULONG kInfinite = 0xFFFFFFFFu;
// 4 header bytes plus Lc, plus up to 255 data bytes, plus Le gives 261 bytes; Transmit rejects any
// longer command.
constexpr ULONG kMaxCommand = 5 + 255 + 1;  // the longest short-form APDU

// Names of the plugged keys (at most 16).
UK_RV ListDevices(UK_FUNCTION_LIST* pList, std::vector<std::string>& names) {
  // The library writes each name into a fixed cell of UK_DEVICE_NAME_CELL bytes; the buffer starts
  // zeroed, so unused cells read as empty.
  std::vector<char> cells(kMaxDevices * UK_DEVICE_NAME_CELL, '\0');
  // Goes in as the number of cells offered and comes back as the number of keys found.
  uint32_t ulCount = kMaxDevices;
  UK_RV rv = pList->UK_USB_EnumDevice(cells.data(), &ulCount);
  if (rv != UKR_OK) return rv;
  // names is changed only after the enumeration succeeded.
  names.clear();
  // The kMaxDevices bound also guards against a reported count larger than the cells offered.
  for (uint32_t i = 0; i < ulCount && i < kMaxDevices; ++i) {
    char* cell = &cells[i * UK_DEVICE_NAME_CELL];
    // Forcing the cell's last byte to NUL makes a name that fills its cell stop at the cell's end
    // instead of running into the next cell.
    cell[UK_DEVICE_NAME_CELL - 1] = '\0';
    names.emplace_back(cell);
  }
  return UKR_OK;
}

// Text into a fixed field, NUL-filled; a text as long as the field fills it.
void CopyText(char* pDst, size_t cbDst, const std::string& text) {
  // Example: a 5-character text in a 64-byte field is followed by 59 NULs; a 70-character text is
  // cut to 64 bytes and has no terminator.
  std::memset(pDst, 0, cbDst);
  std::memcpy(pDst, text.data(), std::min(cbDst, text.size()));
}

}  // namespace

std::shared_ptr<CSkfDevice> FindDevice(HANDLE hDev) { return CSkfModule::Instance().Find<CSkfDevice>(hDev); }

bool CSkfDevice::Enter() {
  std::lock_guard<std::mutex> lock(m_callsMutex);
  if (m_bClosing) return false;
  // Refused once BeginClose has set m_bClosing, so no new call starts on a device that is being
  // disconnected.
  ++m_nCalls;
  return true;
}

void CSkfDevice::Leave() {
  std::lock_guard<std::mutex> lock(m_callsMutex);
  // The last call to leave wakes a BeginClose that is waiting for m_nCalls to reach zero.
  if (--m_nCalls == 0) m_callsDone.notify_all();
}

bool CSkfDevice::BeginClose() {
  std::unique_lock<std::mutex> lock(m_callsMutex);
  if (m_bClosing) return false;
  // Set before the wait so that no new call can enter while the count drains; the wait releases
  // m_callsMutex so that calls in flight can reach Leave.
  m_bClosing = true;
  m_callsDone.wait(lock, [this] { return m_nCalls == 0; });
  return true;
}

void CSkfDevice::AbortClose() {
  std::lock_guard<std::mutex> lock(m_callsMutex);
  // Reopens the device to calls after a failed Close; the handle stays registered.
  m_bClosing = false;
}

CSkfDevice::~CSkfDevice() {
  // A lock still held at destruction is released by closing its descriptor; the library handle is
  // closed only if Open succeeded and Close did not clear it.
  if (m_lockFd >= 0) close(m_lockFd);
  if (m_hKey != nullptr) m_pList->CloseDevice(m_hKey);
}

ULONG CSkfDevice::Open() {
  UK_RV rv = m_pList->OpenDevice(m_name.c_str(), &m_hKey);
  if (rv != UKR_OK) {
    // Left null on failure, so that Close and the destructor never close a handle that was not
    // opened.
    m_hKey = nullptr;
    Log().Write(LOG_ERROR, "DF_OpenDev err[%#x]", rv);
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG CSkfDevice::Close() {
  if (m_hKey != nullptr) {
    UK_RV rv = m_pList->CloseDevice(m_hKey);
    if (rv != UKR_OK) {
      Log().Write(LOG_ERROR, "DF_CloseDev err[%#x]", rv);
      return SAR_FAIL;
    }
    // Cleared only after the library has closed it; on failure the handle stays set and
    // DisconnectDevice keeps the device.
    m_hKey = nullptr;
  }
  return SAR_OK;
}

ULONG CSkfDevice::SetLabel(const char* pszLabel) {
  size_t len = std::strlen(pszLabel);
  // At most 32 bytes, counted by strlen, so each byte of a multi-byte character counts.
  if (len > 32) {
    Log().Write(LOG_ERROR, "len err");
    Log().Write(LOG_ERROR, "DF_SetDevLabel err[%#x]", SAR_INVALIDPARAMERR);
    return SAR_FAIL;
  }
  UK_RV rv = m_pList->SetLabel(m_hKey, pszLabel, static_cast<uint32_t>(len));
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_SetDevLabel err[%#x]", rv);
    return SAR_FAIL;
  }
  return SAR_OK;
}

UK_RV CSkfDevice::Apdu(const uint8_t* pbCommand, size_t cbCommand, std::vector<uint8_t>* pData) {
  // The reply may be up to 1024 bytes; ulLen goes in as that size and comes back as the reply's
  // length.
  uint8_t response[1024];
  uint32_t ulLen = sizeof response;
  UK_RV rv = m_pList->SendAPDUCmd(m_hKey, pbCommand, static_cast<uint32_t>(cbCommand), response, &ulLen);
  if (rv != UKR_OK) return rv;
  if (pData != nullptr) {
    // The data is the reply minus 2 leading length bytes and 2 trailing status bytes, so a 10-byte
    // reply gives 6 data bytes. Without pData, only the transport result counts.
    if (ulLen < UK_APDU_RESPONSE_OVERHEAD) return UKR_WRONG_LENGTH;
    pData->assign(response + 2, response + ulLen - 2);
  }
  return UKR_OK;
}

ULONG CSkfDevice::GetInfo(DEVINFO& info) {
  char label[64] = {};
  uint32_t ulLabelLen = sizeof label;
  // The label is read first; the serial APDU is sent only if that succeeded, and either failure is
  // logged as a label error.
  UK_RV rv = m_pList->GetLabel(m_hKey, label, &ulLabelLen);
  std::vector<uint8_t> serial;
  if (rv == UKR_OK) {
    const uint8_t cmd[] = {UK_APDU_CLA, UK_APDU_INS_SERIAL, 0x00, 0x00, 0x3F};
    rv = Apdu(cmd, sizeof cmd, &serial);
  }
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_GetDevLabel ERR[%#x]", rv);
    return SAR_FAIL;
  }
  info.Version = {1, 0};
  CopyText(info.Manufacturer, sizeof info.Manufacturer, "ORVA UKey");
  CopyText(info.Issuer, sizeof info.Issuer, "ORVA UKey");
  // Only the label's bytes up to its first NUL within the 64-byte buffer are copied.
  CopyText(info.Label, sizeof info.Label, std::string(label, strnlen(label, sizeof label)));
  // The serial reply's raw bytes are taken as text and cut to the field by CopyText.
  CopyText(info.SerialNumber, sizeof info.SerialNumber, std::string(serial.begin(), serial.end()));
  info.HWVersion = {1, 0};
  info.FirmwareVersion = {1, 0};
  info.AlgSymCap = 0x101;
  info.AlgAsymCap = 0x20100;
  info.AlgHashCap = 1;
  info.DevAuthAlgId = SGD_SM1_ECB;
  info.TotalSpace = 0x30000;
  info.FreeSpace = 0x7800;
  info.MaxBufferSize = 0x40000000;
  return SAR_OK;
}

ULONG CSkfDevice::Lock(ULONG ulTimeOut) {
  if (m_nLockDepth > 0) {  // the holder asks again: it already has the key
    ++m_nLockDepth;
    return SAR_OK;
  }
  // Each outermost Lock opens a fresh descriptor; the depth count lets nested Lock/Unlock pairs on
  // one handle share it.
  std::string why;
  int fd = devlib::OpenNamedMutex(devlib::DeviceMutexName(m_name.c_str()), false, &why);
  if (fd < 0) {
    int err = errno;
    Log().Write(LOG_ERROR, "OpenMutex ERR[%#x] %s", err, why.c_str());
    Log().Write(LOG_ERROR, "DF_WaitMutex ERR[%#x]", err);
    return SAR_FAIL;
  }
  // Example: ulTimeOut 20 polls about every 5 ms for about 20 ms; ulTimeOut 0 tries once and fails
  // if the lock is taken.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeOut);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // EWOULDBLOCK (held elsewhere) and EINTR (interrupted) mean try again; any other error ends
    // the wait and closes the descriptor.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      close(fd);
      Log().Write(LOG_ERROR, "DF_WaitMutex ERR[%#x]", err);
      return SAR_FAIL;
    }
    // With kInfinite the deadline is ignored, and polling goes on until the lock is free.
    if (ulTimeOut != kInfinite && std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      Log().Write(LOG_ERROR, "DF_WaitMutex ERR[%#x]", 0x102 /* timed out */);
      return SAR_FAIL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The descriptor must stay open while the lock is held, because closing it releases the flock.
  m_lockFd = fd;
  m_nLockDepth = 1;
  return SAR_OK;
}

ULONG CSkfDevice::Unlock() {
  // An Unlock with no matching Lock on this handle fails.
  if (m_nLockDepth == 0) {
    Log().Write(LOG_ERROR, "DF_ReleaseMutex ERR[%#x]", 0x120 /* not the owner */);
    return SAR_FAIL;
  }
  // Only the outermost Unlock releases the lock, so two Locks need two Unlocks.
  if (--m_nLockDepth == 0) {
    close(m_lockFd);  // releases the flock
    m_lockFd = -1;
  }
  return SAR_OK;
}

ULONG CSkfDevice::Transmit(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  // Fewer than 4 bytes lacks the header; more than kMaxCommand goes beyond the short form.
  if (ulCommandLen < 4 || ulCommandLen > kMaxCommand) {
    Log().Write(LOG_ERROR, "DF_Transmit ERR[%#x]: command of %u bytes", SAR_INDATALENERR, ulCommandLen);
    return SAR_INDATALENERR;
  }
  // The header and the lengths only: the data of a command can be a PIN or a key.
  Log().Write(LOG_DEBUG, "Transmit %02X %02X %02X %02X, %u bytes", pbCommand[0], pbCommand[1], pbCommand[2],
              pbCommand[3], ulCommandLen);
  std::vector<uint8_t> data;
  UK_RV rv = Apdu(pbCommand, ulCommandLen, &data);
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_Transmit ERR[%#x]", rv);
    return SAR_FAIL;
  }
  Log().Write(LOG_DEBUG, "Transmit reply: %zu bytes", data.size());
  // Only the reply's data, without length and status bytes, is handed to PutOutput for pbData and
  // *pulDataLen.
  return PutOutput(data.data(), data.size(), pbData, pulDataLen);
}

ULONG EnumDevices(LPSTR szNameList, ULONG* pulSize) {
  UK_FUNCTION_LIST* pList = CSkfModule::Instance().Lib();
  if (pList == nullptr) return SAR_NOTINITIALIZEERR;
  std::vector<std::string> names;
  UK_RV rv = ListDevices(pList, names);
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_EnumDev err[%#x]", rv);
    return SAR_FAIL;
  }
  // The room asked for is the size query's answer (a full name cell per key).
  bool bWrite = false;
  // Example: with 3 keys the room asked for is 3*261+2 = 785 bytes, even though the list written
  // can be shorter.
  ULONG r = CheckOutputRoom(names.size() * 261 + 2, szNameList, pulSize, bWrite);
  if (!bWrite) {
    Log().Write(LOG_ERROR, "data buffer too short");
    return r;
  }
  std::string list;
  // Each name ends in a NUL and one more NUL ends the list: names A and BC give A\0BC\0\0, which
  // is 6 bytes.
  for (const auto& n : names) list.append(n).push_back('\0');
  list.push_back('\0');
  if (names.empty()) list.push_back('\0');  // an empty list is two NULs
  std::memcpy(szNameList, list.data(), list.size());
  *pulSize = static_cast<ULONG>(list.size());
  return SAR_OK;
}

ULONG ConnectDevice(const char* pszName, DEVHANDLE* phDev) {
  UK_FUNCTION_LIST* pList = CSkfModule::Instance().Lib();
  if (pList == nullptr) return SAR_NOTINITIALIZEERR;
  // Each connect creates its own device object and library handle, even for a name that is already
  // connected.
  auto dev = std::make_shared<CSkfDevice>(pList, pszName);
  ULONG rv = dev->Open();
  // A failed Open drops the object before it is registered, so no handle is handed out.
  if (rv != SAR_OK) return rv;
  *phDev = CSkfModule::Instance().Register(std::move(dev));
  return SAR_OK;
}

ULONG DisconnectDevice(DEVHANDLE hDev) {
  CSkfModule& module = CSkfModule::Instance();
  std::shared_ptr<CSkfDevice> dev = FindDevice(hDev);
  // A second disconnect racing this one finds the handle closing: it is gone
  // for that caller already.
  if (!dev || !dev->BeginClose()) return SAR_INVALIDHANDLEERR;
  // Runs with no call in flight, because BeginClose returned only once the count was zero.
  ULONG rv = dev->Close();
  if (rv != SAR_OK) {  // the handle is kept
    dev->AbortClose();
    return rv;
  }
  // The kept PINs are wiped, and the children owned by hDev are released before the device handle
  // itself.
  dev->Pins().Clear();
  module.ReleaseOwnedBy(hDev);
  module.Release(hDev);
  return SAR_OK;
}

ULONG DeviceState(const char* pszName, ULONG* pulState) {
  UK_FUNCTION_LIST* pList = CSkfModule::Instance().Lib();
  if (pList == nullptr) return SAR_NOTINITIALIZEERR;
  std::vector<std::string> names;
  UK_RV rv = ListDevices(pList, names);
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_EnumDev err[%#x]", rv);
    return SAR_FAIL;
  }
  *pulState = DEV_ABSENT_STATE;
  // Names must match exactly; if none matches, the state stays DEV_ABSENT_STATE.
  for (const auto& n : names) {
    if (n == pszName) *pulState = DEV_PRESENT_STATE;
  }
  return SAR_OK;
}

ULONG WaitForDeviceEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  if (szDevName == nullptr) {  // the room a name can need; nothing is awaited
    *pulDevNameLen = UK_DEVICE_NAME_CELL;
    return SAR_OK;
  }
  // The module's shared watcher; the wait below blocks until an insert, a removal or a cancel.
  std::shared_ptr<CDevEventWatcher> watcher = CSkfModule::Instance().Watcher(true);
  if (!watcher) {  // cancelled before, or no device library
    Log().Write(LOG_ERROR, "Dev_WaitForEvent err[%#x]", SAR_NOT_EVENTERR);
    return SAR_FAIL;
  }
  std::string name;
  DevEvent ev = watcher->Wait(name);
  *pulEvent = static_cast<ULONG>(ev);
  // A cancel returns success with the event set, and leaves szDevName and *pulDevNameLen as they
  // were.
  if (ev == DEV_EVENT_CANCEL) {
    Log().Write(LOG_DEBUG, "Dev_WaitForEvent cancel");
    return SAR_OK;
  }
  Log().Write(LOG_DEBUG, ev == DEV_EVENT_INSERT ? "Dev_WaitForEvent Insert" : "Dev_WaitForEvent Remove");
  // The name and its NUL, within the caller's room; the length reported is
  // the name's. Too little room still reports the event (the name is lost).
  bool bWrite = false;
  ULONG rv = CheckOutputRoom(name.size() + 1, szDevName, pulDevNameLen, bWrite);
  // If the room check neither writes nor fails, the caller still gets SAR_BUFFER_TOO_SMALL,
  // because a non-null szDevName is never a size query here.
  if (!bWrite) return rv == SAR_OK ? SAR_BUFFER_TOO_SMALL : rv;
  // Example: a name key1 needs 5 bytes of room and is reported as length 4.
  std::memcpy(szDevName, name.c_str(), name.size() + 1);
  *pulDevNameLen = static_cast<ULONG>(name.size());
  return SAR_OK;
}

ULONG CancelWaitForDeviceEvent() {
  // Always returns SAR_OK, whether or not anyone was waiting.
  CSkfModule::Instance().CancelWatcher();
  return SAR_OK;
}

}  // namespace skf
