// The SKF_ exports: each checks its arguments, finds the object behind the
// handle and hands over to it, inside the one C-boundary guard.
#include <cstring>

#include "application/SkfApplication.h"
#include "container/SkfContainer.h"
#include "crypto/ExternalKeys.h"
#include "frame/SkfGuard.h"
#include "frame/SkfLength.h"
#include "session_key/SessionKey.h"

using namespace skf;

namespace {

// Every call on a handle holds a reference to its object and is counted on
// the object's device while it runs (a disconnect waits for it); calls on one
// container, session key or hash run one at a time.

// body(CSkfDevice&) with the device behind hDev (a device or application handle).
template <typename F>
ULONG WithDevice(HANDLE h, F&& body) {
  // FindApplication accepts a device handle or an application handle, and app holds a reference to
  // the device for the whole call. If no device is found or it is closing, CDeviceCall fails and
  // the handle counts as invalid.
  CAppRef app = FindApplication(h);
  // The call stays counted until body returns, so a disconnect started meanwhile waits for it.
  CDeviceCall call(app.dev);
  if (!call) return SAR_INVALIDHANDLEERR;
  return body(*app.dev);
}

// body(CAppRef&): the application handle with the PINs verified through it.
template <typename F>
ULONG WithApplication(HANDLE h, F&& body) {
  // The same lookup and counting as WithDevice, but the body receives the CAppRef, so it can read
  // or record the PINs verified through this handle.
  CAppRef app = FindApplication(h);
  CDeviceCall call(app.dev);
  if (!call) return SAR_INVALIDHANDLEERR;
  return body(app);
}

// body(T&) for a handle of type T owned by a device.
template <typename T, typename F>
ULONG WithChild(std::shared_ptr<T> object, F&& body) {
  // A null object means the handle is unknown or not of type T.
  if (!object) return SAR_INVALIDHANDLEERR;
  // The owning device is entered before the object's mutex is taken, so a closing device turns the
  // call away without touching the object.
  CDeviceCall call(FindDevice(object->DeviceHandle()));
  if (!call) return SAR_INVALIDHANDLEERR;
  // Serializes calls on one container, session key or hash, so init, update and final steps on it
  // never interleave.
  std::lock_guard<std::mutex> lock(object->CallMutex());
  return body(*object);
}

template <typename F>
ULONG WithContainer(HANDLE h, F&& body) {
  // The same lookup and locking as WithChild; only the type of object looked up differs, and
  // likewise for the two helpers below.
  return WithChild(FindContainer(h), std::forward<F>(body));
}

template <typename F>
ULONG WithSessionKey(HANDLE h, F&& body) {
  return WithChild(FindSessionKey(h), std::forward<F>(body));
}

template <typename F>
ULONG WithHash(HANDLE h, F&& body) {
  return WithChild(FindHash(h), std::forward<F>(body));
}

// The longest signer ID: Z holds its length in bits in two bytes.
constexpr ULONG kMaxIdLen = 0xFFFF / 8;

// 30 bytes handed out by GetAuthCode.
const BYTE kAuthCode[30] = {'M', 'o', 'v', 'r', 'a', 'S', 'K', 'F', '-', 'O', 'R', 'V', 'A', '-', 'U',
                            'K', 'e', 'y', '-', 'A', 'u', 't', 'h', '-', '0', '0', '0', '0', '0', '1'};

}  // namespace

// Each guard body below keeps one check or call per line, so formatting is off.
// clang-format off
extern "C" {

// ---------------------------------------------------------------------------
// Devices

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  // szDevName may be null, which only asks for the room a name needs; the length and event
  // pointers are always required.
  return SKF_GUARD(SKF_REQUIRE(pulDevNameLen, SAR_INVALIDPARAMERR); SKF_REQUIRE(pulEvent, SAR_INVALIDPARAMERR);
                   return WaitForDeviceEvent(szDevName, pulDevNameLen, pulEvent););
}

