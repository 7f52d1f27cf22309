// Logging in to the key: the direct login with a PIN, and the protected login
// a caller asks for with the PIN marker (unattended PIN from the per-key
// environment variable, the cached PIN, or the PIN prompt).
#ifndef P11_LOGIN_PINLOGIN_H
#define P11_LOGIN_PINLOGIN_H

#include <string>

#include "common/Pkcs11.h"
#include "common/SecureBuffer.h"
#include "device/DevLib.h"

namespace p11 {

// The process-wide PIN cache: up to 32 bytes, wiped when cleared.
class CPinCache {
 public:
  void Store(const uint8_t* pb, size_t ulLen);
  // Gives the memory back, which wipes it (clear() alone would keep the bytes).
  void Clear() { SecureBytes().swap(m_pin); }
  bool Empty() const { return m_pin.empty(); }
  const SecureBytes& Pin() const { return m_pin; }

 private:
  SecureBytes m_pin;
};

// The 10-byte marker a caller passes to ask for the protected login.
bool IsPinMarker(const uint8_t* pbPin, size_t ulLen);

// The Triple-DES key that decodes the unattended-PIN variable: ORVA_P11_PIN_KEY,
// else the first line of ORVA_UKEY_P11.pinkey beside the module, else the
// product's default. 16 bytes (two-key) or 24 bytes.
SecureBytes UnattendedPinKey();
// base64, then Triple-DES ECB when the length is a multiple of 8; the PIN is
// the text up to the first NUL. False when the value does not decode.
bool DecodeUnattendedPin(const std::string& value, const SecureBytes& key, SecureBytes& pin);

// C_Login's work on the key once the frame's checks passed.
CK_RV LoginToKey(CDevLib& dev, UK_HANDLE hDev, CK_USER_TYPE userType, const uint8_t* pbPin, size_t ulLen,
                 CPinCache& cache);

}  // namespace p11

#endif
