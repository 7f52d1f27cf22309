#include "DataEncryption.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <new>

#include "ASN1EngineEx.h"
#include "CMSEnvelopeOperations.h"
#include "CertificateOperations.h"
#include "DataSigning.h"
#include "SMFileCertOperations.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/OpenSslTypes.h"
#include "CryptoErrors.h"
#include "paxlet/Trace.h"

namespace {

using ByteArray = std::unique_ptr<BYTE[]>;

// KDF of GM/T 0003 with SM3, for a key stream of at most one digest.
bool DeriveKeyStream(const BYTE* pbShared, size_t cbShared, BYTE* pbOut, size_t cbOut) {
  static const BYTE kCounter1[] = {0, 0, 0, 1};
  paxlet::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  BYTE abyDigest[SM3_DIGEST_SIZE];
  unsigned int n = 0;
  const bool bOk = ctx && cbOut <= sizeof abyDigest && EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx.get(), pbShared, cbShared) == 1 &&
                   EVP_DigestUpdate(ctx.get(), kCounter1, sizeof kCounter1) == 1 &&
                   EVP_DigestFinal_ex(ctx.get(), abyDigest, &n) == 1;
  if (bOk) std::memcpy(pbOut, abyDigest, cbOut);
  OPENSSL_cleanse(abyDigest, sizeof abyDigest);
  return bOk;
}

}  // namespace

HRESULT SM2_Encrypt(const BYTE* pbX, DWORD cbX, const BYTE* pbY, DWORD cbY, const BYTE* pbPlaintext, BYTE** ppbCiphertext,
                    DWORD* pcbCiphertext) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbX && pbY && cbX && cbY && pbPlaintext && ppbCiphertext && pcbCiphertext, -1, "Check parameters");
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::BnCtxPtr bnCtx(BN_CTX_new());
  ossl::BnPtr x(BN_bin2bn(pbX, static_cast<int>(cbX), nullptr)), y(BN_bin2bn(pbY, static_cast<int>(cbY), nullptr));
  CHECK_RESULT(group && bnCtx && x && y, -1, OpenSslReason());
  ossl::EcPointPtr P(EC_POINT_new(group.get())), C1(EC_POINT_new(group.get())), kP(EC_POINT_new(group.get()));
  CHECK_RESULT(P && C1 && kP, -1, OpenSslReason());
  CHECK_RESULT(EC_POINT_set_affine_coordinates(group.get(), P.get(), x.get(), y.get(), bnCtx.get()) == 1 &&
                   EC_POINT_is_on_curve(group.get(), P.get(), bnCtx.get()) == 1,
               -1, "Check the public key lies on the SM2 curve");
  const BIGNUM* pOrder = EC_GROUP_get0_order(group.get());
  ossl::SecretBnPtr k(BN_new());
  ossl::BnPtr x1(BN_new()), y1(BN_new());
  ossl::SecretBnPtr x2(BN_new()), y2(BN_new());
  CHECK_RESULT(k && x1 && y1 && x2 && y2, -1, OpenSslReason());

  // x2 || y2 and the key stream are secrets: they live in wiping storage.
  paxlet::SecureBytes shared(64), stream(SM2_ENCRYPT_INPUT_SIZE);
  BYTE abyOut[1 + SM2_ENCRYPT_OUTPUT_SIZE];  // 04 || C1 || C2 || C3
  for (;;) {
    do {
      CHECK_RESULT(BN_priv_rand_range(k.get(), pOrder) == 1, -1, OpenSslReason());
    } while (BN_is_zero(k.get()));
    CHECK_RESULT(EC_POINT_mul(group.get(), C1.get(), k.get(), nullptr, nullptr, bnCtx.get()) == 1 &&
                     EC_POINT_mul(group.get(), kP.get(), nullptr, P.get(), k.get(), bnCtx.get()) == 1 &&
                     EC_POINT_get_affine_coordinates(group.get(), C1.get(), x1.get(), y1.get(), bnCtx.get()) == 1 &&
                     EC_POINT_get_affine_coordinates(group.get(), kP.get(), x2.get(), y2.get(), bnCtx.get()) == 1,
                 -1, OpenSslReason());
    CHECK_RESULT(BN_bn2binpad(x2.get(), shared.data(), 32) == 32 && BN_bn2binpad(y2.get(), shared.data() + 32, 32) == 32,
                 -1, "Write x2 and y2");
    CHECK_RESULT(DeriveKeyStream(shared.data(), shared.size(), stream.data(), stream.size()), -1, "KDF");
    bool bAllZero = true;
    for (size_t i = 0; i < stream.size(); ++i) bAllZero = bAllZero && stream.data()[i] == 0;
    if (!bAllZero) break;  // an all-zero stream would leave M in clear: new k
  }
  abyOut[0] = 0x04;
  CHECK_RESULT(BN_bn2binpad(x1.get(), abyOut + 1, 32) == 32 && BN_bn2binpad(y1.get(), abyOut + 33, 32) == 32, -1,
               "Write C1");
  for (DWORD i = 0; i < SM2_ENCRYPT_INPUT_SIZE; ++i) abyOut[65 + i] = pbPlaintext[i] ^ stream.data()[i];
  paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
  unsigned int nDigest = 0;
  CHECK_RESULT(md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
                   EVP_DigestUpdate(md.get(), shared.data(), 32) == 1 &&
                   EVP_DigestUpdate(md.get(), pbPlaintext, SM2_ENCRYPT_INPUT_SIZE) == 1 &&
                   EVP_DigestUpdate(md.get(), shared.data() + 32, 32) == 1 &&
                   EVP_DigestFinal_ex(md.get(), abyOut + 65 + SM2_ENCRYPT_INPUT_SIZE, &nDigest) == 1,
               -1, "C3 = SM3(x2 || M || y2)");
  ByteArray out(new (std::nothrow) BYTE[SM2_ENCRYPT_OUTPUT_SIZE]);
  CHECK_RESULT(out, -1, "New memory");
  std::memcpy(out.get(), abyOut + 1, SM2_ENCRYPT_OUTPUT_SIZE);  // without the 04 octet
  *ppbCiphertext = out.release();
  *pcbCiphertext = SM2_ENCRYPT_OUTPUT_SIZE;
  return hResult;
}