// Runs outside any device call, so it can wake a waiter even while every device is busy.
ULONG SKF_CancelWaitForDevEvent(void) { return SKF_GUARD(return CancelWaitForDeviceEvent();); }

// The BOOL is ignored; a null szNameList asks only for the size.
ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
  return SKF_GUARD(SKF_REQUIRE(pulSize, SAR_INVALIDPARAMERR); return EnumDevices(szNameList, pulSize););
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  // phDev is checked before szName, so with both null the caller gets the phDev error.
  return SKF_GUARD(SKF_REQUIRE(phDev, SAR_INVALIDPARAMERR); SKF_REQUIRE(szName, SAR_INVALIDPARAMERR);
                   return ConnectDevice(szName, phDev););
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  // Not run through WithDevice: a counted call would keep m_nCalls above zero, and BeginClose
  // would wait for itself.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); return DisconnectDevice(hDev););
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return SKF_GUARD(SKF_REQUIRE(szDevName, SAR_INVALIDPARAMERR); SKF_REQUIRE(pulDevState, SAR_INVALIDPARAMERR);
                   return DeviceState(szDevName, pulDevState););
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  // The label's length limit is enforced in CSkfDevice::SetLabel, not here.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szLabel, SAR_INVALIDPARAMERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) { return d.SetLabel(szLabel); }););
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  // The whole DEVINFO is filled by the device object; on failure it is left as passed.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pDevInfo, SAR_INVALIDPARAMERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) { return d.GetInfo(*pDevInfo); }););
}

ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  // A Lock waiting on the named lock counts as a call in flight, so a disconnect of this handle
  // waits until it gets the lock or times out.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) { return d.Lock(ulTimeOut); }););
}

ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  // Only this handle's lock depth is changed; Unlock fails if this handle holds no lock.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) { return d.Unlock(); }););
}

ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  // No size query: the reply's size is known only once the command ran.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbCommand, SAR_FAIL);
                   SKF_REQUIRE(pbData, SAR_FAIL); SKF_REQUIRE(pulDataLen, SAR_FAIL);
                   return WithDevice(hDev, [&](CSkfDevice& d) {
                     // The command's length limits are checked inside Transmit; the null checks
                     // above return SAR_FAIL rather than a parameter error.
                     return d.Transmit(pbCommand, ulCommandLen, pbData, pulDataLen);
                   }););
}

// ---------------------------------------------------------------------------
// Access control

ULONG SKF_ChangeDevAuthKey(DEVHANDLE, BYTE*, ULONG) { return SKF_GUARD(return SAR_OK;); }
ULONG SKF_DevAuth(DEVHANDLE, BYTE*, ULONG) { return SKF_GUARD(return SAR_OK;); }

// pulRetryCount is not checked here and is passed through as given.
ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szOldPin, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(szNewPin, SAR_INVALIDPARAMERR);
                   return WithApplication(hApplication, [&](CAppRef& a) {
                     return ChangePin(a, ulPINType, szOldPin, szNewPin, pulRetryCount);
                   }););
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                     BOOL* pbDefaultPin) {
  // Needs only the device, so it runs with WithDevice and never reads the kept PINs.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pulMaxRetryCount, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulRemainRetryCount, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pbDefaultPin, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication, [&](CSkfDevice& d) {
                     return GetPinInfo(d, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
                   }););
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  // VerifyPin receives the application reference, which carries the PINs verified through this
  // handle.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szPIN, SAR_INVALIDPARAMERR);
                   return WithApplication(hApplication,
                                     [&](CAppRef& a) { return VerifyPin(a, ulPINType, szPIN, pulRetryCount); }););
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  // Both PINs must be non-null; the retry count pointer is passed through unchecked.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szAdminPIN, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(szNewUserPIN, SAR_INVALIDPARAMERR);
                   return WithApplication(hApplication, [&](CAppRef& a) {
                     return UnblockPin(a, szAdminPIN, szNewUserPIN, pulRetryCount);
                   }););
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  // Works on the device behind the application handle, not on the CAppRef.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR);
                   return WithDevice(hApplication, [&](CSkfDevice& d) { return ClearSecureState(d); }););
}

