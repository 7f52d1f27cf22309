/*
 * Runs RSA and SM2 operations in software on keys the caller passes as SKF blobs. Each function
 * checks lengths, converts between the blob layouts and the raw big-endian bytes that the
 * SoftCrypto functions take, and writes results back into blobs or caller buffers. Blob values sit
 * right-aligned in fixed fields: an ECC field is 64 bytes and holds its 32-byte value in the
 * second half. Functions that fill a caller buffer call CheckOutputRoom first, return at once when
 * it leaves bWrite false, and finish through PutOutput. No state is shared between calls.
 */
#include "crypto/ExternalKeys.h"

#include <cstring>

#include "crypto/SoftCrypto.h"
#include "frame/SkfLength.h"
#include "frame/SkfModule.h"
#include "paxlet/Sm2Toolkit.h"

namespace skf {
namespace {

constexpr ULONG kMaxSm2Cipher = 1024;  // cipher string = plaintext + 97 bytes

// Always returns SAR_FAIL, so the inner code passed in (SAR_GENRSAKEYERR, UKR_CRYPTO, a length)
// reaches only the log.
ULONG Fail(const char* pszFormat, ULONG inner) {
  Log().Write(LOG_ERROR, pszFormat, inner);
  return SAR_FAIL;
}

// A blob's modulus: BitLen / 8 bytes right-aligned in the 256-byte field.
bool Modulus(const RSAPUBLICKEYBLOB& pub, const uint8_t*& pb, size_t& cb) {
  cb = (pub.BitLen + 7) / 8;
  if (pub.BitLen < 512 || cb > MAX_RSA_MODULUS_LEN) return false;
  pb = pub.Modulus + MAX_RSA_MODULUS_LEN - cb;
  return true;
}

// Zeroes the whole field, then copies v flush to its end. For example, a 3-byte exponent 01 00 01
// fills the last three bytes.
void PutRight(uint8_t* pField, size_t cbField, const SecretBytes& v) {
  std::memset(pField, 0, cbField);
  std::memcpy(pField + cbField - v.size(), v.data(), v.size());
}

// Copies the last cb bytes of the field. A leading zero in that range stays in the result.
SecretBytes Right(const uint8_t* pField, size_t cbField, size_t cb) {
  return SecretBytes(pField + cbField - cb, pField + cbField);
}

}  // namespace

// Every key part is written right-aligned, since RsaGenerate returns minimal-length values that
// can be a byte shorter than the field's share.
ULONG GenExtRsaKey(ULONG ulBits, RSAPRIVATEKEYBLOB* pBlob) {
  if (ulBits != 1024 && ulBits != 2048) {
    Log().Write(LOG_ERROR, "ulBitsLen err[%d]", static_cast<int>(ulBits));
    return SAR_FAIL;
  }
  RsaPrivateParts k;
  if (!RsaGenerate(ulBits, k)) return Fail("DF_GenRSAKey err[%#x]", SAR_GENRSAKEYERR);
  std::memset(pBlob, 0, sizeof *pBlob);
  pBlob->AlgID = SGD_RSA;
  pBlob->BitLen = ulBits;
  PutRight(pBlob->Modulus, sizeof pBlob->Modulus, k.n);
  PutRight(pBlob->PublicExponent, sizeof pBlob->PublicExponent, k.e);
  PutRight(pBlob->PrivateExponent, sizeof pBlob->PrivateExponent, k.d);
  PutRight(pBlob->Prime1, sizeof pBlob->Prime1, k.p);
  PutRight(pBlob->Prime2, sizeof pBlob->Prime2, k.q);
  PutRight(pBlob->Prime1Exponent, sizeof pBlob->Prime1Exponent, k.dp);
  PutRight(pBlob->Prime2Exponent, sizeof pBlob->Prime2Exponent, k.dq);
  PutRight(pBlob->Coefficient, sizeof pBlob->Coefficient, k.qinv);
  return SAR_OK;
}

ULONG RsaVerify(const RSAPUBLICKEYBLOB& pub, const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSig, ULONG ulSigLen) {
  const uint8_t* pbN = nullptr;
  size_t cbN = 0;
  if (!Modulus(pub, pbN, cbN) || ulSigLen != cbN) return Fail("RSA_Verify err[%#x]", 1030);
  if (ulDataLen > cbN - 11) {  // more than fits the block: nothing of it is read
    Log().Write(LOG_ERROR, "soft_RSA_PublicEncrypt ERR...");
    return SAR_FAIL;
  }
  const uint8_t e[3] = {0x01, 0x00, 0x01};  // the exponent is 65537 whatever the blob holds
  Bytes block;
  if (!RsaPublicRaw(pbN, cbN, e, sizeof e, pbSig, ulSigLen, block)) return Fail("RSA_Verify err[%#x]", UKR_CRYPTO);
  // The whole PKCS#1 v1.5 type-1 block: 00 01, at least 8 bytes FF, 00, then the data.
  bool ok = ulDataLen <= cbN - 11 && block[0] == 0x00 && block[1] == 0x01;  // cbN is at least 64
  // With cbN 128 and 35 data bytes, sep is 92: bytes 2..91 must all be FF, byte 92 must be 00, and
  // bytes 93..127 must equal the data. The 117-byte limit leaves at least 8 FF bytes.
  size_t sep = cbN - ulDataLen - 1;
  for (size_t i = 2; ok && i < sep; ++i) ok = block[i] == 0xFF;
  ok = ok && block[sep] == 0x00 && std::memcmp(block.data() + sep + 1, pbData, ulDataLen) == 0;
  if (!ok) {
    Log().Write(LOG_ERROR, "soft_RSA_PublicEncrypt ERR...");
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG EccVerify(const ECCPUBLICKEYBLOB& pub, const BYTE* pbData, ULONG ulDataLen, const ECCSIGNATUREBLOB& sig) {
  if (ulDataLen != 32) {  // the data is the 32-byte digest e
    Log().Write(LOG_ERROR, "Data len err[%#x]", ulDataLen);
    return SAR_INDATALENERR;
  }
  // Joins the 32-byte second halves of r and s into the r||s form that Sm2VerifyDigest expects.
  uint8_t rs[64];
  std::memcpy(rs, sig.r + 32, 32);
  std::memcpy(rs + 32, sig.s + 32, 32);
  // A malformed point and a signature that does not verify both give false, and both end as
  // SAR_FAIL.
  if (!Sm2VerifyDigest(pub.XCoordinate + 32, pub.YCoordinate + 32, pbData, rs)) {
    return Fail("SM2_Verify err[%#x]", SAR_FAIL);
  }
  return SAR_OK;
}

ULONG ExtEccSign(const ECCPRIVATEKEYBLOB& priv, const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSig) {
  if (ulDataLen != 32) return Fail("Data len err[%#x]", ulDataLen);
  // Checking the range here lets an out-of-range private value return SAR_INVALIDPARAMERR instead
  // of a crypto failure.
  if (!paxlet::sm2::PrivateValueInRange(priv.PrivateKey + 32, 32)) {
    Log().Write(LOG_ERROR, "SM2_Sign err: private value out of range");
    return SAR_INVALIDPARAMERR;
  }
  uint8_t rs[64];
  if (!Sm2SignDigest(priv.PrivateKey + 32, pbData, rs)) {
    Log().Write(LOG_ERROR, "SM2_Sign err[%#x]", UKR_CRYPTO);
    return Fail("DF_ExtECCSign ERR[%#x]", UKR_CRYPTO);
  }
  // The blob is zeroed first so the first 32 bytes of r and s are left as zeros.
  std::memset(pSig, 0, sizeof *pSig);
  std::memcpy(pSig->r + 32, rs, 32);
  std::memcpy(pSig->s + 32, rs + 32, 32);
  return SAR_OK;
}

ULONG ExtEccEncrypt(const ECCPUBLICKEYBLOB& pub, const BYTE* pbPlain, ULONG ulPlainLen, ECCCIPHERBLOB* pCipher) {
  // Sm2Encrypt produces 97 bytes more than the plaintext, so this cap keeps the whole cipher
  // string within kMaxSm2Cipher.
  if (ulPlainLen == 0 || ulPlainLen > kMaxSm2Cipher - UK_SM2_CIPHER_OVERHEAD) {
    return Fail("SM2_Enc err[%#x]", ulPlainLen);
  }
  Bytes s;
  if (!Sm2Encrypt(pub.XCoordinate + 32, pub.YCoordinate + 32, pbPlain, ulPlainLen, s)) {
    return Fail("DF_ExtECCEncrypt ERR[%#x]", UKR_CRYPTO);
  }
  std::memset(pCipher->XCoordinate, 0, 64);
  std::memset(pCipher->YCoordinate, 0, 64);
  // s is 04 || x1 || y1 || C2 || C3. For 16 plaintext bytes, x1 is at 1, y1 at 33, C2 at 65..80,
  // the hash at 81, and the total is 113 bytes.
  std::memcpy(pCipher->XCoordinate + 32, &s[1], 32);
  std::memcpy(pCipher->YCoordinate + 32, &s[33], 32);
  std::memcpy(pCipher->Cipher, &s[65], ulPlainLen);
  std::memcpy(pCipher->HASH, &s[65 + ulPlainLen], 32);
  pCipher->CipherLen = ulPlainLen;
  return SAR_OK;
}

ULONG ExtEccDecrypt(const ECCPRIVATEKEYBLOB& priv, const ECCCIPHERBLOB& cipher, BYTE* pbPlain, ULONG* pulPlainLen) {
  if (cipher.CipherLen == 0 || cipher.CipherLen > kMaxSm2Cipher) return Fail("SM2_Dec err[%#x]", cipher.CipherLen);
  if (!paxlet::sm2::PrivateValueInRange(priv.PrivateKey + 32, 32)) {
    Log().Write(LOG_ERROR, "SM2_Dec err: private value out of range");
    return SAR_INVALIDPARAMERR;
  }
  Bytes s;
  // Rebuilds the 04 || x1 || y1 || C2 || C3 string that Sm2Decrypt splits back apart.
  s.push_back(0x04);
  s.insert(s.end(), cipher.XCoordinate + 32, cipher.XCoordinate + 64);
  s.insert(s.end(), cipher.YCoordinate + 32, cipher.YCoordinate + 64);
  s.insert(s.end(), cipher.Cipher, cipher.Cipher + cipher.CipherLen);
  s.insert(s.end(), cipher.HASH, cipher.HASH + 32);
  bool bWrite = false;
  // The plaintext is as long as C2, so the room check uses CipherLen before any decryption runs.
  ULONG r = CheckOutputRoom(cipher.CipherLen, pbPlain, pulPlainLen, bWrite);
  if (!bWrite) return r;
  SecretBytes plain;
  if (!Sm2Decrypt(priv.PrivateKey + 32, s.data(), s.size(), plain)) return Fail("SM2_Dec err[%#x]", UKR_CRYPTO);
  return PutOutput(plain.data(), plain.size(), pbPlain, pulPlainLen);
}

ULONG ExtRsaPublic(const RSAPUBLICKEYBLOB& pub, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
  const uint8_t* pbN = nullptr;
  size_t cbN = 0;
  if (!Modulus(pub, pbN, cbN)) return Fail("RSA_Verify err[%#x]", pub.BitLen);
  bool bWrite = false;
  // Room is checked before the input length, so a size query succeeds even when pbIn has the wrong
  // length.
  ULONG r = CheckOutputRoom(cbN, pbOut, pulOutLen, bWrite);
  if (!bWrite) return r;
  if (ulInLen != cbN) return Fail("RSA_Verify err[%#x]", ulInLen);
  Bytes out;
  // The whole PublicExponent field is passed; its leading zero bytes do not change the number.
  if (!RsaPublicRaw(pbN, cbN, pub.PublicExponent, sizeof pub.PublicExponent, pbIn, ulInLen, out)) {
    return Fail("RSA_Verify err[%#x]", UKR_CRYPTO);
  }
  return PutOutput(out.data(), out.size(), pbOut, pulOutLen);
}

ULONG ExtRsaPrivate(const RSAPRIVATEKEYBLOB& priv, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
  // Integer division: BitLen must be exactly 1024 or 2048 to pass the next check.
  size_t cbN = priv.BitLen / 8;
  if (cbN != 128 && cbN != 256) return Fail("mlen err[%d]", static_cast<ULONG>(cbN));
  bool bWrite = false;
  ULONG r = CheckOutputRoom(cbN, pbOut, pulOutLen, bWrite);
  if (!bWrite) return r;
  if (ulInLen != cbN) return Fail("soft_RSA_PrivateDecrypt err[%#x]", ulInLen);
  RsaPrivateParts k;
  size_t half = cbN / 2;
  k.n = Right(priv.Modulus, sizeof priv.Modulus, cbN);
  // Takes the exponent as the field's last 4 bytes, including any leading zeros there.
  k.e = Right(priv.PublicExponent, sizeof priv.PublicExponent, 4);
  k.d = Right(priv.PrivateExponent, sizeof priv.PrivateExponent, cbN);
  k.p = Right(priv.Prime1, sizeof priv.Prime1, half);
  k.q = Right(priv.Prime2, sizeof priv.Prime2, half);
  k.dp = Right(priv.Prime1Exponent, sizeof priv.Prime1Exponent, half);
  k.dq = Right(priv.Prime2Exponent, sizeof priv.Prime2Exponent, half);
  k.qinv = Right(priv.Coefficient, sizeof priv.Coefficient, half);
  SecretBytes out;
  bool ok = RsaPrivateRaw(k, pbIn, ulInLen, out);
  if (!ok) return Fail("soft_RSA_PrivateDecrypt err[%#x]", UKR_CRYPTO);
  // Left-pads with zeros so the output is always cbN bytes, even if the raw result comes back
  // shorter.
  size_t pad = cbN - out.size();  // keep the modulus length
  std::memset(pbOut, 0, pad);
  std::memcpy(pbOut + pad, out.data(), out.size());
  *pulOutLen = static_cast<ULONG>(cbN);
  return SAR_OK;
}

}  // namespace skf
