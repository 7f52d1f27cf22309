/*
 * Wraps OpenSSL 3 EVP for the key's cryptography: random bytes, PIN stretching and HMAC key
 * splitting, AES-256-GCM sealing of stored secrets, building RSA and SM2 keys, PEM encoding,
 * signing, verifying, encryption, hashing and block ciphers. Keys made from raw parts go through
 * an OSSL_PARAM builder that FromData turns into an EVP_PKEY, which is then checked. Keys read
 * from PEM pass through AsSm2IfSm2Curve so that keys on the SM2 curve use the SM2 algorithms.
 * One-shot public-key calls share RunPkeyOp's pattern of asking for the size and then filling the
 * buffer, and the paxlet helpers convert SM2 results between OpenSSL's DER and the key's raw r||s
 * and C1C2C3 layouts. HashState and SymCipher keep an OpenSSL context between calls, so Init must
 * come before Update and Final.
 */
#include "Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "paxlet/Sm2Toolkit.h"

namespace ukey {

namespace {

using ossl::BioPtr;
using ossl::BnCtxPtr;
using ossl::BnPtr;
using ossl::EcPointPtr;
using ossl::EvpMdCtxPtr;
using ossl::EvpPkeyCtxPtr;
using ossl::OsslParamBldPtr;
using ossl::OsslParamPtr;
using ossl::SecretBnPtr;

// Builds a fresh context over the key with the default library context and no property query; the
// caller owns it through EvpPkeyCtxPtr and gets null on failure.
EvpPkeyCtxPtr CtxFor(EVP_PKEY* key) { return EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)); }

// Reads n bytes as a big-endian unsigned integer, so leading zero bytes are allowed and dropped.
// Returns null on allocation failure, which every caller checks. n is cast to int, so it must stay
// below INT_MAX.
SecretBnPtr Bn(const uint8_t* p, size_t n) { return SecretBnPtr(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// Turns the parameters gathered in bld into a key of the named type; selection chooses a key pair
// or a public key only. Any failure, including parameters OpenSSL rejects, is reported as
// UKR_INCORRECT_DATA, and out is left untouched.
UK_RV FromData(const char* type, int selection, OSSL_PARAM_BLD* bld, Pkey& out) {
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return UKR_INCORRECT_DATA;
  // out takes ownership only after fromdata has succeeded, so a failed import never replaces a key
  // the caller already holds.
  out.reset(key);
  return UKR_OK;
}

// A key of the SM2 curve must use the SM2 algorithms: a decoder may hand it
// back as a generic EC key, which would sign with ECDSA. Rebuild it as SM2.
UK_RV AsSm2IfSm2Curve(Pkey& key, bool isPrivate) {
  // Empty keys, keys already typed SM2 and keys that are not EC (RSA) pass through unchanged.
  if (!key || EVP_PKEY_is_a(key.get(), "SM2") || !EVP_PKEY_is_a(key.get(), "EC")) return UKR_OK;
  char group[64] = {0};
  size_t glen = 0;
  // Reads the curve name into a 64-byte zeroed buffer. If it cannot be read, or the curve is any
  // other curve, the key is kept as it is.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::strcmp(group, "SM2") != 0)
    return UKR_OK;
  Bytes a, b;
  // Rebuilds the key from the 32-byte X and Y that ExportPublic gives, so that the SM2 public
  // import also runs its on-curve check.
  UK_RV rv = ExportPublic(key.get(), a, b);
  if (rv != UKR_OK) return rv;
  if (!isPrivate) return ImportSm2Public(a.data(), b.data(), key);
  BIGNUM* d = nullptr;
  // Fetches the private scalar as a fresh BIGNUM, which dOwn then owns.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return UKR_INCORRECT_DATA;
  SecretBnPtr dOwn(d);
  SecretBytes raw(32);
  // BN_bn2binpad returns -1 if d needs more than 32 bytes. A shorter d is left-padded with zeros;
  // for example, a 31-byte scalar becomes 0x00 followed by its 31 bytes.
  if (BN_bn2binpad(d, raw.data(), 32) != 32) return UKR_INCORRECT_DATA;
  // ImportSm2Private checks the range again and recomputes the public point from d, so the result
  // holds both halves.
  return ImportSm2Private(raw.data(), key);
}

// Converts OpenSSL's DER signature into the 64-byte r||s form. On failure out is emptied, so no
// partial bytes reach the caller.
UK_RV SigFromDer(const Bytes& der, Bytes& out) {
  out.assign(64, 0);
  if (paxlet::sm2::DerSignatureToRaw(der.data(), der.size(), out.data())) return UKR_OK;
  out.clear();
  return UKR_CRYPTO;
}

bool SigToDer(const uint8_t* sig, size_t len, Bytes& der) {
  // Only a 64-byte r||s is accepted; any other length fails before any conversion is tried.
  return len == 64 && paxlet::sm2::RawSignatureToDer(sig, &der);
}

using PkeyOpInit = int (*)(EVP_PKEY_CTX*);
using PkeyOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One EVP_PKEY encrypt/decrypt/sign call with an RSA padding mode (0 = leave default).
UK_RV RunPkeyOp(EVP_PKEY* key, PkeyOpInit init, PkeyOp op, int padding, const EVP_MD* md, const uint8_t* in,
                size_t inLen, Bytes& out) {
  // out is cleared first, so every early return leaves it empty, as the header promises.
  out.clear();
  auto ctx = CtxFor(key);
  if (!ctx || init(ctx.get()) != 1) return UKR_CRYPTO;
  // A padding of 0 sets nothing; SM2 contexts rely on this, because they have no RSA padding to
  // set.
  if (padding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return UKR_CRYPTO;
  // Naming the digest makes OpenSSL wrap the input in a DigestInfo for that hash before padding.
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return UKR_CRYPTO;
  size_t n = 0;
  // The first call, with a null buffer, asks for the largest possible output. The second call
  // writes the output and sets n to its real length. For example, a PKCS#1 decrypt with a 2048-bit
  // key is sized at 256 bytes and then shrinks to the length of the plaintext.
  if (op(ctx.get(), nullptr, &n, in, inLen) != 1) return UKR_INCORRECT_DATA;
  out.resize(n);
  if (op(ctx.get(), out.data(), &n, in, inLen) != 1) {
    out.clear();
    return UKR_INCORRECT_DATA;
  }
  out.resize(n);
  return UKR_OK;
}

}  // namespace

// size is cast to int, so callers must keep it small; GenRandom caps it at 65536. RAND_bytes
// returns 1 only on success.
UK_RV RandomBytes(uint8_t* out, size_t size) {
  return RAND_bytes(out, static_cast<int>(size)) == 1 ? UKR_OK : UKR_CRYPTO;
}

UK_RV Pbkdf2Sha256(const uint8_t* pin, size_t pinLen, const Bytes& salt, uint32_t iterations, SecretBytes& out) {
  // The output is always 32 bytes of PBKDF2-HMAC-SHA256. The PIN length, salt length and iteration
  // count are each cast to int.
  out.assign(32, 0);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin), static_cast<int>(pinLen), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), 32, out.data()) != 1)
    return UKR_CRYPTO;
  return UKR_OK;
}

