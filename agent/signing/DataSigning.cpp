/*
 * Computes SM3 digests that begin with the SM2 identity value Z, and checks SM2 signatures over
 * them. Every hash starts in StartSM3WithZ, which derives Z from the public key and feeds it in
 * before the data or the file's bytes. Verification decodes Base64 to DER and takes the
 * certificate, the raw r || s and the key coordinates out of a detached SignedData. It then hashes
 * the message or file with that key and checks r || s through an OpenSSL public key built from the
 * coordinates. Buffers that the lower parsers return are owned by unique_ptr at once, so every
 * early return frees them.
 */
#include "DataSigning.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "Base64Utility.h"
#include "Misc.h"
#include "PKCS7SignedDataOperations.h"
#include "SMFileCertOperations.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Sm2Toolkit.h"
#include "paxlet/Trace.h"

namespace {

// SM3 init followed by the update with Z.
HRESULT StartSM3WithZ(const BYTE* pbX, const BYTE* pbY, paxlet::EvpMdCtxPtr* pCtx) {
  HRESULT hResult = ORVA_OK;
  // Z is itself an SM3 digest, so it fills exactly SM3_DIGEST_SIZE octets. The new context is
  // moved out only after all three steps succeed.
  BYTE abyZ[SM3_DIGEST_SIZE];
  CHECK_HR(CalculateSM2Z(pbX, pbY, abyZ), "CalculateSM2Z");
  paxlet::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  CHECK_RESULT(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx.get(), abyZ, sizeof abyZ) == 1,
               -1, "SM3 init and update with Z");
  *pCtx = std::move(ctx);
  return hResult;
}

}  // namespace

HRESULT CalculateSM2Z(const BYTE* pbX, const BYTE* pbY, BYTE* pbZ) {
  HRESULT hResult = ORVA_OK;
  // pbX and pbY must each hold 32 octets; they are joined into the 64 octets X || Y that ComputeZ
  // takes.
  CHECK_RESULT(pbX && pbY && pbZ, -1, "Check parameters");
  BYTE abyXY[2 * 32];
  std::memcpy(abyXY, pbX, 32);
  std::memcpy(abyXY + 32, pbY, 32);
  // The identity length leaves out the terminating zero: 16 octets for "1234567812345678".
  CHECK_RESULT(paxlet::sm2::ComputeZ(abyXY, reinterpret_cast<const BYTE*>(SM2_DEFAULT_USER_ID),
                                     sizeof SM2_DEFAULT_USER_ID - 1, pbZ),
               -1, "SM3 of the identity");
  return hResult;
}

HRESULT CalculateSM3Hash(const BYTE* pbX, const BYTE* pbY, const BYTE* pbData, size_t cbData, BYTE* pbDigest) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // X and Y are checked in CalculateSM2Z. Null data is allowed only with cbData 0, which yields
  // SM3(Z).
  CHECK_RESULT(pbDigest && (pbData || cbData == 0), -1, "Check parameters");
  paxlet::EvpMdCtxPtr ctx;
  CHECK_HR(StartSM3WithZ(pbX, pbY, &ctx), "StartSM3WithZ");
  // nDigest is not checked, because SM3 always writes 32 octets into pbDigest.
  unsigned int nDigest = 0;
  CHECK_RESULT(
      EVP_DigestUpdate(ctx.get(), pbData, cbData) == 1 && EVP_DigestFinal_ex(ctx.get(), pbDigest, &nDigest) == 1, -1,
      "SM3 update and final");
  return hResult;
}

HRESULT CalculateSM3FileHash(const BYTE* pbX, const BYTE* pbY, FILE* pFile, int64_t nBytes, BYTE* pbDigest) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // With nBytes 0 the loop is skipped and the result is SM3(Z).
  CHECK_RESULT(pFile && pbDigest && nBytes >= 0, -1, "Check parameters");
  paxlet::EvpMdCtxPtr ctx;
  CHECK_HR(StartSM3WithZ(pbX, pbY, &ctx), "StartSM3WithZ");
  BYTE abyBlock[BLOCK_SIZE];
  int64_t nTotal = 0;
  while (nTotal < nBytes) {
    // Each read asks for at most BLOCK_SIZE octets; for example, 40000 bytes are read as 16384,
    // 16384 and 7232.
    const size_t nWant = static_cast<size_t>(std::min<int64_t>(BLOCK_SIZE, nBytes - nTotal));
    const size_t nRead = fread(abyBlock, 1, nWant, pFile);
    // A short read, including end of file before nBytes, fails the whole hash with
    // ERROR_READ_FAULT instead of hashing fewer bytes.
    CHECK_RESULT(nRead == nWant && !ferror(pFile), ERROR_READ_FAULT, "Read file block");
    CHECK_RESULT(EVP_DigestUpdate(ctx.get(), abyBlock, nRead) == 1, -1, "SM3 update");
    nTotal += static_cast<int64_t>(nRead);
  }
  char szLine[64];
  std::snprintf(szLine, sizeof szLine, "Total read file size: %" PRId64, nTotal);
  TRACE_OK(szLine);
  unsigned int nDigest = 0;
  CHECK_RESULT(EVP_DigestFinal_ex(ctx.get(), pbDigest, &nDigest) == 1, -1, "SM3 final");
  return hResult;
}

