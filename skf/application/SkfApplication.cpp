/*
 * Serves the SKF application, PIN and file calls for a key that has one application, whose handle
 * is either the device handle itself or a record made by CreateApplication. FindApplication turns
 * such a handle into a CAppRef that carries the device and the CKeptPins of that very handle.
 * VerifyPin fills those kept PINs, and ChangePin and UnblockPin keep them in step with the key.
 * CreateFileObject and WriteFileObject replay the kept user PIN through LoginWithKeptPin before
 * they touch the key. Files are the key's data objects, found by label through ListFiles and
 * FindFile and read or written whole through one value buffer; key-side failures of the file calls
 * go through FileFailure and come back as SAR_FAIL.
 */
#include "application/SkfApplication.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "frame/SkfLength.h"
#include "paxlet/Secret.h"

namespace skf {
namespace {

constexpr size_t kFileBuffer = 30720;  // file content is handled in a buffer of this size
constexpr ULONG kMaxRetry = 6;

// Any PIN type other than ADMIN_TYPE, unknown values included, maps to the user PIN.
uint32_t KeyPinType(ULONG ulPinType) { return ulPinType == ADMIN_TYPE ? UK_PIN_SO : UK_PIN_USER; }

// strnlen stops at UK_PIN_MAX_LEN + 1, so an over-long PIN reports exactly one past the limit;
// UnblockPin rejects that length, and the other callers hand it to the key as is.
uint32_t PinLen(const char* pszPin) { return static_cast<uint32_t>(strnlen(pszPin, UK_PIN_MAX_LEN + 1)); }

// Logs the inner failure of a file routine; the SKF code is always SAR_FAIL.
ULONG FileFailure(const char* pszStep, ULONG inner) {
  Log().Write(LOG_ERROR, "%s ERR[%#x]", pszStep, inner);
  return SAR_FAIL;
}

// The user login of the file calls, with the PIN this application handle
// verified. Without one nothing is sent to the key (no try is spent); a kept
// PIN the key no longer takes is dropped, so it costs one try at most.
ULONG LoginWithKeptPin(CAppRef& app) {
  // The lock is held across the key call, so no VerifyPin or ChangePin on the same handle can
  // replace or clear the PIN while it is being sent.
  std::lock_guard<std::mutex> lock(app.pins->mutex);
  const paxlet::SecretString& pin = app.pins->user.Value();
  if (pin.empty()) {
    Log().Write(LOG_ERROR, "no user PIN verified on this application handle");
    return SAR_USER_NOT_LOGGED_IN;
  }
  CSkfDevice& dev = *app.dev;
  UK_RV rv = dev.Lib()->Login(dev.Key(), UK_PIN_USER, UK_PIN_USER, reinterpret_cast<const uint8_t*>(pin.data()),
                              static_cast<uint32_t>(pin.size()));
  if (rv != UKR_OK) {
    app.pins->user.Clear();
    Log().Write(LOG_ERROR, "g_FuncList[0]->Login ERR:[%#x]......", rv);
    return SAR_PIN_INVALID;
  }
  return SAR_OK;
}

UK_RV ListFiles(CSkfDevice& dev, std::vector<UK_DATA_OBJECT_RECORD>& records) {
  // The vector is sized to the most the key can list, and ulCount goes in as that capacity. The
  // vector is then cut to the count returned, or to nothing on failure, so callers never see stale
  // records.
  records.assign(UK_MAX_DATA_OBJECTS, UK_DATA_OBJECT_RECORD{});
  uint32_t ulCount = UK_MAX_DATA_OBJECTS;
  UK_RV rv = dev.Lib()->EnumDataObj(dev.Key(), records.data(), &ulCount);
  records.resize(rv == UKR_OK ? ulCount : 0);
  // Forcing the last label byte to NUL lets FindFile and EnumFileObjects use strcmp and append
  // even on labels the key filled to the brim.
  for (auto& r : records) r.szLabel[UK_DATA_LABEL_LEN - 1] = '\0';
  return rv;
}

// Exact, case-sensitive label match; the pointer returned points into records and is valid only
// while that vector lives.
const UK_DATA_OBJECT_RECORD* FindFile(const std::vector<UK_DATA_OBJECT_RECORD>& records, const char* pszName) {
  for (const auto& r : records) {
    if (std::strcmp(r.szLabel, pszName) == 0) return &r;
  }
  return nullptr;
}

// Only the label is set and everything else is zero. A name longer than UK_DATA_LABEL_LEN - 1 is
// cut, and the zeroed last byte keeps it terminated.
UK_DATA_OBJECT_RECORD RecordByLabel(const char* pszName) {
  UK_DATA_OBJECT_RECORD rec{};
  std::strncpy(rec.szLabel, pszName, UK_DATA_LABEL_LEN - 1);
  return rec;
}

// The two size bytes are big-endian: {0x01, 0x2C} gives 256 + 44 = 300.
uint32_t RecordSize(const UK_DATA_OBJECT_RECORD& r) {
  return static_cast<uint32_t>(r.abValueLen[0]) << 8 | r.abValueLen[1];
}

}  // namespace

// A device handle is tried first, and for it holder and dev are the same object; CloseApplication
// uses that to tell the two kinds apart. For a record, dev is looked up from the record's device
// handle and stays empty if that device is gone, so the reference tests false.
CAppRef FindApplication(HANDLE hApp) {
  CAppRef ref;
  if (auto dev = FindDevice(hApp)) {
    ref.pins = &dev->Pins();
    ref.holder = dev;
    ref.dev = std::move(dev);
  } else if (auto rec = CSkfModule::Instance().Find<CSkfAppRecord>(hApp)) {
    ref.dev = FindDevice(rec->Device());
    ref.pins = &rec->Pins();
    ref.holder = std::move(rec);
  }
  return ref;
}

ULONG EnumApplications(LPSTR szAppName, ULONG* pulSize) {
  const ULONG ulNeed = static_cast<ULONG>(std::strlen(kApplicationName) + 2);  // 18
  // The name is followed by two NULs, which ends the list as a multi-string.
  std::string list(kApplicationName, ulNeed - 2);
  list.append(2, '\0');
  ULONG rv = PutOutput(list.data(), list.size(), szAppName, pulSize);
  if (rv != SAR_OK) Log().Write(LOG_ERROR, "Data len too short...");
  return rv;
}

ULONG OpenApplication(DEVHANDLE hDev, const char* pszName, HAPPLICATION* phApp) {
  // The name is compared without regard to case. On a match the application handle is the device
  // handle itself, so no new handle is registered.
  if (strcasecmp(pszName, kApplicationName) != 0) {
    Log().Write(LOG_ERROR, "AppName Err");
    return SAR_INVALIDPARAMERR;
  }
  *phApp = hDev;
  return SAR_OK;
}

ULONG CreateApplication(DEVHANDLE hDev, const char* pszName, HAPPLICATION* phApp) {
  *phApp = CSkfModule::Instance().Register(std::make_shared<CSkfAppRecord>(pszName, hDev));
  return SAR_OK;
}

ULONG CloseApplication(HAPPLICATION hApp) {
  CAppRef app = FindApplication(hApp);
  if (!app) return SAR_INVALIDHANDLEERR;
  // A record goes; the device handle standing for the application stays
  // open (it is closed by SKF_DisConnectDev).
  if (app.holder != app.dev) CSkfModule::Instance().Release(hApp);
  return SAR_OK;
}

ULONG VerifyPin(CAppRef& app, ULONG ulPinType, const char* pszPin, ULONG* pulRetry) {
  CSkfDevice& dev = *app.dev;
  uint32_t type = KeyPinType(ulPinType);
  // The result of Login decides both what is kept and what is returned, and the kept PIN is
  // updated before any retry lookup.
  UK_RV rv = dev.Lib()->Login(dev.Key(), type, type, reinterpret_cast<const uint8_t*>(pszPin), PinLen(pszPin));
  {
    // Only a PIN the key took is kept, and only for this handle.
    std::lock_guard<std::mutex> lock(app.pins->mutex);
    CPinCacheEntry& kept = ulPinType == ADMIN_TYPE ? app.pins->admin : app.pins->user;
    if (rv == UKR_OK) {
      kept.Set(pszPin);
    } else {
      kept.Clear();
    }
  }
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "Login err[%#x]", rv);
    // On any rejection the retry count is read back and stored only if the caller gave a place for
    // it. The result is SAR_PIN_INCORRECT whatever the key's code was.
    uint32_t info = 0;
    if (dev.Lib()->GetRetryTimes(dev.Key(), type, type, &info) == UKR_OK && pulRetry != nullptr) {
      *pulRetry = UK_RETRY_LEFT(info);
    }
    return SAR_PIN_INCORRECT;
  }
  return SAR_OK;
}