// ---------------------------------------------------------------------------
// Applications

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR, DWORD, LPSTR, DWORD, DWORD,
                            HAPPLICATION* phApplication) {
  // Of the creation parameters only the name is used; the rights, retry counts and PINs are
  // ignored.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szAppName, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(phApplication, SAR_INVALIDPARAMERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) {
                     return CreateApplication(d.Self(), szAppName, phApplication);
                   }););
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  // The device call only validates the handle and counts the call; EnumApplications itself is not
  // given the device.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulSize, SAR_INVALIDPARAMERR);
                   return WithDevice(hDev, [&](CSkfDevice&) { return EnumApplications(szAppName, pulSize); }););
}

ULONG SKF_DeleteApplication(DEVHANDLE, LPSTR) { return SKF_GUARD(return SAR_OK;); }

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  // OpenApplication receives the raw hDev rather than the device object found for it.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szAppName, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(phApplication, SAR_INVALIDPARAMERR);
                   return WithDevice(hDev, [&](CSkfDevice&) {
                     return OpenApplication(hDev, szAppName, phApplication);
                   }););
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  // Not wrapped in a device call; CloseApplication looks up and releases the handle itself.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); return CloseApplication(hApplication););
}

// ---------------------------------------------------------------------------
// Files

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) {
  // Creation goes through WithApplication so that CreateFileObject can see the verified PINs.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szFileName, SAR_INVALIDPARAMERR);
                   return WithApplication(hApplication, [&](CAppRef& a) {
                     return CreateFileObject(a, szFileName, ulFileSize, ulReadRights, ulWriteRights);
                   }););
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  // Deleting, enumerating, querying and reading files need only the device, not the kept PINs.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szFileName, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication, [&](CSkfDevice& d) { return DeleteFileObject(d, szFileName); }););
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulSize, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication,
                                     [&](CSkfDevice& d) { return EnumFileObjects(d, szFileList, pulSize); }););
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szFileName, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pFileInfo, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication,
                                     [&](CSkfDevice& d) { return GetFileObjectInfo(d, szFileName, pFileInfo); }););
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen) {
  // pbOutData may be null, which lets ReadFileObject answer a size query through pulOutLen.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szFileName, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulOutLen, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication, [&](CSkfDevice& d) {
                     return ReadFileObject(d, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
                   }););
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  // pbData may be null only when ulSize is 0; writing goes through WithApplication so that the
  // kept PINs are available.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(szFileName, SAR_INVALIDPARAMERR);
                   if (ulSize > 0) SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   return WithApplication(hApplication, [&](CAppRef& a) {
                     return WriteFileObject(a, szFileName, ulOffset, pbData, ulSize);
                   }););
}

// ---------------------------------------------------------------------------
// Containers

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  // A null phContainer returns SAR_INVALIDHANDLEERR here, unlike SKF_OpenContainer, which returns
  // a parameter error for the same case.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(szContainerName, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(phContainer, SAR_INVALIDHANDLEERR);
                   return WithDevice(hApplication, [&](CSkfDevice& d) {
                     return CreateContainer(d, szContainerName, phContainer);
                   }););
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(szContainerName, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication,
                                     [&](CSkfDevice& d) { return DeleteContainer(d, szContainerName); }););
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(szContainerName, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(phContainer, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication, [&](CSkfDevice& d) {
                     return OpenContainer(d, szContainerName, phContainer);
                   }););
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  // The type check first keeps this call from releasing a session key or hash handle passed in by
  // mistake.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR);
                   if (FindContainer(hContainer) == nullptr) return SAR_INVALIDHANDLEERR;
                   return CSkfModule::Instance().Release(hContainer) ? SAR_OK : SAR_INVALIDHANDLEERR;);
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  // szContainerName may be null, which asks only for the size of the list.
  return SKF_GUARD(SKF_REQUIRE(hApplication, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulSize, SAR_INVALIDPARAMERR);
                   return WithDevice(hApplication,
                                     [&](CSkfDevice& d) { return EnumContainers(d, szContainerName, pulSize); }););
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  // Only the container's type is read; the container's mutex still serializes this with other
  // calls on it.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pulContainerType, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) { return c.Type(pulContainerType); }););
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  // Only a flag of exactly 1 selects the signing certificate, so 2 counts as the encryption
  // certificate; SKF_ExportPublicKey takes any nonzero flag as signing.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbCert, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.ImportCertificate(bSignFlag == 1, pbCert, ulCertLen);
                   }););
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  // pbCert may be null, which asks only for the certificate's length.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulCertLen, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.ExportCertificate(bSignFlag == 1, pbCert, pulCertLen);
                   }););
}

