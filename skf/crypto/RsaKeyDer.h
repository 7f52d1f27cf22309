// The PKCS#1 RSAPrivateKey that SKF_ImportRSAKeyPair receives (after
// decryption): SEQUENCE { version, n, e, d, p, q, dP, dQ, qInv }. Input from
// callers: every length is checked against what is left.
#ifndef SKF_CRYPTO_RSAKEYDER_H
#define SKF_CRYPTO_RSAKEYDER_H

#include "crypto/SoftCrypto.h"

namespace skf {

// Fills the parts (leading zero bytes removed) and the key size, 1024 or
// 2048 bits, chosen by the SEQUENCE length (up to 1024 content bytes: 1024).
// False when the text is not such a key or a value does not fit that size.
bool DecodeRsaPrivateKeyDer(const uint8_t* pb, size_t cb, RsaPrivateParts& key, unsigned& bits);

// value right-aligned in cbField bytes; false when it is longer.
bool RightAlign(const SecretBytes& value, size_t cbField, SecretBytes& out);

}  // namespace skf

#endif
