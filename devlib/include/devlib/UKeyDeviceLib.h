// The device library contract of the ORVA USB key.
//
// Both token modules (the PKCS#11 module libORVA_UKEY_P11.so and the SKF
// module libMovraSKF.so) reach the key only through libORVA_UKEY_LIB.so. They
// dlopen it, look up the one export "ukGetFunctionList" and call through the
// table it hands out. This header declares that table and every record that
// crosses it. It is C-compatible and has no dependencies beyond <stdint.h>.
//
// General rules
// - Every entry returns a 32-bit code (UK_RV): 0 for success, 525 for
//   "container already exists", 0x80000000 | ISO 7816 status word for card
//   refusals (0x80006983 PIN blocked, 0x800063Cn wrong PIN with n tries left,
//   0x80006981 no such PIN, ...), and 0x8000E0xx for the library's own
//   failures (no ISO status word starts with 0xE0). See UK_* codes below.
// - Outputs come first after the handle only where the table says so; each
//   entry documents its arguments. Buffers are caller-owned. Where an entry
//   takes an in/out length, a null buffer returns the needed length with 0,
//   and a short buffer returns UKR_BUFFER_TOO_SMALL with the needed length.
// - Handles (UK_HANDLE) are opaque. Device handles come from OpenDevice and
//   stay valid until CloseDevice; hash, cipher and key handles end with their
//   Final call (AsymKeyFinal for key handles) or with CloseDevice. Passing a
//   handle that was never issued, or one already closed, is UKR_INVALID_HANDLE.
// - When the key is pulled (its folder removed or renamed) every later call
//   on a handle of it fails with UKR_DEVICE_REMOVED; CloseDevice still works.
// - Multi-byte integers inside records are little-endian (host order) unless
//   the record comment says big-endian.
#ifndef DEVLIB_UKEYDEVICELIB_H
#define DEVLIB_UKEYDEVICELIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t UK_RV;
typedef void* UK_HANDLE;

// ---------------------------------------------------------------------------
// Result codes

#define UKR_OK 0x00000000u
#define UKR_CONTAINER_EXISTS 525u  // CreateContainer: the name exists; the record is filled
#define UKR_ISO(sw) (0x80000000u | (uint32_t)(sw))
// The table keeps its comments aligned.
// clang-format off
#define UKR_WRONG_LENGTH 0x80006700u           // APDU Lc/Le or data length wrong
#define UKR_SECURITY_STATUS 0x80006982u        // the operation needs a login that has not happened
#define UKR_PIN_BLOCKED 0x80006983u            // PIN locked: no tries left
#define UKR_PIN_NOT_FOUND 0x80006981u          // that PIN does not exist on the key
#define UKR_PIN_WRONG(n) (0x800063C0u | ((uint32_t)(n) & 0x0Fu))  // wrong PIN, n tries left
#define UKR_CONDITIONS 0x80006985u             // conditions of use not satisfied (e.g. no cipher started)
#define UKR_INCORRECT_DATA 0x80006A80u         // malformed record, key blob or APDU data
#define UKR_FUNC_NOT_SUPPORTED 0x80006A81u     // SM1 / SSF33 and other algorithms the key refuses
#define UKR_NOT_FOUND 0x80006A82u              // container, data object, certificate or key file missing
#define UKR_NO_SPACE 0x80006A84u               // all container / data object places are taken, value too big
#define UKR_INCORRECT_P1P2 0x80006A86u         // bad PIN type, bad APDU parameter bytes
#define UKR_ALREADY_EXISTS 0x80006A89u         // a data object with that label exists
#define UKR_INS_NOT_SUPPORTED 0x80006D00u      // unknown APDU instruction
#define UKR_CLA_NOT_SUPPORTED 0x80006E00u      // unknown APDU class byte
#define UKR_ARGUMENTS_BAD 0x8000E001u          // null pointer, bad length or value in an argument
#define UKR_INVALID_HANDLE 0x8000E002u         // handle unknown or already closed
#define UKR_DEVICE_REMOVED 0x8000E003u         // no such key, or the key was pulled
#define UKR_BUFFER_TOO_SMALL 0x8000E004u       // needed length stored in the in/out length
#define UKR_STORAGE 0x8000E005u                // the key folder could not be read or written
#define UKR_NOT_SUPPORTED 0x8000E006u          // operation, mode or algorithm not built into this key
#define UKR_CRYPTO 0x8000E007u                 // the cryptographic operation failed
#define UKR_SIGNATURE_INVALID 0x8000E008u      // PubkeyVerify: signature does not match
#define UKR_HOST_MEMORY 0x8000E009u            // the library ran out of memory; nothing was changed on the key
#define UKR_BUSY 0x8000E00Au                   // the key folder lock could not be taken
#define UKR_GENERAL_ERROR 0x8000E00Bu          // an unexpected failure inside the library
// clang-format on