// ---------------------------------------------------------------------------
// Random numbers, key pairs and signatures

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) -> ULONG {
                     // The checks run inside the device call; the comma expression logs and then
                     // returns SAR_FAIL.
                     if (pbRandom == nullptr) return Log().Write(LOG_ERROR, "GenRandom ERR[pbRandom]"), SAR_FAIL;
                     // Accepts 1 to 512 bytes per call; 0 or 513 fails before the library is
                     // asked.
                     if (ulRandomLen == 0 || ulRandomLen > 512) {
                       Log().Write(LOG_ERROR, "GenRandom ERR[ulRandomLen] [%d]", static_cast<int>(ulRandomLen));
                       return SAR_FAIL;
                     }
                     UK_RV rv = d.Lib()->GenRandom(d.Key(), pbRandom, ulRandomLen);
                     if (rv != UKR_OK) return Log().Write(LOG_ERROR, "DF_GenRandom ERR[%#x]", rv), SAR_FAIL;
                     return SAR_OK;
                   }););
}

// Generated in software, with no device call; hDev is only checked for null.
ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pBlob, SAR_INVALIDHANDLEERR);
                   return GenExtRsaKey(ulBitsLen, pBlob););
}

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  // The key pair is made in the container, and pBlob receives only the public half.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pBlob, SAR_INVALIDHANDLEERR);
                   return WithContainer(hContainer,
                                        [&](CSkfContainer& c) { return c.GenRsaKeyPair(ulBitsLen, pBlob); }););
}

ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  // The wrapped key and the encrypted key data are both required, but their lengths are passed on
  // unchecked.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbWrappedKey, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pbEncryptedData, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.ImportRsaKeyPair(ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                               ulEncryptedDataLen);
                   }););
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  // pbSignature may be null, which asks only for the signature's length.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulSignLen, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.RsaSign(pbData, ulDataLen, pbSignature, pulSignLen);
                   }););
}

ULONG SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                    ULONG ulSignLen) {
  // No handle is used; verification runs in software on the blob alone.
  return SKF_GUARD(SKF_REQUIRE(pRSAPubKeyBlob, SAR_INVALIDPARAMERR); SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pbSignature, SAR_INVALIDPARAMERR);
                   return RsaVerify(*pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen););
}

ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                              ULONG* pulDataLen, HANDLE* phSessionKey) {
  // pbData may be null, which asks only for the length; a session key handle is returned through
  // phSessionKey.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pPubKey, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulDataLen, SAR_INVALIDPARAMERR); SKF_REQUIRE(phSessionKey, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.RsaExportSessionKey(ulAlgId, *pPubKey, pbData, pulDataLen, phSessionKey);
                   }););
}

ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen) {
  // The device handle is only checked for null, never looked up; the RSA operation itself runs in
  // software.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pRSAPubKeyBlob, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pbInput, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulOutputLen, SAR_INVALIDPARAMERR);
                   return ExtRsaPublic(*pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen););
}

ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen) {
  // Like the public operation, this runs in software; the private key comes from the caller's
  // blob, not from a container.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pRSAPriKeyBlob, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pbInput, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulOutputLen, SAR_INVALIDPARAMERR);
                   return ExtRsaPrivate(*pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen););
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  // The key pair is made in the container, and pBlob receives only the public key.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pBlob, SAR_INVALIDHANDLEERR);
                   return WithContainer(hContainer,
                                        [&](CSkfContainer& c) { return c.GenEccKeyPair(ulAlgId, pBlob); }););
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
  // The enveloped blob is passed by reference, and the container unwraps and stores the pair.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pEnvelopedKeyBlob, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer,
                                        [&](CSkfContainer& c) { return c.ImportEccKeyPair(*pEnvelopedKeyBlob); }););
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  // The signing key lives in the container; the data is passed on as given.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pSignature, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer,
                                        [&](CSkfContainer& c) { return c.EccSign(pbData, ulDataLen, pSignature); }););
}