HRESULT SM4_Encrypt_CBC(const BYTE* pbIV, const BYTE* pbKey, const BYTE* pbPlaintext, DWORD cbPlaintext,
                        BYTE** ppbCiphertext, DWORD* pcbCiphertext) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbIV && pbKey && (pbPlaintext || cbPlaintext == 0) && ppbCiphertext && pcbCiphertext, -1,
               "Check parameters");
  CHECK_RESULT(cbPlaintext <= UINT32_MAX - 2 * SM4_BLOCK_SIZE, -1, "Check size");
  ByteArray out(new (std::nothrow) BYTE[SM4_BLOCK_SIZE * (size_t{cbPlaintext} / SM4_BLOCK_SIZE + 1)]);
  CHECK_RESULT(out, -1, "New memory");
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int nUpdate = 0, nFinal = 0;
  CHECK_RESULT(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, pbKey, pbIV) == 1 &&
                   EVP_EncryptUpdate(ctx.get(), out.get(), &nUpdate, pbPlaintext, static_cast<int>(cbPlaintext)) == 1 &&
                   EVP_EncryptFinal_ex(ctx.get(), out.get() + nUpdate, &nFinal) == 1,
               -1, OpenSslReason());
  *ppbCiphertext = out.release();
  *pcbCiphertext = static_cast<DWORD>(nUpdate + nFinal);
  return hResult;
}