ULONG ChangePin(CAppRef& app, ULONG ulPinType, const char* pszOld, const char* pszNew, ULONG* pulRetry) {
  CSkfDevice& dev = *app.dev;
  Log().Write(LOG_DEBUG, "DF_ChangePIN[type:%u]", ulPinType);  // the PINs themselves are never logged
  uint32_t type = KeyPinType(ulPinType);
  UK_RV rv = dev.Lib()->ModifyPIN(dev.Key(), type, type, reinterpret_cast<const uint8_t*>(pszOld), PinLen(pszOld),
                                  reinterpret_cast<const uint8_t*>(pszNew), PinLen(pszNew));
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "ModifyPIN err[%#x]", rv);
    uint32_t info = 0;
    if (dev.Lib()->GetRetryTimes(dev.Key(), type, type, &info) == UKR_OK && pulRetry != nullptr) {
      *pulRetry = UK_RETRY_LEFT(info);
    }
    return SAR_FAIL;
  }
  std::lock_guard<std::mutex> lock(app.pins->mutex);  // a kept PIN follows the change
  CPinCacheEntry& kept = ulPinType == ADMIN_TYPE ? app.pins->admin : app.pins->user;
  // Only a PIN that is already kept is replaced, so changing a PIN never logs a handle in for the
  // file calls.
  if (!kept.Value().empty()) kept.Set(pszNew);
  return SAR_OK;
}