ULONG SKF_ECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature) {
  // No handle is involved, so this can run with no device connected.
  return SKF_GUARD(SKF_REQUIRE(pECCPubKeyBlob, SAR_INVALIDPARAMERR); SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pSignature, SAR_INVALIDPARAMERR);
                   return EccVerify(*pECCPubKeyBlob, pbData, ulDataLen, *pSignature););
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                              HANDLE* phSessionKey) {
  // The session key is wrapped under the caller's public key into pData, and its handle comes back
  // through phSessionKey.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pPubKey, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pData, SAR_INVALIDPARAMERR); SKF_REQUIRE(phSessionKey, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.EccExportSessionKey(ulAlgId, *pPubKey, pData, phSessionKey);
                   }););
}

ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                        ECCCIPHERBLOB* pCipherText) {
  // The device handle is only checked for null; encryption runs in software with the caller's
  // public key.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pECCPubKeyBlob, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pbPlainText, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pCipherText, SAR_INVALIDPARAMERR);
                   return ExtEccEncrypt(*pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText););
}

ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                        BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  // The private key comes from the caller's blob, and pbPlainText may be null to ask only for the
  // length.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pECCPriKeyBlob, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pCipherText, SAR_INVALIDPARAMERR); SKF_REQUIRE(pulPlainTextLen, SAR_INVALIDPARAMERR);
                   return ExtEccDecrypt(*pECCPriKeyBlob, *pCipherText, pbPlainText, pulPlainTextLen););
}

ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                     ECCSIGNATUREBLOB* pSignature) {
  // Signs in software with the caller's private key; the device handle is only checked for null.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pECCPriKeyBlob, SAR_INVALIDHANDLEERR);
                   SKF_REQUIRE(pbData, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pSignature, SAR_INVALIDPARAMERR);
                   return ExtEccSign(*pECCPriKeyBlob, pbData, ulDataLen, pSignature););
}

ULONG SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature) {
  // The length is logged before the checks, so even a call that fails its checks leaves a trace.
  return SKF_GUARD(Log().Write(LOG_DEBUG, "ulDataLen[%u]", ulDataLen);
                   SKF_REQUIRE(pECCPubKeyBlob, SAR_INVALIDPARAMERR); SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pSignature, SAR_INVALIDPARAMERR);
                   return EccVerify(*pECCPubKeyBlob, pbData, ulDataLen, *pSignature););
}

// Key agreement is not supported; each of these three calls returns SAR_NOTSUPPORTYETERR without
// reading its arguments.
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) {
  return SKF_GUARD(return SAR_NOTSUPPORTYETERR;);
}

ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                             BYTE*, ULONG, BYTE*, ULONG, HANDLE*) {
  return SKF_GUARD(return SAR_NOTSUPPORTYETERR;);
}