bool ConstantTimeEqual(const Bytes& a, const Bytes& b) {
  // Inputs of different sizes fail at once, without looking at their contents. Only contents of
  // equal length are compared in constant time, so the length itself is not hidden.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

UK_RV HmacSha256(const SecretBytes& key, const std::string& label, SecretBytes& out) {
  out.assign(32, 0);
  unsigned int n = 0;
  // HMAC reports the length it wrote; anything other than 32 is treated as a failure, and the
  // output is wiped rather than left half-filled.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(label.data()),
           label.size(), out.data(), &n) == nullptr ||
      n != 32) {
    paxlet::WipeAndClear(out);
    return UKR_CRYPTO;
  }
  return UKR_OK;
}

UK_RV SealAesGcm(const SecretBytes& key, const std::string& aad, const uint8_t* plain, size_t len, Bytes& out) {
  out.clear();
  // The key must be 32 bytes for AES-256. The plaintext is capped at 1 << 24 = 16777216 bytes,
  // which keeps the int casts below in range.
  if (key.size() != 32 || len > (1u << 24)) return UKR_ARGUMENTS_BAD;
  // The layout is nonce (12) || ciphertext (len) || tag (16); for example, 100 bytes of plaintext
  // give 128 sealed bytes.
  Bytes sealed(12 + len + 16);
  // The random nonce is written straight into the front of the output and is also passed as the
  // GCM IV.
  if (RandomBytes(sealed.data(), 12) != UKR_OK) return UKR_CRYPTO;
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // The AAD goes in with a null output buffer: GCM authenticates it but does not encrypt it or
  // store it, so Open must be given the same string.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data() + 12, &n, plain, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + 12 + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + len) != 1)
    return UKR_CRYPTO;
  // The sealed bytes are swapped out only on success, so out stays empty on every failure.
  out.swap(sealed);
  return UKR_OK;
}