HRESULT SM4_Decrypt_CBC(const BYTE* pbIV, const BYTE* pbKey, const BYTE* pbCiphertext, DWORD cbCiphertext, DWORD cbIV,
                        DWORD cbKey, BYTE** ppbPlaintext, DWORD* pcbPlaintext) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(cbIV == SM4_BLOCK_SIZE && cbKey == SM4_KEY_SIZE, ERROR_INVALID_PARAMETER, "Check IV and key sizes");
  CHECK_RESULT(pbIV && pbKey && (pbCiphertext || cbCiphertext == 0) && ppbPlaintext && pcbPlaintext, -1,
               "Check parameters");
  CHECK_RESULT(cbCiphertext <= INT32_MAX - SM4_BLOCK_SIZE, -1, "Check size");
  ByteArray out(new (std::nothrow) BYTE[size_t{cbCiphertext} + SM4_BLOCK_SIZE]);
  CHECK_RESULT(out, -1, "New memory");
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int nUpdate = 0, nFinal = 0;
  CHECK_RESULT(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, pbKey, pbIV) == 1 &&
                   EVP_DecryptUpdate(ctx.get(), out.get(), &nUpdate, pbCiphertext, static_cast<int>(cbCiphertext)) == 1,
               -1, OpenSslReason());
  const bool bFinal = EVP_DecryptFinal_ex(ctx.get(), out.get() + nUpdate, &nFinal) == 1;
  if (!bFinal) OPENSSL_cleanse(out.get(), size_t{cbCiphertext} + SM4_BLOCK_SIZE);
  CHECK_RESULT(bFinal, -1, "Bad last block: wrong key or corrupted data");
  *ppbPlaintext = out.release();
  *pcbPlaintext = static_cast<DWORD>(nUpdate + nFinal);
  return hResult;
}

HRESULT EncryptDataToDerCMSEnvelope(BYTE** ppbEnvelope, DWORD* pcbEnvelope, const BYTE* pbPlaintext,
                                    DWORD cbPlaintext, const BYTE* pbCertificate, DWORD cbCertificate) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbEnvelope && pcbEnvelope && (pbPlaintext || cbPlaintext == 0) && pbCertificate, -1,
               "Check parameters");
  CHECK_HR(CheckCertKeyUsage(cbCertificate, pbCertificate), "CheckCertKeyUsage");

  BYTE* pb = nullptr;
  DWORD cbKeyId = 0, cbX = 0, cbY = 0;
  CHECK_HR(GetSubjectKeyIDFromCert(&pb, &cbKeyId, pbCertificate, cbCertificate), "GetSubjectKeyIDFromCert");
  ByteArray keyId(pb);
  BYTE* pbX = nullptr;
  BYTE* pbY = nullptr;
  CHECK_HR(GetPublicKeyXYFromSM2Cert(pbCertificate, cbCertificate, &pbX, &cbX, &pbY, &cbY),
           "GetPublicKeyXYFromSM2Cert");
  ByteArray x(pbX), y(pbY);

  // Octets 0-15: the IV; 16-31: the content key.
  paxlet::SecureBytes material(SM4_BLOCK_SIZE + SM4_KEY_SIZE);
  CHECK_RESULT(RAND_bytes(material.data(), static_cast<int>(material.size())) == 1, -1, OpenSslReason());
  const BYTE* pbIV = material.data();
  const BYTE* pbKey = material.data() + SM4_BLOCK_SIZE;

  DWORD cbRaw = 0, cbCipher = 0, cbContent = 0, cbParameters = 0;
  pb = nullptr;
  CHECK_HR(SM2_Encrypt(x.get(), cbX, y.get(), cbY, pbKey, &pb, &cbRaw), "SM2_Encrypt");
  ByteArray raw(pb);
  hResult = Encode_SM2Cipher(raw.get(), cbRaw, &pb, &cbCipher);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "Encode_SM2Cipher");
  ByteArray sm2Cipher(pb);
  CHECK_HR(SM4_Encrypt_CBC(pbIV, pbKey, pbPlaintext, cbPlaintext, &pb, &cbContent), "SM4_Encrypt_CBC");
  ByteArray content(pb);
  CHECK_RESULT(ASN1Encode(&pb, &cbParameters, 0x04, pbIV, SM4_BLOCK_SIZE) == 0, -1, "ASN1Encode IV");
  ByteArray parameters(pb);
  CHECK_HR(Encode_CMSEnvelope(parameters.get(), cbParameters, sm2Cipher.get(), cbCipher, keyId.get(), cbKeyId,
                              content.get(), cbContent, ppbEnvelope, pcbEnvelope),
           "Encode_CMSEnvelope");
  return hResult;
}
