/*
 * Builds an SM2 envelope: EncryptDataToDerCMSEnvelope draws a random SM4 key and IV, encrypts the
 * key to the recipient's SM2 public key with SM2_Encrypt, encrypts the data with SM4_Encrypt_CBC,
 * and hands the pieces to the envelope encoder. Recipient keys are read from the certificate once
 * and then kept in a process-wide cache of four entries, guarded by a mutex. SM4_Decrypt_CBC is
 * the inverse of SM4_Encrypt_CBC. Every output buffer is a new[] array released to the caller only
 * after all steps succeeded.
 */
#include "DataEncryption.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ASN1EngineEx.h"
#include "CMSEnvelopeOperations.h"
#include "CertificateOperations.h"
#include "CryptoErrors.h"
#include "DataSigning.h"
#include "SMFileCertOperations.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Sm2Toolkit.h"
#include "paxlet/Trace.h"

namespace {

using ByteArray = std::unique_ptr<BYTE[]>;

// KDF of GM/T 0003 with SM3, for a key stream of at most one digest.
bool DeriveKeyStream(const BYTE* pbShared, size_t cbShared, BYTE* pbOut, size_t cbOut) {
  // A single counter value is enough because the stream is never longer than one SM3 digest; a
  // longer stream would need further blocks with counters 2, 3 and so on.
  static const BYTE kCounter1[] = {0, 0, 0, 1};
  paxlet::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  BYTE abyDigest[SM3_DIGEST_SIZE];
  unsigned int n = 0;
  // Asking for more than 32 octets fails before any hashing, and pbOut is then left untouched.
  const bool bOk = ctx && cbOut <= sizeof abyDigest && EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx.get(), pbShared, cbShared) == 1 &&
                   EVP_DigestUpdate(ctx.get(), kCounter1, sizeof kCounter1) == 1 &&
                   EVP_DigestFinal_ex(ctx.get(), abyDigest, &n) == 1;
  if (bOk) std::memcpy(pbOut, abyDigest, cbOut);
  // The digest is wiped on every path, including failure, since it is the key stream itself.
  OPENSSL_cleanse(abyDigest, sizeof abyDigest);
  return bOk;
}

// What sealing needs of a recipient certificate.
struct RecipientKey {
  // The cache compares these bytes, so two encodings of the same certificate are two separate
  // entries.
  std::vector<BYTE> certificate;  // the bytes it was read from
  std::vector<BYTE> keyId;
  BYTE abyX[SM2_COORDINATE_SIZE] = {0};
  BYTE abyY[SM2_COORDINATE_SIZE] = {0};
};

// Reads the certificate once for all three: OpenSSL 3 builds the public key
// of every decoded certificate through its provider decoders, which costs
// about a sixth of an SM2 encryption each time.
HRESULT ReadRecipientKey(const BYTE* pbCertificate, DWORD cbCertificate, RecipientKey* pKey) {
  HRESULT hResult = ORVA_OK;
  paxlet::X509Ptr cert;
  // A certificate that cannot be parsed fails with -1 and leaves *pKey partly filled; the caller
  // discards it.
  CHECK_RESULT(ConvertCertDataToX509(&cert, cbCertificate, pbCertificate) == ORVA_OK, -1, "Read the certificate");
  CHECK_HR(CheckX509KeyUsage(cert.get()), "CheckX509KeyUsage");
  CHECK_HR(GetSubjectKeyIDFromX509(cert.get(), &pKey->keyId), "GetSubjectKeyIDFromX509");
  CHECK_HR(GetPublicKeyXYFromSM2X509(cert.get(), pKey->abyX, pKey->abyY), "GetPublicKeyXYFromSM2X509");
  // The bytes are copied only after every check has passed, so a failed read never produces a
  // usable cache key.
  pKey->certificate.assign(pbCertificate, pbCertificate + cbCertificate);
  return hResult;
}

