// The GM/T 0016-2012 smart-key interface (SKF) as libMovraSKF.so offers it:
// base types, structures, blobs, algorithm identifiers, SAR_ result codes and
// the exported functions. ULONG is 32 bits; structures keep the natural
// alignment of their 32-bit fields. Written from the standard's public
// definitions; C-compatible.
#ifndef SKF_SKF_H
#define SKF_SKF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every base type below is a fixed-width <stdint.h> type, so each structure has the same size in
// 32-bit and 64-bit builds; only HANDLE and the pointer types follow the pointer width.
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
// BOOL is a four-byte signed integer, not the one-byte C++ bool: a BOOL argument or field is
// stored as 32 bits, and any nonzero value tests true in C.
typedef int32_t BOOL;
typedef uint8_t BYTE;
// Plain char, whose signedness the platform chooses; the name, label and serial fields of the
// structures are arrays of it.
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
// LPSTR points to non-const char, so in C++ a string literal needs a copy or a cast before it can
// be passed where the functions below take an LPSTR.
typedef CHAR* LPSTR;
// Handles are opaque pointer-sized values; those the module registers are 0x5000 + (n << 4) for a
// counter n that starts at 1, so the first is 0x5010 and the second 0x5020, never an address to
// dereference.
typedef void* HANDLE;
// DEVHANDLE, HAPPLICATION and HCONTAINER are plain aliases of void*, so the compiler accepts one
// kind where another is expected; the kind is checked only when a handle is looked up, as Find<T>
// does with a dynamic cast that yields null for a wrong type.
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
// Defined only when no earlier header has done so, so a platform's own TRUE and FALSE take
// precedence.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Sizes in bytes: 256 bytes hold a modulus of up to 2048 bits, and the private blob keeps each
// prime-related field at half that, 128 bytes.
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
// These three are in bits; the blobs divide by 8, so each coordinate and the ECC private key take
// 64 bytes.
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
// IV buffer size in bytes; BLOCKCIPHERPARAM.IV has exactly this length.
#define MAX_IV_LEN 32

// Algorithm identifiers (GM/T 0006).
#define SGD_SM1_ECB 0x00000101u
// The low byte names the mode (0x01 ECB, 0x02 CBC, 0x04 CFB, 0x08 OFB, 0x10 MAC) and the next byte
// the cipher (0x01 SM1, 0x02 SSF33, 0x04 SMS4), so SGD_SMS4_CBC is 0x0400 | 0x02 = 0x402.
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
// Only ECB and CBC are defined for SSF33.
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SMS4_ECB 0x00000401u
#define SGD_SMS4_CBC 0x00000402u
#define SGD_SMS4_CFB 0x00000404u
#define SGD_SMS4_OFB 0x00000408u
#define SGD_SMS4_MAC 0x00000410u
// Asymmetric identifiers sit above the symmetric ones: RSA in the third byte, and the SM2 variants
// as bits 0x01, 0x02 and 0x04 of the second byte under 0x02 in the third, 0x20100 to 0x20400.
#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u
#define SGD_SM2_2 0x00020200u
#define SGD_SM2_3 0x00020400u
// Hash identifiers are the single low bits 1, 2 and 4 with a zero second byte, so none of them
// equals a symmetric identifier, each of which has a nonzero second byte.
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

// PIN types, device states and events.
#define ADMIN_TYPE 0
// ulPINType arguments of the access-control calls take ADMIN_TYPE or USER_TYPE.
#define USER_TYPE 1
// Device states are the plain values 0, 1 and 2, not bit flags to be combined.
#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u
// Access-right values: SECURE_ANYONE_ACCOUNT, 0xFF, has both the admin bit 0x01 and the user bit
// 0x10 set, while SECURE_NEVER_ACCOUNT has neither.
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

// Two one-byte fields, so VERSION is 2 bytes with alignment 1 and adds no padding where it is
// embedded.
typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

