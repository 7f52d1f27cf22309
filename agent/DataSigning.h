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
