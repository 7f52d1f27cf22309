// SM2 public-key encryption (GM/T 0003 part 4) to a certificate's key,
// SM4-CBC with PKCS#7 padding, and the SM2 envelope for one recipient.
// Output buffers are new[] buffers the caller releases with delete[].
#pragma once

#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

constexpr DWORD SM4_KEY_SIZE = 16;
constexpr DWORD SM4_BLOCK_SIZE = 16;
constexpr DWORD SM2_ENCRYPT_INPUT_SIZE = 16;    // always an SM4 key
constexpr DWORD SM2_ENCRYPT_OUTPUT_SIZE = 112;  // x || y || C2 (16) || C3

// Encrypts 16 octets to the public key (X, Y) and gives the raw ciphertext
// x1 (32) || y1 (32) || C2 (16) || C3 (32). 0, or -1 (also for a point that
// is not on the SM2 curve).
HRESULT SM2_Encrypt(const BYTE* pbX, DWORD cbX, const BYTE* pbY, DWORD cbY, const BYTE* pbPlaintext,
                    BYTE** ppbCiphertext, DWORD* pcbCiphertext);
// SM4-CBC with PKCS#7 padding; key and IV are 16 octets. 0 or -1.
HRESULT SM4_Encrypt_CBC(const BYTE* pbIV, const BYTE* pbKey, const BYTE* pbPlaintext, DWORD cbPlaintext,
                        BYTE** ppbCiphertext, DWORD* pcbCiphertext);
// 0; 87 when the IV or key is not 16 octets; -1 for a bad last block (a
// wrong key or corrupted data) or a library failure.
HRESULT SM4_Decrypt_CBC(const BYTE* pbIV, const BYTE* pbKey, const BYTE* pbCiphertext, DWORD cbCiphertext, DWORD cbIV,
                        DWORD cbKey, BYTE** ppbPlaintext, DWORD* pcbPlaintext);
// A complete SM2 envelope (DER) of the plaintext for the certificate (PEM
// or DER). 0; -1; ORVA_E_INVALID_CERT_USAGE when the certificate's key
// usage does not allow keyEncipherment; or a code of the encoders.
HRESULT EncryptDataToDerCMSEnvelope(BYTE** ppbEnvelope, DWORD* pcbEnvelope, const BYTE* pbPlaintext, DWORD cbPlaintext,
                                    const BYTE* pbCertificate, DWORD cbCertificate);