ULONG SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) {
  return SKF_GUARD(return SAR_NOTSUPPORTYETERR;);
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulBlobLen, SAR_INVALIDHANDLEERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     // Any nonzero flag selects the signing key; pbBlob may be null to ask only
                     // for the length.
                     return c.ExportPublicKey(bSignFlag != 0, pbBlob, pulBlobLen);
                   }););
}

ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  // The wrapped key is unwrapped by the container's key, and a session key handle comes back
  // through phKey.
  return SKF_GUARD(SKF_REQUIRE(hContainer, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbWrapedData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(phKey, SAR_INVALIDPARAMERR);
                   return WithContainer(hContainer, [&](CSkfContainer& c) {
                     return c.ImportSessionKey(ulAlgId, pbWrapedData, ulWrapedLen, phKey);
                   }););
}

// ---------------------------------------------------------------------------
// Session keys, ciphers and digests

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  // The key bytes are read by SetSymmKey, and their length follows from ulAlgID.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pbKey, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(phKey, SAR_INVALIDPARAMERR);
                   return WithDevice(hDev, [&](CSkfDevice& d) {
                     return SetSymmKey(d.Self(), pbKey, ulAlgID, phKey);
                   }););
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  // BLOCKCIPHERPARAM is taken by value, so the caller's copy is never changed.
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) { return k.EncryptInit(EncryptParam); }););
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR); if (ulDataLen > 0) SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulEncryptedLen, SAR_INVALIDPARAMERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) {
                     // false selects the single-call form; SKF_EncryptUpdate passes true on the
                     // same path.
                     return k.Encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, false);
                   }););
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR); if (ulDataLen > 0) SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulEncryptedLen, SAR_INVALIDPARAMERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) {
                     return k.Encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true);
                   }););
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulEncryptedDataLen, SAR_INVALIDPARAMERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) {
                     // pbEncryptedData may be null to ask only for the length of the last block.
                     return k.EncryptFinal(pbEncryptedData, pulEncryptedDataLen);
                   }););
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  // Same as EncryptInit, with the key's mutex serializing it against any stream running on the
  // same key.
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) { return k.DecryptInit(DecryptParam); }););
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR);
                   if (ulEncryptedLen > 0) SKF_REQUIRE(pbEncryptedData, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pulDataLen, SAR_INVALIDPARAMERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) {
                     // Decrypt has no flag, unlike Encrypt; SKF_DecryptUpdate calls through here.
                     return k.Decrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
                   }););
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  // Shares every check and the whole path with SKF_Decrypt, guard included.
  return SKF_Decrypt(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return SKF_GUARD(SKF_REQUIRE(hKey, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulDecryptedDataLen, SAR_INVALIDPARAMERR);
                   return WithSessionKey(hKey, [&](CSessionKey& k) {
                     // pbDecryptedData may be null to ask only for the length of the remaining
                     // data.
                     return k.DecryptFinal(pbDecryptedData, pulDecryptedDataLen);
                   }););
}

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                     HANDLE* phHash) {
  // pucID and pPubKey are required, so a plain SM3 digest without a signer identity is refused.
  return SKF_GUARD(SKF_REQUIRE(hDev, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pucID, SAR_INVALIDPARAMERR);
                   SKF_REQUIRE(pPubKey, SAR_INVALIDHANDLEERR); SKF_REQUIRE(phHash, SAR_INVALIDPARAMERR);
                   if (ulAlgID != SGD_SM3) {
                     Log().Write(LOG_ERROR, "not support alg[%#x]", ulAlgID);
                     return SAR_INVALIDPARAMERR;
                   } if (ulIDLen == 0 || ulIDLen > kMaxIdLen) {  // its bit length is a 16-bit field of Z
                     // Example: an ID of 8191 bytes is 65528 bits and fits; 8192 bytes would be
                     // 65536 bits, one past the 16-bit field.
                     Log().Write(LOG_ERROR, "no id value or id too long [%u]", ulIDLen);
                     return SAR_INVALIDPARAMERR;
                   } return WithDevice(hDev, [&](CSkfDevice& d) -> ULONG {
                     // The hash is created and started inside the device call with the key and ID,
                     // and registered only if Start succeeds, so a failed start leaves no handle
                     // behind.
                     auto hash = std::make_shared<CHashHandle>(d.Self());
                     ULONG rv = hash->Start(*pPubKey, pucID, ulIDLen);
                     if (rv != SAR_OK) return rv;
                     *phHash = CSkfModule::Instance().Register(std::move(hash));
                     return SAR_OK;
                   }););
}

ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  return SKF_GUARD(SKF_REQUIRE(hHash, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulHashLen, SAR_INVALIDPARAMERR);
                   return WithHash(hHash, [&](CHashHandle& h) -> ULONG {
                     bool bWrite = false;
                     // The room is checked before any data is hashed, so a size query answers 32
                     // without using up the hash.
                     ULONG rv = CheckOutputRoom(32, pbHashData, pulHashLen, bWrite);
                     if (!bWrite) return rv;
                     // Checked only after the room check, so a size query with null data still
                     // succeeds.
                     if (ulDataLen > 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
                     // Update and Finish run together; a failure in either returns SAR_FAIL.
                     if (h.Update(pbData, ulDataLen) != SAR_OK || h.Finish(pbHashData) != SAR_OK) return SAR_FAIL;
                     *pulHashLen = 32;
                     return SAR_OK;
                   }););
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return SKF_GUARD(SKF_REQUIRE(hHash, 0x1000000Bu); if (ulDataLen > 0) SKF_REQUIRE(pbData, SAR_INVALIDPARAMERR);
                   return WithHash(hHash, [&](CHashHandle& h) { return h.Update(pbData, ulDataLen); }););
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return SKF_GUARD(SKF_REQUIRE(hHash, SAR_INVALIDHANDLEERR); SKF_REQUIRE(pulHashLen, SAR_INVALIDPARAMERR);
                   return WithHash(hHash, [&](CHashHandle& h) -> ULONG {
                     bool bWrite = false;
                     // As in SKF_Digest, a size query answers 32 and leaves the hash open for a
                     // later Finish.
                     ULONG rv = CheckOutputRoom(32, pHashData, pulHashLen, bWrite);
                     if (!bWrite) return rv;
                     if (h.Finish(pHashData) != SAR_OK) return SAR_FAIL;
                     *pulHashLen = 32;
                     return SAR_OK;
                   }););
}