// The last few recipients read. An application seals one message after
// another to the same certificate; each entry is found by the whole
// certificate, so a different one is always read afresh. Only certificates
// that passed every check get here.
class RecipientKeyCache {
 public:
  // The sizes are compared before memcmp, so memcmp never reads past the caller's cb octets.
  std::shared_ptr<const RecipientKey> Find(const BYTE* pb, DWORD cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries) {
      if (entry && entry->certificate.size() == cb && std::memcmp(entry->certificate.data(), pb, cb) == 0) return entry;
    }
    return nullptr;
  }
  // Writes into a ring, overwriting the oldest entry: m_nNext runs 0, 1, 2, 3, 0, so the fifth Add
  // replaces the first.
  void Add(std::shared_ptr<const RecipientKey> key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[m_nNext] = std::move(key);
    m_nNext = (m_nNext + 1) % m_entries.size();
  }

 private:
  std::mutex m_mutex;
  // The entries are shared_ptrs so that a caller still holding an entry keeps it alive after Add
  // has replaced it in the ring.
  std::array<std::shared_ptr<const RecipientKey>, 4> m_entries;
  size_t m_nNext = 0;
};

RecipientKeyCache& RecipientKeys() {
  // A function-local static is initialised once, and C++11 makes that thread-safe on first use.
  static RecipientKeyCache cache;
  return cache;
}

}  // namespace

