/*
 * Implements CDevLib on top of the device library's function list m_pList. Each method turns a
 * PKCS#11 request into m_pList calls and maps the device codes to CK_RV; failures are logged and
 * marked with bit 31 through DEV_RV. OpenLib must succeed before any other method runs, because
 * every method goes through m_pList. Slot tracking keeps a fixed table of name cells (empty, new,
 * bound): BuildSlots seeds it, and PollSlot and CheckSlot refresh it from device enumeration. Keys
 * live in containers that each hold an exchange pair and a signature pair; a locator names
 * container index, kind and pair, and operations re-read the container record by that index before
 * acting.
 */
#include "device/VexaDev.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/ModuleLog.h"
#include "devlib/PrivateKeyOperation.h"
#include "devlib/UKeyLoader.h"

namespace p11 {
namespace {

// Logs a failing device call and hands its code on with bit 31 set.
#define DEV_RV(code) DeviceFailure((code), __LINE__)
// Used by DEV_RV so the log records the caller's line rather than this one; the returned code
// keeps the device value with bit 31 set, as DeviceRv produces it.
CK_RV DeviceFailure(uint32_t code, int nLine) {
  CK_RV rv = DeviceRv(code);
  LogError(nLine, rv);
  return rv;
}

// PIN refusals of the key as PKCS#11 codes.
CK_RV PinFailure(uint32_t code, int nLine) {
  // The refusal is logged under its device code before it is mapped, so the log keeps the key's
  // exact answer even when the caller sees a generic PKCS#11 code.
  LogError(nLine, DeviceRv(code));
  if (code == UKR_PIN_BLOCKED) return CKR_PIN_LOCKED;
  // Any code that differs from this pattern only in its low four bits counts as a wrong PIN; every
  // other refusal except a blocked PIN is handed on as a device code.
  if ((code & 0xFFFFFFF0u) == 0x800063C0u) return CKR_PIN_INCORRECT;
  return DeviceRv(code);
}

// PKCS#11 texts are blank padded.
void PadText(unsigned char* pDst, size_t ulSize, const std::string& text) {
  // Blank fill comes first, so a shorter text leaves trailing spaces and a longer one is cut at
  // ulSize with no terminator, as the fixed PKCS#11 fields require.
  std::memset(pDst, ' ', ulSize);
  std::memcpy(pDst, text.data(), std::min(ulSize, text.size()));
}

// Picks the record field that names one half of a pair; any kind other than public or private,
// including LOC_KIND_CERT, falls through to the certificate field.
uint8_t* PairField(UK_CONTAINER_RECORD& rec, bool bExchange, uint32_t kind) {
  switch (kind) {
    case LOC_KIND_PUBLIC: return bExchange ? rec.abExchangePublic : rec.abSignaturePublic;
    case LOC_KIND_PRIVATE: return bExchange ? rec.abExchangePrivate : rec.abSignaturePrivate;
    default: return bExchange ? rec.abExchangeCert : rec.abSignatureCert;
  }
}
// Returns a reference so callers can both test and set the size code; zero means the pair is
// empty.
uint8_t& PairSize(UK_CONTAINER_RECORD& rec, bool bExchange) {
  return bExchange ? rec.byExchangeSize : rec.bySignatureSize;
}

// One row of what C_GetMechanismInfo reports: key size bounds and the PKCS#11 flags word.
struct MechanismRow {
  CK_MECHANISM_TYPE mech;
  CK_ULONG ulMin, ulMax, flags;
};
// FillMechanismInfo looks only in this table, so a mechanism reports its info here even on a key
// whose ListMechanisms does not include it.
const MechanismRow kMechanismTable[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, 0x67B00},
    {CKM_RSA_9796, 1024, 2048, 0x67B00},
    {CKM_RSA_X_509, 1024, 2048, 0x67B00},
    {CKM_MD5_RSA_PKCS, 1024, 2048, 0x2800},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, 0x2800},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2800},
    // Built on the key's raw private operation; listed only when the key reports it.
    {CKM_RSA_PKCS_PSS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_OAEP, 1024, 2048, CKF_DECRYPT | CKF_UNWRAP},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES_ECB, 8, 8, 0x60300},
    {CKM_DES_CBC, 8, 8, 0x60300},
    {CKM_DES_CBC_PAD, 8, 8, 0x60300},
    {CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
    {CKM_DES3_ECB, 16, 24, 0x60300},
    {CKM_DES3_CBC, 16, 24, 0x60300},
    {CKM_DES3_CBC_PAD, 16, 24, 0x60300},
    {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_AES_ECB, 16, 32, 0x60300},
    {CKM_AES_CBC, 16, 32, 0x60300},
    {CKM_AES_CBC_PAD, 16, 32, 0x60300},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SM3, 0, 0, CKF_DIGEST},
    {CKM_SM2_ENCRYPT, 256, 256, 0x60300},
    {CKM_SM2_RESERVED, 256, 256, 0x60300},
    {CKM_SM2_SIGN, 256, 256, 0x2800},
    {CKM_SM2_SM3_SIGN, 256, 256, 0x2800},
    {CKM_SM2_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
};

}  // namespace

bool IsSignaturePairId(const uint8_t* pbId, size_t ulLen) {
  return pbId != nullptr && ulLen > 2 && pbId[ulLen - 2] == '#' && pbId[ulLen - 1] == '2';
}

// Appends the mechanisms that one device algorithm code brings; unknown codes add nothing, and the
// PSS and OAEP entries are added separately by ListMechanisms.
void MechanismsForAlgorithm(uint32_t ulAlg, std::vector<CK_MECHANISM_TYPE>& list) {
  switch (ulAlg) {
    case UK_ALG_RSA:
      list.insert(list.end(), {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_9796, CKM_RSA_X_509, CKM_MD5_RSA_PKCS,
                               CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS});
      break;
    case UK_ALG_DES: list.insert(list.end(), {CKM_DES_KEY_GEN, CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD}); break;
    case UK_ALG_3DES:
      list.insert(list.end(), {CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD});
      break;
    case UK_ALG_AES: list.insert(list.end(), {CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD}); break;
    case UK_ALG_MD5: list.push_back(CKM_MD5); break;
    case UK_ALG_SHA1: list.push_back(CKM_SHA_1); break;
    case UK_ALG_SHA256: list.push_back(CKM_SHA256); break;
    case UK_ALG_SM2:
      list.insert(list.end(),
                  {CKM_SM2_KEY_PAIR_GEN, CKM_SM2_ENCRYPT, CKM_SM2_SIGN, CKM_SM2_RESERVED, CKM_SM2_SM3_SIGN});
      break;
    case UK_ALG_SM3: list.push_back(CKM_SM3); break;
    default: break;
  }
}

// Unloading on destruction means no CVexaDev outlives its library; CloseLib also tolerates an
// already closed state because it only resets pointers after unloading.
CVexaDev::~CVexaDev() { CloseLib(); }

CK_RV CVexaDev::OpenLib() {
  // A second call while loaded is a no-op, so slot cells and the poll counter survive repeated
  // opens.
  if (m_pList != nullptr) return CKR_OK;
  devlib::LoadedDeviceLib lib;
  // The loader is handed the address of DeviceFailure together with a null second argument; a
  // failed load is reported as a general error.
  if (!devlib::LoadDeviceLib(reinterpret_cast<const void*>(&DeviceFailure), nullptr, lib))
    return LOG_RV(CKR_GENERAL_ERROR);
  m_hModule = lib.hModule;
  m_pList = lib.pList;
  // A freshly loaded library starts with every slot cell empty and the poll counter at zero, so
  // the next PollSlot enumerates at once.
  for (auto& cell : m_names) cell = NameCell{};
  m_nPollCounter = 0;
  return CKR_OK;
}