// ---------------------------------------------------------------------------
// Algorithm codes (container byte 2, key records, GetAlgList, HashInit)

#define UK_ALG_RSA 1u
#define UK_ALG_DES 2u
#define UK_ALG_3DES 4u
#define UK_ALG_AES 5u
#define UK_ALG_MD5 8u
#define UK_ALG_SHA1 9u
#define UK_ALG_SHA256 10u
#define UK_ALG_SM2 14u
#define UK_ALG_SM3 15u
#define UK_ALG_SM4 16u  // listed by GetAlgList when the key offers SM4; the token modules ignore it

// ---------------------------------------------------------------------------
// Devices

#define UK_DEVICE_NAME_CELL 260u           // device names travel in 260-byte NUL-terminated cells
#define UK_DEVICE_NAME_PREFIX "ukey:"      // a device name is this prefix followed by the key folder's name
#define UK_DEVICE_MUTEX_PREFIX "Global\\"  // device lock name: prefix + device name from its sixth character

// Device information record (GetDevInfo). The caller sets byRequest (6 for
// token information and login, 16 for the hash capability query); the library
// fills every other field whatever the request byte says.
#define UK_DEVINFO_REQUEST_TOKEN 6u
#define UK_DEVINFO_REQUEST_HASHCAP 16u
#define UK_CAP_KEY_HASHES_DATA (1u << 26)  // PrikeySign modes 1 and 2 hash the message on the key
// PrikeySign takes UK_KEYOP_RAW on RSA keys: the bare private operation on a
// block of the modulus length, which the caller has padded itself (PSS, OAEP).
// The token modules offer the paddings they build on it only when this is set.
#define UK_CAP_RAW_RSA_SIGN (1u << 27)

#pragma pack(push, 1)
typedef struct UK_DEVICE_INFO {
  uint8_t byRequest;        // 0: set by the caller
  uint8_t abReserved1[39];  // 1: zero
  uint8_t abSerial[32];     // 40: serial number bytes (ASCII), not NUL-terminated when 32 long
  uint32_t ulSerialLen;     // 72: number of serial bytes used
  uint8_t byHwMajor;        // 76
  uint8_t byHwMinor;        // 77
  uint8_t byFwMajor;        // 78
  uint8_t byFwMinor;        // 79
  uint8_t abReserved2[16];  // 80: zero
  uint32_t ulCapabilities;  // 96: UK_CAP_* bits
  uint8_t abReserved3[28];  // 100: zero
} UK_DEVICE_INFO;
#pragma pack(pop)

// ---------------------------------------------------------------------------
// PINs

#define UK_PIN_USER 1u
#define UK_PIN_SO 2u  // the administrator PIN
#define UK_PIN_MAX_LEN 32u
// GetRetryTimes answer: bits 0-7 tries left, bits 8-15 the retry limit,
// bit 24 set while the PIN is still the one set by the issuer (never changed
// by its holder through ModifyPIN).
#define UK_RETRY_LEFT(x) ((x)&0xFFu)
#define UK_RETRY_LIMIT(x) (((x) >> 8) & 0xFFu)
#define UK_RETRY_DEFAULT_PIN (1u << 24)

// ---------------------------------------------------------------------------
// Containers and key files

#define UK_MAX_CONTAINERS 8u
#define UK_CONTAINER_NAME_LEN 128u
#define UK_CONTAINER_ID_LEN 127u

// Size codes in bytes 3 and 4: RSA bits / 1024, SM2 bits / 256, 0 = no key.
// Key-file IDs are 2 bytes: a type byte and a place byte. The key assigns the
// place bytes when it creates the container (each pair has its own place) and
// finds key files by the place byte alone, so callers may pass the record's
// own field or a copy whose first byte they replaced with the type byte.
// WriteContainer never changes the file-ID fields.
#define UK_FILE_RSA_PUBLIC 0x02u
#define UK_FILE_RSA_PRIVATE 0x03u
#define UK_FILE_SM2_PUBLIC 0x11u
#define UK_FILE_SM2_PRIVATE 0x12u
#define UK_FILE_CERTIFICATE 0x30u