UK_RV OpenAesGcm(const SecretBytes& key, const std::string& aad, const uint8_t* sealed, size_t len, SecretBytes& out) {
  out.clear();
  if (key.size() != 32) return UKR_ARGUMENTS_BAD;
  // Fewer than 28 bytes cannot hold a nonce and a tag; this is reported as UKR_STORAGE, like any
  // other damaged sealed data.
  if (len < kSealOverhead) return UKR_STORAGE;
  size_t plainLen = len - kSealOverhead;
  SecretBytes plain(plainLen);
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  uint8_t tag[16];
  // The tag is the last 16 bytes. It is set before DecryptFinal, because that is where GCM
  // compares it.
  std::memcpy(tag, sealed + 12 + plainLen, 16);
  // The first 12 sealed bytes serve as the IV.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed + 12, static_cast<int>(plainLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
  if (!ok) return UKR_STORAGE;  // wrong key or changed bytes: the tag does not match
  // The plaintext is handed out only after the tag has matched; on failure the SecretBytes buffer
  // is simply released.
  out.swap(plain);
  return UKR_OK;
}

UK_RV GenerateKey(uint32_t algorithm, uint32_t bits, Pkey& out) {
  EVP_PKEY* key = nullptr;
  // Only RSA with 1024 or 2048 bits and SM2 with 256 bits reach key generation; any other
  // combination returns UKR_ARGUMENTS_BAD first.
  if (algorithm == UK_ALG_RSA && (bits == 1024 || bits == 2048))
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  else if (algorithm == UK_ALG_SM2 && bits == 256) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  else return UKR_ARGUMENTS_BAD;
  if (key == nullptr) return UKR_CRYPTO;
  out.reset(key);
  return UKR_OK;
}

UK_RV ImportRsaPrivate(const UK_RSA_PRIVATE_KEY_BLOB& b, Pkey& out) {
  // All eight parts are required, along with a size of 1024 or 2048 bits.
  if ((b.ulBits != 1024 && b.ulBits != 2048) || !b.pbModulus || !b.pbPublicExponent || !b.pbPrivateExponent ||
      !b.pbPrime1 || !b.pbPrime2 || !b.pbExponent1 || !b.pbExponent2 || !b.pbCoefficient)
    return UKR_ARGUMENTS_BAD;
  // The modulus, e and d are read as full fields of bits/8 bytes, and the CRT parts as half
  // fields; for 2048 bits that is 256 and 128 bytes.
  size_t full = b.ulBits / 8, half = b.ulBits / 16;
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  SecretBnPtr n = Bn(b.pbModulus, full), e = Bn(b.pbPublicExponent, full), d = Bn(b.pbPrivateExponent, full),
              p = Bn(b.pbPrime1, half), q = Bn(b.pbPrime2, half), dp = Bn(b.pbExponent1, half),
              dq = Bn(b.pbExponent2, half), qi = Bn(b.pbCoefficient, half);
  if (!bld || !n || !e || !d || !p || !q || !dp || !dq || !qi) return UKR_CRYPTO;
  // The modulus must fill its field: a 2048-bit blob whose modulus starts with a zero byte has
  // only 2040 significant bits and is rejected.
  if (static_cast<uint32_t>(BN_num_bits(n.get())) != b.ulBits) return UKR_INCORRECT_DATA;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()))
    return UKR_CRYPTO;
  Pkey key;
  UK_RV rv = FromData("RSA", EVP_PKEY_KEYPAIR, bld.get(), key);
  if (rv != UKR_OK) return rv;
  auto ctx = CtxFor(key.get());
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return UKR_INCORRECT_DATA;  // parts must belong together
  out = std::move(key);
  return UKR_OK;
}