void CVexaDev::CloseLib() {
  // The member pointers are wrapped back into a LoadedDeviceLib because the unloader takes the
  // same structure the loader filled.
  devlib::LoadedDeviceLib lib{m_hModule, m_pList};
  devlib::UnloadDeviceLib(lib);
  m_pList = nullptr;
  m_hModule = nullptr;
  // Hash capability answers are keyed by device handles, which mean nothing once the library is
  // gone.
  m_hashCapability.clear();
}

// The output is sized to the smaller of ulSlots and kSlotCount; slots past the number of
// enumerated keys keep empty names.
CK_RV CVexaDev::BuildSlots(size_t ulSlots, std::vector<std::string>& names) {
  names.assign(std::min(ulSlots, kSlotCount), std::string());
  char cells[kSlotCount][UK_DEVICE_NAME_CELL] = {};
  uint32_t ulCount = kSlotCount;
  // Cells are fixed-width name slots laid out back to back, so the enumerator receives the first
  // byte of the whole array and a count that it updates to the number found.
  if (m_pList->UK_USB_EnumDevice(&cells[0][0], &ulCount) != UKR_OK) return LOG_RV(CKR_GENERAL_ERROR);
  for (uint32_t i = 0; i < ulCount && i < kSlotCount; ++i) {
    // The last byte of each cell is forced to zero so a name that fills its cell still ends as a C
    // string.
    cells[i][UK_DEVICE_NAME_CELL - 1] = '\0';
    m_names[i].name = cells[i];
    // Names bound here count as already taken, so PollSlot will not hand them out again as new
    // keys.
    m_names[i].status = CELL_BOUND;
    if (i < names.size()) names[i] = cells[i];
  }
  return CKR_OK;
}

bool CVexaDev::IsKnownDevice(const std::string& name) { return m_pList->CheckDevice(name.c_str()) == UKR_OK; }

// Reconciles the cells with a fresh enumeration: a named cell whose key no longer appears is
// cleared, and every newly seen name takes the first empty cell as CELL_NEW. Extra names with no
// empty cell left are dropped.
CK_RV CVexaDev::RefreshNames() {
  char cells[kSlotCount][UK_DEVICE_NAME_CELL] = {};
  uint32_t ulCount = kSlotCount;
  uint32_t code = m_pList->UK_USB_EnumDevice(&cells[0][0], &ulCount);
  if (code != UKR_OK) return DEV_RV(code);
  std::vector<std::string> found;
  for (uint32_t i = 0; i < ulCount && i < kSlotCount; ++i) {
    cells[i][UK_DEVICE_NAME_CELL - 1] = '\0';
    found.emplace_back(cells[i]);
  }
  for (auto& cell : m_names) {
    if (cell.status == CELL_EMPTY) continue;
    auto it = std::find(found.begin(), found.end(), cell.name);
    if (it == found.end()) {
      cell = NameCell{};
    } else {
      // Removing the match means a name present twice in the cells is kept only once; the second
      // cell with that name is cleared because the name is gone from the list by then.
      found.erase(it);
    }
  }
  for (const auto& fresh : found) {
    for (auto& cell : m_names) {
      if (cell.status == CELL_EMPTY) {
        cell.name = fresh;
        cell.status = CELL_NEW;
        break;
      }
    }
  }
  return CKR_OK;
}

// Hands the first CELL_NEW name to an empty slot and marks it bound, so each new key is given to
// exactly one slot.
bool CVexaDev::BindNewName(std::string& name) {
  for (auto& cell : m_names) {
    if (cell.status == CELL_NEW) {
      name = cell.name;
      cell.status = CELL_BOUND;
      return true;
    }
  }
  return false;
}

// Enumeration is costly, so it runs only when the counter is zero, that is once every kSlotCount
// calls; between runs the cells answer from memory.
CK_RV CVexaDev::PollSlot(std::string& name, int& nState) {
  nState = 0;
  if (m_nPollCounter == 0) {
    CK_RV rv = RefreshNames();
    if (rv != CKR_OK) return rv;
  }
  // The counter advances even when refresh is skipped, giving the cycle described above; a failed
  // refresh returns before the counter moves, so the next call enumerates again.
  m_nPollCounter = (m_nPollCounter + 1) % kSlotCount;
  // A slot that already has a name only asks whether some live cell still holds that name; it
  // never binds another key here.
  if (!name.empty()) {
    for (const auto& cell : m_names) {
      if (cell.status != CELL_EMPTY && cell.name == name) nState = 4;
    }
    return CKR_OK;
  }
  // An empty slot takes the next new key, if any, and reports it present.
  if (BindNewName(name)) nState = 4;
  return CKR_OK;
}

// Unlike PollSlot this always answers from the device at once, for the one slot asked about.
CK_RV CVexaDev::CheckSlot(std::string& name, UK_HANDLE hDev, int& nState) {
  nState = 0;
  if (!name.empty()) {
    auto cell = std::find_if(m_names.begin(), m_names.end(),
                             [&](const NameCell& c) { return c.status != CELL_EMPTY && c.name == name; });
    // The name is no longer in any cell, so the slot is reported empty without asking the key.
    if (cell == m_names.end()) return CKR_OK;
    // An open handle is the cheap and the strict test: it dies with a pull
    // even when the key is back by now. Without one, the library looks the
    // name up.
    bool bAnswers = hDev != nullptr ? m_pList->SelectApp(hDev) == UKR_OK : IsKnownDevice(name);
    if (bAnswers) {
      // A cell still marked new is settled as bound once its slot has seen the key answer.
      cell->status = CELL_BOUND;
      nState = 4;
    } else {
      *cell = NameCell{};
    }
    return CKR_OK;
  }
  // An empty slot always enumerates now, regardless of the poll counter, so a newly plugged key
  // can be bound at once.
  CK_RV rv = RefreshNames();
  if (rv != CKR_OK) return rv;
  if (BindNewName(name)) nState = 4;
  return CKR_OK;
}

void CVexaDev::FillSlotInfo(const std::string& name, CK_SLOT_INFO* pInfo) {
  std::memset(pInfo, 0, sizeof(*pInfo));
  PadText(pInfo->slotDescription, sizeof(pInfo->slotDescription), "Movra Virtual Reader");
  PadText(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "Movra");
  // A USB key comes and goes: callers must keep asking whether it is there.
  pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (name.empty() ? 0 : CKF_TOKEN_PRESENT);
  pInfo->hardwareVersion = {1, 0};
  pInfo->firmwareVersion = {1, 0};
}

// Returns 2 when the key reports it can hash the data itself and 1 otherwise. A failed query also
// returns 1 and is not cached, so the key is asked again next time.
int CVexaDev::HashCapability(UK_HANDLE h) {
  // A key's capabilities never change, and every SM2 sign asks: the answer
  // is kept while the handle is open (the question costs a file read).
  auto it = m_hashCapability.find(h);
  if (it != m_hashCapability.end()) return it->second;
  UK_DEVICE_INFO info{};
  info.byRequest = UK_DEVINFO_REQUEST_HASHCAP;
  if (m_pList->GetDevInfo(h, &info) != UKR_OK) return 1;
  int nCapability = (info.ulCapabilities & UK_CAP_KEY_HASHES_DATA) != 0 ? 2 : 1;
  m_hashCapability[h] = nCapability;
  return nCapability;
}

