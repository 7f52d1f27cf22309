// The SM2 pieces every component needs around OpenSSL: the curve, the Z
// prefix a signer hashes in front of the message, and the DER forms of a
// signature and of a ciphertext. One implementation for the agent, the
// platform layer, both token modules and the virtual key.
//
// Link the static library target `sm2_toolkit`.
#ifndef PAXLET_SM2TOOLKIT_H
#define PAXLET_SM2TOOLKIT_H

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <vector>

namespace paxlet {
namespace sm2 {

// The signer identity used when the caller gives none (16 bytes, no
// terminating zero in the hash).
inline constexpr char kDefaultId[] = "1234567812345678";
inline constexpr std::size_t kDefaultIdLen = sizeof(kDefaultId) - 1;

// The SM2 curve, built on first use and shared by every thread; released at
// exit, or when the module holding this copy of the toolkit is unloaded.
// Null only if OpenSSL lacks the curve.
const EC_GROUP* Group();

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y). publicXY is x || y,
// 32 bytes each, big-endian. id may be null when idLen is 0; idLen must be
// below 8192 (ENTL counts bits in 16 bits). Returns false on a bad length or
// when OpenSSL fails. The last few values are kept, by key and identity, so
// a key that signs again costs no digest here.
bool ComputeZ(const unsigned char publicXY[64], const unsigned char* id, std::size_t idLen, unsigned char z[32]);
// The same for an SM2 public (or private) key held by OpenSSL; false when
// the key is not a point on a 256-bit curve.
bool ComputeZ(const EVP_PKEY* publicKey, const unsigned char* id, std::size_t idLen, unsigned char z[32]);

// Whether d (big-endian, len bytes, at most 32) is a private value the curve
// accepts: 1 <= d <= n - 2. Below it there is no key; at n - 1 a signature's
// (1 + d)^-1 does not exist; n and above are not reduced. Longer input and a
// null d are refused.
bool PrivateValueInRange(const unsigned char* d, std::size_t len);

// r || s (32 bytes each) as DER SEQUENCE { INTEGER r, INTEGER s } with
// minimal INTEGERs.
bool RawSignatureToDer(const unsigned char rs[64], std::vector<unsigned char>* der);
// DER SEQUENCE { INTEGER r, INTEGER s } back to r || s. Refuses anything
// but exactly one signature in DER: trailing bytes, BER length forms,
// INTEGERs that are empty, padded, negative or longer than 32 bytes.
bool DerSignatureToRaw(const unsigned char* der, std::size_t derLen, unsigned char rs[64]);

// An SM2 ciphertext in parts: the point C1 = (x, y), the hash C3 and the
// masked message C2.
struct Cipher {
  unsigned char x[32];
  unsigned char y[32];
  unsigned char hash[32];
  std::vector<unsigned char> ciphertext;
};

// SM2Cipher ::= SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 },
// minimal INTEGERs. Refuses an empty C2.
bool CipherToDer(const Cipher& c, std::vector<unsigned char>* der);
// The reverse, DER only. Every length is checked against the input: the
// SEQUENCE must fill derLen exactly, its four elements must fill the
// SEQUENCE, lengths must be in their shortest form, an INTEGER must be
// minimal, not negative and hold at most 32 significant bytes, C3 must be 32
// bytes and C2 non-empty. On failure *c is left unspecified.
bool CipherFromDer(const unsigned char* der, std::size_t derLen, Cipher* c);

// The flat layout the device library uses: C1 || C2 || C3 with C1 the
// uncompressed point 04 || x || y, so 97 bytes plus C2.
void CipherToC1C2C3(const Cipher& c, std::vector<unsigned char>* flat);
// The reverse: refuses a first byte other than 04 and an empty C2.
bool CipherFromC1C2C3(const unsigned char* flat, std::size_t len, Cipher* c);

}  // namespace sm2
}  // namespace paxlet

#endif  // PAXLET_SM2TOOLKIT_H
