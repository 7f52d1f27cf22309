// Software cryptography of the module (external keys, verification, the
// signer-identity digest), served by OpenSSL: SM2 over the recommended curve
// of GM/T 0003 with SM3 inside, SM3 (GM/T 0004), and RSA as bare modular
// operations on big-endian values.
#ifndef SKF_CRYPTO_SOFTCRYPTO_H
#define SKF_CRYPTO_SOFTCRYPTO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "paxlet/Secret.h"

namespace skf {

using Bytes = std::vector<uint8_t>;
// Key material, PINs and plaintext: wiped when released.
using SecretBytes = paxlet::SecretBytes;

// Random bytes from OpenSSL's generator.
bool RandomBytes(uint8_t* pb, size_t cb);

// The signer-identity prefix Z and the private-value range check are the
// shared SM2 toolkit's (paxlet/Sm2Toolkit.h).
// Signature of the given digest e: r (32) || s (32).
bool Sm2SignDigest(const uint8_t d[32], const uint8_t e[32], uint8_t rs[64]);
bool Sm2VerifyDigest(const uint8_t x[32], const uint8_t y[32], const uint8_t e[32], const uint8_t rs[64]);
// Cipher string 04 || x1 || y1 || C2 || C3 (plaintext length + 97 bytes).
bool Sm2Encrypt(const uint8_t x[32], const uint8_t y[32], const uint8_t* pbPlain, size_t cbPlain, Bytes& cipher);
bool Sm2Decrypt(const uint8_t d[32], const uint8_t* pbCipher, size_t cbCipher, SecretBytes& plain);

// input^e mod n, as many bytes as the modulus.
bool RsaPublicRaw(const uint8_t* pbN, size_t cbN, const uint8_t* pbE, size_t cbE, const uint8_t* pbIn, size_t cbIn,
                  Bytes& out);

struct RsaPrivateParts {
  SecretBytes n, e, d, p, q, dp, dq, qinv;  // big-endian, significant bytes
};
bool RsaPrivateRaw(const RsaPrivateParts& key, const uint8_t* pbIn, size_t cbIn, SecretBytes& out);
bool RsaGenerate(unsigned bits, RsaPrivateParts& key);

}  // namespace skf

#endif
