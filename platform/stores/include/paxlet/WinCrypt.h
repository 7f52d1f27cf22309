// Certificate stores, certificate contexts and cryptographic providers in the
// call shapes of CryptoAPI, so the agent reads like the system it describes.
//
// Functions returning BOOL leave the reason of a failure in the thread's last
// error (GetLastError); the agent turns it into a code with
// NormalizeResultCode. Every handle and context handed out is released with
// its matching call (CertCloseStore, CertFreeCertificateContext,
// CryptReleaseContext, CryptDestroyKey, CryptDestroyHash); each accepts null.
//
// Stores live under the profile (see paxlet/Profile.h): one DER file per
// certificate named by its SHA-1 thumbprint, with a side file for its
// properties. Providers are listed in <profile>/providers.ini.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

using LONG = int32_t;
// Macros, as in Windows and in pkcs11.h, so either header may come first.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---- codes the stores and providers report ----------------------------------
constexpr HRESULT NTE_BAD_UID = MakeCode(0x80090001);
constexpr HRESULT NTE_BAD_HASH = MakeCode(0x80090002);
constexpr HRESULT NTE_BAD_KEY = MakeCode(0x80090003);
constexpr HRESULT NTE_BAD_LEN = MakeCode(0x80090004);
constexpr HRESULT NTE_BAD_FLAGS = MakeCode(0x80090009);
constexpr HRESULT NTE_BAD_TYPE = MakeCode(0x8009000A);
constexpr HRESULT NTE_BAD_KEY_STATE = MakeCode(0x8009000B);
constexpr HRESULT NTE_BAD_HASH_STATE = MakeCode(0x8009000C);
constexpr HRESULT NTE_EXISTS = MakeCode(0x8009000F);
constexpr HRESULT NTE_PERM = MakeCode(0x80090010);
constexpr HRESULT NTE_BAD_PROV_TYPE = MakeCode(0x80090014);
constexpr HRESULT NTE_PROV_TYPE_NOT_DEF = MakeCode(0x80090017);
constexpr HRESULT NTE_KEYSET_NOT_DEF = MakeCode(0x80090019);
constexpr HRESULT NTE_PROV_DLL_NOT_FOUND = MakeCode(0x8009001E);
constexpr HRESULT NTE_FAIL = MakeCode(0x80090020);
constexpr HRESULT SCARD_W_WRONG_CHV = MakeCode(0x8010006B);
constexpr HRESULT SCARD_W_CHV_BLOCKED = MakeCode(0x8010006C);
constexpr HRESULT SCARD_W_CARD_NOT_AUTHENTICATED = MakeCode(0x8010006F);
constexpr HRESULT CRYPT_E_UNEXPECTED_MSG_TYPE = MakeCode(0x8009200A);
constexpr HRESULT CRYPT_E_NO_DECRYPT_CERT = MakeCode(0x8009200C);
constexpr HRESULT CRYPT_E_BAD_MSG = MakeCode(0x8009200D);
constexpr HRESULT CRYPT_E_NO_KEY_PROPERTY = MakeCode(0x8009200B);
constexpr HRESULT CRYPT_E_SIGNER_NOT_FOUND = MakeCode(0x8009100E);
constexpr HRESULT CRYPT_E_BAD_ENCODE = MakeCode(0x80092002);
constexpr HRESULT CRYPT_E_FILE_ERROR = MakeCode(0x80092003);

// ---- certificate contexts ---------------------------------------------------
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// A certificate held by reference count. The encoded bytes stay valid while
// any reference is held; the parsed form is reached with CertContextX509.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  const BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Calendar time, 16 bytes, as the agent hands validity dates to its callers.
struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is 16 bytes");

// Where a certificate's private key lives (CERT_KEY_PROV_INFO_PROP_ID).
struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD dwKeySpec;
};

constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;