UK_RV ImportSm2Private(const uint8_t dBytes[32], Pkey& out) {
  // The scalar must lie in the range the helper accepts, and this is checked before any curve
  // arithmetic.
  if (!paxlet::sm2::PrivateValueInRange(dBytes, 32)) return UKR_INCORRECT_DATA;
  const EC_GROUP* group = paxlet::sm2::Group();
  BnCtxPtr bnctx(BN_CTX_new());
  SecretBnPtr d = Bn(dBytes, 32);
  if (group == nullptr || !bnctx || !d) return UKR_CRYPTO;
  EcPointPtr pub(EC_POINT_new(group));
  uint8_t point[65];
  // The public point Q = d·G is computed here, so the stored key carries both halves.
  if (!pub || EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, bnctx.get()) !=
          sizeof point)
    return UKR_CRYPTO;
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes the builder take the string's own length. The group name selects the
  // curve.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return UKR_CRYPTO;
  // The key is built with the type "SM2", so signing and encryption use the SM2 algorithms.
  return FromData("SM2", EVP_PKEY_KEYPAIR, bld.get(), out);
}

UK_RV ImportRsaPublic(const uint8_t* modulus, size_t modLen, const uint8_t* exponent, size_t expLen, Pkey& out) {
  SecretBnPtr n = Bn(modulus, modLen), e = Bn(exponent, expLen);
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return UKR_CRYPTO;
  int bits = BN_num_bits(n.get());
  // Only 1024- or 2048-bit moduli are accepted, counted by significant bits. The exponent must be
  // odd and not 1: 65537 and 3 pass, while 1 and any even value fail.
  if ((bits != 1024 && bits != 2048) || !BN_is_odd(e.get()) || BN_is_one(e.get())) return UKR_INCORRECT_DATA;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return UKR_CRYPTO;
  return FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get(), out);
}

UK_RV ImportSm2Public(const uint8_t x[32], const uint8_t y[32], Pkey& out) {
  uint8_t point[65];
  // The 0x04 prefix marks an uncompressed point, the form the SM2 public-key parameter expects.
  point[0] = 0x04;
  std::memcpy(point + 1, x, 32);
  std::memcpy(point + 33, y, 32);
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return UKR_CRYPTO;
  Pkey key;
  UK_RV rv = FromData("SM2", EVP_PKEY_PUBLIC_KEY, bld.get(), key);
  if (rv != UKR_OK) return rv;
  auto ctx = CtxFor(key.get());
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return UKR_INCORRECT_DATA;  // point must be on the curve
  out = std::move(key);
  return UKR_OK;
}

// This is true only for keys typed SM2; an EC key on the SM2 curve that has not been rebuilt
// counts as false.
bool IsSm2(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "SM2"); }

// A null key gives 0 bits, so the RSA length checks below then compare against 0.
uint32_t KeyBits(const EVP_PKEY* key) { return key == nullptr ? 0 : static_cast<uint32_t>(EVP_PKEY_get_bits(key)); }

UK_RV ExportPublic(const EVP_PKEY* key, Bytes& a, Bytes& b) {
  a.clear();
  b.clear();
  // Any key that is not RSA is read as an EC point, through X and Y.
  bool rsa = EVP_PKEY_is_a(key, "RSA");
  const char* first = rsa ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_EC_PUB_X;
  const char* second = rsa ? OSSL_PKEY_PARAM_RSA_E : OSSL_PKEY_PARAM_EC_PUB_Y;
  BIGNUM *x = nullptr, *y = nullptr;
  // The second value is fetched only if the first succeeded. Both are handed to BnPtr before the
  // check, so neither one leaks on failure.
  int okX = EVP_PKEY_get_bn_param(key, first, &x), okY = okX == 1 ? EVP_PKEY_get_bn_param(key, second, &y) : 0;
  BnPtr xo(x), yo(y);
  if (okX != 1 || okY != 1) return UKR_CRYPTO;
  // For RSA, a is the modulus size (bits/8) and b is a fixed 4 bytes; for SM2 both are 32 bytes. A
  // 2048-bit key gives 256 and 4.
  size_t alen = rsa ? KeyBits(key) / 8 : 32, blen = rsa ? 4 : 32;
  a.resize(alen);
  b.resize(blen);
  // BN_bn2binpad returns -1 when a value does not fit its field, and left-pads smaller values with
  // zeros.
  if (BN_bn2binpad(x, a.data(), static_cast<int>(alen)) < 0 || BN_bn2binpad(y, b.data(), static_cast<int>(blen)) < 0) {
    a.clear();
    b.clear();
    return UKR_NOT_SUPPORTED;  // e.g. an RSA exponent above 32 bits
  }
  return UKR_OK;
}

