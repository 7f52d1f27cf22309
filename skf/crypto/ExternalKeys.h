// Operations on keys the caller passes as blobs, computed in software.
#ifndef SKF_CRYPTO_EXTERNALKEYS_H
#define SKF_CRYPTO_EXTERNALKEYS_H

#include "skf/SKF.h"

namespace skf {

// Accepts only 1024 or 2048 bits.
ULONG GenExtRsaKey(ULONG ulBits, RSAPRIVATEKEYBLOB* pBlob);
// Checks a PKCS#1 v1.5 type-1 block under exponent 65537, with pbData as the block's tail.
ULONG RsaVerify(const RSAPUBLICKEYBLOB& pub, const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSig, ULONG ulSigLen);
// pbData must be the 32-byte digest.
ULONG EccVerify(const ECCPUBLICKEYBLOB& pub, const BYTE* pbData, ULONG ulDataLen, const ECCSIGNATUREBLOB& sig);
ULONG ExtEccSign(const ECCPRIVATEKEYBLOB& priv, const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSig);
ULONG ExtEccEncrypt(const ECCPUBLICKEYBLOB& pub, const BYTE* pbPlain, ULONG ulPlainLen, ECCCIPHERBLOB* pCipher);
ULONG ExtEccDecrypt(const ECCPRIVATEKEYBLOB& priv, const ECCCIPHERBLOB& cipher, BYTE* pbPlain, ULONG* pulPlainLen);
// Raw modular operations with no padding. Input and output are both the modulus length.
ULONG ExtRsaPublic(const RSAPUBLICKEYBLOB& pub, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG ExtRsaPrivate(const RSAPRIVATEKEYBLOB& priv, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);

}  // namespace skf

#endif
