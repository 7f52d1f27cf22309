// CryptoAPI's message functions over OpenSSL CMS: checking detached
// SignedData, and RSA EnvelopedData with Triple-DES.
//
//   CryptVerifyDetachedMessageSignature   a detached signature over given content
//   CryptMsgOpenToDecode / Update / GetParam / Close, CertOpenStore(CERT_STORE_PROV_MSG)
//   and CertGetSubjectCertificateFromStore
//                                         signer count, signer information (digest
//                                         algorithm, encrypted digest, signed
//                                         attributes) and certificates, for callers
//                                         that hash the content themselves
//   CryptEncryptMessage / CryptDecryptMessage
//                                         envelopes; decryption finds the recipient's
//                                         certificate in the stores given and uses
//                                         its key through CryptAcquireCertificatePrivateKey
//
// Functions returning BOOL leave the reason of a failure in the last error,
// like the rest of paxlet/WinCrypt.h. Outputs described by a pointer and a
// size follow CryptoAPI's two passes: a null buffer asks the size.
#pragma once

#include "paxlet/OpenSslTypes.h"
#include "paxlet/WinCrypt.h"

// ---- codes -------------------------------------------------------------------
constexpr HRESULT CRYPT_E_UNKNOWN_ALGO = MakeCode(0x80091002);
constexpr HRESULT CRYPT_E_INVALID_MSG_TYPE = MakeCode(0x80091004);
constexpr HRESULT CRYPT_E_HASH_VALUE = MakeCode(0x80091007);
constexpr HRESULT CRYPT_E_INVALID_INDEX = MakeCode(0x80091008);
constexpr HRESULT CRYPT_E_NO_SIGNER = MakeCode(0x8009200E);
constexpr HRESULT CRYPT_E_STREAM_MSG_NOT_READY = MakeCode(0x80091010);

// ---- shared records ------------------------------------------------------------
using CRYPT_INTEGER_BLOB = CRYPT_HASH_BLOB;  // integers least significant byte first
using CERT_NAME_BLOB = CRYPT_HASH_BLOB;      // an encoded Name
using CRYPT_OBJID_BLOB = CRYPT_HASH_BLOB;    // encoded algorithm parameters
using CRYPT_DATA_BLOB = CRYPT_HASH_BLOB;
using CRYPT_ATTR_BLOB = CRYPT_HASH_BLOB;  // one encoded attribute value

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;  // dotted text
  CRYPT_OBJID_BLOB Parameters;
};

struct CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;
};

struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  CRYPT_ATTRIBUTE* rgAttr;
};

// The part of a certificate's information that names it: issuer and serial.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CERT_NAME_BLOB Issuer;
};
using PCERT_INFO = CERT_INFO*;

// The certificate of the store issued by pCertId->Issuer (encoded name,
// byte for byte) with serial pCertId->SerialNumber (compared as integers);
// null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  const CERT_INFO* pCertId);

// ---- decoding signed messages -----------------------------------------------------
struct CryptMsgHandle;
using HCRYPTMSG = CryptMsgHandle*;

constexpr DWORD CMSG_DETACHED_FLAG = 0x00000004;

constexpr DWORD CMSG_DATA = 1;
constexpr DWORD CMSG_SIGNED = 2;
constexpr DWORD CMSG_ENVELOPED = 3;

constexpr DWORD CMSG_TYPE_PARAM = 1;
constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
constexpr DWORD CMSG_CERT_PARAM = 12;

struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;            // empty for a signer named by key identifier
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first; the key identifier for such a signer
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;  // as encoded: most significant byte first
  CRYPT_ATTRIBUTES AuthAttrs;     // signed attributes; cAttr 0 when there are none
  CRYPT_ATTRIBUTES UnauthAttrs;
};

// Only the whole encoded message is taken (no streaming: pStreamInfo must be
// null); dwMsgType 0 accepts any type. With CMSG_DETACHED_FLAG the content
// is not part of the message: the caller hashes it, or uses
// CryptVerifyDetachedMessageSignature.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,
                               PCERT_INFO pRecipientInfo, void* pStreamInfo);