UK_RV PublicOnly(EVP_PKEY* key, Pkey& out) {
  Bytes a, b;
  UK_RV rv = ExportPublic(key, a, b);
  if (rv != UKR_OK) return rv;
  // The round trip through ExportPublic and an import builds a new key that holds only the public
  // parts and has passed the import's checks.
  return IsSm2(key) ? ImportSm2Public(a.data(), b.data(), out)
                    : ImportRsaPublic(a.data(), a.size(), b.data(), b.size(), out);
}

UK_RV EncodePrivatePem(EVP_PKEY* key, SecretBytes& pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written as PEM without a passphrase or cipher.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return UKR_CRYPTO;
  char* p = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, which stays valid until bio is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &p);
  pem.assign(p, p + n);
  // The BIO's copy is wiped before the BIO frees it, so the PEM remains only in the SecretBytes.
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  return UKR_OK;
}

UK_RV EncodePublicPem(EVP_PKEY* key, std::string& pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return UKR_CRYPTO;
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  pem.assign(p, static_cast<size_t>(n));
  return UKR_OK;
}

UK_RV DecodePrivatePem(const SecretBytes& pem, Pkey& out) {
  // BIO_new_mem_buf makes a read-only view over pem without copying it, so pem must outlive bio.
  // The size is cast to int.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // PEM that cannot be read is reported as UKR_STORAGE, the code for damaged stored data.
  if (key == nullptr) return UKR_STORAGE;
  out.reset(key);
  // A key read back from PEM may come back as a generic EC key, so it is rebuilt as SM2 when its
  // curve is SM2.
  return AsSm2IfSm2Curve(out, true);
}

UK_RV DecodePublicPem(const Bytes& pem, Pkey& out) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return UKR_STORAGE;
  out.reset(key);
  return AsSm2IfSm2Curve(out, false);
}

// hashAlg != 0: replaces the input by its digest and names the hash, so that
// OpenSSL adds the DigestInfo.
static UK_RV PrehashForRsa(uint32_t hashAlg, const uint8_t*& in, size_t& inLen, uint8_t* digest, const EVP_MD*& md) {
  // md is null whenever no hashing is done, so callers then sign the input exactly as given.
  md = nullptr;
  if (hashAlg == 0) return UKR_OK;
  md = HashByAlg(hashAlg);
  unsigned int dlen = 0;
  // An unknown algorithm gives a null md. SM3 is refused for RSA as well.
  if (md == nullptr || hashAlg == UK_ALG_SM3) return UKR_NOT_SUPPORTED;
  // The digest, at most EVP_MAX_MD_SIZE bytes, replaces the input; with SHA-256, for example,
  // inLen becomes 32.
  if (EVP_Digest(in, inLen, digest, &dlen, md, nullptr) != 1) return UKR_CRYPTO;
  in = digest;
  inLen = dlen;
  return UKR_OK;
}

UK_RV RsaSign(EVP_PKEY* key, uint32_t hashAlg, const uint8_t* in, size_t inLen, Bytes& out) {
  const EVP_MD* md = nullptr;
  // The digest buffer lives in this frame because in may point into it while RunPkeyOp runs.
  uint8_t digest[EVP_MAX_MD_SIZE];
  UK_RV rv = PrehashForRsa(hashAlg, in, inLen, digest, md);
  // This is PKCS#1 v1.5. With a null md, the caller's block (DigestInfo || hash) is padded and
  // signed as it stands.
  return rv != UKR_OK ? rv : RunPkeyOp(key, EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, md, in, inLen, out);
}

UK_RV RsaVerify(EVP_PKEY* key, uint32_t hashAlg, const uint8_t* in, size_t inLen, const uint8_t* sig, size_t sigLen) {
  const EVP_MD* md = nullptr;
  uint8_t digest[EVP_MAX_MD_SIZE];
  UK_RV rv = PrehashForRsa(hashAlg, in, inLen, digest, md);
  if (rv != UKR_OK) return rv;
  auto ctx = CtxFor(key);
  // The padding and digest settings match RsaSign, so a signature that RsaSign made with the same
  // hashAlg verifies here.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1))
    return UKR_CRYPTO;
  // Any verify result other than 1, including a malformed signature, is reported as
  // UKR_SIGNATURE_INVALID.
  return EVP_PKEY_verify(ctx.get(), sig, sigLen, in, inLen) == 1 ? UKR_OK : UKR_SIGNATURE_INVALID;
}

