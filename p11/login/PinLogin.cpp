/*
 * Logs in to the key in two ways. A direct login sends the caller's PIN straight to the key. A
 * protected login is chosen when a CKU_USER caller passes the PIN marker; it tries an unattended
 * PIN from a per-serial environment variable (base64, optionally Triple-DES), then the cached PIN,
 * then the prompt from PinEntry.h until the PIN is accepted, cancelled or locked. Each successful
 * verification refreshes the CPinCache passed in.
 */
#include "login/PinLogin.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dlfcn.h>

#include "common/ModuleLog.h"
#include "login/PinEntry.h"
#include "login/PinTexts.h"
#include "paxlet/OpenSslPtr.h"

namespace p11 {
namespace {

// IsPinMarker compares callers' PIN bytes against these exact bytes, so any change alters what an
// application must pass to get the protected login.
const uint8_t kPinMarker[10] = {0x01, 0x08, '4', '0', '9', '6', '2', '7', '3', '1'};
// Used only when neither ORVA_P11_PIN_KEY nor the key file gives 16 or 24 bytes.
const char kDefaultPinKey[] = "9Z8x7C6V5B4N3M2L";
// The variable's name is this prefix followed directly by the serial number from ReadDeviceFacts.
const char kPinVariablePrefix[] = "SNJ_ZZBQ";

using ossl::EvpCipherCtxPtr;

// dladdr on a function of this module gives the path of the loaded shared object. The result is
// that directory plus pszName; "." when the path has no slash; the bare name, resolved against the
// working directory, when dladdr fails.
std::string FileBesideModule(const char* pszName) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&IsPinMarker), &info) == 0 || info.dli_fname == nullptr) return pszName;
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + pszName;
}

// The standard base64 alphabet; -1 for any other character makes DecodeUnattendedPin reject the
// whole value.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only the lowest four bits are ignored, so 0x800063C0 through 0x800063CF all count as a wrong
// PIN.
bool IsWrongPin(uint32_t code) { return (code & 0xFFFFFFF0u) == 0x800063C0u; }

CK_RV DirectFailure(uint32_t code) {
  if (code == UKR_PIN_BLOCKED) return CKR_PIN_LOCKED;
  if (IsWrongPin(code)) return CKR_PIN_INCORRECT;
  return DeviceRv(code);
}

}  // namespace

// Anything past 32 bytes is dropped, so the cache never holds more than the prompt can return.
void CPinCache::Store(const uint8_t* pb, size_t ulLen) { m_pin = ToSecure(pb, ulLen > 32 ? 32 : ulLen); }

bool IsPinMarker(const uint8_t* pbPin, size_t ulLen) {
  // ulLen may not exceed the marker's 10 bytes; only the first ulLen bytes are compared.
  return pbPin != nullptr && ulLen <= sizeof(kPinMarker) && std::memcmp(pbPin, kPinMarker, ulLen) == 0;
}

SecureBytes UnattendedPinKey() {
  SecureBytes key;
  if (const char* psz = std::getenv("ORVA_P11_PIN_KEY"); psz != nullptr && psz[0] != '\0') {
    key.assign(psz, psz + std::strlen(psz));
  } else {
    // The first line, read into wiped memory (a std::string would leave
    // copies behind as it grows).
    std::ifstream in(FileBesideModule("ORVA_UKEY_P11.pinkey"));
    // Read one char at a time straight into wiped memory, stopping at the first newline or at end
    // of file.
    for (char c; in.get(c) && c != '\n';) key.push_back(static_cast<uint8_t>(c));
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
  }
  // Any other length, including the empty key left by a missing variable and file, falls back to
  // the default.
  if (key.size() != 16 && key.size() != 24) key.assign(kDefaultPinKey, kDefaultPinKey + std::strlen(kDefaultPinKey));
  return key;
}

