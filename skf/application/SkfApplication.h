// The one application of the key ("ORVA-Application", whose handle is the
// device handle), its PINs and its files. Files are the key's data objects,
// named by their label, so they are the same storage as the PKCS#11 module's
// data objects.
#ifndef SKF_APPLICATION_SKFAPPLICATION_H
#define SKF_APPLICATION_SKFAPPLICATION_H

#include "device/SkfDevice.h"

namespace skf {

constexpr const char* kApplicationName = "ORVA-Application";

// A record made by SKF_CreateApplication: nothing is created on the key; the
// record stands for the device's one application.
class CSkfAppRecord : public CSkfHandle {
 public:
  CSkfAppRecord(std::string name, HANDLE hDev) : m_name(std::move(name)), m_hDev(hDev) {}
  const std::string& Name() const { return m_name; }
  HANDLE Device() const { return m_hDev; }
  HANDLE Owner() const override { return m_hDev; }
  CKeptPins& Pins() { return m_pins; }

 private:
  std::string m_name;
  HANDLE m_hDev;
  CKeptPins m_pins;
};

// What an application handle names: its device, and the PINs verified
// through that very handle (the device handle's own, or the record's).
struct CAppRef {
  std::shared_ptr<CSkfDevice> dev;
  std::shared_ptr<CSkfHandle> holder;  // keeps the PINs' owner alive
  CKeptPins* pins = nullptr;
  explicit operator bool() const { return dev != nullptr; }
};

// The device handle itself, or a record made by SKF_CreateApplication.
CAppRef FindApplication(HANDLE hApp);

ULONG EnumApplications(LPSTR szAppName, ULONG* pulSize);
ULONG OpenApplication(DEVHANDLE hDev, const char* pszName, HAPPLICATION* phApp);
ULONG CreateApplication(DEVHANDLE hDev, const char* pszName, HAPPLICATION* phApp);
ULONG CloseApplication(HAPPLICATION hApp);

ULONG VerifyPin(CAppRef& app, ULONG ulPinType, const char* pszPin, ULONG* pulRetry);
ULONG ChangePin(CAppRef& app, ULONG ulPinType, const char* pszOld, const char* pszNew, ULONG* pulRetry);
ULONG GetPinInfo(CSkfDevice& dev, ULONG ulPinType, ULONG* pulMax, ULONG* pulRemain, BOOL* pbDefault);
ULONG UnblockPin(CAppRef& app, const char* pszAdminPin, const char* pszNewUserPin, ULONG* pulRetry);
ULONG ClearSecureState(CSkfDevice& dev);

ULONG CreateFileObject(CAppRef& app, const char* pszName, ULONG ulSize, ULONG ulRead, ULONG ulWrite);
ULONG DeleteFileObject(CSkfDevice& dev, const char* pszName);
ULONG EnumFileObjects(CSkfDevice& dev, LPSTR szList, ULONG* pulSize);
ULONG GetFileObjectInfo(CSkfDevice& dev, const char* pszName, FILEATTRIBUTE* pInfo);
ULONG ReadFileObject(CSkfDevice& dev, const char* pszName, ULONG ulOffset, ULONG ulSize, BYTE* pbOut, ULONG* pulOutLen);
ULONG WriteFileObject(CAppRef& app, const char* pszName, ULONG ulOffset, const BYTE* pbData, ULONG ulSize);

}  // namespace skf

#endif