ULONG GetPinInfo(CSkfDevice& dev, ULONG ulPinType, ULONG* pulMax, ULONG* pulRemain, BOOL* pbDefault) {
  uint32_t info = 0;
  UK_RV rv = dev.Lib()->GetRetryTimes(dev.Key(), KeyPinType(ulPinType), KeyPinType(ulPinType), &info);
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "GetRetryTimes err[%#x]", rv);
    return SAR_FAIL;
  }
  *pulMax = kMaxRetry;
  *pulRemain = UK_RETRY_LEFT(info);
  *pbDefault = (info & UK_RETRY_DEFAULT_PIN) != 0 ? TRUE : FALSE;
  return SAR_OK;
}

ULONG UnblockPin(CAppRef& app, const char* pszAdminPin, const char* pszNewUserPin, ULONG* pulRetry) {
  CSkfDevice& dev = *app.dev;
  UK_RV rv = dev.Lib()->Login(dev.Key(), UK_PIN_SO, UK_PIN_SO, reinterpret_cast<const uint8_t*>(pszAdminPin),
                              PinLen(pszAdminPin));
  if (rv == UKR_PIN_NOT_FOUND) {
    Log().Write(LOG_ERROR, "not exist so pin (6981)");
    return SAR_FAIL;
  }
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "Login err[%#x]", rv);
    uint32_t info = 0;
    if (dev.Lib()->GetRetryTimes(dev.Key(), UK_PIN_SO, UK_PIN_SO, &info) == UKR_OK && pulRetry != nullptr) {
      *pulRetry = UK_RETRY_LEFT(info);
    }
  }
  uint32_t len = PinLen(pszNewUserPin);
  // Any PIN longer than UK_PIN_MAX_LEN lands here, because PinLen caps at one past it. The length
  // has to fit the single length byte of the command.
  if (len > UK_PIN_MAX_LEN) return SAR_PIN_LEN_RANGE;
  // The command is CLA, INS, P1 0, P2 1 and a length byte, followed by the new PIN, so a
  // 6-character PIN gives an 11-byte command. SecretBytes is used because the command carries the
  // PIN.
  paxlet::SecretBytes cmd = {UK_APDU_CLA, UK_APDU_INS_UNBLOCK, 0x00, 0x01, static_cast<uint8_t>(len)};
  cmd.insert(cmd.end(), pszNewUserPin, pszNewUserPin + len);
  rv = dev.Apdu(cmd.data(), cmd.size());
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_UnblockPIN ERR[%#x]", rv);
    return SAR_FAIL;
  }
  app.pins->Clear();  // the user PIN kept before is not the key's any more
  return SAR_OK;
}