UK_RV RsaPrivateRaw(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out) {
  // Raw RSA needs input of exactly the modulus size, for example 128 bytes for a 1024-bit key.
  if (inLen != KeyBits(key) / 8) return UKR_WRONG_LENGTH;
  // A decrypt with no padding is the bare private operation, m^d mod n, over the whole block.
  return RunPkeyOp(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_NO_PADDING, nullptr, in, inLen, out);
}

UK_RV RsaPublicRaw(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out) {
  if (inLen != KeyBits(key) / 8) return UKR_WRONG_LENGTH;
  // An encrypt with no padding is the bare public operation, m^e mod n.
  return RunPkeyOp(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_NO_PADDING, nullptr, in, inLen, out);
}

UK_RV RsaDecrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out) {
  // A PKCS#1 ciphertext is always exactly the modulus size.
  if (inLen != KeyBits(key) / 8) return UKR_WRONG_LENGTH;
  return RunPkeyOp(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_PKCS1_PADDING, nullptr, in, inLen, out);
}

UK_RV RsaEncrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out) {
  // PKCS#1 v1.5 encryption padding takes at least 11 bytes, so a 2048-bit key takes at most 256 −
  // 11 = 245 bytes.
  if (inLen + 11 > KeyBits(key) / 8) return UKR_WRONG_LENGTH;
  return RunPkeyOp(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_PKCS1_PADDING, nullptr, in, inLen, out);
}

UK_RV Sm2SignDigest(EVP_PKEY* key, const uint8_t* e, size_t eLen, Bytes& out) {
  // The 32 bytes are signed as the value e, with no hashing done here.
  if (eLen != 32) return UKR_WRONG_LENGTH;
  Bytes der;
  // No RSA padding and no digest are set for SM2; OpenSSL returns a DER signature, which is then
  // converted to r||s.
  UK_RV rv = RunPkeyOp(key, EVP_PKEY_sign_init, EVP_PKEY_sign, 0, nullptr, e, eLen, der);
  return rv != UKR_OK ? rv : SigFromDer(der, out);
}

UK_RV Sm2SignMessage(EVP_PKEY* key, const uint8_t* msg, size_t msgLen, Bytes& out) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The SM3 digest-sign context owns pctx. The identity set on it goes into the Z value that SM2
  // hashes in front of the message.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set1_id(pctx, paxlet::sm2::kDefaultId, paxlet::sm2::kDefaultIdLen) != 1)
    return UKR_CRYPTO;
  size_t n = 0;
  // The first call asks for the DER size and the second writes the signature; n may shrink, so der
  // is trimmed to it.
  if (EVP_DigestSign(md.get(), nullptr, &n, msg, msgLen) != 1) return UKR_CRYPTO;
  Bytes der(n);
  if (EVP_DigestSign(md.get(), der.data(), &n, msg, msgLen) != 1) return UKR_CRYPTO;
  der.resize(n);
  return SigFromDer(der, out);
}

UK_RV Sm2VerifyDigest(EVP_PKEY* key, const uint8_t* e, size_t eLen, const uint8_t* sig, size_t sigLen) {
  Bytes der;
  // A wrong digest length and a wrong signature length both return UKR_WRONG_LENGTH.
  if (eLen != 32 || !SigToDer(sig, sigLen, der)) return UKR_WRONG_LENGTH;
  auto ctx = CtxFor(key);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return UKR_CRYPTO;
  // The 32 bytes are verified as e directly, with no hashing here.
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e, eLen) == 1 ? UKR_OK : UKR_SIGNATURE_INVALID;
}

UK_RV Sm2VerifyMessage(EVP_PKEY* key, const uint8_t* msg, size_t msgLen, const uint8_t* sig, size_t sigLen) {
  Bytes der;
  if (!SigToDer(sig, sigLen, der)) return UKR_WRONG_LENGTH;
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The verify side uses the same SM3 digest and default identity as Sm2SignMessage, so their
  // signatures match.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set1_id(pctx, paxlet::sm2::kDefaultId, paxlet::sm2::kDefaultIdLen) != 1)
    return UKR_CRYPTO;
  return EVP_DigestVerify(md.get(), der.data(), der.size(), msg, msgLen) == 1 ? UKR_OK : UKR_SIGNATURE_INVALID;
}

UK_RV Sm2Encrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out) {
  // An empty plaintext is refused before OpenSSL is called.
  if (inLen == 0) return UKR_WRONG_LENGTH;
  Bytes der;
  UK_RV rv = RunPkeyOp(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, 0, nullptr, in, inLen, der);
  if (rv != UKR_OK) return rv;
  // OpenSSL's DER SM2Cipher is rewritten as 04 || x || y || C2 || C3.
  return Sm2CipherFromDer(der.data(), der.size(), out) ? UKR_OK : UKR_CRYPTO;
}