// Laid out as the asserts at the end check: 2 + 64 + 64 + 32 + 32 puts HWVersion at 194 and
// FirmwareVersion at 196; byte 198 is padded up to 200 so the eight ULONG fields start aligned,
// ending at 232.
typedef struct Struct_DEVINFO {
  VERSION Version;
  // The text fields are fixed arrays; a value that fills its whole array leaves no room for a
  // terminating NUL inside it.
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  // Reserved runs from 232 to 296, a multiple of 4, so the structure ends without tail padding.
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

// Two ULONGs, the 256-byte modulus at 8 and the 4-byte exponent at 264 make 268 bytes whatever the
// key size, so a smaller key leaves part of the arrays unused.
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// Its first 268 bytes match the public blob field for field; a 256-byte private exponent follows,
// then five 128-byte fields from 524 up to 1164.
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

// BitLen then two 64-byte coordinates, 132 bytes; CHashHandle::Start reads a 256-bit key from the
// last 32 bytes of each coordinate.
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

// 68 bytes: BitLen and a 64-byte private key array.
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

// X and Y at 0 and 64, the 32-byte HASH at 128, then CipherLen at 160 and the cipher bytes from
// 164.
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  // sizeof is 168 because the struct is padded to a multiple of 4 after Cipher at 164, so bytes
  // 164 to 167 lie inside it and a longer ciphertext runs past sizeof.
  BYTE Cipher[1];  // CipherLen bytes follow: callers allocate the blob with room for them
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

// r and s are 64 bytes each, 128 in all, with no length field.
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

// 44 bytes: the 32-byte IV, then IVLen, PaddingType and FeedBitLen; SKF_EncryptInit and
// SKF_DecryptInit take it by value, so the caller's copy is never changed.
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  // The session-key code logs IVLen and FeedBitLen, sends the first 16 IV bytes for its CBC
  // entries, and keeps PaddingType for the data calls: nonzero pads on encrypt and strips on
  // decrypt, while 0 still pads a partial last block.
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

// The 12-byte header and the 64-byte encrypted key put PubKey at 76; its 132 bytes put the
// embedded cipher blob at 208, so the whole is 376 bytes and that blob's Cipher has only the bytes
// within its own 168.
typedef struct SKF_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

// A 32-byte name, then size and the two rights fields at 32, 36 and 40: 44 bytes.
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

// Result codes.
#define SAR_OK 0x00000000u
// Zero is success; each failure code below is 0x0A000000 plus a serial number, 0x01 to 0x32, so a
// set high part marks an error.
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
// Returned by the session-key calls when the key's device handle is no longer registered.
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
// What the session-key Encrypt and Decrypt return for input over their per-call limit or, on
// decrypt, input that is not whole 16-byte blocks.
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
// What Decrypt returns when the last plaintext byte, read as the pad length, is 0 or longer than
// the plaintext.
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

// Default visibility exports a symbol from the shared object, so functions marked with it stay
// callable from outside even when the build hides everything else.
#define SKF_API __attribute__((visibility("default")))

// Devices
SKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
// Every function returns a ULONG; inside the extern "C" block each keeps its unmangled C name, so
// C and C++ callers link to the same symbols.
SKF_API ULONG SKF_CancelWaitForDevEvent(void);
// Buffer-and-length pairs such as szNameList with pulSize pass the length by pointer, so the call
// can write a length back to the caller.
SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
// The new handle comes back through phDev, a pointer the caller supplies.
SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
SKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
SKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev);
SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
// Access control
SKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
SKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
SKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                            ULONG* pulRetryCount);
SKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
SKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
SKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount);
SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
// Applications
SKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                    LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION* phApplication);
SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication);
// Files
SKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                             ULONG ulWriteRights);
SKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
SKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                           ULONG* pulOutLen);
SKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);
// Containers
SKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
SKF_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
SKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
SKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
SKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
// Cryptographic services
SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
SKF_API ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
SKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                   BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
SKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                              ULONG* pulSignLen);
SKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            BYTE* pbSignature, ULONG ulSignLen);
SKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                      ULONG* pulDataLen, HANDLE* phSessionKey);
SKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
SKF_API ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
SKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
SKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
SKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            ECCSIGNATUREBLOB* pSignature);
SKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                      ECCCIPHERBLOB* pData, HANDLE* phSessionKey);
SKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);
SKF_API ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                                BYTE* pbPlainText, ULONG* pulPlainTextLen);
SKF_API ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                             ECCSIGNATUREBLOB* pSignature);
SKF_API ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               ECCSIGNATUREBLOB* pSignature);
SKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                               HANDLE* phAgreementHandle);
// Takes its container as a plain HANDLE; since HCONTAINER is the same type, both spellings accept
// the same values.
SKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                     BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
SKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                     HANDLE* phKeyHandle);
SKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
SKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                   HANDLE* phKey);
SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
// By value: the 44-byte BLOCKCIPHERPARAM is copied into each call, unlike SKF_MacInit below, which
// takes a pointer.
SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
SKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen);
// The Final calls take only a handle and an output buffer with its length, no further input data.
SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
SKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                ULONG* pulDataLen);
SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
// Besides the algorithm, DigestInit takes a public key blob and an ID, the same inputs
// CHashHandle::Start uses to compute the value it hashes ahead of any data.
SKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                             ULONG ulIDLen, HANDLE* phHash);
SKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
SKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
SKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
SKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
SKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle);
// Module-specific: a fixed 30-byte authentication value.
SKF_API ULONG GetAuthCode(BYTE* pbCode, ULONG* pulLen);

