// Symmetric keys and the Triple-DES / SM4 routines under message and file
// encryption. A key text is 64 hexadecimal digits standing for 32 octets:
//   "3DES": IV = octets 0-7,  key = octets 8-31 (24, odd parity)
//   "SM4":  IV = octets 0-15, key = octets 16-31
// Encrypted files are the bare CBC ciphertext with PKCS#7 padding.
#pragma once

#include <openssl/evp.h>

#include <cstdio>

#include "CryptoErrors.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

constexpr DWORD DES3_KEY_SIZE = 24;
constexpr DWORD DES3_IV_SIZE = 8;
constexpr DWORD SYM_KEY_MATERIAL_SIZE = 32;
constexpr size_t SYM_KEY_TEXT_LENGTH = 64;
constexpr DWORD SYM_FILE_BLOCK_SIZE = 16384;

// 24 octets: three DES keys with odd parity, none weak. 0 or -1.
HRESULT GenerateSymKey(BYTE* pbKey);
// des-ede3-cbc, sm4-cbc, rc4, des-ede3 by OpenSSL number; 87 for others.
HRESULT GetEVPCipherbyNID(int nNID, const EVP_CIPHER** ppCipher);
// DES-EDE3-CBC with PKCS#7 padding; out: a new buffer (delete[]).
// Decryption writes a zero octet after the plaintext. 0, 6000/6001 when
// OpenSSL fails (a bad last block included), -1 when memory runs out.
HRESULT SymEncrypt(const BYTE* pbKey, const BYTE* pbPlaintext, DWORD cbPlaintext, const BYTE* pbIV,
                   BYTE** ppbCiphertext, DWORD* pcbCiphertext);
HRESULT SymDecrypt(const BYTE* pbKey, const BYTE* pbCiphertext, DWORD cbCiphertext, const BYTE* pbIV,
                   BYTE** ppbPlaintext, DWORD* pcbPlaintext);
// Streams the whole source (from its start, 64-bit sizes) through the
// cipher into the target in SYM_FILE_BLOCK_SIZE blocks. Codes: 0; 87 for
// an unknown cipher or a key of the wrong size; 30 for a short read (and
// for an empty source in the host program); 29 when the target cannot be
// written; 6000/6001 when the cipher cannot start; -1 (encryption) or 6001
// (decryption) when a block or the last block fails.
HRESULT SymFileEncrypt(const BYTE* pbKey, FILE* pSource, int nNID, const BYTE* pbIV, DWORD cbKey, FILE* pTarget);
HRESULT SymFileDecrypt(const BYTE* pbKey, FILE* pSource, int nNID, const BYTE* pbIV, FILE* pTarget);

// The 32 octets of a key text, in wiping storage. E_INVALIDARG when the
// text is not 64 characters, the code of ConvertStringToBinaryData for a
// character that is no hexadecimal digit.
HRESULT ConvertSymKeyText(LPCWSTR pwszKey, paxlet::SecureBytes* pMaterial);