UK_RV Sm2Decrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, Bytes& out) {
  Bytes der;
  // Input that cannot be parsed as C1C2C3 is reported as UKR_INCORRECT_DATA, without reaching
  // OpenSSL.
  if (!Sm2CipherToDer(in, inLen, der)) return UKR_INCORRECT_DATA;
  return RunPkeyOp(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, 0, nullptr, der.data(), der.size(), out);
}

bool Sm2CipherFromDer(const uint8_t* der, size_t len, Bytes& out) {
  paxlet::sm2::Cipher cipher;
  // The result is written only after the DER has parsed.
  if (!paxlet::sm2::CipherFromDer(der, len, &cipher)) return false;
  paxlet::sm2::CipherToC1C2C3(cipher, &out);
  return true;
}

bool Sm2CipherToDer(const uint8_t* in, size_t len, Bytes& der) {
  paxlet::sm2::Cipher cipher;
  // Inputs over 0xFF00 (65280) bytes are refused before parsing.
  return len <= 0xFF00 && paxlet::sm2::CipherFromC1C2C3(in, len, &cipher) && paxlet::sm2::CipherToDer(cipher, &der);
}

namespace {

// The digests, fetched once: an implicit fetch on every init costs more
// than hashing 1 KiB. Released when the library is unloaded: token modules
// load it for a while and unload it again, and each load would otherwise
// leave its fetched digests behind.
struct FetchedDigests {
  // A fetch that fails leaves its pointer null, and HashByAlg then hands out null, which the
  // callers report as UKR_NOT_SUPPORTED.
  ossl::EvpMdPtr pMd5{EVP_MD_fetch(nullptr, "MD5", nullptr)};
  ossl::EvpMdPtr pSha1{EVP_MD_fetch(nullptr, "SHA1", nullptr)};
  ossl::EvpMdPtr pSha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  ossl::EvpMdPtr pSm3{EVP_MD_fetch(nullptr, "SM3", nullptr)};
};

}  // namespace

const EVP_MD* HashByAlg(uint32_t alg) {
  // A function-local static is built once, on the first call, in a thread-safe way, and is
  // destroyed when the library is unloaded.
  static const FetchedDigests kDigests;
  switch (alg) {
    case UK_ALG_MD5: return kDigests.pMd5.get();
    case UK_ALG_SHA1: return kDigests.pSha1.get();
    case UK_ALG_SHA256: return kDigests.pSha256.get();
    case UK_ALG_SM3: return kDigests.pSm3.get();
    // Any other identifier gives null.
    default: return nullptr;
  }
}

UK_RV HashState::Init(uint32_t alg) {
  const EVP_MD* md = HashByAlg(alg);
  if (md == nullptr) return UKR_NOT_SUPPORTED;
  // A second Init replaces the context, which discards any running hash.
  m_ctx.reset(EVP_MD_CTX_new());
  return (m_ctx != nullptr && EVP_DigestInit_ex(m_ctx.get(), md, nullptr) == 1) ? UKR_OK : UKR_CRYPTO;
}

UK_RV HashState::Update(const uint8_t* data, size_t len) {
  return EVP_DigestUpdate(m_ctx.get(), data, len) == 1 ? UKR_OK : UKR_CRYPTO;
}

// This is the digest length, for example 16 for MD5 and 32 for SHA-256 or SM3.
size_t HashState::Size() const { return static_cast<size_t>(EVP_MD_CTX_get_size(m_ctx.get())); }

// out needs room for Size() bytes. The context is not reset, so a new Init is needed before the
// object hashes again.
UK_RV HashState::Final(uint8_t* out) {
  unsigned int n = 0;
  return EVP_DigestFinal_ex(m_ctx.get(), out, &n) == 1 ? UKR_OK : UKR_CRYPTO;
}