// SelectApp must succeed before the handle is handed out; on failure the device is closed again,
// so the caller never holds a half-opened handle.
CK_RV CVexaDev::OpenToken(const std::string& name, UK_HANDLE* ph) {
  UK_HANDLE h = nullptr;
  uint32_t code = m_pList->OpenDevice(name.c_str(), &h);
  if (code != UKR_OK) return DEV_RV(code);
  code = m_pList->SelectApp(h);
  if (code != UKR_OK) {
    m_pList->CloseDevice(h);
    return DEV_RV(code);
  }
  *ph = h;
  return CKR_OK;
}

// Drops both per-handle caches before closing, because the library may reuse the handle value for
// a later open.
void CVexaDev::CloseToken(UK_HANDLE h) {
  if (h == nullptr) return;
  m_hashCapability.erase(h);
  m_rawRsaSign.erase(h);
  m_pList->CloseDevice(h);
}

CK_RV CVexaDev::ReadDeviceFacts(UK_HANDLE h, DEVICE_FACTS& facts) {
  UK_DEVICE_INFO info{};
  info.byRequest = UK_DEVINFO_REQUEST_TOKEN;
  uint32_t code = m_pList->GetDevInfo(h, &info);
  if (code != UKR_OK) return DEV_RV(code);
  // The reported serial length is capped at the buffer size, so a length larger than abSerial
  // cannot read past it.
  size_t ulLen = std::min<size_t>(info.ulSerialLen, sizeof(info.abSerial));
  facts.serial.assign(reinterpret_cast<const char*>(info.abSerial), ulLen);
  facts.hw[0] = info.byHwMajor;
  facts.hw[1] = info.byHwMinor;
  facts.fw[0] = info.byFwMajor;
  facts.fw[1] = info.byFwMinor;
  return CKR_OK;
}

CK_RV CVexaDev::FillTokenInfo(UK_HANDLE h, CK_TOKEN_INFO* pInfo) {
  DEVICE_FACTS facts;
  CK_RV rv = ReadDeviceFacts(h, facts);
  if (rv != CKR_OK) return rv;
  // The key's own label must be readable, though the token keeps its fixed label.
  char szLabel[64] = {};
  uint32_t ulLabel = sizeof(szLabel);
  // A failing label read fails the whole call, even though the label it returns is not copied into
  // pInfo.
  uint32_t code = m_pList->GetLabel(h, szLabel, &ulLabel);
  if (code != UKR_OK) return DEV_RV(code);
  std::memset(pInfo, 0, sizeof(*pInfo));
  PadText(pInfo->label, sizeof(pInfo->label), "ORVA UKEY");
  PadText(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "Movra");
  PadText(pInfo->model, sizeof(pInfo->model), "model ");
  // Only the last sixteen characters fit the serial number field: a 20-character serial keeps
  // characters 5 to 20.
  std::string serial = facts.serial.size() > 16 ? facts.serial.substr(facts.serial.size() - 16) : facts.serial;
  PadText(pInfo->serialNumber, sizeof(pInfo->serialNumber), serial);
  pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  pInfo->ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulMaxPinLen = 16;
  pInfo->ulMinPinLen = 6;
  pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->hardwareVersion = {facts.hw[0], facts.hw[1]};
  pInfo->firmwareVersion = {facts.fw[0], facts.fw[1]};
  // The clock field is filled with ASCII zeros rather than left as zero bytes.
  std::memset(pInfo->utcTime, '0', sizeof(pInfo->utcTime));
  return CKR_OK;
}

CK_RV CVexaDev::ListMechanisms(UK_HANDLE h, std::vector<CK_MECHANISM_TYPE>& list) {
  // At most 32 algorithm codes are taken; the loop also caps at 32 in case the device reports a
  // larger count.
  uint32_t algs[32] = {};
  uint32_t ulCount = 32;
  uint32_t code = m_pList->GetAlgList(h, algs, &ulCount);
  if (code != UKR_OK) return DEV_RV(code);
  list.clear();
  bool bRsa = false;
  for (uint32_t i = 0; i < ulCount && i < 32; ++i) {
    MechanismsForAlgorithm(algs[i], list);
    bRsa = bRsa || algs[i] == UK_ALG_RSA;
  }
  // The PSS and OAEP mechanisms depend on the raw private operation, so they are listed only when
  // the key has RSA and reports that capability.
  if (bRsa && HasRawRsaSign(h)) {
    list.insert(list.end(), {CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                             CKM_SHA512_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP});
  }
  return CKR_OK;
}

// A failed query returns false without caching, so a later call asks the key again.
bool CVexaDev::HasRawRsaSign(UK_HANDLE h) {
  // Fixed for a key, like the hash capability, and asked at every PSS or
  // OAEP operation: kept while the handle is open.
  auto it = m_rawRsaSign.find(h);
  if (it != m_rawRsaSign.end()) return it->second;
  UK_DEVICE_INFO info{};
  info.byRequest = UK_DEVINFO_REQUEST_TOKEN;
  if (m_pList->GetDevInfo(h, &info) != UKR_OK) return false;
  bool bRaw = (info.ulCapabilities & UK_CAP_RAW_RSA_SIGN) != 0;
  m_rawRsaSign[h] = bRaw;
  return bRaw;
}