HRESULT CalculateSM3FileHashEx(const BYTE* pbX, const BYTE* pbY, FILE* pFile, BYTE* pbDigest) {
  HRESULT hResult = ORVA_OK;
  int64_t nSize = 0;
  // The size sets how many bytes CalculateSM3FileHash must read; any failure code from
  // GetFileSize_Ex is returned as it is.
  hResult = GetFileSize_Ex(pFile, &nSize);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "GetFileSize_Ex");
  return CalculateSM3FileHash(pbX, pbY, pFile, nSize, pbDigest);
}

namespace {

using ByteArray = std::unique_ptr<BYTE[]>;

// The SM2 check of GM/T 0003 part 2 for a digest e = SM3(Z || M) already
// made: 0 when (r, s) verifies under the key X, Y, else -1.
HRESULT VerifySM2Digest(const BYTE* pbX, const BYTE* pbY, const BYTE* pbDigest, const BYTE* pbRaw) {
  HRESULT hResult = ORVA_OK;
  // OpenSSL takes the public key as an uncompressed point: 0x04 followed by X and then Y, 65
  // octets in all.
  BYTE abyPoint[1 + 2 * 32];
  abyPoint[0] = 0x04;
  std::memcpy(abyPoint + 1, pbX, 32);
  std::memcpy(abyPoint + 33, pbY, 32);
  // The SM2 group name plus the point make a public-only key; no private part is set.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(SN_sm2), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, abyPoint, sizeof abyPoint),
                         OSSL_PARAM_construct_end()};
  paxlet::EvpPkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* pKey = nullptr;
  CHECK_RESULT(keyCtx && EVP_PKEY_fromdata_init(keyCtx.get()) == 1 &&
                   EVP_PKEY_fromdata(keyCtx.get(), &pKey, EVP_PKEY_PUBLIC_KEY, params) == 1,
               -1, "Make the SM2 public key");
  paxlet::EvpPkeyPtr key(pKey);
  std::vector<unsigned char> der;
  // The raw r || s is re-encoded as the DER SEQUENCE of two INTEGERs that EVP_PKEY_verify expects.
  CHECK_RESULT(paxlet::sm2::RawSignatureToDer(pbRaw, &der), -1, "Make the signature");
  paxlet::EvpPkeyCtxPtr verifyCtx(EVP_PKEY_CTX_new(key.get(), nullptr));
  CHECK_RESULT(verifyCtx && EVP_PKEY_verify_init(verifyCtx.get()) == 1, -1, "EVP_PKEY_verify_init");
  // The digest is verified as given, with no Z added here, since the caller's digest already
  // contains it. Any result other than 1, errors included, becomes -1.
  CHECK_RESULT(EVP_PKEY_verify(verifyCtx.get(), der.data(), der.size(), pbDigest, SM3_DIGEST_SIZE) == 1, -1,
               "SM2 signature verification");
  return hResult;
}

// The signer's key and raw signature of a detached SM2 SignedData.
HRESULT ReadDetachedSM2Signature(const BYTE* pbDer, DWORD cbDer, ByteArray* pX, ByteArray* pY, ByteArray* pRaw,
                                 DWORD* pcbRaw, ByteArray* pCertificate, DWORD* pcbCertificate) {
  HRESULT hResult = ORVA_OK;
  BYTE* pbCertificate = nullptr;
  BYTE* pbRaw = nullptr;
  BYTE* pbContent = nullptr;
  DWORD cbContent = 0;
  // ParsePKCS7Signature can hand back up to three new buffers. They are owned right after the
  // call, before its result is checked, so they are freed on failure too.
  hResult = ParsePKCS7Signature(pbDer, cbDer, &pbCertificate, pcbCertificate, &pbRaw, pcbRaw, &pbContent, &cbContent);
  pCertificate->reset(pbCertificate);
  pRaw->reset(pbRaw);
  ByteArray content(pbContent);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "ParsePKCS7Signature");
  // A SignedData that carries its own content is refused; only detached signatures are checked
  // against the caller's message.
  CHECK_RESULT(!content, ORVA_E_INVALID_PKCS7_FORMAT, "Check the signature is detached");
  BYTE* pbX = nullptr;
  BYTE* pbY = nullptr;
  DWORD cbX = 0, cbY = 0;
  hResult = GetPublicKeyXYFromSM2Cert(pbCertificate, *pcbCertificate, &pbX, &cbX, &pbY, &cbY);
  pX->reset(pbX);
  pY->reset(pbY);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "GetPublicKeyXYFromSM2Cert");
  return hResult;
}

