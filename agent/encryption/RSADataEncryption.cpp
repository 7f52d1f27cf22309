// DES_random_key is the generator the key format was designed around; it
// lives among OpenSSL 3's deprecated low-level DES calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "RSADataEncryption.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "CryptoErrors.h"
#include "FrontEnd.h"
#include "Misc.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Trace.h"

namespace {

using ByteArray = std::unique_ptr<BYTE[]>;

// One buffer pair for a whole file: input blocks and their output.
struct FileBuffers {
  // abyOut has EVP_MAX_BLOCK_LENGTH spare octets because one update can emit octets held back by
  // the previous call along with the new block.
  BYTE abyIn[SYM_FILE_BLOCK_SIZE];
  BYTE abyOut[SYM_FILE_BLOCK_SIZE + EVP_MAX_BLOCK_LENGTH];
  // Both arrays are wiped before the memory is freed, so file plaintext and ciphertext do not
  // linger on the heap.
  ~FileBuffers() { OPENSSL_cleanse(this, sizeof *this); }
};

// A count of zero or less counts as success, as when a final call has nothing to write; otherwise
// one fwrite must write every octet.
bool WriteAll(FILE* pTarget, const BYTE* pb, int cb) {
  return cb <= 0 || fwrite(pb, 1, static_cast<size_t>(cb), pTarget) == static_cast<size_t>(cb);
}

// The shared loop of SymFileEncrypt and SymFileDecrypt over a started
// context. nBlockFailure is the code of a failing update or final.
HRESULT StreamFile(EVP_CIPHER_CTX* pCtx, FILE* pSource, FILE* pTarget, bool bEncrypt, HRESULT nBlockFailure) {
  HRESULT hResult = ORVA_OK;
  int64_t nSize = 0;
  // The size is read once, and the loop reads exactly that many octets; a source that yields fewer
  // fails below as a short read.
  hResult = GetFileSize_Ex(pSource, &nSize);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "GetFileSize_Ex");
  // The empty-source check applies only in the host program. Elsewhere the loop is skipped and the
  // final call alone produces the output.
  CHECK_RESULT(nSize != 0 || !IsHostProgram(), ERROR_READ_FAULT, "Check the source is not empty");
  // The nothrow allocation makes a failure return -1 instead of throwing.
  std::unique_ptr<FileBuffers> buffers(new (std::nothrow) FileBuffers);
  CHECK_RESULT(buffers, -1, "New memory");
  int64_t nRemaining = nSize;
  int nOut = 0;
  while (nRemaining > 0) {
    // Example: a 40000-octet source is read as 16384, 16384 and 7232 octets.
    const size_t nWant = static_cast<size_t>(std::min<int64_t>(SYM_FILE_BLOCK_SIZE, nRemaining));
    const size_t nRead = fread(buffers->abyIn, 1, nWant, pSource);
    CHECK_RESULT(nRead == nWant && !ferror(pSource), ERROR_READ_FAULT, "Read source block");
    nRemaining -= static_cast<int64_t>(nRead);
    const int nUpdate = bEncrypt
                            ? EVP_EncryptUpdate(pCtx, buffers->abyOut, &nOut, buffers->abyIn, static_cast<int>(nRead))
                            : EVP_DecryptUpdate(pCtx, buffers->abyOut, &nOut, buffers->abyIn, static_cast<int>(nRead));
    // nBlockFailure is -1 from SymFileEncrypt and ERROR_DECRYPTION_FAILED from SymFileDecrypt.
    CHECK_RESULT(nUpdate == 1, nBlockFailure, OpenSslReason());
    CHECK_RESULT(WriteAll(pTarget, buffers->abyOut, nOut), ERROR_WRITE_FAULT, "Write target block");
  }
  const int nFinal =
      bEncrypt ? EVP_EncryptFinal_ex(pCtx, buffers->abyOut, &nOut) : EVP_DecryptFinal_ex(pCtx, buffers->abyOut, &nOut);
  // A failing decrypt final is the padding check, which a wrong key trips as readily as corrupted
  // data, so a fixed reason is logged.
  CHECK_RESULT(nFinal == 1, nBlockFailure, bEncrypt ? OpenSslReason() : "Bad last block: wrong key or corrupted data");
  CHECK_RESULT(WriteAll(pTarget, buffers->abyOut, nOut), ERROR_WRITE_FAULT, "Write the last block");
  // Flushing here brings out write errors that stdio still held in its buffer.
  CHECK_RESULT(fflush(pTarget) == 0, ERROR_WRITE_FAULT, "Flush the target");
  return hResult;
}