UK_RV SymCipher::Init(uint32_t algorithm, uint32_t mode, bool padding, const uint8_t* key, size_t keyLen,
                      const uint8_t* iv, bool encrypt) {
  // Only ECB and CBC are accepted.
  if (key == nullptr || (mode != UK_SYM_ECB && mode != UK_SYM_CBC)) return UKR_ARGUMENTS_BAD;
  bool cbc = mode == UK_SYM_CBC;
  const EVP_CIPHER* cipher = nullptr;
  // The key is copied into SecretBytes so that it can be extended for DES, and the copy is wiped
  // when it is released.
  SecretBytes k(key, key + keyLen);
  switch (algorithm) {
    case UK_ALG_DES:  // single DES is Triple-DES with three equal keys (no legacy provider needed)
      if (keyLen != 8) return UKR_ARGUMENTS_BAD;
      // An 8-byte key K becomes K||K||K. Encrypt-decrypt-encrypt with equal keys reduces to single
      // DES.
      k.insert(k.end(), key, key + 8);
      k.insert(k.end(), key, key + 8);
      cipher = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case UK_ALG_3DES:
      // A 16-byte K1||K2 becomes K1||K2||K1.
      if (keyLen == 16) k.insert(k.end(), key, key + 8);  // two-key: K3 = K1
      else if (keyLen != 24) return UKR_ARGUMENTS_BAD;
      cipher = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case UK_ALG_AES:
      if (keyLen == 16) cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
      else if (keyLen == 24) cipher = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
      else if (keyLen == 32) cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
      else return UKR_ARGUMENTS_BAD;
      break;
    case UK_ALG_SM4:
      if (keyLen != 16) return UKR_ARGUMENTS_BAD;
      cipher = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
      break;
    default: return UKR_NOT_SUPPORTED;
  }
  // CBC needs an IV. ECB is given null, so any IV passed for ECB is ignored.
  if (cbc && iv == nullptr) return UKR_ARGUMENTS_BAD;
  m_ctx.reset(EVP_CIPHER_CTX_new());
  if (m_ctx == nullptr ||
      EVP_CipherInit_ex(m_ctx.get(), cipher, nullptr, k.data(), cbc ? iv : nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(m_ctx.get(), padding ? 1 : 0) != 1)
    return UKR_CRYPTO;
  // The block size is 8 bytes for DES and 3DES, and 16 bytes for AES and SM4.
  m_block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  m_padding = padding;
  m_encrypt = encrypt;
  m_held = 0;
  return UKR_OK;
}

size_t SymCipher::UpdateSize(size_t inLen) const {
  size_t total = m_held + inLen;
  // When decrypting with padding, the last full block is held back, because it may carry the
  // padding. With 16-byte blocks, a total of 32 gives 16 bytes, 33 gives 32, and 0 gives 0.
  if (!m_encrypt && m_padding) return total == 0 ? 0 : (total - 1) / m_block * m_block;  // last block held back
  // Otherwise the output is the whole blocks of held plus new bytes. For example, 5 held bytes
  // plus 20 new bytes with 16-byte blocks give 16 bytes out and 9 held.
  return total / m_block * m_block;
}

UK_RV SymCipher::Update(const uint8_t* in, size_t inLen, uint8_t* out, size_t& outLen) {
  size_t expect = UpdateSize(inLen);
  int n = 0;
  // inLen is bounded so that the int cast holds. The output must equal UpdateSize exactly, which
  // keeps m_held in step with OpenSSL's own buffer.
  if (inLen > 0x7FFFFFF0u || EVP_CipherUpdate(m_ctx.get(), out, &n, in, static_cast<int>(inLen)) != 1 ||
      static_cast<size_t>(n) != expect)
    return UKR_CRYPTO;
  // The bytes taken in but not yet output stay held, for the next Update or for Final.
  m_held = m_held + inLen - expect;
  outLen = expect;
  return UKR_OK;
}

UK_RV SymCipher::Final(Bytes& out) {
  // The buffer has room for two blocks, which is more than one Final can write.
  out.assign(2 * m_block, 0);
  int n = 0;
  // Without padding, leftover bytes mean the data was not a whole number of blocks.
  if (!m_padding && m_held != 0) return UKR_WRONG_LENGTH;
  if (EVP_CipherFinal_ex(m_ctx.get(), out.data(), &n) != 1) {
    out.clear();
    return m_encrypt ? UKR_CRYPTO : UKR_INCORRECT_DATA;  // bad padding: wrong key or data
  }
  // With padding, encrypting 5 held bytes in 16-byte blocks gives one full block; decrypting
  // strips the padding from the last block.
  out.resize(static_cast<size_t>(n));
  // Resets the count after a successful Final.
  m_held = 0;
  return UKR_OK;
}

}  // namespace ukey