ULONG ClearSecureState(CSkfDevice& dev) {
  // A four-byte command with no data field.
  const uint8_t cmd[] = {UK_APDU_CLA, UK_APDU_INS_CLEAR, 0x00, 0x00};
  UK_RV rv = dev.Apdu(cmd, sizeof cmd);
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "DF_VerifyPIN ERR[%#x]", rv);
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG CreateFileObject(CAppRef& app, const char* pszName, ULONG ulSize, ULONG ulRead, ULONG ulWrite) {
  CSkfDevice& dev = *app.dev;
  Log().Write(LOG_DEBUG, "CreateFile[%s][%u][%#x][%#x]", pszName, ulSize, ulRead, ulWrite);
  // The label must leave room for its NUL, so it can have at most UK_DATA_LABEL_LEN - 1
  // characters, and the size must fit kFileBuffer. ulRead and ulWrite are only logged.
  if (std::strlen(pszName) >= UK_DATA_LABEL_LEN || ulSize > kFileBuffer) {
    return FileFailure("DF_CreateFile", SAR_INVALIDPARAMERR);
  }
  // The kept user PIN is replayed so that the create and write below run logged in. With no kept
  // PIN, nothing reaches the key.
  ULONG r = LoginWithKeptPin(app);
  if (r == SAR_USER_NOT_LOGGED_IN) return r;
  if (r != SAR_OK) return FileFailure("DF_CreateFile", r);
  std::vector<UK_DATA_OBJECT_RECORD> files;
  UK_RV rv = ListFiles(dev, files);
  if (rv != UKR_OK) return FileFailure("EnumDataObj", rv);
  // A label already on the key is refused before CreateDataObj is tried.
  if (FindFile(files, pszName) != nullptr) {
    Log().Write(LOG_ERROR, "SAR_FILE_ALREADY_EXIST %s", pszName);
    return FileFailure("DF_CreateFile", SAR_FILE_ALREADY_EXIST);
  }
  UK_DATA_OBJECT_RECORD rec = RecordByLabel(pszName);
  rv = dev.Lib()->CreateDataObj(dev.Key(), &rec);
  if (rv != UKR_OK) return FileFailure("CreateDataObj", rv);
  // Writing ulSize zero bytes gives the new object its length, and WriteFileObject can later only
  // overwrite inside that length. A ulSize of 0 writes an empty value.
  std::vector<uint8_t> zeros(ulSize, 0);
  rv = dev.Lib()->WriteDataObj(dev.Key(), &rec, UK_DATA_VALUE, zeros.data(), ulSize);
  if (rv != UKR_OK) return FileFailure("WriteDataObj", rv);
  return SAR_OK;
}

ULONG DeleteFileObject(CSkfDevice& dev, const char* pszName) {
  // No kept PIN is replayed here. A missing label comes back as UKR_NOT_FOUND and is mapped to
  // SAR_FILE_NOT_EXIST for the log, while the caller gets SAR_FAIL.
  UK_DATA_OBJECT_RECORD rec = RecordByLabel(pszName);
  UK_RV rv = dev.Lib()->DeleteDataObj(dev.Key(), &rec);
  if (rv == UKR_NOT_FOUND) return FileFailure("DF_DeleteFile", SAR_FILE_NOT_EXIST);
  if (rv != UKR_OK) return FileFailure("DF_DeleteFile", rv);
  return SAR_OK;
}

ULONG EnumFileObjects(CSkfDevice& dev, LPSTR szList, ULONG* pulSize) {
  std::vector<UK_DATA_OBJECT_RECORD> files;
  UK_RV rv = ListFiles(dev, files);
  if (rv != UKR_OK) return FileFailure("EnumDataObj", rv);
  std::string list;
  // Each label is followed by its NUL, and one more NUL ends the list; with no files the list is a
  // single NUL.
  for (const auto& f : files) list.append(f.szLabel).push_back('\0');
  list.push_back('\0');
  ULONG r = PutOutput(list.data(), list.size(), szList, pulSize);
  if (r != SAR_OK) Log().Write(LOG_ERROR, "DF_EnumFiles ERR[%#x]", r);
  return r;
}

ULONG GetFileObjectInfo(CSkfDevice& dev, const char* pszName, FILEATTRIBUTE* pInfo) {
  std::vector<UK_DATA_OBJECT_RECORD> files;
  UK_RV rv = ListFiles(dev, files);
  if (rv != UKR_OK) return FileFailure("EnumDataObj", rv);
  const UK_DATA_OBJECT_RECORD* f = FindFile(files, pszName);
  if (f == nullptr) {
    Log().Write(LOG_ERROR, "%s NO FILE", pszName);
    return FileFailure("DF_GetFileInfo", SAR_FILE_NOT_EXIST);
  }
  std::memset(pInfo, 0, sizeof *pInfo);
  // At most sizeof FileName - 1 bytes are copied, so the memset above leaves the name terminated.
  std::memcpy(pInfo->FileName, f->szLabel, std::min(sizeof pInfo->FileName - 1, std::strlen(f->szLabel)));
  pInfo->FileSize = RecordSize(*f);
  // The rights are fixed values and are not read from the key.
  pInfo->ReadRights = SECURE_ANYONE_ACCOUNT;
  pInfo->WriteRights = SECURE_USER_ACCOUNT;
  return SAR_OK;
}