// New context over a copy of DER bytes (PEM is not accepted here); null on
// failure with CRYPT_E_ASN1_BADTAG or E_INVALIDARG as last error.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded);
// A new reference to the same context (properties shared); null in, null out.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Drops one reference; accepts null. Always TRUE.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// Two-pass property read: pvData null asks for the size in *pcbData. A
// missing property fails with CRYPT_E_NOT_FOUND; a short buffer with
// ERROR_MORE_DATA (234) and the needed size. CRYPT_KEY_PROV_INFO comes as the
// record followed by its strings in the same buffer.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
// Sets (pvData non-null) or removes (null) CERT_KEY_PROV_INFO_PROP_ID or
// CERT_FRIENDLY_NAME_PROP_ID (a UTF-16 text); a context from a persistent
// store writes its side file atomically.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData);
// Checks the validity period: -1 before notBefore, 1 after notAfter, 0 inside.
// pTimeToVerify null: now.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, PCCERT_CONTEXT pCertContext);

// ---- certificate stores -----------------------------------------------------
struct CertStoreHandle;
using HCERTSTORE = CertStoreHandle*;

// Store provider identifiers (CertOpenStore's first argument).
enum class CertStoreProvider { Msg = 1, Memory = 2, System = 10 };
constexpr CertStoreProvider CERT_STORE_PROV_MSG = CertStoreProvider::Msg;
constexpr CertStoreProvider CERT_STORE_PROV_MEMORY = CertStoreProvider::Memory;
constexpr CertStoreProvider CERT_STORE_PROV_SYSTEM_W = CertStoreProvider::System;
constexpr CertStoreProvider CERT_STORE_PROV_SYSTEM = CertStoreProvider::System;

constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

using HCRYPTPROV_LEGACY = uintptr_t;

// System stores: pvPara is the store name as UTF-16 ("MY", "CA", "ROOT";
// other names of letters and digits are allowed). The location comes from
// the flags, current user by default. Opening creates the folder unless
// CERT_STORE_OPEN_EXISTING_FLAG or CERT_STORE_READONLY_FLAG is given; a
// missing folder opened read-only is an empty store. The whole store is
// read once at opening; files that do not parse are skipped and traced.
// Local machine stores also hold the certificates the registry keeps under
// SOFTWARE\Microsoft\SystemCertificates\<name>\Certificates (value "Blob",
// a serialized element); deleting such a certificate deletes its key.
// Memory stores: pvPara is ignored. Message stores (CERT_STORE_PROV_MSG):
// pvPara is a decoded HCRYPTMSG (paxlet/CryptMsg.h); a memory store holding
// the message's certificates.
HCERTSTORE CertOpenStore(CertStoreProvider lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
// Accepts null. Contexts still referenced stay valid after the close.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// Enumerates in a stable order (by SHA-1 thumbprint). Frees pPrevCertContext
// and returns a new reference, or null with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// Adds a copy of the certificate and its properties. CERT_STORE_ADD_NEW
// refuses an existing copy with CRYPT_E_EXISTS; USE_EXISTING keeps it;
// REPLACE_EXISTING and ALWAYS replace it. A read-only store or one the user
// may not write fails with E_ACCESSDENIED's number (5).
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// Removes the certificate from the store it was enumerated from and frees
// the reference (also on failure).
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// A serialized store element (property entries {id, 1, length, value},
// little-endian, the certificate under property 32 last), as the registry
// keeps system-store certificates. hCertStore null: only decodes it and
// hands out a new context in *ppvContext. A damaged element fails with
// CRYPT_E_BAD_ENCODE.
constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT = 1;
constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT_FLAG = 1u << CERT_STORE_CERTIFICATE_CONTEXT;
constexpr DWORD CERT_CERT_PROP_ID = 32;
BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE* pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD dwFlags, DWORD dwContextTypeFlags,
                                     DWORD* pdwContextType, const void** ppvContext);

constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
constexpr DWORD CERT_FIND_KEY_IDENTIFIER = 0x000F0000;
constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;
struct CRYPT_HASH_BLOB {
  DWORD cbData;
  const BYTE* pbData;
};
// pvFindPara: CRYPT_HASH_BLOB* for SHA1_HASH and KEY_IDENTIFIER, a
// PCCERT_CONTEXT for EXISTING (same encoded bytes). Continues after pPrev
// (which it frees).
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);

// ---- providers, keys and hashes ---------------------------------------------
struct CryptProvHandle;
struct CryptKeyHandle;
struct CryptHashHandle;
using HCRYPTPROV = CryptProvHandle*;
using HCRYPTKEY = CryptKeyHandle*;
using HCRYPTHASH = CryptHashHandle*;
using ALG_ID = uint32_t;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;

constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_SILENT = 0x00000040;

constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;

constexpr DWORD PP_ENUMCONTAINERS = 2;
constexpr DWORD PP_IMPTYPE = 3;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
constexpr DWORD PP_SIGNATURE_PIN = 33;
constexpr DWORD CRYPT_FIRST = 1;
constexpr DWORD CRYPT_NEXT = 2;

constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

constexpr DWORD KP_ALGID = 7;
constexpr DWORD KP_KEYLEN = 9;
constexpr DWORD KP_CERTIFICATE = 26;

constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_SM3 = 0x800F;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_SM2_SIGN = 0x2E00;  // our identifiers for SM2 key pairs
constexpr ALG_ID CALG_SM2_KEYX = 0xAE00;

// pszContainer null with CRYPT_VERIFYCONTEXT: a context for hashing and
// public-key work only. pszProvider null: the first listed provider of the
// type. A token provider loads its PKCS#11 module here and unloads it when
// the context is released.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR pszContainer, LPCSTR pszProvider, DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// PP_ENUMCONTAINERS (CRYPT_FIRST / CRYPT_NEXT; pbData null: the longest
// name's size with its terminator; end: ERROR_NO_MORE_ITEMS), PP_NAME,
// PP_CONTAINER (zero-terminated UTF-8), PP_IMPTYPE and PP_PROVTYPE (DWORD).
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// PP_SIGNATURE_PIN / PP_KEYEXCHANGE_PIN: a zero-terminated PIN, presented to
// the token's login at once; a wrong PIN fails with SCARD_W_WRONG_CHV.
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

// Name by index of every provider (built-in software providers first, then
// providers.ini in file order); the end is ERROR_NO_MORE_ITEMS.
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName);

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
// KP_CERTIFICATE: the DER certificate attached to the key pair (NTE_NOT_FOUND
// without one); KP_ALGID, KP_KEYLEN: DWORD.
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);

// Hashes: CALG_MD5, CALG_SHA1, CALG_SHA_256/384/512, CALG_SM3. In a context
// with a container holding SM2 keys, CALG_SM3 hashes Z || data for the key
// that signs (Z over the default ID "1234567812345678"); hKey, when given,
// names the SM2 public key whose Z is used (for verification contexts).
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// Signs the hash with the container's key: RSA PKCS#1 v1.5 and SM2 (64
// bytes, r then s). Output least significant byte first, as CryptoAPI does
// (SM2: r and s each reversed on its own). Two passes: pbSignature null asks
// the size.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
// Checks a signature given least significant byte first (as above).
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);
// Decrypts in place with a container key. RSA: PKCS#1 v1.5, ciphertext least
// significant byte first. SM2: x || y || C3 || C2. *pdwDataLen becomes the
// plain length.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

// A public key from a certificate's SubjectPublicKeyInfo, for verification.
struct CERT_PUBLIC_KEY_INFO {
  const BYTE* pbData;  // DER SubjectPublicKeyInfo
  DWORD cbData;
};
BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pInfo,
                              HCRYPTKEY* phKey);

// The provider holding the certificate's private key, through its
// CERT_KEY_PROV_INFO_PROP_ID. The caller always releases the context
// (*pfCallerFreeProvOrNCryptKey is set TRUE).
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey);

