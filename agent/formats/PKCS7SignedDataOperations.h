// Detached PKCS#7 SignedData for both certificate families: the structure
// built around a signature, the classification of a Base64 blob, and the
// reader that takes an SM2 signature (in any of the forms peers write) back
// out of one. Output buffers are new[] buffers the caller releases with
// delete[]; texts are new BSTRs the caller frees with SysFreeString.
#pragma once

#include "CMSEnvelopeOperations.h"  // OID_SM2_DATA, OID_SM2_ENVELOPED_DATA
#include "paxlet/WinCrypt.h"

// GetPKCS7Type results.
constexpr DWORD RSA_SIGNED_DATA = 1;
constexpr DWORD SM2_SIGNED_DATA = 2;
constexpr DWORD RSA_ENVELOPED_DATA = 3;
constexpr DWORD SM2_ENVELOPED_DATA = 4;

// Raw SM2 signature: r (32) || s (32), each most significant octet first.
constexpr DWORD SM2_RAW_RS_SIZE = 64;
constexpr DWORD SM2_RS_HALF_SIZE = 32;
// r and s carried as elements of their own must have at least this many octets.
constexpr DWORD SM2_RS_MIN_SIZE = 28;
// The OCTET STRING of the SM2 content type holds SEQUENCE { r, s } in this many octets.
constexpr DWORD SM2_Q1_MIN_SIZE = 66;
constexpr DWORD SM2_Q1_MAX_SIZE = 72;

constexpr char OID_PKCS7_SIGNED_DATA[] = "1.2.840.113549.1.7.2";
constexpr char OID_PKCS7_DATA[] = "1.2.840.113549.1.7.1";
constexpr char OID_PKCS7_ENVELOPED_DATA[] = "1.2.840.113549.1.7.3";
constexpr char OID_SM2_SIGNED_DATA[] = "1.2.156.10197.6.1.4.2.2";
constexpr char OID_SM3[] = "1.2.156.10197.1.401";
constexpr char OID_SM2_SIGNATURE[] = "1.2.156.10197.1.301.1";

// ---- building ---------------------------------------------------------------

// The encryptedDigest element of an SM2 SignerInfo from the 64-octet raw
// signature: OCTET STRING { SEQUENCE { INTEGER r, INTEGER s } }, each INTEGER
// in minimal DER (no leading zero octet unless the next octet's top bit is
// set), so 33 octets at most and fewer for a small value.
// 0, 0x8007000D for a size other than 64, or -1.
HRESULT SM2EncodeRawSignature(BYTE** ppbEncoded, DWORD* pcbEncoded, const BYTE* pbRaw, DWORD cbRaw);
// AlgorithmIdentifier SEQUENCE { OID, NULL }. 0 or -1.
HRESULT SM2EncodeOID(const char* pszOID, BYTE** ppbEncoded, DWORD* pcbEncoded);

// What a SignerInfo names: the signer's certificate (issuer and serial are
// taken as encoded in it), the two algorithms and the encryptedDigest
// element (a whole OCTET STRING).
struct SIGNER_INFO_FIELDS {
  PCCERT_CONTEXT pCertContext;
  const char* pszDigestOID;
  const char* pszDigestEncryptionOID;
  const BYTE* pbEncryptedDigest;
  DWORD cbEncryptedDigest;
};
// SEQUENCE { 1, issuerAndSerialNumber, AlgId(digest), AlgId(digest
// encryption), encryptedDigest }, no attributes. Both families use it: their
// SignerInfos differ only in OIDs and the encryptedDigest. 0, E_INVALIDARG or -1.
HRESULT SM2EncodeSignerInfo(const SIGNER_INFO_FIELDS* pFields, BYTE** ppbEncoded, DWORD* pcbEncoded);

// The DER ContentInfo of a SignedData: outer and inner content types by
// family, the signer's certificate as stored, one SignerInfo. With content
// (pbContent non-null) the inner contentInfo carries it as [0] { OCTET
// STRING }; the agent's operations never ask for that.
struct SIGNED_DATA_FIELDS {
  const char* pszSignedDataOID;
  const char* pszDataOID;
  SIGNER_INFO_FIELDS stSigner;
  const BYTE* pbContent;
  DWORD cbContent;
};
HRESULT EncodeSignedData(const SIGNED_DATA_FIELDS* pFields, BYTE** ppbDer, DWORD* pcbDer);
// Base64 of DER on one line as a new BSTR, and its length.
HRESULT DerToBase64String(const BYTE* pbDer, DWORD cbDer, BSTR* pbstrText, DWORD* pcchText);

// RSA: the signature (most significant octet first) for a hash identifier
// GetAlgorithmIdentifiers knows (NTE_BAD_ALGID otherwise), as Base64.
HRESULT EncapsulatePKCS7(BSTR* pbstrSignature, DWORD* pcchSignature, PCCERT_CONTEXT pCertContext, ALG_ID algHash,
                         const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbContent, DWORD cbContent);
// SM2: the encryptedDigest element of SM2EncodeRawSignature, with the
// GM/T 0010 content types, SM3 and the SM2 signature algorithm, as Base64.
HRESULT SM2EncapsulatePKCS7(BSTR* pbstrSignature, DWORD* pcchSignature, PCCERT_CONTEXT pCertContext,
                            const BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, const BYTE* pbContent,
                            DWORD cbContent);

// ---- reading ----------------------------------------------------------------

// The kind of a Base64 PKCS#7 blob by its outer content type (exact OID):
// RSA_SIGNED_DATA ... SM2_ENVELOPED_DATA. E_INVALIDARG for an empty text,
// the decoder's code, or 0x8007000D for anything else.
HRESULT GetPKCS7Type(const char* pszBase64, size_t cchBase64, DWORD* pdwType);

// Takes an SM2 SignedData apart. Every output pair may be null. The
// certificate is the signer's encoded certificate (none when several are
// carried and none has the signer's serial number); the raw signature is r
// and s right-aligned into 32 octets each (an OCTET STRING under the PKCS#7
// content type is handed out as it is); the content, present only for an
// attached signature, carries one uncounted zero octet after it.
// 0, -1 when the DER does not decode, or ORVA_E_INVALID_PKCS7_FORMAT.
HRESULT ParsePKCS7Signature(const BYTE* pbDer, DWORD cbDer, BYTE** ppbCertificate, DWORD* pcbCertificate,
                            BYTE** ppbRawSignature, DWORD* pcbRawSignature, BYTE** ppbContent, DWORD* pcbContent);
// SEQUENCE { r, s } of 66 to 72 octets -> 64-octet raw signature. 0 or -1.
HRESULT Decode_SM2Q1(const BYTE* pbDer, DWORD cbDer, BYTE** ppbRawSignature, DWORD* pcbRawSignature);