HRESULT SM2_Encrypt(const BYTE* pbX, DWORD cbX, const BYTE* pbY, DWORD cbY, const BYTE* pbPlaintext,
                    BYTE** ppbCiphertext, DWORD* pcbCiphertext) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbX && pbY && cbX && cbY && pbPlaintext && ppbCiphertext && pcbCiphertext, -1, "Check parameters");
  const EC_GROUP* pGroup = paxlet::sm2::Group();
  ossl::BnCtxPtr bnCtx(BN_CTX_new());
  // BN_bin2bn reads big-endian, which matches how the coordinates are stored in RecipientKey.
  ossl::BnPtr x(BN_bin2bn(pbX, static_cast<int>(cbX), nullptr)), y(BN_bin2bn(pbY, static_cast<int>(cbY), nullptr));
  CHECK_RESULT(pGroup && bnCtx && x && y, -1, OpenSslReason());
  ossl::EcPointPtr P(EC_POINT_new(pGroup)), C1(EC_POINT_new(pGroup)), kP(EC_POINT_new(pGroup));
  CHECK_RESULT(P && C1 && kP, -1, OpenSslReason());
  // Rejecting a point that is not on the curve stops k from being multiplied with a point of some
  // other group.
  CHECK_RESULT(EC_POINT_set_affine_coordinates(pGroup, P.get(), x.get(), y.get(), bnCtx.get()) == 1 &&
                   EC_POINT_is_on_curve(pGroup, P.get(), bnCtx.get()) == 1,
               -1, "Check the public key lies on the SM2 curve");
  const BIGNUM* pOrder = EC_GROUP_get0_order(pGroup);
  ossl::SecretBnPtr k(BN_new());
  ossl::BnPtr x1(BN_new()), y1(BN_new());
  ossl::SecretBnPtr x2(BN_new()), y2(BN_new());
  CHECK_RESULT(k && x1 && y1 && x2 && y2, -1, OpenSslReason());

  // x2 || y2 and the key stream are secrets: they live in wiping storage.
  paxlet::SecureBytes shared(64), stream(SM2_ENCRYPT_INPUT_SIZE);
  // Holds 113 octets: 04 at 0, x1 at 1-32, y1 at 33-64, C2 at 65-80 and C3 at 81-112.
  BYTE abyOut[1 + SM2_ENCRYPT_OUTPUT_SIZE];  // 04 || C1 || C2 || C3
  for (;;) {
    do {
      // BN_priv_rand_range draws from [0, n); the loop rejects 0, so k ends up in [1, n-1].
      CHECK_RESULT(BN_priv_rand_range(k.get(), pOrder) == 1, -1, OpenSslReason());
    } while (BN_is_zero(k.get()));
    CHECK_RESULT(EC_POINT_mul(pGroup, C1.get(), k.get(), nullptr, nullptr, bnCtx.get()) == 1 &&
                     EC_POINT_mul(pGroup, kP.get(), nullptr, P.get(), k.get(), bnCtx.get()) == 1 &&
                     EC_POINT_get_affine_coordinates(pGroup, C1.get(), x1.get(), y1.get(), bnCtx.get()) == 1 &&
                     EC_POINT_get_affine_coordinates(pGroup, kP.get(), x2.get(), y2.get(), bnCtx.get()) == 1,
                 -1, OpenSslReason());
    // The padding keeps the width fixed at 32: a coordinate with leading zero octets is still
    // written as 32 octets.
    CHECK_RESULT(
        BN_bn2binpad(x2.get(), shared.data(), 32) == 32 && BN_bn2binpad(y2.get(), shared.data() + 32, 32) == 32, -1,
        "Write x2 and y2");
    CHECK_RESULT(DeriveKeyStream(shared.data(), shared.size(), stream.data(), stream.size()), -1, "KDF");
    bool bAllZero = true;
    // All 16 octets are checked; a single non-zero octet is enough to keep this k.
    for (size_t i = 0; i < stream.size(); ++i) bAllZero = bAllZero && stream.data()[i] == 0;
    if (!bAllZero) break;  // an all-zero stream would leave M in clear: new k
  }
  abyOut[0] = 0x04;
  CHECK_RESULT(BN_bn2binpad(x1.get(), abyOut + 1, 32) == 32 && BN_bn2binpad(y1.get(), abyOut + 33, 32) == 32, -1,
               "Write C1");
  // C2 = M XOR t, written at offset 65, right after the 04 octet and the 64 octets of C1.
  for (DWORD i = 0; i < SM2_ENCRYPT_INPUT_SIZE; ++i) abyOut[65 + i] = pbPlaintext[i] ^ stream.data()[i];
  paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
  unsigned int nDigest = 0;
  // C3 goes to offset 81 (65 + 16), which fills the buffer to its last octet, 112.
  CHECK_RESULT(md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
                   EVP_DigestUpdate(md.get(), shared.data(), 32) == 1 &&
                   EVP_DigestUpdate(md.get(), pbPlaintext, SM2_ENCRYPT_INPUT_SIZE) == 1 &&
                   EVP_DigestUpdate(md.get(), shared.data() + 32, 32) == 1 &&
                   EVP_DigestFinal_ex(md.get(), abyOut + 65 + SM2_ENCRYPT_INPUT_SIZE, &nDigest) == 1,
               -1, "C3 = SM3(x2 || M || y2)");
  ByteArray out(new (std::nothrow) BYTE[SM2_ENCRYPT_OUTPUT_SIZE]);
  CHECK_RESULT(out, -1, "New memory");
  // The caller receives 112 octets, x1 || y1 || C2 || C3; Encode_SM2Cipher works from this raw
  // form.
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
  // Bounds the padded length so that it still fits a DWORD.
  CHECK_RESULT(cbPlaintext <= UINT32_MAX - 2 * SM4_BLOCK_SIZE, -1, "Check size");
  // PKCS#7 always adds 1 to 16 octets, so the buffer is a whole number of blocks: 20 octets give
  // 16 × (1 + 1) = 32, and 32 octets give 48.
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
  // The sizes are checked first and give 87; every other failure gives -1.
  CHECK_RESULT(cbIV == SM4_BLOCK_SIZE && cbKey == SM4_KEY_SIZE, ERROR_INVALID_PARAMETER, "Check IV and key sizes");
  CHECK_RESULT(pbIV && pbKey && (pbCiphertext || cbCiphertext == 0) && ppbPlaintext && pcbPlaintext, -1,
               "Check parameters");
  CHECK_RESULT(cbCiphertext <= INT32_MAX - SM4_BLOCK_SIZE, -1, "Check size");
  // OpenSSL may hold back one block until the final call, so one block of room beyond the
  // ciphertext length covers everything it can write.
  ByteArray out(new (std::nothrow) BYTE[size_t{cbCiphertext} + SM4_BLOCK_SIZE]);
  CHECK_RESULT(out, -1, "New memory");
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int nUpdate = 0, nFinal = 0;
  CHECK_RESULT(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, pbKey, pbIV) == 1 &&
                   EVP_DecryptUpdate(ctx.get(), out.get(), &nUpdate, pbCiphertext, static_cast<int>(cbCiphertext)) == 1,
               -1, OpenSslReason());
  const bool bFinal = EVP_DecryptFinal_ex(ctx.get(), out.get() + nUpdate, &nFinal) == 1;
  // If the padding is bad, the partly decrypted plaintext is wiped before the buffer is freed.
  if (!bFinal) OPENSSL_cleanse(out.get(), size_t{cbCiphertext} + SM4_BLOCK_SIZE);
  CHECK_RESULT(bFinal, -1, "Bad last block: wrong key or corrupted data");
  *ppbPlaintext = out.release();
  *pcbPlaintext = static_cast<DWORD>(nUpdate + nFinal);
  return hResult;
}