// The DER of a Base64 SM2 signature text (the module decoder's codes).
HRESULT DecodeSM2SignatureText(const char* pszSignature, size_t cchSignature, ByteArray* pDer, DWORD* pcbDer) {
  HRESULT hResult = ORVA_OK;
  // The length must fit the signed 64-bit count that Base64DecodeEx takes.
  CHECK_RESULT(pszSignature && cchSignature <= INT64_MAX, ERROR_INVALID_PARAMETER, "Check parameters");
  BYTE* pbDer = nullptr;
  size_t cbDer = 0;
  hResult = Base64DecodeEx(&pbDer, &cbDer, pszSignature, static_cast<int64_t>(cchSignature));
  pDer->reset(pbDer);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "Base64DecodeEx");
  // The DER length must fit a DWORD because the SignedData parser takes a 32-bit size.
  CHECK_RESULT(cbDer <= UINT32_MAX, ERROR_INVALID_PARAMETER, "Check the length");
  *pcbDer = static_cast<DWORD>(cbDer);
  return hResult;
}

}  // namespace

HRESULT VerifySignature_Raw(const BYTE* pbX, const BYTE* pbY, const BYTE* pbMessage, size_t cbMessage,
                            const BYTE* pbRawSignature, DWORD cbRawSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // Only the 64-octet r || s form is accepted; a signature of any other length is refused with 87.
  CHECK_RESULT(pbRawSignature && cbRawSignature == SM2_RAW_RS_SIZE, ERROR_INVALID_PARAMETER,
               "Check raw signature size");
  BYTE abyDigest[SM3_DIGEST_SIZE];
  hResult = CalculateSM3Hash(pbX, pbY, pbMessage, cbMessage, abyDigest);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "CalculateSM3Hash");
  // The same X and Y feed both Z and the verifying key, so a different key changes the digest as
  // well as the check.
  return VerifySM2Digest(pbX, pbY, abyDigest, pbRawSignature);
}

HRESULT VerifyFileSignature_Raw(FILE* pFile, const BYTE* pbX, const BYTE* pbY, const BYTE* pbRawSignature,
                                DWORD cbRawSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbRawSignature && cbRawSignature == SM2_RAW_RS_SIZE, ERROR_INVALID_PARAMETER,
               "Check raw signature size");
  BYTE abyDigest[SM3_DIGEST_SIZE];
  hResult = CalculateSM3FileHashEx(pbX, pbY, pFile, abyDigest);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "CalculateSM3FileHashEx");
  return VerifySM2Digest(pbX, pbY, abyDigest, pbRawSignature);
}

HRESULT VerifySignature_DERPKCS7Detached(const BYTE* pbMessage, size_t cbMessage, const BYTE* pbDer, DWORD cbDer,
                                         BYTE** ppbSignerCert, DWORD* pcbSignerCert) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  ByteArray x, y, raw, certificate;
  DWORD cbRaw = 0, cbCertificate = 0;
  hResult = ReadDetachedSM2Signature(pbDer, cbDer, &x, &y, &raw, &cbRaw, &certificate, &cbCertificate);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "ReadDetachedSM2Signature");
  // cbRaw comes from the SignedData, so a signature value of another length fails here with
  // ERROR_INVALID_PARAMETER.
  hResult = VerifySignature_Raw(x.get(), y.get(), pbMessage, cbMessage, raw.get(), cbRaw);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "VerifySignature_Raw");
  // The certificate goes to the caller only after verification succeeds; on any failure, or when
  // it is not asked for, it is freed here. pcbSignerCert is written only together with
  // ppbSignerCert.
  if (ppbSignerCert) {
    *ppbSignerCert = certificate.release();
    if (pcbSignerCert) *pcbSignerCert = cbCertificate;
  }
  return hResult;
}

HRESULT VerifySignature_PKCS7Detached(const BYTE* pbMessage, size_t cbMessage, const char* pszSignature,
                                      size_t cchSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  ByteArray der;
  DWORD cbDer = 0;
  hResult = DecodeSM2SignatureText(pszSignature, cchSignature, &der, &cbDer);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "DecodeSM2SignatureText");
  // The signer certificate is not requested, so it is freed inside the call.
  return VerifySignature_DERPKCS7Detached(pbMessage, cbMessage, der.get(), cbDer, nullptr, nullptr);
}

HRESULT SM2_VerifyFileSignature_PKCS7Detached(const char* pszSignature, size_t cchSignature, FILE* pFile) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // The file is checked before any decoding, so a null file fails with 87 without the signature
  // being parsed.
  CHECK_RESULT(pFile, ERROR_INVALID_PARAMETER, "Check the file");
  ByteArray der;
  DWORD cbDer = 0;
  hResult = DecodeSM2SignatureText(pszSignature, cchSignature, &der, &cbDer);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "DecodeSM2SignatureText");
  ByteArray x, y, raw, certificate;
  DWORD cbRaw = 0, cbCertificate = 0;
  hResult = ReadDetachedSM2Signature(der.get(), cbDer, &x, &y, &raw, &cbRaw, &certificate, &cbCertificate);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "ReadDetachedSM2Signature");
  // The file is hashed with the signer's key from the carried certificate, and
  // VerifyFileSignature_Raw's size check also applies to the signature value taken from the
  // SignedData.
  return VerifyFileSignature_Raw(pFile, x.get(), y.get(), raw.get(), cbRaw);
}