namespace paxlet {

struct CertObject;

// The parsed certificate behind a context; owned by the context. Contexts
// read from a store build it on the first call (choosing among many stored
// certificates reads CertContextFields instead); null when OpenSSL refuses
// the bytes.
const struct x509_st* CertContextX509(PCCERT_CONTEXT pCertContext);

// A context for a certificate OpenSSL has already parsed (one taken from a
// message): it holds a reference to pCert instead of parsing its encoding
// again. Null, with the last error set, when the encoding cannot be read.
PCCERT_CONTEXT CertContextFromX509(struct x509_st* pCert);

// A run of bytes inside a context's encoded certificate.
struct ByteView {
  const uint8_t* pb = nullptr;
  size_t cb = 0;
};

// The fields certificates are chosen by, read straight from the encoding
// when the context is made. Views stay valid while the context is held.
struct CertFields {
  ByteView serial;  // content octets of the serial INTEGER, as encoded
  ByteView issuer;  // the encoded Name
  ByteView subject;
  ByteView notBefore;  // the encoded UTCTime or GeneralizedTime
  ByteView notAfter;
  ByteView subjectPublicKeyInfo;   // the encoded SubjectPublicKeyInfo
  std::string strSignatureAlgOid;  // dotted text of the outer signatureAlgorithm
  bool bHasKeyUsage = false;       // false too when the extension is damaged or repeated
  uint8_t bKeyUsage = 0;           // the first octet of its bits
  bool bHasSubjectKeyId = false;
  ByteView subjectKeyId;
};
// Null for a null context.
const CertFields* CertContextFields(PCCERT_CONTEXT pCertContext);
// The subject (bIssuer false) or issuer as an OpenSSL name, decoded on the
// first call and owned by the context; null when it does not decode.
const struct X509_name_st* CertContextName(PCCERT_CONTEXT pCertContext, bool bIssuer);

// The DER SubjectPublicKeyInfo of a certificate, for CryptImportPublicKeyInfo.
HRESULT CertPublicKeyInfo(PCCERT_CONTEXT pCert, std::vector<uint8_t>& spki);

// FILETIME <-> seconds since 1970.
FILETIME FileTimeFromUnix(int64_t seconds);
int64_t UnixFromFileTime(const FILETIME& time);

// Owning holders so every path releases what it acquired.
class CertContextRef {
 public:
  CertContextRef() = default;
  explicit CertContextRef(PCCERT_CONTEXT owned) : m_p(owned) {}
  CertContextRef(const CertContextRef& other) : m_p(CertDuplicateCertificateContext(other.m_p)) {}
  CertContextRef& operator=(const CertContextRef& other) {
    if (this != &other) Reset(CertDuplicateCertificateContext(other.m_p));
    return *this;
  }
  CertContextRef(CertContextRef&& other) noexcept : m_p(other.Detach()) {}
  CertContextRef& operator=(CertContextRef&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ~CertContextRef() { CertFreeCertificateContext(m_p); }
  PCCERT_CONTEXT Get() const { return m_p; }
  PCCERT_CONTEXT operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  PCCERT_CONTEXT Detach() {
    PCCERT_CONTEXT p = m_p;
    m_p = nullptr;
    return p;
  }
  void Reset(PCCERT_CONTEXT p = nullptr) {
    CertFreeCertificateContext(m_p);
    m_p = p;
  }

 private:
  PCCERT_CONTEXT m_p = nullptr;
};

template <typename H, BOOL (*Release)(H)>
class CryptHandle {
 public:
  CryptHandle() = default;
  explicit CryptHandle(H owned) : m_h(owned) {}
  CryptHandle(const CryptHandle&) = delete;
  CryptHandle& operator=(const CryptHandle&) = delete;
  CryptHandle(CryptHandle&& other) noexcept : m_h(other.Detach()) {}
  CryptHandle& operator=(CryptHandle&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ~CryptHandle() { Reset(); }
  H Get() const { return m_h; }
  H* operator&() {  // for out-parameters; releases what was held
    Reset();
    return &m_h;
  }
  explicit operator bool() const { return m_h != nullptr; }
  H Detach() {
    H h = m_h;
    m_h = nullptr;
    return h;
  }
  void Reset(H h = nullptr) {
    if (m_h) Release(m_h);
    m_h = h;
  }

 private:
  H m_h = nullptr;
};

inline BOOL ReleaseProv(HCRYPTPROV h) { return CryptReleaseContext(h, 0); }
inline BOOL CloseStore(HCERTSTORE h) { return CertCloseStore(h, 0); }
using CryptProvRef = CryptHandle<HCRYPTPROV, ReleaseProv>;
using CryptKeyRef = CryptHandle<HCRYPTKEY, CryptDestroyKey>;
using CryptHashRef = CryptHandle<HCRYPTHASH, CryptDestroyHash>;
using CertStoreRef = CryptHandle<HCERTSTORE, CloseStore>;

// The last error as a result code (0x8007xxxx for Windows numbers).
HRESULT LastErrorResult();

}  // namespace paxlet

// Windows spells these without the W in most callers.
#define CertOpenSystemStore CertOpenSystemStoreW
#define CryptAcquireContext CryptAcquireContextW
#define CryptEnumProviders CryptEnumProvidersW
#define CryptSignHash CryptSignHashW
#define CryptVerifySignature CryptVerifySignatureW
