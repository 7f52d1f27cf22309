// The work behind the signing and verification operations of the agent:
// hash-and-sign through a certificate's provider (RSA store certificates,
// SM2 container certificates), and the RSA checks through the message
// functions and a provider's hash. The SM2 checks are in DataSigning.h.
//
// Paths are UTF-8. Files are hashed in BLOCK_SIZE blocks, whatever their
// size, and never held whole. Signatures handed out are new[] buffers
// (delete[]) or new BSTRs (SysFreeString).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "paxlet/WinCrypt.h"

struct UNREGISTERED_CERT_CONTEXT;

// ---- RSA signing --------------------------------------------------------------

// Hash and sign with the certificate's own provider and key; the signature
// comes out most significant octet first. Codes are normalised.
HRESULT CalculateHashandSign(PCCERT_CONTEXT pCertContext, const BYTE* pbData, size_t cbData, ALG_ID algHash,
                             BYTE** ppbSignature, DWORD* pcbSignature);
HRESULT CalculateFileHashandSign(PCCERT_CONTEXT pCertContext, const char* pszFilePath, ALG_ID algHash,
                                 BYTE** ppbSignature, DWORD* pcbSignature);
// Hash-and-sign, then the detached SignedData as Base64 (bIncludeContent
// places the data inside; the agent never asks for it).
HRESULT SignBinaryData(BSTR* pbstrSignature, const BYTE* pbData, PCCERT_CONTEXT pCertContext, size_t cbData,
                       ALG_ID algHash, BOOL bIncludeContent);
HRESULT SignFile(BSTR* pbstrSignature, const char* pszFilePath, PCCERT_CONTEXT pCertContext, ALG_ID algHash);
// The same over a file the caller opened and checked (at its start).
HRESULT SignFile(BSTR* pbstrSignature, FILE* pFile, PCCERT_CONTEXT pCertContext, ALG_ID algHash);

// ---- SM2 signing --------------------------------------------------------------

// Hash (the provider's SM3, 0x800F) and sign in the record's container; the
// 64-octet raw signature comes out as r || s, each most significant first.
// 0x8007000D when the provider's signature is not 64 octets.
HRESULT SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const BYTE* pbData,
                                                  size_t cbData, BYTE** ppbSignature, DWORD* pcbSignature);
HRESULT SM2CalculateFileHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const char* pszFilePath,
                                                      BYTE** ppbSignature, DWORD* pcbSignature);
// Raw signature -> encryptedDigest -> SM2 SignedData as Base64.
HRESULT SM2EncapsulateRawSignature(BSTR* pbstrSignature, const UNREGISTERED_CERT_CONTEXT* pRecord, const BYTE* pbRaw,
                                   DWORD cbRaw, const BYTE* pbContent, DWORD cbContent);
HRESULT SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, size_t cbData,
                                            BOOL bIncludeContent, const BYTE* pbData, BSTR* pbstrSignature);
HRESULT SM2SignFilebyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const char* pszFilePath,
                                      BSTR* pbstrSignature);
HRESULT SM2SignFilebyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, FILE* pFile, BSTR* pbstrSignature);

// ---- RSA verification -----------------------------------------------------------

// CryptoAPI hash identifier of a digest-algorithm OID (exact text):
// SHA-1, SHA-256/384/512, MD5; NTE_BAD_ALGID for anything else.
HRESULT GetHashALGID(const char* pszOID, ALG_ID* pAlgId);
// The name of an installed provider of type PROV_RSA_AES; E_FAIL when none.
HRESULT GetAESProviderName(std::u16string* pstrName);
// A verification context (no container) of the provider that serves the
// algorithm.
HRESULT CryptAcquireContextbyAlgorithm(ALG_ID algId, HCRYPTPROV* phProv);

// Detached signature over a message, through the message functions. The
// signer's certificate, when asked, is a new context the caller frees.
HRESULT VerifySignature(const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbMessage, size_t cbMessage,
                        PCCERT_CONTEXT* ppSignerCert);
HRESULT VerifySignatureBase64(const char* pszSignature, size_t cchSignature, const BYTE* pbMessage, size_t cbMessage,
                              PCCERT_CONTEXT* ppSignerCert);
// Detached signature over a file: exactly one signer, whose encrypted
// digest is checked against a provider hash of the whole file (signed
// attributes are therefore not accepted on this path).
HRESULT VerifyFileSignature(const char* pszFilePath, const BYTE* pbSignature, DWORD cbSignature);
HRESULT VerifyFileSignatureBase64(const char* pszSignature, size_t cchSignature, const char* pszFilePath);
// pbEncryptedDigest (most significant first) is reversed in place.
HRESULT VerifyHashSignedData(BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, ALG_ID algHash,
                             PCCERT_CONTEXT pSignerCert, const char* pszFilePath);
// Feeds the whole file to the hash. A file whose length changes while it is
// read fails with 0x8007001E (ERROR_READ_FAULT).
HRESULT CalculateFileHash(const char* pszFilePath, HCRYPTHASH hHash);

// The file forms above over a file the caller opened and checked, at its
// start; the path forms open the path and hand over to these.
HRESULT VerifyFileSignature(FILE* pFile, const BYTE* pbSignature, DWORD cbSignature);
HRESULT VerifyFileSignatureBase64(const char* pszSignature, size_t cchSignature, FILE* pFile);
HRESULT VerifyHashSignedData(BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, ALG_ID algHash,
                             PCCERT_CONTEXT pSignerCert, FILE* pFile);
HRESULT CalculateFileHash(FILE* pFile, HCRYPTHASH hHash);
