// Checks and input helpers shared by the symmetric message and file
// operations, and the routines under the encryption-certificate and
// envelope operations.
#pragma once

#include <string>

#include "CertificateOperations.h"
#include "OperationIO.h"
#include "paxlet/CryptMsg.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Result.h"
#include "paxlet/Utf.h"
#include "paxlet/WinTypes.h"

inline std::string ToUtf8(LPCWSTR pwsz) { return paxlet::Utf16ToUtf8(std::u16string_view(pwsz, wcslen16(pwsz))); }

// Every one of the 24 key octets must have odd parity: 0, E_INVALIDARG for
// a null key, ORVA_E_INVALID_KEY_ALG otherwise.
HRESULT CheckDES3Key(const BYTE* pbKey);

// Where key and IV lie in the material for one algorithm.
struct SYM_KEY_SELECTION {
  int nNID;
  const BYTE* pbKey;
  DWORD cbKey;
  const BYTE* pbIV;
};
// By name, without regard to case: E_INVALIDARG for a name other than
// "3DES" or "SM4"; the code of CheckDES3Key for a 3DES key with bad parity.
HRESULT SelectSymCipher(const char* pszAlg, const paxlet::SecureBytes& material, SYM_KEY_SELECTION* pSelection);

// ---- encryption certificates and digital envelopes ----------------------------
// Two envelope kinds: RSA (PKCS#7 EnvelopedData, des-ede3-cbc, recipient by
// subject key identifier, made and opened by the message functions) and SM2
// (the GM/T 0010 envelope with SM4-CBC, opened by the SM2 provider of the
// recipient's key container). Buffers handed out are new[] buffers the
// caller releases with delete[].

struct UNREGISTERED_CERT_CONTEXT;

// Key usage an encryption certificate must carry when the page supplies it:
// keyEncipherment or dataEncipherment.
constexpr DWORD KEY_USAGE_ENCRYPT_CERT_SET = 0x30;
// Key usage of the certificates SelectEncryptCert offers: keyEncipherment.
constexpr DWORD KEY_USAGE_KEY_ENCIPHERMENT = 0x20;

// The envelope of the message for one recipient, as a new zero-terminated
// Base64 text without line breaks. bSM2: an SM2 envelope (pszEncryptAlg is
// not read); otherwise RSA with "3DES" or "RC4" (any case; E_INVALIDARG when
// empty, NTE_BAD_ALGID for other names).
HRESULT EncryptMsgCMSEnvelopeByCer(const BYTE* pbMessage, DWORD cbMessage, const char* pszEncryptAlg,
                                   PCCERT_CONTEXT pCertContext, BOOL bSM2, char** ppszEnvelope);
// Opens a Base64 envelope of either kind. Out: the content with one zero
// octet after the counted octets.
HRESULT DecryptByteMsgCMSEnvelope(const char* pszEnvelope, size_t cchEnvelope, LPCWSTR pwszCSPNameList,
                                  BYTE** ppbMessage, DWORD* pcbMessage);
// The one container certificate (SM2) of the listed providers with this
// subject key identifier; ORVA_E_NO_CERTIFICATE for none or several.
HRESULT GetRecipientUnregisteredCert(const BYTE* pbSubjectKeyId, DWORD cbSubjectKeyId, LPCWSTR pwszCSPNameList,
                                     UNREGISTERED_CERT_CONTEXT** ppRecord);
// The content key, decrypted by the container's key from the SM2Cipher DER
// of the envelope, in wiping storage.
HRESULT DecryptSessionKeyByUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const BYTE* pbSM2Cipher,
                                            DWORD cbSM2Cipher, paxlet::SecureBytes* pContentKey);
// The message parameters of RSA envelopes for a content-encryption OID
// (another OID leaves the algorithm unset, which the message functions refuse).
HRESULT GetEncryptionParameters(const char* pszContentEncryptionOID, CRYPT_ENCRYPT_MESSAGE_PARA* pPara);
// RSA EnvelopedData for the recipients; every one needs a subject key
// identifier. Out: the envelope with one uncounted zero octet after it.
HRESULT EncryptDatatoEnvelope(PCCERT_CONTEXT rgpRecipientCert[], DWORD cRecipientCert, const BYTE* pbData, DWORD cbData,
                              const char* pszContentEncryptionOID, BYTE** ppbEnvelope, DWORD* pcbEnvelope);
// The content of an RSA EnvelopedData whose recipient's certificate and key
// are found through the stores; one uncounted zero octet after it.
HRESULT DecryptEnvelopeData(HCERTSTORE rghCertStore[], DWORD cCertStore, const BYTE* pbEnvelope, DWORD cbEnvelope,
                            BYTE** ppbContent, DWORD* pcbContent);