ULONG ReadFileObject(CSkfDevice& dev, const char* pszName, ULONG ulOffset, ULONG ulSize, BYTE* pbOut,
                     ULONG* pulOutLen) {
  // The whole value is read into a UK_DATA_VALUE_MAX buffer, ulLen comes back as its real size,
  // and the slice is cut from that copy.
  std::vector<uint8_t> content(UK_DATA_VALUE_MAX);
  uint32_t ulLen = static_cast<uint32_t>(content.size());
  UK_DATA_OBJECT_RECORD rec = RecordByLabel(pszName);
  UK_RV rv = dev.Lib()->ReadDataObj(dev.Key(), &rec, UK_DATA_VALUE, content.data(), &ulLen);
  if (rv == UKR_NOT_FOUND) return FileFailure("DF_GetFileInfo", SAR_FILE_NOT_EXIST);
  if (rv != UKR_OK) return FileFailure("DF_GetFileInfo", rv);
  // n is what lies between the offset and the end, capped by ulSize. A length of 100, offset 90
  // and size 50 give n = 10; an offset at or past the end gives 0.
  ULONG n = ulOffset >= ulLen ? 0 : std::min<ULONG>(ulSize, ulLen - ulOffset);
  // The room asked for is n + 1 bytes (as callers of this module expect),
  // and n + 1 is what the length reports.
  bool bWrite = false;
  ULONG r = CheckOutputRoom(uint64_t{n} + 1, pbOut, pulOutLen, bWrite);
  if (!bWrite) {
    if (r != SAR_OK) Log().Write(LOG_ERROR, "Data Len Too small......");
    return r;
  }
  if (n > 0) std::memcpy(pbOut, content.data() + ulOffset, n);
  *pulOutLen = n + 1;
  return SAR_OK;
}

ULONG WriteFileObject(CAppRef& app, const char* pszName, ULONG ulOffset, const BYTE* pbData, ULONG ulSize) {
  CSkfDevice& dev = *app.dev;
  ULONG r = LoginWithKeptPin(app);
  if (r == SAR_USER_NOT_LOGGED_IN) return r;
  if (r != SAR_OK) return FileFailure("DF_GetFileInfo", r);
  std::vector<UK_DATA_OBJECT_RECORD> files;
  UK_RV rv = ListFiles(dev, files);
  if (rv != UKR_OK) return FileFailure("EnumDataObj", rv);
  if (FindFile(files, pszName) == nullptr) {
    Log().Write(LOG_ERROR, "SAR_FILE_NOT_EXIST-%s", pszName);
    return FileFailure("DF_GetFileInfo", SAR_FILE_NOT_EXIST);
  }
  // The write is a read-modify-write of the whole value: the current content is read, the slice is
  // patched in, and the full ulLen bytes are written back, so the object's length never changes.
  std::vector<uint8_t> content(UK_DATA_VALUE_MAX);
  uint32_t ulLen = static_cast<uint32_t>(content.size());
  UK_DATA_OBJECT_RECORD rec = RecordByLabel(pszName);
  rv = dev.Lib()->ReadDataObj(dev.Key(), &rec, UK_DATA_VALUE, content.data(), &ulLen);
  if (rv != UKR_OK) return FileFailure("DF_GetFileInfo", rv);
  // The sum is taken in 64 bits so a large offset cannot wrap. A length of 100, offset 90 and size
  // 20 give 110, which is refused.
  if (static_cast<uint64_t>(ulOffset) + ulSize > ulLen) {
    Log().Write(LOG_ERROR, "Write file is too big");
    return FileFailure("DF_GetFileInfo", SAR_NO_ROOM);
  }
  if (ulSize > 0) std::memcpy(content.data() + ulOffset, pbData, ulSize);
  rv = dev.Lib()->WriteDataObj(dev.Key(), &rec, UK_DATA_VALUE, content.data(), ulLen);
  if (rv != UKR_OK) return FileFailure("DF_GetFileInfo", rv);
  return SAR_OK;
}

}  // namespace skf