CK_RV CVexaDev::FillMechanismInfo(CK_MECHANISM_TYPE mech, CK_MECHANISM_INFO* pInfo) {
  for (const auto& row : kMechanismTable) {
    if (row.mech == mech) {
      pInfo->ulMinKeySize = row.ulMin;
      pInfo->ulMaxKeySize = row.ulMax;
      pInfo->flags = row.flags;
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV CVexaDev::InitTokenPin(UK_HANDLE h, const uint8_t* pbPin, size_t ulLen, const char* pszLabel) {
  // The same handle is passed as both of the first two arguments; on a refused PIN the code is
  // mapped through PinFailure rather than as a plain device failure.
  uint32_t code = m_pList->PrepareInit(h, h, pbPin, static_cast<uint32_t>(ulLen));
  if (code != UKR_OK) return PinFailure(code, __LINE__);
  // The key is initialised with the same PIN that PrepareInit accepted, and with the label from
  // the caller.
  code = m_pList->InitToken(h, pbPin, static_cast<uint32_t>(ulLen), 10, nullptr, 0, 10, pszLabel, 0);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::InitUserPin(UK_HANDLE h, const uint8_t* pbPin, size_t ulLen) {
  // Only the user PIN is reset here; a failure is a plain device code, not a mapped PIN refusal.
  uint32_t code = m_pList->ResetUserPIN(h, UK_PIN_USER, UK_PIN_USER, pbPin, static_cast<uint32_t>(ulLen));
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::ChangeTokenPin(UK_HANDLE h, bool bUser, const uint8_t* pbOld, size_t ulOld, const uint8_t* pbNew,
                               size_t ulNew) {
  // The PIN type is passed twice, once for each of two parameters of the device call; the same
  // pattern holds for Login, GetRetryTimes and Logout below.
  uint32_t ulType = bUser ? UK_PIN_USER : UK_PIN_SO;
  uint32_t code =
      m_pList->ModifyPIN(h, ulType, ulType, pbOld, static_cast<uint32_t>(ulOld), pbNew, static_cast<uint32_t>(ulNew));
  return code == UKR_OK ? CKR_OK : PinFailure(code, __LINE__);
}

uint32_t CVexaDev::VerifyPin(UK_HANDLE h, uint32_t ulPinType, const uint8_t* pbPin, size_t ulLen) {
  // Returns the raw device code rather than a CK_RV so the caller can tell the kinds of refusal
  // apart itself; only failures are logged.
  uint32_t code = m_pList->Login(h, ulPinType, ulPinType, pbPin, static_cast<uint32_t>(ulLen));
  if (code != UKR_OK) LogError(__LINE__, DeviceRv(code));
  return code;
}

uint32_t CVexaDev::RetryTimes(UK_HANDLE h, uint32_t ulPinType, uint32_t* pulInfo) {
  return m_pList->GetRetryTimes(h, ulPinType, ulPinType, pulInfo);
}

CK_RV CVexaDev::LogoutUser(UK_HANDLE h, bool bUser) {
  uint32_t ulType = bUser ? UK_PIN_USER : UK_PIN_SO;
  uint32_t code = m_pList->Logout(h, ulType, ulType);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

// For example 2500 bytes go out as portions of 1024, 1024 and 452; the first failing portion stops
// the loop with its device code.
CK_RV CVexaDev::ReadRandom(UK_HANDLE h, uint8_t* pb, size_t ulLen) {
  // The key hands out random bytes in portions; large requests are split.
  while (ulLen > 0) {
    uint32_t ulPart = static_cast<uint32_t>(std::min<size_t>(ulLen, 1024));
    uint32_t code = m_pList->GenRandom(h, pb, ulPart);
    if (code != UKR_OK) return DEV_RV(code);
    pb += ulPart;
    ulLen -= ulPart;
  }
  return CKR_OK;
}

// Only the four digest mechanisms have a device algorithm; anything else fails before the key is
// touched.
CK_RV CVexaDev::HashBegin(UK_HANDLE h, CK_MECHANISM_TYPE mech, UK_HANDLE* phHash) {
  uint32_t ulAlg = 0;
  switch (mech) {
    case CKM_MD5: ulAlg = UK_ALG_MD5; break;
    case CKM_SHA_1: ulAlg = UK_ALG_SHA1; break;
    case CKM_SHA256: ulAlg = UK_ALG_SHA256; break;
    case CKM_SM3: ulAlg = UK_ALG_SM3; break;
    default: return CKR_MECHANISM_INVALID;
  }
  uint32_t code = m_pList->HashInit(h, ulAlg, phHash);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::HashPart(UK_HANDLE hHash, const uint8_t* pb, size_t ulLen) {
  // The device takes 32-bit lengths, so larger parts are refused here rather than silently
  // truncated by the cast.
  if (ulLen > UINT32_MAX) return CKR_DATA_LEN_RANGE;
  uint32_t code = m_pList->HashUpdate(hHash, pb, static_cast<uint32_t>(ulLen));
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::HashEnd(UK_HANDLE hHash, uint8_t* pbOut, uint32_t* pulLen) {
  uint32_t code = m_pList->HashFinal(hHash, pbOut, pulLen);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

bool CVexaDev::ObjectGeneration(UK_HANDLE h, uint32_t& ulGeneration) {
  // A device library without the entry leaves it empty; a failure is not
  // logged, as the caller simply reads the objects again.
  return m_pList->GetObjectGeneration != nullptr && m_pList->GetObjectGeneration(h, &ulGeneration) == UKR_OK;
}

// Builds descriptors in two passes, key containers then data objects, appending to out without
// clearing it. With bPrivate set, only private keys and private data objects are listed; without
// it, public keys, their certificates and public data objects.
CK_RV CVexaDev::LoadObjects(UK_HANDLE h, bool bPrivate, std::vector<OBJECT_DESCRIPTOR>& out) {
  UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS] = {};
  uint32_t ulCount = UK_MAX_CONTAINERS;
  uint32_t code = m_pList->EnumContainer(h, recs, &ulCount);
  if (code != UKR_OK) return DEV_RV(code);
  for (uint32_t i = 0; i < ulCount && i < UK_MAX_CONTAINERS; ++i) {
    UK_CONTAINER_RECORD& rec = recs[i];
    // The name is forced to end inside its field, since it is used below both with strlen and as
    // the label.
    rec.szName[UK_CONTAINER_NAME_LEN - 1] = '\0';
    // The stored ID, capped at the field size, becomes the object ID; a container without one uses
    // its name instead.
    Bytes id = rec.byIdLen != 0 ? Bytes(rec.abId, rec.abId + std::min<size_t>(rec.byIdLen, UK_CONTAINER_ID_LEN))
                                : Bytes(rec.szName, rec.szName + std::strlen(rec.szName));
    // The exchange pair is visited before the signature pair; a pair with size code zero holds no
    // key and yields nothing.
    for (bool bExchange : {true, false}) {
      uint8_t bySize = PairSize(rec, bExchange);
      if (bySize == 0) continue;
      Bytes pairId = id;
      // The signature pair's ID gets the "#2" suffix; OpenContainer and IsSignaturePairId strip
      // and detect it again. For example ID "k1" gives "k1" for the exchange keys and "k1#2" for
      // the signature keys.
      if (!bExchange) pairId.insert(pairId.end(), {'#', '2'});
      uint32_t ulPair = bExchange ? LOC_PAIR_EXCHANGE : LOC_PAIR_SIGNATURE;
      OBJECT_DESCRIPTOR key;
      key.ulClass = bPrivate ? 3 : 2;
      key.id = pairId;
      key.label = rec.szName;
      key.ulLocator = MakeLocator(ulPair, bPrivate ? LOC_KIND_PRIVATE : LOC_KIND_PUBLIC, rec.byIndex);
      key.ulPairOrPrivate = bExchange ? 1 : 0;
      key.ulKeyTypeOrModifiable = rec.byAlgorithm == UK_ALG_SM2 ? CKK_SM2 : CKK_RSA;
      // The size code counts units of 1024, so a code of 2 gives 2048 for an RSA key, and SM2
      // containers written by this class carry code 1.
      key.ulKeySize = static_cast<uint32_t>(bySize) * 1024;
      out.push_back(key);
      if (bPrivate) continue;
      uint32_t ulCertLen = 0;
      // A null buffer makes this a length query; a certificate is listed only when the query
      // succeeds and reports a nonzero length, and it copies the key's ID, label and type.
      if (m_pList->ReadCert(h, PairField(rec, bExchange, LOC_KIND_CERT), nullptr, &ulCertLen) == UKR_OK &&
          ulCertLen > 0) {
        OBJECT_DESCRIPTOR cert = key;
        cert.ulClass = 1;
        cert.ulLocator = MakeLocator(ulPair, LOC_KIND_CERT, rec.byIndex);
        out.push_back(cert);
      }
    }
  }
  UK_DATA_OBJECT_RECORD data[UK_MAX_DATA_OBJECTS] = {};
  ulCount = UK_MAX_DATA_OBJECTS;
  code = m_pList->EnumDataObj(h, data, &ulCount);
  if (code != UKR_OK) return DEV_RV(code);
  for (uint32_t i = 0; i < ulCount && i < UK_MAX_DATA_OBJECTS; ++i) {
    const UK_DATA_OBJECT_RECORD& rec = data[i];
    // Data objects are split by their own private flag, matching the pass the caller asked for.
    if ((rec.byPrivate != 0) != bPrivate) continue;
    OBJECT_DESCRIPTOR obj;
    obj.ulClass = 0;
    obj.id.assign(rec.abOid, rec.abOid + std::min<size_t>(rec.byOidLen, UK_DATA_OID_LEN));
    obj.label.assign(rec.szLabel, strnlen(rec.szLabel, UK_DATA_LABEL_LEN));
    obj.ulLocator = MakeLocator(0, LOC_KIND_DATA, rec.byIndex);
    obj.ulPairOrPrivate = rec.byPrivate;
    obj.ulKeyTypeOrModifiable = rec.byModifiable;
    obj.ulFurtherFlag = rec.byFlags;
    out.push_back(obj);
  }
  return CKR_OK;
}

// Only the index is set before the read, so the rest of the record comes from the key and nothing
// stale from the caller survives.
CK_RV CVexaDev::ReadContainerByLocator(UK_HANDLE h, uint32_t loc, UK_CONTAINER_RECORD& rec) {
  std::memset(&rec, 0, sizeof(rec));
  rec.byIndex = static_cast<uint8_t>(LocatorIndex(loc));
  uint32_t code = m_pList->ReadContainer(h, &rec);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

// Writes only the fields that changed, with a mask naming them; a call that changes nothing does
// no device write.
CK_RV CVexaDev::RenameKey(UK_HANDLE h, uint32_t loc, const std::string& label, const Bytes& id) {
  UK_CONTAINER_RECORD rec;
  CK_RV rv = ReadContainerByLocator(h, loc, rec);
  if (rv != CKR_OK) return rv;
  uint32_t ulMask = 0;
  if (label.size() >= UK_CONTAINER_NAME_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The label is compared without regard to case, so a change only in letter case is not written.
  if (strncasecmp(rec.szName, label.c_str(), UK_CONTAINER_NAME_LEN) != 0) {
    std::memset(rec.szName, 0, sizeof(rec.szName));
    std::memcpy(rec.szName, label.data(), label.size());
    ulMask |= UK_CONTAINER_NAME;
  }
  // A signature pair ID loses its "#2" before comparing, because the stored ID never carries the
  // suffix; "k1#2" compares as "k1".
  size_t ulIdLen = IsSignaturePairId(id.data(), id.size()) ? id.size() - 2 : id.size();
  if (ulIdLen > UK_CONTAINER_ID_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (rec.byIdLen != ulIdLen || std::memcmp(rec.abId, id.data(), ulIdLen) != 0) {
    std::memset(rec.abId, 0, sizeof(rec.abId));
    if (ulIdLen != 0) std::memcpy(rec.abId, id.data(), ulIdLen);
    rec.byIdLen = static_cast<uint8_t>(ulIdLen);
    ulMask |= UK_CONTAINER_ID;
  }
  if (ulMask == 0) return CKR_OK;
  uint32_t code = m_pList->WriteContainer(h, &rec, ulMask);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

// Finds or creates the container named by the label and picks the pair by the
// ID's "#2" suffix; the stored ID never carries the suffix.
CK_RV CVexaDev::OpenContainer(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                              UK_CONTAINER_RECORD& rec, uint32_t& ulAlg, bool& bExchange) {
  // Maps the PKCS#11 key type to the device algorithm that callers pass on to the generate and
  // import calls.
  if (keyType == CKK_RSA) {
    ulAlg = UK_ALG_RSA;
  } else if (keyType == CKK_SM2) {
    ulAlg = UK_ALG_SM2;
  } else {
    return ORVA_RV_KEY_TYPE;
  }
  bExchange = !IsSignaturePairId(id.data(), id.size());
  size_t ulIdLen = bExchange ? id.size() : id.size() - 2;
  // The label must be non-empty and short enough to leave a terminator in the name field; the ID
  // without suffix must fit the ID field.
  if (label.empty() || label.size() >= UK_CONTAINER_NAME_LEN || ulIdLen > UK_CONTAINER_ID_LEN) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::memset(&rec, 0, sizeof(rec));
  std::memcpy(rec.szName, label.data(), label.size());
  rec.byIdLen = static_cast<uint8_t>(ulIdLen);
  if (ulIdLen != 0) std::memcpy(rec.abId, id.data(), ulIdLen);
  uint32_t code = m_pList->CreateContainer(h, &rec);
  // A container that already exists is not an error, so a second key or a certificate can join the
  // container of the same label.
  if (code != UKR_OK && code != UKR_CONTAINER_EXISTS) return DEV_RV(code);
  return CKR_OK;
}

// The pair is chosen by the bExchange argument; the pair the ID suffix names is computed by
// OpenContainer but not used here.
CK_RV CVexaDev::MakeKeyPair(UK_HANDLE h, CK_KEY_TYPE keyType, bool bExchange, uint32_t ulBits, const std::string& label,
                            const Bytes& id, uint32_t* pPubLoc, uint32_t* pPriLoc) {
  if (keyType != CKK_RSA && keyType != CKK_SM2) return ORVA_RV_KEY_TYPE;
  UK_CONTAINER_RECORD rec;
  uint32_t ulAlg = 0;
  bool bIdExchange = true;
  CK_RV rv = OpenContainer(h, keyType, label, id, rec, ulAlg, bIdExchange);
  if (rv != CKR_OK) return rv;
  // A pair already holding a key is never overwritten; the other pair may hold a key only of the
  // same algorithm.
  if (PairSize(rec, bExchange) != 0) return LOG_RV(ORVA_RV_PAIR_EXISTS);
  if (PairSize(rec, !bExchange) != 0 && rec.byAlgorithm != 0 && rec.byAlgorithm != ulAlg) {
    return LOG_RV(CKR_KEY_FUNCTION_NOT_PERMITTED);
  }
  // The size code stored in the header: 2048-bit RSA gives 2048 / 256 / 4 = 2, 1024-bit RSA gives
  // 1, and 256-bit SM2 gives 1.
  uint32_t ulCode = ulBits / 256;
  if (keyType == CKK_RSA) ulCode /= 4;
  uint32_t code = m_pList->GenerateKeyPair(h, ulAlg, ulBits, 0, 0, PairField(rec, bExchange, LOC_KIND_PUBLIC),
                                           PairField(rec, bExchange, LOC_KIND_PRIVATE));
  if (code != UKR_OK) return DEV_RV(code);
  rec.byAlgorithm = static_cast<uint8_t>(ulAlg);
  PairSize(rec, bExchange) = static_cast<uint8_t>(ulCode);
  // The header is written only after the key is generated, so a failed generation leaves the size
  // codes as they were.
  code = m_pList->WriteContainer(h, &rec, UK_CONTAINER_HEADER);
  if (code != UKR_OK) return DEV_RV(code);
  uint32_t ulPair = bExchange ? LOC_PAIR_EXCHANGE : LOC_PAIR_SIGNATURE;
  *pPubLoc = MakeLocator(ulPair, LOC_KIND_PUBLIC, rec.byIndex);
  *pPriLoc = MakeLocator(ulPair, LOC_KIND_PRIVATE, rec.byIndex);
  return CKR_OK;
}

CK_RV CVexaDev::ReadPublicKey(UK_HANDLE h, uint32_t loc, Bytes& a, Bytes& b) {
  UK_CONTAINER_RECORD rec;
  CK_RV rv = ReadContainerByLocator(h, loc, rec);
  if (rv != CKR_OK) return rv;
  // The pair comes from the locator, not from the ID, and the size code gives the buffer sizes.
  bool bExchange = LocatorPair(loc) == LOC_PAIR_EXCHANGE;
  uint8_t bySize = PairSize(rec, bExchange);
  if (bySize == 0) return LOG_RV(CKR_KEY_HANDLE_INVALID);
  UK_PUBLIC_KEY_BLOB blob{};
  uint32_t code;
  // SM2 coordinates are fixed 32-byte fields; for RSA the modulus takes size code times 128 bytes
  // (256 for code 2) and the exponent four bytes.
  if (rec.byAlgorithm == UK_ALG_SM2) {
    a.assign(32, 0);
    b.assign(32, 0);
    blob = {256, a.data(), b.data()};
    code = m_pList->ExportPublicKey(h, UK_ALG_SM2, PairField(rec, bExchange, LOC_KIND_PUBLIC), &blob);
  } else {
    a.assign(static_cast<size_t>(bySize) * 128, 0);
    b.assign(4, 0);
    blob = {static_cast<uint32_t>(bySize) * 1024, a.data(), b.data()};
    code = m_pList->ExportPublicKey(h, UK_ALG_RSA, PairField(rec, bExchange, LOC_KIND_PUBLIC), &blob);
    // The exponent is reported as the key holds it, without leading zeros.
    while (b.size() > 1 && b.front() == 0) b.erase(b.begin());
  }
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

// The pair is taken from the ID suffix through OpenContainer; the container header is written only
// after the import succeeds.
CK_RV CVexaDev::PutPrivateKey(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                              const std::vector<SecureBytes>& parts, uint32_t* pLoc) {
  if (keyType != CKK_RSA && keyType != CKK_SM2) return CKR_KEY_TYPE_INCONSISTENT;
  UK_CONTAINER_RECORD rec;
  uint32_t ulAlg = 0;
  bool bExchange = true;
  CK_RV rv = OpenContainer(h, keyType, label, id, rec, ulAlg, bExchange);
  if (rv != CKR_OK) return rv;
  uint32_t code;
  uint8_t bySizeCode;
  if (keyType == CKK_SM2) {
    if (parts.size() != 1 || parts[0].size() > 32) return CKR_ATTRIBUTE_VALUE_INVALID;
    SecureBytes d(32, 0);
    // The scalar is right-aligned in 32 bytes, so a 31-byte d gets one leading zero byte.
    std::copy(parts[0].begin(), parts[0].end(), d.end() - parts[0].size());
    UK_SM2_PRIVATE_KEY_BLOB blob{256, d.data()};
    code = m_pList->ImportPrivateKey(h, UK_ALG_SM2, PairField(rec, bExchange, LOC_KIND_PRIVATE), &blob);
    bySizeCode = 1;
  } else {
    if (parts.size() != 8) return CKR_TEMPLATE_INCOMPLETE;
    size_t ulModLen = parts[0].size();
    while (ulModLen > 0 && parts[0][parts[0].size() - ulModLen] == 0) --ulModLen;
    // Anything over 128 significant bytes is treated as 2048-bit; the range test then allows 125
    // to 256 bytes, since 125 × 8 = 1000.
    uint32_t ulBits = ulModLen > 128 ? 2048 : 1024;
    if (ulModLen * 8 < 1000 || ulModLen > 256) return CKR_KEY_SIZE_RANGE;
    // Every part right-aligned in a field of its full size.
    std::vector<SecureBytes> fields;
    for (size_t i = 0; i < 8; ++i) {
      // Modulus, e and d get fields of the full key length, the five CRT parts half of it: 256 and
      // 128 bytes for a 2048-bit key, 128 and 64 for 1024.
      size_t ulField = i < 3 ? ulBits / 8 : ulBits / 16;
      const SecureBytes& part = parts[i];
      size_t ulSkip = 0;
      while (ulSkip < part.size() && part[ulSkip] == 0) ++ulSkip;
      // Leading zeros are skipped before the fit test, so a zero-padded part passes as long as its
      // significant bytes fit the field.
      if (part.size() - ulSkip > ulField) return CKR_ATTRIBUTE_VALUE_INVALID;
      SecureBytes field(ulField, 0);
      std::copy(part.begin() + ulSkip, part.end(), field.end() - (part.size() - ulSkip));
      fields.push_back(std::move(field));
    }
    UK_RSA_PRIVATE_KEY_BLOB blob{ulBits,           fields[0].data(), fields[1].data(),
                                 fields[2].data(), fields[3].data(), fields[4].data(),
                                 fields[5].data(), fields[6].data(), fields[7].data()};
    code = m_pList->ImportPrivateKey(h, UK_ALG_RSA, PairField(rec, bExchange, LOC_KIND_PRIVATE), &blob);
    bySizeCode = static_cast<uint8_t>(ulBits / 1024);
  }
  if (code != UKR_OK) return DEV_RV(code);
  rec.byAlgorithm = static_cast<uint8_t>(ulAlg);
  PairSize(rec, bExchange) = bySizeCode;
  code = m_pList->WriteContainer(h, &rec, UK_CONTAINER_HEADER);
  if (code != UKR_OK) return DEV_RV(code);
  *pLoc = MakeLocator(bExchange ? LOC_PAIR_EXCHANGE : LOC_PAIR_SIGNATURE, LOC_KIND_PRIVATE, rec.byIndex);
  return CKR_OK;
}

CK_RV CVexaDev::PutPublicKey(UK_HANDLE h, CK_KEY_TYPE keyType, const std::string& label, const Bytes& id,
                             const Bytes& a, const Bytes& b, uint32_t* pLoc) {
  if (keyType != CKK_RSA && keyType != CKK_SM2) return CKR_KEY_TYPE_INCONSISTENT;
  UK_CONTAINER_RECORD rec;
  uint32_t ulAlg = 0;
  bool bExchange = true;
  CK_RV rv = OpenContainer(h, keyType, label, id, rec, ulAlg, bExchange);
  if (rv != CKR_OK) return rv;
  UK_PUBLIC_KEY_BLOB blob{};
  Bytes x, y;
  uint8_t bySizeCode = 1;
  if (keyType == CKK_SM2) {
    // SM2 coordinates longer than 32 bytes are refused; shorter ones are left-padded with zeros to
    // 32.
    if (a.size() > 32 || b.size() > 32) return CKR_ATTRIBUTE_VALUE_INVALID;
    x.assign(32 - a.size(), 0);
    x.insert(x.end(), a.begin(), a.end());
    y.assign(32 - b.size(), 0);
    y.insert(y.end(), b.begin(), b.end());
    blob = {256, x.data(), y.data()};
  } else {
    size_t ulSkip = 0;
    while (ulSkip < a.size() && a[ulSkip] == 0) ++ulSkip;
    size_t ulModLen = a.size() - ulSkip;
    // After leading zeros are stripped, only 128- or 256-byte moduli are accepted; the size code
    // is then 1 or 2.
    if (ulModLen != 128 && ulModLen != 256) return CKR_KEY_SIZE_RANGE;
    // The exponent must be one to four bytes and is left-padded to four: 01 00 01 becomes 00 01 00
    // 01.
    if (b.size() > 4 || b.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
    x.assign(a.begin() + ulSkip, a.end());
    y.assign(4 - b.size(), 0);
    y.insert(y.end(), b.begin(), b.end());
    blob = {static_cast<uint32_t>(ulModLen * 8), x.data(), y.data()};
    bySizeCode = static_cast<uint8_t>(ulModLen / 128);
  }
  uint32_t code = m_pList->ImportPublicKey(h, ulAlg, PairField(rec, bExchange, LOC_KIND_PUBLIC), &blob);
  if (code != UKR_OK) return DEV_RV(code);
  rec.byAlgorithm = static_cast<uint8_t>(ulAlg);
  PairSize(rec, bExchange) = bySizeCode;
  code = m_pList->WriteContainer(h, &rec, UK_CONTAINER_HEADER);
  if (code != UKR_OK) return DEV_RV(code);
  *pLoc = MakeLocator(bExchange ? LOC_PAIR_EXCHANGE : LOC_PAIR_SIGNATURE, LOC_KIND_PUBLIC, rec.byIndex);
  return CKR_OK;
}

// The size code is cleared in the copy first, so the choice below sees only whether the other pair
// still holds a key.
CK_RV CVexaDev::RemoveKeyPair(UK_HANDLE h, uint32_t loc) {
  UK_CONTAINER_RECORD rec;
  CK_RV rv = ReadContainerByLocator(h, loc, rec);
  if (rv != CKR_OK) return rv;
  bool bExchange = LocatorPair(loc) == LOC_PAIR_EXCHANGE;
  PairSize(rec, bExchange) = 0;
  uint32_t code = m_pList->DeleteCert(h, PairField(rec, bExchange, LOC_KIND_CERT));
  // A pair without a certificate is normal, so the library's not-found answer is ignored.
  if (code != UKR_OK && code != UKR_NOT_FOUND) return DEV_RV(code);
  // The container survives with its updated header while the other pair still holds a key;
  // otherwise the whole container is deleted.
  if (PairSize(rec, !bExchange) != 0) {
    code = m_pList->WriteContainer(h, &rec, UK_CONTAINER_HEADER);
  } else {
    code = m_pList->DeleteContainer(h, &rec);
  }
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::ReadCertValue(UK_HANDLE h, uint32_t loc, Bytes& out) {
  UK_CONTAINER_RECORD rec;
  CK_RV rv = ReadContainerByLocator(h, loc, rec);
  if (rv != CKR_OK) return rv;
  bool bExchange = LocatorPair(loc) == LOC_PAIR_EXCHANGE;
  // Certificates are read into a 4096-byte buffer and then cut to the length the key reports,
  // never grown past it.
  out.assign(4096, 0);
  uint32_t ulLen = static_cast<uint32_t>(out.size());
  uint32_t code = m_pList->ReadCert(h, PairField(rec, bExchange, LOC_KIND_CERT), out.data(), &ulLen);
  if (code != UKR_OK) return DEV_RV(code);
  out.resize(std::min<size_t>(ulLen, out.size()));
  return CKR_OK;
}

// The certificate joins the first container whose name matches the label without regard to case,
// and the ID suffix picks the pair. With no such container the call fails with CKR_DATA_INVALID
// and nothing is written.
CK_RV CVexaDev::PutCertificate(UK_HANDLE h, const std::string& label, const Bytes& id, const Bytes& value,
                               uint32_t* pLoc) {
  UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS] = {};
  uint32_t ulCount = UK_MAX_CONTAINERS;
  uint32_t code = m_pList->EnumContainer(h, recs, &ulCount);
  if (code != UKR_OK) return DEV_RV(code);
  for (uint32_t i = 0; i < ulCount && i < UK_MAX_CONTAINERS; ++i) {
    UK_CONTAINER_RECORD& rec = recs[i];
    if (strncasecmp(rec.szName, label.c_str(), UK_CONTAINER_NAME_LEN) != 0) continue;
    bool bExchange = !IsSignaturePairId(id.data(), id.size());
    code = m_pList->WriteCert(h, PairField(rec, bExchange, LOC_KIND_CERT), value.data(),
                              static_cast<uint32_t>(value.size()));
    if (code != UKR_OK) return DEV_RV(code);
    *pLoc = MakeLocator(bExchange ? LOC_PAIR_EXCHANGE : LOC_PAIR_SIGNATURE, LOC_KIND_CERT, rec.byIndex);
    return CKR_OK;
  }
  return LOG_RV(CKR_DATA_INVALID);
}

CK_RV CVexaDev::RemoveCertificate(UK_HANDLE h, uint32_t loc) {
  UK_CONTAINER_RECORD rec;
  CK_RV rv = ReadContainerByLocator(h, loc, rec);
  if (rv != CKR_OK) return rv;
  // Only the certificate of the pair the locator names is deleted; the keys and the container
  // header stay as they are.
  uint32_t code = m_pList->DeleteCert(h, PairField(rec, LocatorPair(loc) == LOC_PAIR_EXCHANGE, LOC_KIND_CERT));
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

// Runs one private-key operation with the key of the pair loc names (the
// device call sequence is devlib::RunPrivateKeyOperation); out holds what
// the key answered, at most ulOutCapacity bytes.
template <class Buffer>
CK_RV CVexaDev::PrivateKeyOperation(UK_HANDLE h, uint32_t loc, uint8_t byUsage, uint8_t byOperation, uint32_t ulMode,
                                    uint32_t ulHashAlg, const uint8_t* pb, size_t ulLen, Buffer& out,
                                    size_t ulOutCapacity) {
  // Longer input is refused before the key is touched, because the device call takes a 32-bit
  // length.
  if (ulLen > UINT32_MAX) return CKR_DATA_LEN_RANGE;
  UK_CONTAINER_RECORD rec;
  CK_RV rv = ReadContainerByLocator(h, loc, rec);
  if (rv != CKR_OK) return rv;
  bool bExchange = LocatorPair(loc) == LOC_PAIR_EXCHANGE;
  // An empty pair fails as an invalid key handle, since its locator no longer names a key.
  if (PairSize(rec, bExchange) == 0) return LOG_RV(CKR_KEY_HANDLE_INVALID);
  UK_ASYM_KEY_SPEC keySpec = devlib::PrivateKeySpec(rec, bExchange, byUsage, byOperation);
  out.assign(ulOutCapacity, 0);
  uint32_t ulOut = static_cast<uint32_t>(out.size());
  uint32_t code = devlib::RunPrivateKeyOperation(m_pList, h, keySpec, ulMode, ulHashAlg, pb,
                                                 static_cast<uint32_t>(ulLen), out.data(), &ulOut);
  // On failure the output is emptied, so a caller never sees bytes from a failed operation; on
  // success it is cut to the length the key reports.
  out.resize(code == UKR_OK ? std::min<size_t>(ulOut, out.size()) : 0);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::SignWithKey(UK_HANDLE h, uint32_t loc, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pb,
                            size_t ulLen, Bytes& out) {
  // The 512-byte output capacity bounds what one signature can return.
  return PrivateKeyOperation(h, loc, UK_USAGE_SIGN, UK_KEYOP_PKCS1, ulMode, ulHashAlg, pb, ulLen, out, 512);
}

CK_RV CVexaDev::RawSignWithKey(UK_HANDLE h, uint32_t loc, const uint8_t* pb, size_t ulLen, Bytes& out) {
  // The raw operation returns a block of the input's length, so the capacity equals the input
  // length.
  return PrivateKeyOperation(h, loc, UK_USAGE_SIGN, UK_KEYOP_RAW, UK_SIGN_GIVEN, 0, pb, ulLen, out, ulLen);
}

CK_RV CVexaDev::DecryptWithKey(UK_HANDLE h, uint32_t loc, bool bRaw, const uint8_t* pb, size_t ulLen,
                               SecureBytes& out) {
  // The capacity is the input length plus 16 bytes; unpadded output fits in this.
  return PrivateKeyOperation(h, loc, UK_USAGE_DECRYPT, bRaw ? UK_KEYOP_RAW : UK_KEYOP_PKCS1, 0, 0, pb, ulLen, out,
                             ulLen + 16);
}

CK_RV CVexaDev::CipherBegin(UK_HANDLE h, bool bEncrypt, CK_KEY_TYPE keyType, int nMode, int nPadding,
                            const uint8_t* pbKey, size_t ulKeyLen, const uint8_t* pbIV, UK_HANDLE* phCipher) {
  UK_SYM_KEY_SPEC keySpec{};
  switch (keyType) {
    case CKK_DES:
      keySpec.byAlgorithm = UK_ALG_DES;
      keySpec.ulKeyLen = 8;
      break;
    case CKK_DES2:
      keySpec.byAlgorithm = UK_ALG_3DES;
      keySpec.ulKeyLen = 16;
      break;
    case CKK_DES3:
      keySpec.byAlgorithm = UK_ALG_3DES;
      keySpec.ulKeyLen = 24;
      break;
    case CKK_AES:
      keySpec.byAlgorithm = UK_ALG_AES;
      // For AES the key length is the caller's, so the length check below always passes and the
      // device judges the length itself.
      keySpec.ulKeyLen = static_cast<uint32_t>(ulKeyLen);
      break;
    default: return CKR_MECHANISM_INVALID;
  }
  // Only mode 1 (ECB) and mode 2 (CBC) exist here; any other mode fails before the key is touched.
  if (nMode != 1 && nMode != 2) return CKR_MECHANISM_INVALID;
  if (ulKeyLen < keySpec.ulKeyLen) return CKR_KEY_SIZE_RANGE;
  keySpec.byMode = nMode == 1 ? UK_SYM_ECB : UK_SYM_CBC;
  // Only padding value 128 selects PKCS#7; every other value means no padding.
  keySpec.byPadding = nPadding == 128 ? UK_SYM_PKCS7_PADDING : UK_SYM_NO_PADDING;
  keySpec.pbKey = pbKey;
  keySpec.pbIV = pbIV;
  uint32_t code =
      bEncrypt ? m_pList->SymEncryptInit(h, &keySpec, phCipher, 0) : m_pList->SymDecryptInit(h, &keySpec, phCipher, 0);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::CipherData(UK_HANDLE hCipher, bool bEncrypt, const uint8_t* pbIn, size_t ulIn, uint8_t* pbOut,
                           uint32_t* pulOut) {
  // Guards the 32-bit length the device takes, as HashPart does.
  if (ulIn > UINT32_MAX) return CKR_DATA_LEN_RANGE;
  uint32_t code = bEncrypt ? m_pList->SymEncryptUpdate(hCipher, pbIn, static_cast<uint32_t>(ulIn), pbOut, pulOut)
                           : m_pList->SymDecryptUpdate(hCipher, pbIn, static_cast<uint32_t>(ulIn), pbOut, pulOut);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::CipherEnd(UK_HANDLE hCipher, bool bEncrypt, uint8_t* pbOut, uint32_t* pulOut) {
  uint32_t code =
      bEncrypt ? m_pList->SymEncryptFinal(hCipher, pbOut, pulOut) : m_pList->SymDecryptFinal(hCipher, pbOut, pulOut);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

namespace {
// Only the index is set; the device library finds the object by it.
UK_DATA_OBJECT_RECORD DataRecord(uint32_t loc) {
  UK_DATA_OBJECT_RECORD rec{};
  rec.byIndex = static_cast<uint8_t>(LocatorIndex(loc));
  return rec;
}
}  // namespace

CK_RV CVexaDev::ReadDataValue(UK_HANDLE h, uint32_t loc, Bytes& value, Bytes& application) {
  UK_DATA_OBJECT_RECORD rec = DataRecord(loc);
  // The application area is read before the value; each read first asks for the length with a null
  // buffer and then fetches that many bytes.
  for (auto [ulField, pOut] : {std::pair<uint32_t, Bytes*>{UK_DATA_APPLICATION, &application},
                               std::pair<uint32_t, Bytes*>{UK_DATA_VALUE, &value}}) {
    uint32_t ulLen = 0;
    uint32_t code = m_pList->ReadDataObj(h, &rec, ulField, nullptr, &ulLen);
    if (code != UKR_OK) return DEV_RV(code);
    pOut->assign(ulLen, 0);
    // An empty area is left as an empty buffer without a second device call.
    if (ulLen == 0) continue;
    code = m_pList->ReadDataObj(h, &rec, ulField, pOut->data(), &ulLen);
    if (code != UKR_OK) return DEV_RV(code);
    pOut->resize(std::min<size_t>(ulLen, pOut->size()));
  }
  return CKR_OK;
}

CK_RV CVexaDev::PutDataObject(UK_HANDLE h, const std::string& label, const Bytes& oid, bool bPrivate, bool bModifiable,
                              uint32_t* pLoc) {
  // The label must leave room for its terminator, and the object ID must fit its field.
  if (label.size() >= UK_DATA_LABEL_LEN || oid.size() > UK_DATA_OID_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
  UK_DATA_OBJECT_RECORD rec{};
  rec.byPrivate = bPrivate ? 1 : 0;
  rec.byModifiable = bModifiable ? 1 : 0;
  std::memcpy(rec.szLabel, label.data(), label.size());
  rec.byOidLen = static_cast<uint8_t>(oid.size());
  if (!oid.empty()) std::memcpy(rec.abOid, oid.data(), oid.size());
  uint32_t code = m_pList->CreateDataObj(h, &rec);
  if (code != UKR_OK) return DEV_RV(code);
  *pLoc = MakeLocator(0, LOC_KIND_DATA, rec.byIndex);
  return CKR_OK;
}

CK_RV CVexaDev::UpdateDataObject(UK_HANDLE h, uint32_t loc, CK_ATTRIBUTE_TYPE type, const uint8_t* pb, size_t ulLen) {
  UK_DATA_OBJECT_RECORD rec = DataRecord(loc);
  uint32_t ulNone = 0;
  // The stored record is read first, so that the label comparison below sees the object's current
  // label and a missing object fails here with its device code.
  uint32_t code = m_pList->ReadDataObj(h, &rec, UK_DATA_RECORD, nullptr, &ulNone);
  if (code != UKR_OK) return DEV_RV(code);
  uint32_t ulField;
  if (type == CKA_APPLICATION) {
    ulField = UK_DATA_APPLICATION;
  } else if (type == CKA_VALUE) {
    ulField = UK_DATA_VALUE;
  } else if (type == CKA_LABEL) {
    if (ulLen >= UK_DATA_LABEL_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Writing the same label again is skipped: the stored label must match in both length and
    // bytes.
    if (strnlen(rec.szLabel, UK_DATA_LABEL_LEN) == ulLen && std::memcmp(rec.szLabel, pb, ulLen) == 0) {
      return CKR_OK;
    }
    std::memset(rec.szLabel, 0, sizeof(rec.szLabel));
    if (ulLen != 0) std::memcpy(rec.szLabel, pb, ulLen);
    // The label goes in the record itself, so no data buffer is passed.
    code = m_pList->WriteDataObj(h, &rec, UK_DATA_LABEL, nullptr, 0);
    return code == UKR_OK ? CKR_OK : DEV_RV(code);
  } else {
    return CKR_DATA_INVALID;
  }
  // The value and application areas each hold at most UK_DATA_VALUE_MAX bytes; larger writes are
  // refused before the device call.
  if (ulLen > UK_DATA_VALUE_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
  code = m_pList->WriteDataObj(h, &rec, ulField, pb, static_cast<uint32_t>(ulLen));
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

CK_RV CVexaDev::RemoveDataObject(UK_HANDLE h, uint32_t loc) {
  UK_DATA_OBJECT_RECORD rec = DataRecord(loc);
  uint32_t ulNone = 0;
  // The header is read first, so a missing object fails with its device code before any delete is
  // tried.
  uint32_t code = m_pList->ReadDataObj(h, &rec, UK_DATA_HEADER, nullptr, &ulNone);
  if (code != UKR_OK) return DEV_RV(code);
  code = m_pList->DeleteDataObj(h, &rec);
  return code == UKR_OK ? CKR_OK : DEV_RV(code);
}

}  // namespace p11
