// Device handles (DEVHANDLE, which is also the application handle) and the
// device calls: enumeration, state, label, information, the cross-process
// lock, raw APDUs and device events.
#ifndef SKF_DEVICE_SKFDEVICE_H
#define SKF_DEVICE_SKFDEVICE_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/SkfModule.h"

namespace skf {

class CSkfDevice : public CSkfHandle {
 public:
  CSkfDevice(UK_FUNCTION_LIST* pList, std::string name) : m_pList(pList), m_name(std::move(name)) {}
  ~CSkfDevice() override;

  const std::string& Name() const { return m_name; }
  UK_FUNCTION_LIST* Lib() const { return m_pList; }
  UK_HANDLE Key() const { return m_hKey; }

  ULONG Open();
  ULONG Close();
  ULONG SetLabel(const char* pszLabel);
  ULONG GetInfo(DEVINFO& info);
  ULONG Lock(ULONG ulTimeOut);
  ULONG Unlock();
  ULONG Transmit(const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
  // One APDU through the library; pbData receives the reply's data (without
  // the 2 leading length bytes and the 2 status bytes).
  UK_RV Apdu(const uint8_t* pbCommand, size_t cbCommand, std::vector<uint8_t>* pData = nullptr);

  // The PINs verified through this handle used as an application handle.
  CKeptPins& Pins() { return m_pins; }

  // Calls in flight on this device and its children: a call enters before it
  // uses the key and leaves when done; once a disconnect began, entering
  // fails, and the disconnect waits until the calls in flight have left.
  bool Enter();
  void Leave();
  // False when another disconnect already began.
  bool BeginClose();
  void AbortClose();

 private:
  std::mutex m_callsMutex;
  std::condition_variable m_callsDone;
  unsigned m_nCalls = 0;
  bool m_bClosing = false;
  CKeptPins m_pins;

  UK_FUNCTION_LIST* m_pList;
  std::string m_name;
  UK_HANDLE m_hKey = nullptr;
  int m_lockFd = -1;  // the named lock, held while m_nLockDepth > 0
  int m_nLockDepth = 0;
};

// One call on a device: entered for the scope's lifetime (see Enter).
class CDeviceCall {
 public:
  explicit CDeviceCall(std::shared_ptr<CSkfDevice> dev) : m_dev(std::move(dev)) { m_bIn = m_dev && m_dev->Enter(); }
  ~CDeviceCall() {
    if (m_bIn) m_dev->Leave();
  }
  CDeviceCall(const CDeviceCall&) = delete;
  CDeviceCall& operator=(const CDeviceCall&) = delete;
  explicit operator bool() const { return m_bIn; }

 private:
  std::shared_ptr<CSkfDevice> m_dev;
  bool m_bIn = false;
};

// The device handle behind hDev (also accepted where an application handle is
// expected), or null.
std::shared_ptr<CSkfDevice> FindDevice(HANDLE hDev);

ULONG EnumDevices(LPSTR szNameList, ULONG* pulSize);
ULONG ConnectDevice(const char* pszName, DEVHANDLE* phDev);
ULONG DisconnectDevice(DEVHANDLE hDev);
ULONG DeviceState(const char* pszName, ULONG* pulState);
ULONG WaitForDeviceEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG CancelWaitForDeviceEvent();

}  // namespace skf

#endif