// Layout checks.
#ifdef __cplusplus
#define SKF_STATIC_ASSERT(c, m) static_assert(c, m)
#else
// C11 spelling of the same check; the macro is undefined after the asserts so it does not leak
// into files that include this header.
#define SKF_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
// Compile-time layout checks: a change to any field's type or size that moves an offset stops the
// build here, in C and C++ alike.
SKF_STATIC_ASSERT(sizeof(ULONG) == 4, "ULONG is 32 bits");
SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION");
// Manufacturer at 2 follows the 2-byte VERSION; each later text offset adds the previous array's
// length: 2 + 64 = 66, + 64 = 130, + 32 = 162, + 32 = 194.
SKF_STATIC_ASSERT(offsetof(DEVINFO, Manufacturer) == 2, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Issuer) == 66, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, HWVersion) == 194, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, FirmwareVersion) == 196, "DEVINFO");
// 200, not 198: two padding bytes follow FirmwareVersion so AlgSymCap is 4-byte aligned.
SKF_STATIC_ASSERT(offsetof(DEVINFO, AlgSymCap) == 200, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, AlgAsymCap) == 204, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, AlgHashCap) == 208, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, DevAuthAlgId) == 212, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, TotalSpace) == 216, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, FreeSpace) == 220, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, MaxECCBufferSize) == 224, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, MaxBufferSize) == 228, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 232, "DEVINFO");
// 232 + 64 reserved bytes = 296.
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 296, "DEVINFO");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, BitLen) == 4, "RSAPUBLICKEYBLOB");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8, "RSAPUBLICKEYBLOB");
// 8 + 256 modulus bytes = 264.
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264, "RSAPUBLICKEYBLOB");
// 264 + 4 exponent bytes = 268, with no padding.
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268, "RSAPRIVATEKEYBLOB");
// 268 + 256 = 524, then + 128 for each of the five half-length fields: 652, 780, 908, 1036 and
// 1164.
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524, "RSAPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652, "RSAPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780, "RSAPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908, "RSAPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, "RSAPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4, "ECCPUBLICKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, "ECCPUBLICKEYBLOB");
// 4 + 64 + 64 = 132.
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4, "ECCPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, YCoordinate) == 64, "ECCCIPHERBLOB");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, HASH) == 128, "ECCCIPHERBLOB");
// The 64-, 64- and 32-byte arrays end at 160, already aligned for CipherLen.
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB");
// 165 bytes of fields, rounded up to 168 for the ULONG's alignment.
SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 168, "ECCCIPHERBLOB");
SKF_STATIC_ASSERT(offsetof(ECCSIGNATUREBLOB, s) == 64, "ECCSIGNATUREBLOB");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
SKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, IVLen) == 32, "BLOCKCIPHERPARAM");
SKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, PaddingType) == 36, "BLOCKCIPHERPARAM");
SKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40, "BLOCKCIPHERPARAM");
// 32 + 3 × 4 = 44.
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4, "ENVELOPEDKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8, "ENVELOPEDKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12, "ENVELOPEDKEYBLOB");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB");
// 76 + 132 = 208.
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB");
SKF_STATIC_ASSERT(offsetof(FILEATTRIBUTE, FileSize) == 32, "FILEATTRIBUTE");
SKF_STATIC_ASSERT(offsetof(FILEATTRIBUTE, WriteRights) == 40, "FILEATTRIBUTE");
// 32 + 3 × 4 = 44; ReadRights lies between the checked fields at 36.
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
#undef SKF_STATIC_ASSERT

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SKF_SKF_H
