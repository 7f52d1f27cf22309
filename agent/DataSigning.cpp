/*
 * Computes the SM2 identity digest Z for a public key, and SM3 digests prefixed with it over
 * either a buffer or a file stream. StartSM3WithZ is the shared first step: it computes Z and
 * returns an SM3 context already fed with it, to which the callers add their data before
 * finalising. The file variants read fixed-size blocks, so memory use does not grow with file
 * size.
 */
#include "DataSigning.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "Misc.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Trace.h"

namespace {

using EcGroupPtr = std::unique_ptr<EC_GROUP, paxlet::OpenSslDeleter<EC_GROUP, EC_GROUP_free>>;
using BnPtr = std::unique_ptr<BIGNUM, paxlet::OpenSslDeleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, paxlet::OpenSslDeleter<BN_CTX, BN_CTX_free>>;

// SM3 init followed by the update with Z.
HRESULT StartSM3WithZ(const BYTE* pbX, const BYTE* pbY, paxlet::EvpMdCtxPtr* pCtx) {
  HRESULT hResult = ORVA_OK;
  BYTE abyZ[SM3_DIGEST_SIZE];
  CHECK_HR(CalculateSM2Z(pbX, pbY, abyZ), "CalculateSM2Z");
  paxlet::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // *pCtx receives the context only after creation, init and the Z update all succeed; otherwise
  // it is left as it was.
  CHECK_RESULT(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx.get(), abyZ, sizeof abyZ) == 1,
               -1, "SM3 init and update with Z");
  *pCtx = std::move(ctx);
  return hResult;
}

}  // namespace

HRESULT CalculateSM2Z(const BYTE* pbX, const BYTE* pbY, BYTE* pbZ) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbX && pbY && pbZ, -1, "Check parameters");
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnCtxPtr bnCtx(BN_CTX_new());
  BnPtr a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new());
  CHECK_RESULT(group && bnCtx && a && b && xG && yG, -1, "New SM2 group");
  CHECK_RESULT(EC_GROUP_get_curve(group.get(), nullptr, a.get(), b.get(), bnCtx.get()) == 1 &&
                   EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), xG.get(),
                                                   yG.get(), bnCtx.get()) == 1,
               -1, "Get curve parameters");
  // ENTL (bits of the ID, 16-bit big-endian) || ID || a || b || xG || yG || xA || yA
  constexpr size_t nIdLength = sizeof SM2_DEFAULT_USER_ID - 1;
  // With the 16-octet ID, ENTL is 128 bits (octets 0x00 and 0x80) and the buffer is 2 + 16 + 6 ×
  // 32 = 210 octets.
  BYTE aby[2 + nIdLength + 6 * 32];
  aby[0] = static_cast<BYTE>((nIdLength * 8) >> 8);
  aby[1] = static_cast<BYTE>(nIdLength * 8);
  std::memcpy(aby + 2, SM2_DEFAULT_USER_ID, nIdLength);
  BYTE* p = aby + 2 + nIdLength;
  for (const BIGNUM* bn : {a.get(), b.get(), xG.get(), yG.get()}) {
    // BN_bn2binpad left-pads with zeros to exactly 32 octets, so short values keep their place; a
    // value needing more than 32 octets fails.
    CHECK_RESULT(BN_bn2binpad(bn, p, 32) == 32, -1, "Write curve parameter");
    p += 32;
  }
  // The public key coordinates are copied raw, so each pointer must reference 32 octets.
  std::memcpy(p, pbX, 32);
  std::memcpy(p + 32, pbY, 32);
  unsigned int nDigest = 0;
  CHECK_RESULT(EVP_Digest(aby, sizeof aby, pbZ, &nDigest, EVP_sm3(), nullptr) == 1 && nDigest == SM3_DIGEST_SIZE, -1,
               "SM3 of the identity");
  return hResult;
}

HRESULT CalculateSM3Hash(const BYTE* pbX, const BYTE* pbY, const BYTE* pbData, size_t cbData, BYTE* pbDigest) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // Null data is accepted only with cbData 0, which gives SM3 over Z alone.
  CHECK_RESULT(pbDigest && (pbData || cbData == 0), -1, "Check parameters");
  paxlet::EvpMdCtxPtr ctx;
  CHECK_HR(StartSM3WithZ(pbX, pbY, &ctx), "StartSM3WithZ");
  unsigned int nDigest = 0;
  CHECK_RESULT(EVP_DigestUpdate(ctx.get(), pbData, cbData) == 1 && EVP_DigestFinal_ex(ctx.get(), pbDigest, &nDigest) == 1,
               -1, "SM3 update and final");
  return hResult;
}

HRESULT CalculateSM3FileHash(const BYTE* pbX, const BYTE* pbY, FILE* pFile, int64_t nBytes, BYTE* pbDigest) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFile && pbDigest && nBytes >= 0, -1, "Check parameters");
  paxlet::EvpMdCtxPtr ctx;
  CHECK_HR(StartSM3WithZ(pbX, pbY, &ctx), "StartSM3WithZ");
  BYTE abyBlock[BLOCK_SIZE];
  int64_t nTotal = 0;
  // Example: nBytes 40000 reads blocks of 16384, 16384 and 7232. If the file ends early, nRead
  // falls short of nWant and the call fails with ERROR_READ_FAULT.
  while (nTotal < nBytes) {
    const size_t nWant = static_cast<size_t>(std::min<int64_t>(BLOCK_SIZE, nBytes - nTotal));
    const size_t nRead = fread(abyBlock, 1, nWant, pFile);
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
  // Hashes as many octets as GetFileSize_Ex reports, starting at the stream's position after that
  // call.
  hResult = GetFileSize_Ex(pFile, &nSize);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "GetFileSize_Ex");
  return CalculateSM3FileHash(pbX, pbY, pFile, nSize, pbDigest);
}