HRESULT EncryptDataToDerCMSEnvelope(BYTE** ppbEnvelope, DWORD* pcbEnvelope, const BYTE* pbPlaintext, DWORD cbPlaintext,
                                    const BYTE* pbCertificate, DWORD cbCertificate) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbEnvelope && pcbEnvelope && (pbPlaintext || cbPlaintext == 0) && pbCertificate, -1,
               "Check parameters");
  // The lookup is by the exact certificate bytes; on a miss the certificate is read and checked in
  // full.
  std::shared_ptr<const RecipientKey> recipient = RecipientKeys().Find(pbCertificate, cbCertificate);
  if (!recipient) {
    auto read = std::make_shared<RecipientKey>();
    CHECK_HR(ReadRecipientKey(pbCertificate, cbCertificate, read.get()), "ReadRecipientKey");
    recipient = read;
    // Only a certificate that passed ReadRecipientKey is added. If two threads miss at the same
    // time, both may add it.
    RecipientKeys().Add(std::move(read));
  }

  // Octets 0-15: the IV; 16-31: the content key.
  paxlet::SecureBytes material(SM4_BLOCK_SIZE + SM4_KEY_SIZE);
  // A single random draw supplies both the IV and the content key, kept in wiping storage.
  CHECK_RESULT(RAND_bytes(material.data(), static_cast<int>(material.size())) == 1, -1, OpenSslReason());
  const BYTE* pbIV = material.data();
  const BYTE* pbKey = material.data() + SM4_BLOCK_SIZE;

  DWORD cbRaw = 0, cbCipher = 0, cbContent = 0, cbParameters = 0;
  BYTE* pb = nullptr;
  CHECK_HR(SM2_Encrypt(recipient->abyX, SM2_COORDINATE_SIZE, recipient->abyY, SM2_COORDINATE_SIZE, pbKey, &pb, &cbRaw),
           "SM2_Encrypt");
  // Each intermediate buffer is owned at once, so any failing CHECK further down frees it.
  ByteArray raw(pb);
  // A failure code from Encode_SM2Cipher is passed through unchanged, not replaced with -1.
  hResult = Encode_SM2Cipher(raw.get(), cbRaw, &pb, &cbCipher);
  CHECK_RESULT(hResult == ORVA_OK, hResult, "Encode_SM2Cipher");
  ByteArray sm2Cipher(pb);
  CHECK_HR(SM4_Encrypt_CBC(pbIV, pbKey, pbPlaintext, cbPlaintext, &pb, &cbContent), "SM4_Encrypt_CBC");
  ByteArray content(pb);
  // The IV is encoded with tag 0x04 and serves as the content algorithm's parameters.
  CHECK_RESULT(ASN1Encode(&pb, &cbParameters, 0x04, pbIV, SM4_BLOCK_SIZE) == 0, -1, "ASN1Encode IV");
  ByteArray parameters(pb);
  // The recipient is identified by its subject key identifier, not by issuer and serial number.
  CHECK_HR(Encode_CMSEnvelope(parameters.get(), cbParameters, sm2Cipher.get(), cbCipher, recipient->keyId.data(),
                              static_cast<DWORD>(recipient->keyId.size()), content.get(), cbContent, ppbEnvelope,
                              pcbEnvelope),
           "Encode_CMSEnvelope");
  return hResult;
}