// Container record: 273 bytes. Read and written by EnumContainer,
// CreateContainer, ReadContainer, WriteContainer and DeleteContainer.
// Containers are numbered from 1; byIndex 0 means "not yet on the key".
#pragma pack(push, 1)
typedef struct UK_CONTAINER_RECORD {
  uint8_t byZero;                      // 0: always 0
  uint8_t byIndex;                     // 1: container index, set by the library
  uint8_t byAlgorithm;                 // 2: UK_ALG_RSA or UK_ALG_SM2 (0 while empty)
  uint8_t byExchangeSize;              // 3: exchange (encryption) pair size code
  uint8_t bySignatureSize;             // 4: signature pair size code
  uint8_t abExchangePublic[2];         // 5: key-file ID of the exchange public key
  uint8_t abExchangePrivate[2];        // 7: exchange private key
  uint8_t abExchangeCert[2];           // 9: exchange certificate
  uint8_t abSignaturePublic[2];        // 11: signature public key
  uint8_t abSignaturePrivate[2];       // 13: signature private key
  uint8_t abSignatureCert[2];          // 15: signature certificate
  char szName[UK_CONTAINER_NAME_LEN];  // 17: NUL-terminated
  uint8_t byIdLen;                     // 145: 0 = the name serves as ID
  uint8_t abId[UK_CONTAINER_ID_LEN];   // 146
} UK_CONTAINER_RECORD;
#pragma pack(pop)

// WriteContainer field mask.
#define UK_CONTAINER_HEADER 0x10000u  // offsets 2-16: algorithm and size codes (file IDs are kept)
#define UK_CONTAINER_NAME 0x20000u
#define UK_CONTAINER_ID 0x40000u

// ---------------------------------------------------------------------------
// Data objects

#define UK_MAX_DATA_OBJECTS 8u
#define UK_DATA_LABEL_LEN 128u
#define UK_DATA_OID_LEN 127u
#define UK_DATA_VALUE_MAX 65535u  // the record holds the value length in 16 bits
#define UK_DATA_APPLICATION_MAX 4096u

// Data-object record: 264 bytes (EnumDataObj returns up to 8). Objects are
// numbered from 1. A record whose byIndex is 0 names its object by label
// (the first object with that label), which is how file-style callers address
// objects they have not enumerated.
#pragma pack(push, 1)
typedef struct UK_DATA_OBJECT_RECORD {
  uint8_t byZero;                   // 0: always 0
  uint8_t byIndex;                  // 1: set by the library on create
  uint8_t byPrivate;                // 2: CKA_PRIVATE; reading such an object needs the user login
  uint8_t byModifiable;             // 3: CKA_MODIFIABLE (recorded; the key does not enforce it)
  uint8_t byFlags;                  // 4: further flag byte, stored and returned as given
  uint8_t byReserved;               // 5: 0
  uint8_t abValueLen[2];            // 6: value length, big-endian, filled by the library
  char szLabel[UK_DATA_LABEL_LEN];  // 8: NUL-terminated
  uint8_t byOidLen;                 // 136
  uint8_t abOid[UK_DATA_OID_LEN];   // 137
} UK_DATA_OBJECT_RECORD;
#pragma pack(pop)

// ReadDataObj / WriteDataObj field flags. The record parts may be combined;
// the two areas are read or written one per call through the buffer.
#define UK_DATA_HEADER 0x10000u  // offsets 0-7 (flags; the value length is the key's)
#define UK_DATA_LABEL 0x20000u
#define UK_DATA_OID 0x40000u          // the object-ID bytes (offsets 136-263)
#define UK_DATA_RECORD 0x70000u       // the whole record
#define UK_DATA_APPLICATION 0x80000u  // CKA_APPLICATION area
#define UK_DATA_VALUE 0x100000u       // CKA_VALUE area

// ---------------------------------------------------------------------------
// Asymmetric keys

#define UK_USAGE_VERIFY 1u
#define UK_USAGE_DECRYPT 2u
#define UK_USAGE_SIGN 4u
#define UK_USAGE_ENCRYPT 8u
#define UK_KEYOP_RAW 1u    // RSA: the bare modular operation; the whole block comes back
#define UK_KEYOP_PKCS1 2u  // RSA: PKCS#1 v1.5 (type 1 for signatures, type 2 for encryption); SM2: always this

// UK_ASYM_KEY_SPEC, the key record for AsymKeyInit: 32 bytes, zero-filled by the caller.
typedef struct UK_ASYM_KEY_SPEC {
  uint8_t byAlgorithm;         // 0: UK_ALG_RSA or UK_ALG_SM2 (container byte 2)
  uint8_t byUsage;             // 1: UK_USAGE_*
  uint8_t byOperation;         // 2: UK_KEYOP_PKCS1, or UK_KEYOP_RAW for the raw RSA operation
  uint8_t abReserved1[5];      // 3
  const uint8_t* pbKeyFileId;  // 8: the pair's private key-file ID (container offset 7 or 13);
                               //    verify and encrypt use that pair's public key
  uint32_t ulKeyLen;           // 16: RSA key length in bytes (size code x 128); 0 for SM2
  uint8_t abReserved2[12];     // 20
} UK_ASYM_KEY_SPEC;