bool DecodeUnattendedPin(const std::string& value, const SecureBytes& key, SecureBytes& pin) {
  SecureBytes raw;
  uint32_t acc = 0;
  int nBits = 0;
  // Each character adds 6 bits and a byte is taken once 8 are held: "QUJD" gives 24 bits and so 3
  // bytes. '=' is skipped wherever it appears.
  for (char c : value) {
    if (c == '=') continue;
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    nBits += 6;
    if (nBits >= 8) {
      nBits -= 8;
      // More than 128 decoded bytes rejects the value.
      if (raw.size() == 128) return false;
      raw.push_back(static_cast<uint8_t>(acc >> nBits));
    }
  }
  // A length that is not a multiple of 8, or zero, skips decryption and the decoded bytes are used
  // as they are. The copy also sizes the output buffer, since ECB without padding gives as many
  // bytes as it takes.
  SecureBytes plain = raw;
  if (!raw.empty() && raw.size() % 8 == 0) {
    // Two-key EDE: K3 = K1.
    SecureBytes k3(24);
    std::memcpy(k3.data(), key.data(), 16);
    // A 16-byte key reuses its first 8 bytes as the third key; a 24-byte key supplies all three.
    std::memcpy(k3.data() + 16, key.size() == 24 ? key.data() + 16 : key.data(), 8);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int nOut = 0;
    // With padding off, OpenSSL holds no final block back, so Update alone fills all of plain and
    // no Final call is needed.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, k3.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &nOut, raw.data(), static_cast<int>(raw.size())) != 1) {
      return false;
    }
  }
  // A value with no NUL yields the whole buffer. An empty PIN still returns true; LoginToKey
  // discards anything under 6 bytes.
  size_t ulLen = 0;
  while (ulLen < plain.size() && plain[ulLen] != 0) ++ulLen;
  pin.assign(plain.begin(), plain.begin() + ulLen);
  return true;
}

CK_RV LoginToKey(CDevLib& dev, UK_HANDLE hDev, CK_USER_TYPE userType, const uint8_t* pbPin, size_t ulLen,
                 CPinCache& cache) {
  // A failure to read the facts fails even the direct login; the serial is needed only for the
  // protected path.
  DEVICE_FACTS facts;
  CK_RV rv = dev.ReadDeviceFacts(hDev, facts);
  if (rv != CKR_OK) return rv;
  // SO logins and user logins with a real PIN go straight to the key and are cached on success.
  if (userType != CKU_USER || !IsPinMarker(pbPin, ulLen)) {
    uint32_t code = dev.VerifyPin(hDev, userType == CKU_SO ? UK_PIN_SO : UK_PIN_USER, pbPin, ulLen);
    if (code != UKR_OK) return DirectFailure(code);
    cache.Store(pbPin, ulLen);
    return CKR_OK;
  }
  // Protected login. An unattended PIN for this key's serial number comes first.
  std::string name = std::string(kPinVariablePrefix) + facts.serial;
  if (const char* psz = std::getenv(name.c_str()); psz != nullptr && std::strlen(psz) <= 128) {
    SecureBytes pin;
    // A decoded PIN replaces the cache before it is verified.
    if (DecodeUnattendedPin(psz, UnattendedPinKey(), pin) && pin.size() > 5) cache.Store(pin.data(), pin.size());
  }
  // A failed check of the cached PIN does not clear it here; the prompt loop clears it after a
  // failed typed attempt.
  if (!cache.Empty() && dev.VerifyPin(hDev, UK_PIN_USER, cache.Pin().data(), cache.Pin().size()) == UKR_OK) {
    return CKR_OK;
  }
  IPinEntry& entry = PinEntry();
  for (;;) {
    SecureBytes typed;
    int nResult = entry.PromptPin(typed);
    // Cancel, or a prompt that could not be shown, ends the login with that result passed through
    // DeviceRv.
    if (nResult != IPinEntry::RESULT_OK) return DeviceRv(static_cast<uint32_t>(nResult));
    uint32_t code = dev.VerifyPin(hDev, UK_PIN_USER, typed.data(), typed.size());
    if (code == UKR_OK) {
      cache.Store(typed.data(), typed.size());
      return CKR_OK;
    }
    // A failed typed attempt clears the cache, so a stale PIN is never retried.
    cache.Clear();
    char text[160];
    if (IsWrongPin(code)) {
      uint32_t ulInfo = 0;
      // If the retry count cannot be read, zero tries are assumed and the login ends as locked.
      uint32_t ulLeft = dev.RetryTimes(hDev, UK_PIN_USER, &ulInfo) == UKR_OK ? UK_RETRY_LEFT(ulInfo) : 0;
      if (ulLeft == 0) {
        entry.ShowError(PinText(TEXT_PIN_LOCKED));
        return CKR_PIN_LOCKED;
      }
      std::snprintf(text, sizeof(text), PinText(TEXT_WRONG_PIN), static_cast<int>(ulLeft));
      entry.ShowError(text);
      continue;
    }
    if (code == UKR_PIN_BLOCKED) {
      entry.ShowError(PinText(TEXT_PIN_LOCKED));
      return CKR_PIN_LOCKED;
    }
    // Any other code is shown in hex in the message box and reported as CKR_PIN_INCORRECT.
    std::snprintf(text, sizeof(text), PinText(TEXT_LOGIN_FAILED), code);
    entry.ShowError(text);
    return CKR_PIN_INCORRECT;
  }
}

}  // namespace p11