// The four MAC calls return SAR_NOTSUPPORTYETERR and read none of their arguments.
ULONG SKF_MacInit(HANDLE, BLOCKCIPHERPARAM*, HANDLE*) { return SKF_GUARD(return SAR_NOTSUPPORTYETERR;); }
ULONG SKF_Mac(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return SKF_GUARD(return SAR_NOTSUPPORTYETERR;); }
ULONG SKF_MacUpdate(HANDLE, BYTE*, ULONG) { return SKF_GUARD(return SAR_NOTSUPPORTYETERR;); }
ULONG SKF_MacFinal(HANDLE, BYTE*, ULONG*) { return SKF_GUARD(return SAR_NOTSUPPORTYETERR;); }

ULONG SKF_CloseHandle(HANDLE hHandle) {
  // Releases a handle of any type registered with the module, with no type check, unlike
  // SKF_CloseContainer.
  return SKF_GUARD(SKF_REQUIRE(hHandle, SAR_INVALIDHANDLEERR);
                   return CSkfModule::Instance().Release(hHandle) ? SAR_OK : SAR_INVALIDHANDLEERR;);
}

ULONG GetAuthCode(BYTE* pbCode, ULONG* pulLen) {
  // Copies the fixed 30-byte kAuthCode through PutOutput, which also serves a size query when
  // pbCode is null; no device is involved.
  return SKF_GUARD(SKF_REQUIRE(pulLen, SAR_INVALIDPARAMERR);
                   return PutOutput(kAuthCode, sizeof kAuthCode, pbCode, pulLen););
}

}  // extern "C"
// clang-format on