// PrikeySign modes. Mode 0 signs what the caller gives (RSA: the DigestInfo
// block, which the key pads; SM2: the 32-byte digest e). Modes 1 and 2 hand the
// whole message to a key that reports UK_CAP_KEY_HASHES_DATA: the key computes
// SM3(Z || M) with the default signer ID 1234567812345678 and signs that;
// mode 1 marks an XML message, mode 2 any other (both are signed alike).
#define UK_SIGN_GIVEN 0u
#define UK_SIGN_MESSAGE_XML 1u
#define UK_SIGN_MESSAGE 2u

// Public-key blob for ImportPublicKey / ExportPublicKey.
// RSA: ulBits 1024 or 2048; pbX receives / holds the modulus (ulBits / 8
//      bytes, big-endian); pbY the public exponent as 4 bytes big-endian.
// SM2: ulBits 256; pbX and pbY the point's coordinates, 32 bytes each.
typedef struct UK_PUBLIC_KEY_BLOB {
  uint32_t ulBits;
  uint8_t* pbX;
  uint8_t* pbY;
} UK_PUBLIC_KEY_BLOB;

// RSA private-key blob for ImportPrivateKey (algorithm UK_ALG_RSA): every
// pointer addresses the value's significant bytes, big-endian: modulus,
// public and private exponent ulBits / 8 bytes each, the five CRT values
// ulBits / 16 bytes each. The key checks that the parts belong together.
typedef struct UK_RSA_PRIVATE_KEY_BLOB {
  uint32_t ulBits;
  const uint8_t* pbModulus;
  const uint8_t* pbPublicExponent;
  const uint8_t* pbPrivateExponent;
  const uint8_t* pbPrime1;
  const uint8_t* pbPrime2;
  const uint8_t* pbExponent1;
  const uint8_t* pbExponent2;
  const uint8_t* pbCoefficient;
} UK_RSA_PRIVATE_KEY_BLOB;

// SM2 private-key blob for ImportPrivateKey (algorithm UK_ALG_SM2): ulBits 256
// and the 32-byte private value d. The key derives the public point itself.
typedef struct UK_SM2_PRIVATE_KEY_BLOB {
  uint32_t ulBits;
  const uint8_t* pbD;
} UK_SM2_PRIVATE_KEY_BLOB;

// SM2 ciphertext as PrikeyDec takes it and PubkeyEnc returns it:
// 04 || x1 (32) || y1 (32) || C2 || C3 (32), that is plaintext length + 97.
#define UK_SM2_CIPHER_OVERHEAD 97u
#define UK_SM2_SIGNATURE_LEN 64u  // r (32) || s (32)

// ---------------------------------------------------------------------------
// Symmetric ciphers

#define UK_SYM_ECB 0x41u
#define UK_SYM_CBC 0x42u
#define UK_SYM_NO_PADDING 1u
#define UK_SYM_PKCS7_PADDING 2u

// UK_SYM_KEY_SPEC, the key record for SymEncryptInit / SymDecryptInit: 32 bytes.
// Algorithms: UK_ALG_DES (8-byte key), UK_ALG_3DES (16 or 24), UK_ALG_AES
// (16, 24 or 32), UK_ALG_SM4 (16). The IV is one block (8 bytes for DES and
// Triple-DES, 16 otherwise) and is read only in CBC mode.
typedef struct UK_SYM_KEY_SPEC {
  uint8_t byAlgorithm;     // 0
  uint8_t byMode;          // 1: UK_SYM_ECB or UK_SYM_CBC
  uint8_t byPadding;       // 2: UK_SYM_PKCS7_PADDING or UK_SYM_NO_PADDING
  uint8_t abReserved1[5];  // 3
  const uint8_t* pbKey;    // 8
  uint32_t ulKeyLen;       // 16
  uint32_t ulReserved2;    // 20
  const uint8_t* pbIV;     // 24
} UK_SYM_KEY_SPEC;

// ---------------------------------------------------------------------------
// APDUs understood by SendAPDUCmd (class byte 0xB0). The response buffer
// receives 2 leading bytes (the data length, big-endian), the data, and the
// 2 status bytes; a status other than 90 00 also comes back as the code
// 0x80000000 | status word.

