// The standard PKCS#11 header (p11-kit's copy) and this module's own
// attributes, key type and mechanisms.
#ifndef P11_COMMON_PKCS11_H
#define P11_COMMON_PKCS11_H

#include <p11-kit/pkcs11.h>

#include <cstdint>

// Vendor attributes.
#define CKA_OBJECT_LOCATOR 0x80000101UL
#define CKA_SM2_CURVE 0x10001UL
#define CKA_SM2_X 0x10002UL
#define CKA_SM2_Y 0x10003UL
#define CKA_SM2_D 0x10004UL
#define CKA_SM2_BITS 0x10005UL
// Vendor key type and mechanisms.
#define CKK_SM2 0x10001UL
#define CKM_SM2_ENCRYPT 0x10001UL
#define CKM_SM2_SIGN 0x10002UL
#define CKM_SM2_RESERVED 0x10003UL
#define CKM_SM2_SM3_SIGN 0x10004UL
#define CKM_SM3 0x10005UL
#define CKM_SM2_KEY_PAIR_GEN 0x10009UL

// Codes of our own, in the device range.
#define ORVA_RV_RSA_LENGTH 0x80000406UL       // RSA data or signature length wrong
#define ORVA_RV_RSA_BLOCK 0x80000401UL        // RSA signature block malformed
#define ORVA_RV_SM2_CIPHER_LONG 0x800003EBUL  // SM2 ciphertext over 512 bytes
#define ORVA_RV_KEY_TYPE 0x80000210UL         // key type neither RSA nor SM2
#define ORVA_RV_PAIR_EXISTS 0x8000020DUL      // the pair already holds a key

namespace p11 {

// A device library code as the module hands it on: bit 31 set.
inline CK_RV DeviceRv(uint32_t code) { return static_cast<CK_RV>(code | 0x80000000u); }

}  // namespace p11

#endif