// SymEncrypt and SymDecrypt. Encryption output: 8 x (size / 8 + 1)
// octets; decryption output: room for one more block (OpenSSL may write it
// while it holds the last block back for the padding check) and a zero
// octet after the plaintext.
HRESULT Des3Cbc(bool bEncrypt, const BYTE* pbKey, const BYTE* pbIn, DWORD cbIn, const BYTE* pbIV, BYTE** ppbOut,
                DWORD* pcbOut) {
  HRESULT hResult = ORVA_OK;
  // A null input is allowed only with a length of zero.
  CHECK_RESULT(pbKey && pbIV && (pbIn || cbIn == 0) && ppbOut && pcbOut, ERROR_INVALID_PARAMETER, "Check parameters");
  // The bound keeps the int casts passed to OpenSSL, and the padded output size, within int range.
  CHECK_RESULT(cbIn <= INT32_MAX - 16, -1, "Check size");
  const EVP_CIPHER* pCipher = nullptr;
  CHECK_HR(NormalizeResultCode(GetEVPCipherbyNID(NID_des_ede3_cbc, &pCipher)), "GetEVPCipherbyNID");
  // Example: encrypting 20 octets needs 8 × (20/8 + 1) = 24, and 16 octets also needs 24, since a
  // full last block gets a whole padding block. Decrypting 24 octets reserves 24 + 8 + 1 = 33.
  const size_t cbOut = bEncrypt ? DES3_IV_SIZE * (size_t{cbIn} / DES3_IV_SIZE + 1) : size_t{cbIn} + DES3_IV_SIZE + 1;
  ByteArray out(new (std::nothrow) BYTE[cbOut]);
  CHECK_RESULT(out, -1, "New memory");
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int nUpdate = 0, nFinal = 0;
  // Each step runs only if the one before returned 1. The final call writes after the nUpdate
  // octets already produced.
  const bool bOk = ctx && EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, pbKey, pbIV, bEncrypt ? 1 : 0) == 1 &&
                   EVP_CipherUpdate(ctx.get(), out.get(), &nUpdate, pbIn, static_cast<int>(cbIn)) == 1 &&
                   EVP_CipherFinal_ex(ctx.get(), out.get() + nUpdate, &nFinal) == 1;
  // Partial output, which may be plaintext, is wiped before the unique_ptr frees it.
  if (!bOk) OPENSSL_cleanse(out.get(), cbOut);
  CHECK_RESULT(bOk, bEncrypt ? ERROR_ENCRYPTION_FAILED : ERROR_DECRYPTION_FAILED,
               bEncrypt ? OpenSslReason() : "Decrypt: wrong key or corrupted data");
  // The terminator fits: decrypted length is at most cbIn, and cbOut is cbIn + 9.
  if (!bEncrypt) out[nUpdate + nFinal] = 0;
  *ppbOut = out.release();
  *pcbOut = static_cast<DWORD>(nUpdate + nFinal);
  return hResult;
}

}  // namespace

HRESULT GenerateSymKey(BYTE* pbKey) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbKey, -1, "Check parameters");
  // Three 8-octet DES keys fill the 24 octets, so pbKey needs room for DES3_KEY_SIZE.
  for (int i = 0; i < 3; ++i) {
    DES_cblock block;
    CHECK_RESULT(DES_random_key(&block) == 1, -1, "DES_random_key");
    std::memcpy(pbKey + 8 * i, block, 8);
    // The stack copy is wiped every round. If a later round fails, the octets already copied stay
    // in pbKey.
    OPENSSL_cleanse(block, sizeof block);
  }
  return hResult;
}

HRESULT GetEVPCipherbyNID(int nNID, const EVP_CIPHER** ppCipher) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppCipher, ERROR_INVALID_PARAMETER, "Check parameters");
  switch (nNID) {
    case NID_des_ede3_cbc: *ppCipher = EVP_des_ede3_cbc(); break;
    case NID_sm4_cbc: *ppCipher = EVP_sm4_cbc(); break;
    case NID_rc4: *ppCipher = EVP_rc4(); break;
    case NID_des_ede3_ecb: *ppCipher = EVP_des_ede3_ecb(); break;
    // For any other NID the output is cleared, so the caller never keeps a stale cipher.
    default: *ppCipher = nullptr; break;
  }
  CHECK_RESULT(*ppCipher, ERROR_INVALID_PARAMETER, "Look up the cipher");
  return hResult;
}