#define UK_APDU_CLA 0xB0u
#define UK_APDU_INS_CIPHER 0x9Bu   // P1 0 start (P2 = cipher code), 1 send a chunk, 2 fetch its result
#define UK_APDU_INS_SERIAL 0x61u   // B0 61 00 00 Le: serial number
#define UK_APDU_INS_UNBLOCK 0x22u  // B0 22 00 01 Lc PIN: new user PIN (administrator logged in)
#define UK_APDU_INS_CLEAR 0x99u    // B0 99 00 00: log every PIN out on this handle
#define UK_APDU_CIPHER_START 0x00u
#define UK_APDU_CIPHER_SEND 0x01u
#define UK_APDU_CIPHER_FETCH 0x02u
#define UK_APDU_CIPHER_DECRYPT 0x80u  // added to a cipher code for decryption
#define UK_APDU_SM4_ECB 0x01u
#define UK_APDU_SM4_CBC 0x11u
#define UK_APDU_SM1_ECB 0x00u    // SM4-ECB stand-in (SM1 is not public)
#define UK_APDU_SM1_CBC 0x10u    // SM4-CBC stand-in
#define UK_APDU_SSF33_ECB 0x04u  // refused: 0x80006A81
#define UK_APDU_SSF33_CBC 0x14u  // refused: 0x80006A81
#define UK_APDU_CHUNK_MAX 128u
#define UK_APDU_RESPONSE_OVERHEAD 4u

// ---------------------------------------------------------------------------
// The function list. Slot n lives at byte offset 8 * n; slots the token
// modules never call are reserved (null).