// Collects the encoded message; the final update decodes it (CRYPT_E_ASN1_BADTAG
// when it is not a CMS message). Updates after the final one fail with
// CRYPT_E_STREAM_MSG_NOT_READY: detached content is not fed through here.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
// CMSG_TYPE_PARAM (DWORD), CMSG_SIGNER_COUNT_PARAM (DWORD),
// CMSG_SIGNER_INFO_PARAM (CMSG_SIGNER_INFO with its data after it),
// CMSG_SIGNER_CERT_INFO_PARAM (CERT_INFO naming the signer's certificate;
// CRYPT_E_SIGNER_NOT_FOUND for a signer named by key identifier),
// CMSG_CERT_COUNT_PARAM (DWORD), CMSG_CERT_PARAM (the DER certificate).
// Signer parameters of other message types: CRYPT_E_INVALID_MSG_TYPE; an
// index past the end: CRYPT_E_INVALID_INDEX; other parameters: E_NOTIMPL.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
// Accepts null.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

namespace paxlet {
// The encoded certificates a decoded message carries (CertOpenStore with
// CERT_STORE_PROV_MSG puts them in a memory store).
HRESULT MessageCertificates(HCRYPTMSG hCryptMsg, std::vector<Bytes>& certificates);
}  // namespace paxlet

// ---- verifying detached signatures --------------------------------------------------
using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT (*)(void* pvGetArg, DWORD dwCertEncodingType,
                                                            PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);
struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;  // must be null: the message's certificates are used
  void* pvGetArg;
};
using PCRYPT_VERIFY_MESSAGE_PARA = CRYPT_VERIFY_MESSAGE_PARA*;

// Checks signer dwSignerIndex of a detached SignedData over the content
// given in cToBeSigned pieces, with the signer's certificate from the
// message. With signed attributes, the signature covers them and their
// message digest must be the content's. Codes: CRYPT_E_UNEXPECTED_MSG_TYPE
// (not a detached SignedData), CRYPT_E_NO_SIGNER (no such signer),
// CRYPT_E_SIGNER_NOT_FOUND (its certificate is not in the message),
// CRYPT_E_HASH_VALUE (message digest differs), NTE_BAD_SIGNATURE. Only the
// signature is checked: no chain, validity or usage of the certificate.
// *ppSignerCert, when asked, is a new context the caller frees.
BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                         const BYTE* const rgpbToBeSigned[], const DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT* ppSignerCert);

// ---- envelopes -----------------------------------------------------------------------
constexpr DWORD CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG = 0x00000004;
constexpr char szOID_RSA_DES_EDE3_CBC[] = "1.2.840.113549.3.7";
constexpr char szOID_RSA_RC4[] = "1.2.840.113549.3.4";

struct CRYPT_ENCRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;  // ignored
  DWORD dwFlags;              // CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG: recipients by subject key identifier
  DWORD dwInnerContentType;   // 0 (data) only
};
using PCRYPT_ENCRYPT_MESSAGE_PARA = CRYPT_ENCRYPT_MESSAGE_PARA*;

struct CRYPT_DECRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
  DWORD dwFlags;
};
using PCRYPT_DECRYPT_MESSAGE_PARA = CRYPT_DECRYPT_MESSAGE_PARA*;

// An EnvelopedData for RSA recipients with the content encrypted by
// des-ede3-cbc (the only content algorithm built; others, RC4 among them,
// give CRYPT_E_UNKNOWN_ALGO). With the key-identifier flag every recipient
// needs a subject key identifier (CRYPT_E_NOT_FOUND otherwise). A recipient
// key that is not RSA: NTE_BAD_KEY.
BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                         BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob);
// Opens an RSA EnvelopedData (des-ede3-cbc content): the first recipient,
// in the message's order, whose certificate is in one of the stores and has
// a key provider opens the content key with that key (CryptDecrypt). The
// size pass answers an upper bound without using any key; the second pass
// sets the exact size. Codes: CRYPT_E_UNEXPECTED_MSG_TYPE, CRYPT_E_BAD_MSG,
// CRYPT_E_NO_DECRYPT_CERT, CRYPT_E_UNKNOWN_ALGO, NTE_BAD_DATA, and those of
// the key's provider. *ppXchgCert, when asked, is the recipient's
// certificate (a new reference).
BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                         BYTE* pbDecrypted, DWORD* pcbDecrypted, PCCERT_CONTEXT* ppXchgCert);
