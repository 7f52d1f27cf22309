// SM3 hashing with the SM2 identity value Z, as SM2 signatures need it.
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default
// user identity "1234567812345678" of GM/T 0009 (never OpenSSL 3's empty
// default). Public keys are two 32-octet big-endian coordinates.
#pragma once

#include <cstdint>
#include <cstdio>

#include "CryptoErrors.h"
#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

constexpr DWORD SM3_DIGEST_SIZE = 32;
constexpr DWORD BLOCK_SIZE = 16384;  // file hashing block
constexpr char SM2_DEFAULT_USER_ID[] = "1234567812345678";

// Z for a public key. 0 or -1.
HRESULT CalculateSM2Z(const BYTE* pbX, const BYTE* pbY, BYTE* pbZ);
// SM3(Z || data). 0 or -1.
HRESULT CalculateSM3Hash(const BYTE* pbX, const BYTE* pbY, const BYTE* pbData, size_t cbData, BYTE* pbDigest);
// SM3(Z || the next nBytes octets of the file), read in BLOCK_SIZE blocks
// from the current position. 0, 30 (ERROR_READ_FAULT) or -1.
HRESULT CalculateSM3FileHash(const BYTE* pbX, const BYTE* pbY, FILE* pFile, int64_t nBytes, BYTE* pbDigest);
// The same over the whole file, whatever its size (GetFileSize_Ex first).
HRESULT CalculateSM3FileHashEx(const BYTE* pbX, const BYTE* pbY, FILE* pFile, BYTE* pbDigest);

// ---- SM2 signature checks ---------------------------------------------------
// Only the signature value is checked: the signer's certificate is the one
// the signature carries, with no chain, validity or usage examined.
//
// Raw signatures are r || s, 64 octets. Codes: 0 valid; -1 does not verify
// (or the key cannot be used); 87 a raw signature of another size; those of
// ParsePKCS7Signature, Base64DecodeEx and the file hash; and
// ORVA_E_INVALID_PKCS7_FORMAT for an attached signature.

// SM2 verification of (r, s) over SM3(Z || message) with the key X, Y.
HRESULT VerifySignature_Raw(const BYTE* pbX, const BYTE* pbY, const BYTE* pbMessage, size_t cbMessage,
                            const BYTE* pbRawSignature, DWORD cbRawSignature);
// The same over the whole of an open file, from its start.
HRESULT VerifyFileSignature_Raw(FILE* pFile, const BYTE* pbX, const BYTE* pbY, const BYTE* pbRawSignature,
                                DWORD cbRawSignature);
// A detached SM2 SignedData (DER) over a message. The signer's certificate,
// when asked, is a new buffer (delete[]).
HRESULT VerifySignature_DERPKCS7Detached(const BYTE* pbMessage, size_t cbMessage, const BYTE* pbDer, DWORD cbDer,
                                         BYTE** ppbSignerCert, DWORD* pcbSignerCert);
// Base64 forms, over a message and over an open file.
HRESULT VerifySignature_PKCS7Detached(const BYTE* pbMessage, size_t cbMessage, const char* pszSignature,
                                      size_t cchSignature);
HRESULT SM2_VerifyFileSignature_PKCS7Detached(const char* pszSignature, size_t cchSignature, FILE* pFile);