// The table keeps each entry's parameters aligned under its name.
// clang-format off
typedef struct UK_FUNCTION_LIST {
  void* pReserved0;
  // 1: Initialize(name or null). Call once before anything else. Each
  //    caller in a process (each token module) calls it once for itself.
  UK_RV (*Initialize)(const char* pszName);
  // 2: Finalize(null). Matches one Initialize; the last one closes every
  //    handle still open. A Finalize with no Initialize left does nothing.
  UK_RV (*Finalize)(void* pReserved);
  // 3: fills up to *pulCount cells of UK_DEVICE_NAME_CELL bytes with the names
  //    of plugged keys and sets *pulCount to the number filled. A null pszNames
  //    returns the number of plugged keys.
  UK_RV (*UK_USB_EnumDevice)(char* pszNames, uint32_t* pulCount);
  // 4, 5
  UK_RV (*OpenDevice)(const char* pszName, UK_HANDLE* phDev);
  UK_RV (*CloseDevice)(UK_HANDLE hDev);
  void* pReserved6;
  // 7: one command APDU; *pulResponseLen is the room in pbResponse on entry and
  //    the bytes written on return.
  UK_RV (*SendAPDUCmd)(UK_HANDLE hDev, const uint8_t* pbCommand, uint32_t ulCommandLen,
                       uint8_t* pbResponse, uint32_t* pulResponseLen);
  // 8: label as NUL-terminated text; *pulLen is the room on entry and the text
  //    length (without NUL) on return. A null buffer, or too little room
  //    (UKR_BUFFER_TOO_SMALL), reports the room needed (length + 1).
  // 9: label bytes and length (at most 63); needs no login.
  UK_RV (*GetLabel)(UK_HANDLE hDev, char* pszLabel, uint32_t* pulLen);
  UK_RV (*SetLabel)(UK_HANDLE hDev, const char* pszLabel, uint32_t ulLen);
  // 10
  UK_RV (*GetDevInfo)(UK_HANDLE hDev, UK_DEVICE_INFO* pInfo);
  void* pReserved11[13];  // 11-23
  // 24: needs nothing else; a wrong old PIN counts as a failed try.
  UK_RV (*ModifyPIN)(UK_HANDLE hDev, uint32_t ulPinType, uint32_t ulPinType2,
                     const uint8_t* pbOldPin, uint32_t ulOldLen,
                     const uint8_t* pbNewPin, uint32_t ulNewLen);
  // 25: sets a new user PIN; the administrator must be logged in on hDev.
  UK_RV (*ResetUserPIN)(UK_HANDLE hDev, uint32_t ulPinType, uint32_t ulPinType2,
                        const uint8_t* pbNewPin, uint32_t ulNewLen);
  void* pReserved26;
  // 27-29. Logins belong to the device handle.
  UK_RV (*Login)(UK_HANDLE hDev, uint32_t ulPinType, uint32_t ulPinType2,
                 const uint8_t* pbPin, uint32_t ulPinLen);
  UK_RV (*Logout)(UK_HANDLE hDev, uint32_t ulPinType, uint32_t ulPinType2);
  UK_RV (*GetRetryTimes)(UK_HANDLE hDev, uint32_t ulPinType, uint32_t ulPinType2, uint32_t* pulInfo);
  void* pReserved30[2];  // 30, 31
  // 32: algorithm codes (UK_ALG_*); *pulCount is the room on entry.
  UK_RV (*GetAlgList)(UK_HANDLE hDev, uint32_t* pulAlgs, uint32_t* pulCount);
  void* pReserved33;
  // 34, 35. GenerateKeyPair needs the user login; bits 1024/2048 (RSA) or 256
  //    (SM2); the two key-file IDs name the pair; the library rewrites their
  //    type bytes and records the algorithm and size code in the container.
  UK_RV (*GenRandom)(UK_HANDLE hDev, uint8_t* pbRandom, uint32_t ulLen);
  UK_RV (*GenerateKeyPair)(UK_HANDLE hDev, uint32_t ulAlgorithm, uint32_t ulBits,
                           uint32_t ulReserved1, uint32_t ulReserved2,
                           uint8_t* pbPublicFileId, uint8_t* pbPrivateFileId);
  void* pReserved36;
  // 37: pBlob is a UK_RSA_PRIVATE_KEY_BLOB or UK_SM2_PRIVATE_KEY_BLOB. Needs the user login.
  UK_RV (*ImportPrivateKey)(UK_HANDLE hDev, uint32_t ulAlgorithm, const uint8_t* pbFileId, const void* pBlob);
  void* pReserved38[3];  // 38-40
  // 41: fills the buffers of a UK_PUBLIC_KEY_BLOB. 42: imports one (user login).
  UK_RV (*ExportPublicKey)(UK_HANDLE hDev, uint32_t ulAlgorithm, const uint8_t* pbFileId, UK_PUBLIC_KEY_BLOB* pBlob);
  UK_RV (*ImportPublicKey)(UK_HANDLE hDev, uint32_t ulAlgorithm, const uint8_t* pbFileId, const UK_PUBLIC_KEY_BLOB* pBlob);
  // 43-48. Init(hDev, key record, &cipher handle, 0); Update and Final take in/out
  //    lengths; Final ends the cipher handle on success.
  UK_RV (*SymEncryptInit)(UK_HANDLE hDev, const UK_SYM_KEY_SPEC* pSpec, UK_HANDLE* phCipher, uint32_t ulReserved);
  UK_RV (*SymEncryptUpdate)(UK_HANDLE hCipher, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  UK_RV (*SymEncryptFinal)(UK_HANDLE hCipher, uint8_t* pbOut, uint32_t* pulOutLen);
  UK_RV (*SymDecryptInit)(UK_HANDLE hDev, const UK_SYM_KEY_SPEC* pSpec, UK_HANDLE* phCipher, uint32_t ulReserved);
  UK_RV (*SymDecryptUpdate)(UK_HANDLE hCipher, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  UK_RV (*SymDecryptFinal)(UK_HANDLE hCipher, uint8_t* pbOut, uint32_t* pulOutLen);
  // 49, 50. The key handle serves one operation, then AsymKeyFinal (always).
  UK_RV (*AsymKeyInit)(UK_HANDLE hDev, const UK_ASYM_KEY_SPEC* pSpec, UK_HANDLE* phKey);
  UK_RV (*AsymKeyFinal)(UK_HANDLE hKey);
  // 51-54. ulMode and ulHashAlg: see UK_SIGN_*; a non-zero ulHashAlg
  //    (UK_ALG_MD5/SHA1/SHA256 for RSA, UK_ALG_SM3 for SM2) makes the key hash
  //    pbData first. Sign and decrypt need the user login.
  UK_RV (*PubkeyVerify)(UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbData,
                        uint32_t ulDataLen, const uint8_t* pbSignature, uint32_t ulSignatureLen);
  UK_RV (*PrikeyDec)(UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbIn,
                     uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  UK_RV (*PrikeySign)(UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbData,
                      uint32_t ulDataLen, uint8_t* pbSignature, uint32_t* pulSignatureLen);
  UK_RV (*PubkeyEnc)(UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t* pbIn,
                     uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  // 55-57. HashFinal with a null pbDigest reports the length and keeps the
  //    handle; a successful HashFinal ends it.
  UK_RV (*HashInit)(UK_HANDLE hDev, uint32_t ulAlgorithm, UK_HANDLE* phHash);
  UK_RV (*HashUpdate)(UK_HANDLE hHash, const uint8_t* pbData, uint32_t ulLen);
  UK_RV (*HashFinal)(UK_HANDLE hHash, uint8_t* pbDigest, uint32_t* pulLen);
  // 58: a number that changes whenever the key's containers, key files,
  //    certificates or data objects change, through any handle or process.
  //    A caller may keep what it enumerated while the number stays the same.
  //    UKR_NOT_SUPPORTED when the library cannot watch the key at the moment:
  //    the caller then enumerates every time.
  UK_RV (*GetObjectGeneration)(UK_HANDLE hDev, uint32_t* pulGeneration);
  // 59: 0 when the name is a plugged key.
  UK_RV (*CheckDevice)(const char* pszName);
  // 60: wipes containers, keys, certificates and data objects; sets the
  //    administrator PIN (pbSoPin), the user PIN (none when pbUserPin is null),
  //    both retry limits (1-15) and the label. Needs PrepareInit first.
  UK_RV (*InitToken)(UK_HANDLE hDev, const uint8_t* pbSoPin, uint32_t ulSoPinLen, uint32_t ulSoRetry,
                     const uint8_t* pbUserPin, uint32_t ulUserPinLen, uint32_t ulUserRetry,
                     const char* pszLabel, uint32_t ulReserved);
  // 61: checks the administrator PIN and arms InitToken on this handle.
  //    pReserved: callers pass the device handle again; it is not used.
  UK_RV (*PrepareInit)(UK_HANDLE hDev, void* pReserved, const uint8_t* pbSoPin, uint32_t ulSoPinLen);
  // 62: the key has one application, which is always selected; kept for callers that select it.
  UK_RV (*SelectApp)(UK_HANDLE hDev);
  // 63-67. EnumContainer fills up to *pulCount records. CreateContainer takes
  //    the name (and ID) and fills the rest, or returns UKR_CONTAINER_EXISTS with
  //    the existing record. ReadContainer / DeleteContainer find the record by
  //    byIndex. Create, write and delete need the user login.
  UK_RV (*EnumContainer)(UK_HANDLE hDev, UK_CONTAINER_RECORD* pRecords, uint32_t* pulCount);
  UK_RV (*CreateContainer)(UK_HANDLE hDev, UK_CONTAINER_RECORD* pRecord);
  UK_RV (*DeleteContainer)(UK_HANDLE hDev, const UK_CONTAINER_RECORD* pRecord);
  UK_RV (*ReadContainer)(UK_HANDLE hDev, UK_CONTAINER_RECORD* pRecord);
  UK_RV (*WriteContainer)(UK_HANDLE hDev, const UK_CONTAINER_RECORD* pRecord, uint32_t ulMask);
  // 68-70. Certificates by the container's certificate file ID (DER, at most 4096 bytes).
  UK_RV (*WriteCert)(UK_HANDLE hDev, const uint8_t* pbFileId, const uint8_t* pbCert, uint32_t ulLen);
  UK_RV (*ReadCert)(UK_HANDLE hDev, const uint8_t* pbFileId, uint8_t* pbCert, uint32_t* pulLen);
  UK_RV (*DeleteCert)(UK_HANDLE hDev, const uint8_t* pbFileId);
  void* pReserved71[5];  // 71-75
  // 76-80. Data objects; see UK_DATA_* for the field flags. Create, write
  //    and delete need the user login, and so does reading the areas of a
  //    private object.
  UK_RV (*EnumDataObj)(UK_HANDLE hDev, UK_DATA_OBJECT_RECORD* pRecords, uint32_t* pulCount);
  UK_RV (*CreateDataObj)(UK_HANDLE hDev, UK_DATA_OBJECT_RECORD* pRecord);
  UK_RV (*DeleteDataObj)(UK_HANDLE hDev, const UK_DATA_OBJECT_RECORD* pRecord);
  UK_RV (*ReadDataObj)(UK_HANDLE hDev, UK_DATA_OBJECT_RECORD* pRecord, uint32_t ulField,
                       uint8_t* pbData, uint32_t* pulLen);
  UK_RV (*WriteDataObj)(UK_HANDLE hDev, const UK_DATA_OBJECT_RECORD* pRecord, uint32_t ulField,
                        const uint8_t* pbData, uint32_t ulLen);
} UK_FUNCTION_LIST;
// clang-format on

typedef UK_RV (*UK_GET_FUNCTION_LIST)(UK_FUNCTION_LIST** ppList);
#define UK_LIBRARY_FILE "libORVA_UKEY_LIB.so"
#define UK_GET_FUNCTION_LIST_NAME "ukGetFunctionList"

// The one export of libORVA_UKEY_LIB.so: points *ppList at the library's
// static table (owned by the library, valid while it stays loaded).
UK_RV ukGetFunctionList(UK_FUNCTION_LIST** ppList);

// ---------------------------------------------------------------------------
// Layout checks: the token modules compute these offsets by hand.
#ifdef __cplusplus
#define UK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define UK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
UK_STATIC_ASSERT(sizeof(void*) == 8, "the device library contract is 64-bit");
UK_STATIC_ASSERT(sizeof(UK_CONTAINER_RECORD) == 273, "container record");
UK_STATIC_ASSERT(offsetof(UK_CONTAINER_RECORD, abExchangePublic) == 5, "container record");
UK_STATIC_ASSERT(offsetof(UK_CONTAINER_RECORD, abSignatureCert) == 15, "container record");
UK_STATIC_ASSERT(offsetof(UK_CONTAINER_RECORD, szName) == 17, "container record");
UK_STATIC_ASSERT(offsetof(UK_CONTAINER_RECORD, byIdLen) == 145, "container record");
UK_STATIC_ASSERT(offsetof(UK_CONTAINER_RECORD, abId) == 146, "container record");
UK_STATIC_ASSERT(sizeof(UK_DATA_OBJECT_RECORD) == 264, "data-object record");
UK_STATIC_ASSERT(offsetof(UK_DATA_OBJECT_RECORD, abValueLen) == 6, "data-object record");
UK_STATIC_ASSERT(offsetof(UK_DATA_OBJECT_RECORD, szLabel) == 8, "data-object record");
UK_STATIC_ASSERT(offsetof(UK_DATA_OBJECT_RECORD, byOidLen) == 136, "data-object record");
UK_STATIC_ASSERT(offsetof(UK_DATA_OBJECT_RECORD, abOid) == 137, "data-object record");
UK_STATIC_ASSERT(offsetof(UK_DEVICE_INFO, abSerial) == 40, "device information record");
UK_STATIC_ASSERT(offsetof(UK_DEVICE_INFO, ulSerialLen) == 72, "device information record");
UK_STATIC_ASSERT(offsetof(UK_DEVICE_INFO, byHwMajor) == 76, "device information record");
UK_STATIC_ASSERT(offsetof(UK_DEVICE_INFO, byFwMinor) == 79, "device information record");
UK_STATIC_ASSERT(offsetof(UK_DEVICE_INFO, ulCapabilities) == 96, "device information record");
UK_STATIC_ASSERT(sizeof(UK_DEVICE_INFO) == 128, "device information record");
UK_STATIC_ASSERT(sizeof(UK_ASYM_KEY_SPEC) == 32, "UK_ASYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_ASYM_KEY_SPEC, byOperation) == 2, "UK_ASYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_ASYM_KEY_SPEC, pbKeyFileId) == 8, "UK_ASYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_ASYM_KEY_SPEC, ulKeyLen) == 16, "UK_ASYM_KEY_SPEC layout");
UK_STATIC_ASSERT(sizeof(UK_SYM_KEY_SPEC) == 32, "UK_SYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_SYM_KEY_SPEC, pbKey) == 8, "UK_SYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_SYM_KEY_SPEC, ulKeyLen) == 16, "UK_SYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_SYM_KEY_SPEC, pbIV) == 24, "UK_SYM_KEY_SPEC layout");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, Initialize) == 1 * 8, "slot 1");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, UK_USB_EnumDevice) == 3 * 8, "slot 3");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, SendAPDUCmd) == 7 * 8, "slot 7");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, GetDevInfo) == 10 * 8, "slot 10");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, ModifyPIN) == 24 * 8, "slot 24");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, Login) == 27 * 8, "slot 27");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, GetAlgList) == 32 * 8, "slot 32");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, GenRandom) == 34 * 8, "slot 34");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, ImportPrivateKey) == 37 * 8, "slot 37");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, ExportPublicKey) == 41 * 8, "slot 41");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, SymEncryptInit) == 43 * 8, "slot 43");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, AsymKeyInit) == 49 * 8, "slot 49");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, PubkeyVerify) == 51 * 8, "slot 51");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, HashInit) == 55 * 8, "slot 55");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, GetObjectGeneration) == 58 * 8, "slot 58");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, CheckDevice) == 59 * 8, "slot 59");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, SelectApp) == 62 * 8, "slot 62");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, EnumContainer) == 63 * 8, "slot 63");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, WriteContainer) == 67 * 8, "slot 67");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, WriteCert) == 68 * 8, "slot 68");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, DeleteCert) == 70 * 8, "slot 70");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, EnumDataObj) == 76 * 8, "slot 76");
UK_STATIC_ASSERT(offsetof(UK_FUNCTION_LIST, WriteDataObj) == 80 * 8, "slot 80");
UK_STATIC_ASSERT(sizeof(UK_FUNCTION_LIST) == 81 * 8, "81 slots");
#undef UK_STATIC_ASSERT

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DEVLIB_UKEYDEVICELIB_H