HRESULT SymEncrypt(const BYTE* pbKey, const BYTE* pbPlaintext, DWORD cbPlaintext, const BYTE* pbIV,
                   BYTE** ppbCiphertext, DWORD* pcbCiphertext) {
  return Des3Cbc(true, pbKey, pbPlaintext, cbPlaintext, pbIV, ppbCiphertext, pcbCiphertext);
}

HRESULT SymDecrypt(const BYTE* pbKey, const BYTE* pbCiphertext, DWORD cbCiphertext, const BYTE* pbIV,
                   BYTE** ppbPlaintext, DWORD* pcbPlaintext) {
  return Des3Cbc(false, pbKey, pbCiphertext, cbCiphertext, pbIV, ppbPlaintext, pcbPlaintext);
}

HRESULT SymFileEncrypt(const BYTE* pbKey, FILE* pSource, int nNID, const BYTE* pbIV, DWORD cbKey, FILE* pTarget) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbKey && pSource && pbIV && pTarget, ERROR_INVALID_PARAMETER, "Check parameters");
  const EVP_CIPHER* pCipher = nullptr;
  hResult = GetEVPCipherbyNID(nNID, &pCipher);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "GetEVPCipherbyNID");
  // The key size is checked before the cipher reads the key.
  const DWORD cbExpected = nNID == NID_rc4            ? 16
                           : nNID == NID_des_ede3_cbc ? DES3_KEY_SIZE
                           : nNID == NID_sm4_cbc      ? 16
                                                      : 0;
  // Example: an SM4 key passed with cbKey 24 is refused here, before any context exists.
  CHECK_RESULT(cbKey == cbExpected, ERROR_INVALID_PARAMETER, "Check key size");
  // The context is freed on every return path, including failures inside StreamFile.
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  CHECK_RESULT(ctx && EVP_EncryptInit_ex(ctx.get(), pCipher, nullptr, pbKey, pbIV) == 1, ERROR_ENCRYPTION_FAILED,
               OpenSslReason());
  // Block or final failures while encrypting report -1.
  return StreamFile(ctx.get(), pSource, pTarget, true, -1);
}

HRESULT SymFileDecrypt(const BYTE* pbKey, FILE* pSource, int nNID, const BYTE* pbIV, FILE* pTarget) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbKey && pSource && pbIV && pTarget, ERROR_INVALID_PARAMETER, "Check parameters");
  const EVP_CIPHER* pCipher = nullptr;
  hResult = GetEVPCipherbyNID(nNID, &pCipher);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "GetEVPCipherbyNID");
  // No key size is checked here, so pbKey must hold as many octets as the chosen cipher reads.
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  CHECK_RESULT(ctx && EVP_DecryptInit_ex(ctx.get(), pCipher, nullptr, pbKey, pbIV) == 1, ERROR_DECRYPTION_FAILED,
               OpenSslReason());
  return StreamFile(ctx.get(), pSource, pTarget, false, ERROR_DECRYPTION_FAILED);
}

HRESULT ConvertSymKeyText(LPCWSTR pwszKey, paxlet::SecureBytes* pMaterial) {
  HRESULT hResult = ORVA_OK;
  // The length is counted in UTF-16 units before any decoding.
  CHECK_RESULT(pwszKey && pMaterial && wcslen16(pwszKey) == SYM_KEY_TEXT_LENGTH, E_INVALIDARG, "Check key text");
  BYTE* pb = nullptr;
  DWORD cb = 0;
  CHECK_HR(ConvertStringToBinaryData(&cb, pwszKey, &pb, 0), "ConvertStringToBinaryData");
  // raw owns the decoded buffer and releases it with delete[] on every return.
  std::unique_ptr<BYTE[]> raw(pb);
  pMaterial->assign(pb, pb + cb);
  // The temporary is wiped once copied into the wiping storage. On a size mismatch, pMaterial
  // already holds the decoded octets.
  paxlet::WipeMemory(pb, cb);
  // Sixty-four hexadecimal digits give 32 octets; this check catches a decoding that yields
  // another count.
  CHECK_RESULT(cb == SYM_KEY_MATERIAL_SIZE, E_INVALIDARG, "Check key material size");
  return hResult;
}
