// The SM2 digital envelope (GM/T 0010 ContentInfo of type envelopedData,
// one KeyTransRecipientInfo by subject key identifier, SM4-CBC content) and
// the SM2Cipher structure of GM/T 0009, built and read with NodeEx trees.
// Output buffers are new[] buffers the caller releases with delete[].
#pragma once

#include "ASN1EngineEx.h"
#include "paxlet/Result.h"

constexpr DWORD SM2_COORDINATE_SIZE = 32;
constexpr DWORD SM2_HASH_SIZE = 32;
// Raw SM2 ciphertext: x (32) || y (32) || C2 || C3 (32), no 0x04 in front.
constexpr DWORD SM2_RAW_OVERHEAD = 2 * SM2_COORDINATE_SIZE + SM2_HASH_SIZE;

constexpr const char* OID_SM2_ENVELOPED_DATA = "1.2.156.10197.6.1.4.2.3";
constexpr const char* OID_SM2_DATA = "1.2.156.10197.6.1.4.2.1";
constexpr const char* OID_SM2_ENCRYPTION = "1.2.156.10197.1.301.3";
constexpr const char* OID_SM4_CBC = "1.2.156.10197.1.104";

// Building blocks: 0 or -1.
// Dotted text -> content octets, or with bWithHeader a whole 0x06 element.
int Encode_ObjectIdentifier(const char* pszOID, BYTE** ppbOut, DWORD* pcbOut, BOOL bWithHeader);
// The OID element followed directly by the parameter octets: the value of
// an AlgorithmIdentifier SEQUENCE.
int Encode_AlgorithmIdentifier(const BYTE* pbParameters, DWORD cbParameters, const char* pszOID, BYTE** ppbOut,
                               DWORD* pcbOut);
int ConstructNode_ObjectIdentifier(NodeExPtr* ppNode);
int ConstructNode_KeyTransRecipientInfo(const BYTE* pbKeyEncryptionParameters, DWORD cbKeyEncryptionParameters,
                                        const BYTE* pbEncryptedKey, DWORD cbEncryptedKey, const BYTE* pbSubjectKeyId,
                                        DWORD cbSubjectKeyId, NodeExPtr* ppNode);
int ConstructNode_EncryptedContentInfo(const BYTE* pbCiphertext, DWORD cbCiphertext, const BYTE* pbParameters,
                                       DWORD cbParameters, NodeExPtr* ppNode);
int ConstructNode_EnvelopedData(NodeExPtr pEncryptedContentInfo, NodeExPtr pRecipientInfos, NodeExPtr* ppNode);
int ConstructNode_ContentInfo(NodeExPtr pEnvelopedData, NodeExPtr* ppNode);
int ConstructNode_SM2Cipher(const BYTE* pbX, const BYTE* pbY, const BYTE* pbC3, const BYTE* pbC2, DWORD cbC2,
                            NodeExPtr* ppNode);

// Raw ciphertext (more than 96 octets) -> SM2Cipher DER, x and y as minimal
// DER INTEGERs. 0, 87 or a code of EncodeASN1ToMemory.
HRESULT Encode_SM2Cipher(const BYTE* pbRaw, DWORD cbRaw, BYTE** ppbDer, DWORD* pcbDer);
// SM2Cipher DER -> raw ciphertext with 32-octet coordinates (read
// right-aligned: minimal and zero-padded INTEGERs alike). 0, -1, or
// ORVA_E_ASN1_DECODE for a structure of the wrong shape or sizes.
HRESULT Decode_SM2Cipher(BYTE** ppbRaw, DWORD* pcbRaw, const BYTE* pbDer, DWORD cbDer);
// The whole envelope. pbParameters is the encoded content-encryption
// parameter (04 10 + IV); pbEncryptedKey the SM2Cipher DER.
HRESULT Encode_CMSEnvelope(const BYTE* pbParameters, DWORD cbParameters, const BYTE* pbEncryptedKey,
                           DWORD cbEncryptedKey, const BYTE* pbSubjectKeyId, DWORD cbSubjectKeyId,
                           const BYTE* pbCiphertext, DWORD cbCiphertext, BYTE** ppbDer, DWORD* pcbDer);
// Reads an envelope by its shape (types and versions are the caller's to
// check). Every output pair except the first may be null. The content
// buffer carries one uncounted zero octet after the ciphertext; the OIDs
// are dotted texts; the parameter output holds the parameter's value
// octets (the IV), null and 0 when it is empty. 0, -1 or
// ORVA_E_INVALID_CMS_ENVELOPE.
HRESULT Decode_CMSEnvelopeData(BYTE** ppbSubjectKeyId, DWORD* pcbSubjectKeyId, const BYTE* pbDer, DWORD cbDer,
                               BYTE** ppbEncryptedKey, DWORD* pcbEncryptedKey, BYTE** ppbEncryptedContent,
                               DWORD* pcbEncryptedContent, char** ppszKeyEncryptionOID, DWORD* pcchKeyEncryptionOID,
                               char** ppszContentEncryptionOID, DWORD* pcchContentEncryptionOID,
                               BYTE** ppbContentEncryptionParameters, DWORD* pcbContentEncryptionParameters);
