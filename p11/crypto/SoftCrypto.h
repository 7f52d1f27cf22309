// The public-key and hash computations the module does in software:
// RSA public operations, SM2 verification and encryption, SM2's Z value,
// and the DigestInfo prefixes of PKCS#1 signatures.
#ifndef P11_CRYPTO_SOFTCRYPTO_H
#define P11_CRYPTO_SOFTCRYPTO_H

#include <string>

#include "common/Pkcs11.h"
#include "common/SecureBuffer.h"

namespace p11 {

// DER DigestInfo prefix for an RSA signature over a digest of mech
// (CKM_MD5, CKM_SHA_1, CKM_SHA256); empty for CKM_SM3 and others.
Bytes DigestInfoPrefix(CK_MECHANISM_TYPE mech);
size_t DigestLength(CK_MECHANISM_TYPE mech);

Bytes Sm3(const uint8_t* pb, size_t ulLen);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) on the SM2 curve.
CK_RV Sm2Z(const uint8_t* pbId, size_t ulIdLen, const Bytes& x, const Bytes& y, Bytes& z);

// m^e mod n for a block of exactly the modulus length.
CK_RV RsaPublicRaw(const Bytes& n, const Bytes& e, const uint8_t* pbIn, size_t ulIn, Bytes& out);
// PKCS#1 v1.5 type 2 over data: the block and then the public operation.
CK_RV RsaPublicEncrypt(const Bytes& n, const Bytes& e, const uint8_t* pbIn, size_t ulIn, Bytes& out);
// The content of a PKCS#1 v1.5 type 1 signature block.
CK_RV RsaRecoverPkcs1(const Bytes& n, const Bytes& e, const uint8_t* pbSig, size_t ulSig, Bytes& content);
// Checks a PKCS#1 v1.5 type 1 signature against the expected block content.
CK_RV RsaVerifyPkcs1(const Bytes& n, const Bytes& e, const uint8_t* pbSig, size_t ulSig, const Bytes& expected);

// r || s over a ready digest e.
CK_RV Sm2VerifyDigest(const Bytes& x, const Bytes& y, const uint8_t* pbDigest, size_t ulDigest, const uint8_t* pbSig,
                      size_t ulSig);
// 04 || C1.x || C1.y || C2 || C3.
CK_RV Sm2Encrypt(const Bytes& x, const Bytes& y, const uint8_t* pbIn, size_t ulIn, Bytes& out);

// Certificate facts for the certificate object.
struct CERT_FACTS {
  Bytes subject, issuer, serial;    // DER name, DER name, DER INTEGER
  std::string notBefore, notAfter;  // "YYYY/MM/DD hh:mm:ss GMT"
};
bool ParseCertificate(const Bytes& der, CERT_FACTS& facts);

}  // namespace p11

#endif
