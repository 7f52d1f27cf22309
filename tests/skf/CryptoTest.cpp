// Key pairs, signatures, external keys, session keys, ciphers on the key and
// digests, cross-checked with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <thread>

#include "SkfFixture.h"
#include "paxlet/OpenSslPtr.h"

namespace skftest {
namespace {

// The 16 ID bytes used for SM2's Z value in every digest and verification here. The array also
// holds a terminating NUL, but each caller passes a length of 16, so the NUL is never hashed.
const unsigned char kDefaultId[] = "1234567812345678";

// Turns an SKF ECC public-key blob into an OpenSSL SM2 public key. Each coordinate field is 64
// bytes wide, and the 256-bit value sits in its last 32 bytes, which is why both copies start at
// offset 32.
ossl::EvpPkeyPtr Sm2FromBlob(const ECCPUBLICKEYBLOB& pub) {
  // Uncompressed point encoding: 0x04, then X, then Y, 1 + 32 + 32 = 65 bytes.
  uint8_t point[65] = {0x04};
  std::memcpy(point + 1, pub.XCoordinate + 32, 32);
  std::memcpy(point + 33, pub.YCoordinate + 32, 32);
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  // The parameter builder gives the group name "SM2" and the point; fromdata below builds a key
  // with only the public part.
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  return ossl::EvpPkeyPtr(key);
}

// A fresh SM2 key pair as blobs.
void Sm2KeyBlobs(ECCPUBLICKEYBLOB& pub, ECCPRIVATEKEYBLOB& priv, ossl::EvpPkeyPtr& key) {
  // Generates the key in OpenSSL so that tests can decrypt or verify what the SKF side produces
  // with the same pair.
  key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  // Zeroing both blobs leaves the first 32 bytes of each 64-byte field at zero, the layout
  // Sm2FromBlob and the SKF calls expect.
  std::memset(&pub, 0, sizeof pub);
  std::memset(&priv, 0, sizeof priv);
  pub.BitLen = priv.BitLen = 256;
  uint8_t point[65];
  size_t n = 0;
  // OpenSSL gives the public key as the 65-byte uncompressed point, so X is at offset 1 and Y at
  // offset 33.
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
  std::memcpy(pub.XCoordinate + 32, point + 1, 32);
  std::memcpy(pub.YCoordinate + 32, point + 33, 32);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
  // Pads d on the left to exactly 32 bytes, so a private value with leading zero bytes still fills
  // the field right-aligned.
  BN_bn2binpad(d, priv.PrivateKey + 32, 32);
  // Clears d's memory as well as freeing it, since it held the private value.
  BN_clear_free(d);
}

// ECCCIPHERBLOB -> the DER SM2Ciphertext OpenSSL decrypts.
Bytes CipherBlobToDer(const ECCCIPHERBLOB* blob) {
  // DER length octets: short form below 128, 0x81 plus one byte below 256, else 0x82 plus two
  // bytes. A 927-byte ciphertext gives 0x82 0x03 0x9F. Lengths of 65536 or more are not handled.
  auto lenBytes = [](size_t n) {
    Bytes l;
    if (n < 0x80) {
      l.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
      l = {0x81, static_cast<uint8_t>(n)};
    } else {
      l = {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    }
    return l;
  };
  // Wraps a value as tag, DER length, value.
  auto tlv = [&](uint8_t tag, Bytes v) {
    Bytes out{tag};
    Bytes l = lenBytes(v.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  // Encodes a 32-byte big-endian coordinate as a minimal DER INTEGER.
  auto integer = [&](const uint8_t* v) {
    Bytes b(v, v + 32);
    while (b.size() > 1 && b[0] == 0 && b[1] < 0x80) b.erase(b.begin());
    // After the loop above strips leading zeros that are not needed for the sign, a top bit that
    // is still set gets a 0x00 so the value stays positive. For example, 00 7F ... becomes 31
    // bytes, 9A ... becomes 33 bytes, and an all-zero value stays as a single 00.
    if (b[0] >= 0x80) b.insert(b.begin(), 0);
    return tlv(0x02, b);
  };
  // Field order is x, y, the 32-byte HASH, then the ciphertext, which is the SEQUENCE OpenSSL's
  // SM2 decryption parses.
  Bytes body = integer(blob->XCoordinate + 32);
  Bytes y = integer(blob->YCoordinate + 32);
  // HASH is taken as 32 bytes, the SM3 output length.
  Bytes h = tlv(0x04, Bytes(blob->HASH, blob->HASH + 32));
  Bytes c = tlv(0x04, Bytes(blob->Cipher, blob->Cipher + blob->CipherLen));
  body.insert(body.end(), y.begin(), y.end());
  body.insert(body.end(), h.begin(), h.end());
  body.insert(body.end(), c.begin(), c.end());
  // The outer SEQUENCE. For a 927-byte cipher, the body exceeds 255 bytes, so its header uses
  // 0x82.
  return tlv(0x30, body);
}

// Decrypts with the standard two OpenSSL calls: a null output first asks for the size, then the
// second call fills the buffer and resizes it to the real length. Any failure returns an empty
// vector, so a test comparing the result with a non-empty plaintext fails.
Bytes OpensslSm2Decrypt(EVP_PKEY* key, const Bytes& der) {
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t n = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) != 1) return {};
  out.resize(n);
  return out;
}

// Each test gets a key named "alice" with an open application. m_dev and m_app are the handles the
// helpers pass to the SKF calls.
class SkfCrypto : public SkfTest {
 protected:
  void SetUp() override {
    SkfTest::SetUp();
    MakeKey("alice");
    m_app = OpenApp("alice", &m_dev);
  }
  // Uses EXPECT rather than ASSERT so it can return the handle. On failure the handle stays null
  // and later calls report errors instead.
  HCONTAINER NewContainer(std::string name) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(SAR_OK, S(SKF_CreateContainer)(m_app, Txt(name), &c));
    return c;
  }
  // SM3(Z || M) with the default signer ID, by SKF_Digest.
  Bytes Digest(ECCPUBLICKEYBLOB& pub, const Bytes& msg) {
    // Passing the public key and the ID to DigestInit asks SKF to prefix the message with Z. The
    // OpenSSL check in the first test relies on this.
    HANDLE h = nullptr;
    EXPECT_EQ(SAR_OK, S(SKF_DigestInit)(m_dev, SGD_SM3, &pub, const_cast<unsigned char*>(kDefaultId), 16, &h));
    BYTE out[32];
    ULONG len = sizeof out;
    // len comes back as the digest size, so the result vector has exactly the bytes written.
    EXPECT_EQ(SAR_OK, S(SKF_Digest)(h, const_cast<BYTE*>(msg.data()), msg.size(), out, &len));
    EXPECT_EQ(SAR_OK, S(SKF_CloseHandle)(h));
    return Bytes(out, out + len);
  }
  // Sets the given 16 key bytes as a session key of algorithm alg on the device and returns its
  // handle.
  HANDLE SessionKey(const uint8_t key[16], ULONG alg) {
    HANDLE h = nullptr;
    EXPECT_EQ(SAR_OK, S(SKF_SetSymmKey)(m_dev, const_cast<BYTE*>(key), alg, &h));
    return h;
  }
  // One complete init plus single-call encrypt or decrypt. When rv is given, the caller checks the
  // return code instead of the EXPECT, and a failed call yields an empty result.
  Bytes Run(HANDLE k, bool encrypt, const Bytes& in, ULONG padding, const uint8_t* iv = nullptr, ULONG* rv = nullptr) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = padding;
    // An IV is set only when one is given. ECB callers pass none and leave IVLen at zero.
    if (iv != nullptr) {
      std::memcpy(p.IV, iv, 16);
      p.IVLen = 16;
    }
    EXPECT_EQ(SAR_OK, encrypt ? S(SKF_EncryptInit)(k, p) : S(SKF_DecryptInit)(k, p));
    // 32 spare bytes cover the growth from padding. Padding type 1 adds at most one block of 16.
    Bytes out(in.size() + 32);
    ULONG len = out.size();
    ULONG r = encrypt ? S(SKF_Encrypt)(k, const_cast<BYTE*>(in.data()), in.size(), out.data(), &len)
                      : S(SKF_Decrypt)(k, const_cast<BYTE*>(in.data()), in.size(), out.data(), &len);
    if (rv != nullptr) *rv = r;
    else EXPECT_EQ(SAR_OK, r);
    // len is the size the call reports, so the vector ends up holding only the bytes produced.
    out.resize(r == SAR_OK ? len : 0);
    return out;
  }
  DEVHANDLE m_dev = nullptr;
  HAPPLICATION m_app = nullptr;
};

TEST_F(SkfCrypto, Sm2SignatureOverSm3WithZVerifiesWithOpenssl) {
  HCONTAINER c = NewContainer("sm2");
  ECCPUBLICKEYBLOB pub;
  // SGD_SM2_2 is refused for generating a pair; only SGD_SM2_1 makes a signing pair.
  EXPECT_EQ(SAR_INVALIDPARAMERR, S(SKF_GenECCKeyPair)(c, SGD_SM2_2, &pub));
  ASSERT_EQ(SAR_OK, S(SKF_GenECCKeyPair)(c, SGD_SM2_1, &pub));
  EXPECT_EQ(256u, pub.BitLen);
  ULONG type = 0;
  ASSERT_EQ(SAR_OK, S(SKF_GetContainerType)(c, &type));
  // The container reports type 2 once it holds an ECC pair. The RSA test expects 1.
  EXPECT_EQ(2u, type);
  // The exported public key is the generated one.
  BYTE blob[300];
  ULONG len = 0;
  // A null buffer asks only for the size: 132 is 4 bytes of BitLen plus two 64-byte coordinates.
  ASSERT_EQ(SAR_OK, S(SKF_ExportPublicKey)(c, TRUE, nullptr, &len));
  EXPECT_EQ(132u, len);
  ASSERT_EQ(SAR_OK, S(SKF_ExportPublicKey)(c, TRUE, blob, &len));
  // The exported bytes match the ECCPUBLICKEYBLOB struct byte for byte.
  EXPECT_EQ(0, std::memcmp(blob, &pub, sizeof pub));
  // FALSE asks for the exchange public key. Only a signing pair exists, so the call fails.
  EXPECT_EQ(SAR_FAIL, S(SKF_ExportPublicKey)(c, FALSE, blob, &len));  // no exchange pair

  // 1000 bytes counting 0 to 255 and wrapping.
  Bytes msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  Bytes e = Digest(pub, msg);
  ECCSIGNATUREBLOB sig;
  // Pre-filled with 0x77, so the zero check below proves the call itself wrote the leading halves
  // of r and s.
  std::memset(&sig, 0x77, sizeof sig);
  // A 31-byte hash is refused. The signature takes exactly 32 bytes.
  EXPECT_EQ(SAR_FAIL, S(SKF_ECCSignData)(c, e.data(), 31, &sig));
  ASSERT_EQ(SAR_OK, S(SKF_ECCSignData)(c, e.data(), 32, &sig));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(0, sig.r[i] | sig.s[i]) << "leading bytes are zero";

  // OpenSSL: SM2 over the message with the default ID.
  ossl::EvpPkeyPtr key = Sm2FromBlob(pub);
  // r and s are read from the low 32 bytes of their 64-byte fields and DER-encoded for OpenSSL.
  ossl::EcdsaSigPtr esig(ECDSA_SIG_new());
  ECDSA_SIG_set0(esig.get(), BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int nDer = i2d_ECDSA_SIG(esig.get(), &der);
  ossl::BufferPtr derOwner(der);
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  // OpenSSL hashes the raw message with SM3 and the ID itself. Its success therefore also shows
  // that SKF_Digest produced SM3(Z || M).
  ossl::EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16);
  // The ID is set on a context attached before DigestVerifyInit, so the verify uses that ID. The
  // pctx pointer keeps its own ownership of the context.
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  ASSERT_EQ(1, EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()));
  EXPECT_EQ(1, EVP_DigestVerify(md.get(), der, nDer, msg.data(), msg.size()));

  // Device verification and the software ExtECCVerify agree on the same signature.
  EXPECT_EQ(SAR_OK, S(SKF_ECCVerify)(m_dev, &pub, e.data(), 32, &sig));
  // Only a 32-byte hash is accepted for verification; 5 bytes gives a length error.
  EXPECT_EQ(SAR_INDATALENERR, S(SKF_ECCVerify)(m_dev, &pub, e.data(), 5, &sig));  // e is 32 bytes
  EXPECT_EQ(SAR_OK, S(SKF_ExtECCVerify)(m_dev, &pub, e.data(), 32, &sig));
  // A single flipped bit in the hash must make verification fail.
  e[0] ^= 1;
  EXPECT_EQ(SAR_FAIL, S(SKF_ECCVerify)(m_dev, &pub, e.data(), 32, &sig));
}

TEST_F(SkfCrypto, DigestArgumentChecksAndIncrementalUse) {
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB priv;
  ossl::EvpPkeyPtr key;
  Sm2KeyBlobs(pub, priv, key);
  unsigned char* id = const_cast<unsigned char*>(kDefaultId);
  HANDLE h = nullptr;
  // Argument checks: a null device or a null public key give SAR_INVALIDHANDLEERR, while a null
  // ID, SHA-1 or a zero ID length give SAR_INVALIDPARAMERR.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_DigestInit)(nullptr, SGD_SM3, &pub, id, 16, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, S(SKF_DigestInit)(m_dev, SGD_SM3, &pub, nullptr, 16, &h));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_DigestInit)(m_dev, SGD_SM3, nullptr, id, 16, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, S(SKF_DigestInit)(m_dev, SGD_SHA1, &pub, id, 16, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, S(SKF_DigestInit)(m_dev, SGD_SM3, &pub, id, 0, &h));
  // The failed inits above leave h unused; this init is the one the rest of the test works on.
  ASSERT_EQ(SAR_OK, S(SKF_DigestInit)(m_dev, SGD_SM3, &pub, id, 16, &h));
  BYTE out[32];
  ULONG len = 31;
  BYTE data[3] = {'a', 'b', 'c'};
  // A 31-byte output buffer is refused. The handle still takes the updates below afterwards.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, S(SKF_Digest)(h, data, 3, out, &len));
  // "abc" fed in two pieces, 1 then 2 bytes, must hash like the single call made in Digest.
  ASSERT_EQ(SAR_OK, S(SKF_DigestUpdate)(h, data, 1));
  ASSERT_EQ(SAR_OK, S(SKF_DigestUpdate)(h, data + 1, 2));
  len = 31;
  // DigestFinal checks the buffer size the same way as SKF_Digest.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, S(SKF_DigestFinal)(h, out, &len));
  len = 32;
  ASSERT_EQ(SAR_OK, S(SKF_DigestFinal)(h, out, &len));
  // Digest opens its own handle, so this compares two independent computations of the same value.
  EXPECT_EQ(Digest(pub, Bytes(data, data + 3)), Bytes(out, out + 32));
  EXPECT_EQ(SAR_OK, S(SKF_CloseHandle)(h));
  // After close, an update on a null handle returns this raw code, compared here exactly as given.
  EXPECT_EQ(0x1000000Bu, S(SKF_DigestUpdate)(nullptr, data, 1));
}

// Encryption to an external SM2 key, checked by OpenSSL decryption, SKF software decryption, and
// tamper detection on the hash.
TEST_F(SkfCrypto, ExtEccEncryptDecryptsWithOpensslUpTo927Bytes) {
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB priv;
  ossl::EvpPkeyPtr key;
  Sm2KeyBlobs(pub, priv, key);
  // ECCCIPHERBLOB ends with a variable-length Cipher array sized by CipherLen, so 1024 spare bytes
  // hold the largest accepted plaintext of 927.
  std::vector<uint8_t> store(sizeof(ECCCIPHERBLOB) + 1024);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(store.data());
  // 927 bytes is the largest plaintext accepted and 928 is refused.
  struct Row {
    size_t len;
    ULONG expected;
  } rows[] = {{1, SAR_OK}, {16, SAR_OK}, {927, SAR_OK}, {928, SAR_FAIL}};
  for (const auto& row : rows) {
    Bytes plain(row.len);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3 + 1);
    ASSERT_EQ(row.expected, S(SKF_ExtECCEncrypt)(m_dev, &pub, plain.data(), plain.size(), blob)) << row.len;
    if (row.expected != SAR_OK) continue;
    // SM2 ciphertext C2 is as long as the plaintext.
    EXPECT_EQ(row.len, blob->CipherLen);
    EXPECT_EQ(plain, OpensslSm2Decrypt(key.get(), CipherBlobToDer(blob))) << row.len;
    Bytes back(row.len);
    // backLen equals row.len here. The tampered call below reuses it unchanged.
    ULONG backLen = back.size();
    ASSERT_EQ(SAR_OK, S(SKF_ExtECCDecrypt)(m_dev, &priv, blob, back.data(), &backLen));
    EXPECT_EQ(plain, back);
    // Changing one byte of the stored hash must make decryption fail, since the hash no longer
    // matches the recovered plaintext.
    blob->HASH[0] ^= 1;  // C3 no longer matches
    EXPECT_EQ(SAR_FAIL, S(SKF_ExtECCDecrypt)(m_dev, &priv, blob, back.data(), &backLen));
  }
  // And the software signature verifies.
  Bytes e(32, 0x42);
  ECCSIGNATUREBLOB sig;
  // Software signing with an external private key also requires exactly 32 hash bytes.
  EXPECT_EQ(SAR_FAIL, S(SKF_ExtECCSign)(m_dev, &priv, e.data(), 31, &sig));
  ASSERT_EQ(SAR_OK, S(SKF_ExtECCSign)(m_dev, &priv, e.data(), 32, &sig));
  EXPECT_EQ(SAR_OK, S(SKF_ExtECCVerify)(m_dev, &pub, e.data(), 32, &sig));
}

// RSA signing sizes, plus a check that verification compares the whole recovered block rather than
// only its tail.
TEST_F(SkfCrypto, RsaSignatureLimitsAndWholeBlockVerification) {
  HCONTAINER c = NewContainer("rsa");
  RSAPUBLICKEYBLOB pub;
  ASSERT_EQ(SAR_OK, S(SKF_GenRSAKeyPair)(c, 1024, &pub));
  EXPECT_EQ(SGD_RSA, pub.AlgID);
  EXPECT_EQ(1024u, pub.BitLen);
  ULONG type = 0;
  ASSERT_EQ(SAR_OK, S(SKF_GetContainerType)(c, &type));
  // The container reports type 1 once it holds an RSA pair.
  EXPECT_EQ(1u, type);
  ULONG len = 0;
  ASSERT_EQ(SAR_OK, S(SKF_ExportPublicKey)(c, TRUE, nullptr, &len));
  // 268 bytes: AlgID and BitLen (4 each), a 256-byte modulus field, and a 4-byte exponent.
  EXPECT_EQ(268u, len);

  Bytes data(118, 0x5C);
  BYTE sig[256];
  ULONG sigLen = 0;
  // A null signature buffer asks only for the size, 128 bytes for a 1024-bit key.
  ASSERT_EQ(SAR_OK, S(SKF_RSASignData)(c, data.data(), 117, nullptr, &sigLen));
  EXPECT_EQ(128u, sigLen);
  sigLen = sizeof sig;
  // 117 bytes is the most a 128-byte PKCS#1 v1.5 block holds (128 - 11), so 118 is refused.
  EXPECT_EQ(SAR_FAIL, S(SKF_RSASignData)(c, data.data(), 118, sig, &sigLen));
  sigLen = sizeof sig;
  ASSERT_EQ(SAR_OK, S(SKF_RSASignData)(c, data.data(), 117, sig, &sigLen));
  EXPECT_EQ(128u, sigLen);
  EXPECT_EQ(SAR_OK, S(SKF_RSAVerify)(m_dev, &pub, data.data(), 117, sig, 128));
  // The signature length must be the full modulus size; 127 bytes fails.
  EXPECT_EQ(SAR_FAIL, S(SKF_RSAVerify)(m_dev, &pub, data.data(), 117, sig, 127));
  Bytes shortData(20, 0x11);
  sigLen = sizeof sig;
  ASSERT_EQ(SAR_OK, S(SKF_RSASignData)(c, shortData.data(), 20, sig, &sigLen));
  EXPECT_EQ(SAR_OK, S(SKF_RSAVerify)(m_dev, &pub, shortData.data(), 20, sig, 128));

  // A block that merely ends with the data is a forgery: made with a key we
  // hold, a type-2 block 00 02 <random> 00 <data> "signed" raw.
  RSAPRIVATEKEYBLOB priv;
  // GenExtRSAKey accepts 1024 bits here but refuses 1536.
  ASSERT_EQ(SAR_FAIL, S(SKF_GenExtRSAKey)(m_dev, 1536, &priv));
  ASSERT_EQ(SAR_OK, S(SKF_GenExtRSAKey)(m_dev, 1024, &priv));
  // The public blob is built from the private blob's modulus and 4-byte exponent, so it matches
  // the generated pair.
  RSAPUBLICKEYBLOB extPub{};
  extPub.AlgID = priv.AlgID;
  extPub.BitLen = priv.BitLen;
  std::memcpy(extPub.Modulus, priv.Modulus, sizeof extPub.Modulus);
  std::memcpy(extPub.PublicExponent, priv.PublicExponent, 4);
  struct Row {
    const char* what;
    Bytes block;
    ULONG expected;
  };
  // Builds a 128-byte block: 00, type, fill, a 00 separator, then the 20 data bytes. The separator
  // sits at 128 - 20 - 1 = 107, and the data fills bytes 108 to 127.
  auto blockWith = [&](uint8_t type, uint8_t fill, size_t ffCount) {
    Bytes b(128, fill);
    b[0] = 0;
    b[1] = type;
    size_t sep = 128 - shortData.size() - 1;
    // 0xFF goes from byte 2 up to ffCount bytes, never reaching the separator. ffCount 200 gives
    // FF on all of bytes 2 to 106; ffCount 10 gives FF on bytes 2 to 11 with the fill after them.
    for (size_t i = 2; i < 2 + ffCount && i < sep; ++i) b[i] = 0xFF;
    b[sep] = 0;
    std::copy(shortData.begin(), shortData.end(), b.begin() + sep + 1);
    return b;
  };
  // Only the full type 1 block with unbroken 0xFF padding may verify. A type 2 block, or any
  // non-FF byte in the padding, must be refused even though the block ends with the data.
  Row rows[] = {{"proper type 1", blockWith(1, 0xFF, 200), SAR_OK},
                {"type 2 ending with the data", blockWith(2, 0x3C, 0), SAR_FAIL},
                {"type 1 with a non-FF byte", blockWith(1, 0xFE, 10), SAR_FAIL}};
  for (auto& row : rows) {
    BYTE forged[128];
    ULONG fLen = sizeof forged;
    // The raw private operation on each block stands for a signature made outside SKF.
    ASSERT_EQ(SAR_OK, S(SKF_ExtRSAPriKeyOperation)(m_dev, &priv, row.block.data(), 128, forged, &fLen));
    EXPECT_EQ(row.expected, S(SKF_RSAVerify)(m_dev, &extPub, shortData.data(), 20, forged, 128)) << row.what;
    // The raw public operation gives the block back.
    BYTE back[128];
    ULONG bLen = sizeof back;
    // The raw public operation undoes it, which proves the block was passed through unchanged.
    ASSERT_EQ(SAR_OK, S(SKF_ExtRSAPubKeyOperation)(m_dev, &extPub, forged, 128, back, &bLen));
    EXPECT_EQ(row.block, Bytes(back, back + bLen));
  }
  BYTE out[128];
  ULONG outLen = sizeof out;
  // A raw private operation needs a full 128-byte input; 127 bytes is refused.
  EXPECT_EQ(SAR_FAIL, S(SKF_ExtRSAPriKeyOperation)(m_dev, &priv, out, 127, out, &outLen));
}

// Session keys wrapped under an RSA and an SM2 recipient key are recovered with OpenSSL and shown
// to be the keys the returned handles encrypt with.
TEST_F(SkfCrypto, SessionKeysExportedUnderRsaAndSm2UnwrapWithOpenssl) {
  HCONTAINER c = NewContainer("wrap");
  // RSA: a 1024-bit recipient key made in OpenSSL.
  ossl::EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  // The modulus field is 256 bytes wide, so a 1024-bit modulus goes into its last 128 bytes.
  RSAPUBLICKEYBLOB rpub{};
  rpub.AlgID = SGD_RSA;
  rpub.BitLen = 1024;
  BIGNUM* pN = nullptr;
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &pN);
  ossl::BnPtr n(pN);
  BN_bn2binpad(n.get(), rpub.Modulus + 128, 128);
  // The public exponent 65537 as 4 big-endian bytes.
  const BYTE e[4] = {0, 1, 0, 1};
  std::memcpy(rpub.PublicExponent, e, 4);
  BYTE wrapped[256];
  ULONG wLen = sizeof wrapped;
  HANDLE hKey = nullptr;
  // Generates an SM4 session key, wraps it to rpub, and returns a handle to the same key.
  ASSERT_EQ(SAR_OK, S(SKF_RSAExportSessionKey)(c, SGD_SMS4_ECB, &rpub, wrapped, &wLen, &hKey));
  EXPECT_EQ(128u, wLen);
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
  ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
  // The wrap is PKCS#1 v1.5 encryption. OpenSSL has to unwrap to exactly 16 bytes for the handle
  // comparison to mean anything.
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  BYTE key[128];
  size_t keyLen = sizeof key;
  ASSERT_EQ(1, EVP_PKEY_decrypt(ctx.get(), key, &keyLen, wrapped, wLen));
  ASSERT_EQ(16u, keyLen);
  // The handle enciphers with exactly that key.
  Bytes block(16, 0xA5);
  // Padding type 0 on exactly one block, so both sides encrypt the same 16 bytes with no padding.
  Bytes onKey = Run(hKey, true, block, 0);
  ossl::EvpCipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(cctx.get(), EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(cctx.get(), 0);
  BYTE expect[16];
  int outl = 0;
  EVP_EncryptUpdate(cctx.get(), expect, &outl, block.data(), 16);
  EXPECT_EQ(Bytes(expect, expect + 16), onKey);
  // A 2048-bit recipient does not fit the 128-byte block.
  RSAPUBLICKEYBLOB big = rpub;
  // The same modulus bytes with BitLen 2048 describe a key whose block would be 256 bytes, and
  // export refuses it.
  big.BitLen = 2048;
  wLen = sizeof wrapped;
  HANDLE none = nullptr;
  EXPECT_EQ(SAR_FAIL, S(SKF_RSAExportSessionKey)(c, SGD_SMS4_ECB, &big, wrapped, &wLen, &none));

  // SM2.
  ECCPUBLICKEYBLOB spub;
  ECCPRIVATEKEYBLOB spriv;
  ossl::EvpPkeyPtr sm2;
  Sm2KeyBlobs(spub, spriv, sm2);
  // 32 spare bytes after the struct hold the 16-byte wrapped key.
  std::vector<uint8_t> store(sizeof(ECCCIPHERBLOB) + 32);
  auto* cblob = reinterpret_cast<ECCCIPHERBLOB*>(store.data());
  HANDLE hKey2 = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_ECCExportSessionKey)(c, SGD_SMS4_ECB, &spub, cblob, &hKey2));
  // The wrapped SM2 ciphertext has CipherLen 16, the SM4 key length.
  EXPECT_EQ(16u, cblob->CipherLen);
  Bytes k2 = OpensslSm2Decrypt(sm2.get(), CipherBlobToDer(cblob));
  ASSERT_EQ(16u, k2.size());
  // The same cipher context is re-initialised with the unwrapped key and padding turned off again
  // before reuse.
  EVP_EncryptInit_ex(cctx.get(), EVP_sm4_ecb(), nullptr, k2.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(cctx.get(), 0);
  EVP_EncryptUpdate(cctx.get(), expect, &outl, block.data(), 16);
  EXPECT_EQ(Bytes(expect, expect + 16), Run(hKey2, true, block, 0));
  // Closes both session key handles when the test is done with them.
  S(SKF_CloseHandle)(hKey);
  S(SKF_CloseHandle)(hKey2);
}

// Importing a session key needs an exchange key in the container. An SM2 exchange pair imported
// through an envelope then unwraps session keys on the key.
TEST_F(SkfCrypto, ImportSessionKeyNeedsAnExchangeKeyAndImportedSm2PairServesIt) {
  HCONTAINER c = NewContainer("sm2-import");
  ECCPUBLICKEYBLOB signPub;
  ASSERT_EQ(SAR_OK, S(SKF_GenECCKeyPair)(c, SGD_SM2_1, &signPub));
  // One buffer serves first as an ECCCIPHERBLOB and later as the ENVELOPEDKEYBLOB. It is sized for
  // the larger of the two plus room for a 16-byte cipher.
  std::vector<uint8_t> store(sizeof(ENVELOPEDKEYBLOB) + 64);
  auto* cblob = reinterpret_cast<ECCCIPHERBLOB*>(store.data());
  HANDLE hTmp = nullptr;
  // Wrapped to the signature key: there is no exchange key yet.
  ASSERT_EQ(SAR_OK, S(SKF_ECCExportSessionKey)(c, SGD_SMS4_ECB, &signPub, cblob, &hTmp));
  HANDLE hImported = nullptr;
  // The container holds only a signing pair, so a session key wrapped to it is refused.
  EXPECT_EQ(SAR_FAIL, S(SKF_ImportSessionKey)(c, SGD_SMS4_ECB, store.data(), store.size(), &hImported));

  // Import an exchange pair: its private value under a session key wrapped to the signature key.
  ECCPUBLICKEYBLOB exPub;
  ECCPRIVATEKEYBLOB exPriv;
  ossl::EvpPkeyPtr exKey;
  Sm2KeyBlobs(exPub, exPriv, exKey);
  // k is the session key that protects the exchange private value inside the envelope.
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(0x30 + i);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(store.data());
  // Clears the cipher blob left from the export before the envelope is written into the same
  // bytes.
  std::memset(store.data(), 0, store.size());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SMS4_ECB;
  env->ulBits = 256;
  ossl::EvpCipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(cctx.get(), EVP_sm4_ecb(), nullptr, k, nullptr);
  EVP_CIPHER_CTX_set_padding(cctx.get(), 0);
  int outl = 0;
  // SM4-ECB of the whole 64-byte PrivateKey field, 32 zero bytes and then d, as four blocks with
  // no padding.
  ASSERT_EQ(1, EVP_EncryptUpdate(cctx.get(), env->cbEncryptedPriKey, &outl, exPriv.PrivateKey, 64));
  env->PubKey = exPub;
  // The envelope carries k wrapped to the signing key. The import unwraps it there and decrypts
  // the private value with it.
  ASSERT_EQ(SAR_OK, S(SKF_ExtECCEncrypt)(m_dev, &signPub, k, 16, &env->ECCCipherBlob));
  ASSERT_EQ(SAR_OK, S(SKF_ImportECCKeyPair)(c, env));
  BYTE blob[132];
  ULONG len = sizeof blob;
  // The exchange public key now exported is the imported one.
  ASSERT_EQ(SAR_OK, S(SKF_ExportPublicKey)(c, FALSE, blob, &len));
  EXPECT_EQ(0, std::memcmp(blob, &exPub, sizeof exPub));

  // Now a session key wrapped to the exchange key imports, on the key.
  std::vector<uint8_t> wrap(sizeof(ECCCIPHERBLOB) + 32);
  // 32 spare bytes hold a wrapped 16-byte key.
  auto* w = reinterpret_cast<ECCCIPHERBLOB*>(wrap.data());
  uint8_t sk[16];
  for (int i = 0; i < 16; ++i) sk[i] = static_cast<uint8_t>(0xC0 + i);
  ASSERT_EQ(SAR_OK, S(SKF_ExtECCEncrypt)(m_dev, &exPub, sk, 16, w));
  // The container handle keeps its copy of the record: reopen it.
  std::string name = "sm2-import";
  // A fresh handle reads the record that now holds the exchange pair; c would still show the old
  // one.
  HCONTAINER c2 = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_OpenContainer)(m_app, Txt(name), &c2));
  // Unwrapping with the exchange private key gives a handle that encrypts with sk, checked against
  // OpenSSL below.
  ASSERT_EQ(SAR_OK, S(SKF_ImportSessionKey)(c2, SGD_SMS4_ECB, wrap.data(), wrap.size(), &hImported));
  Bytes block(16, 0x1F);
  EVP_EncryptInit_ex(cctx.get(), EVP_sm4_ecb(), nullptr, sk, nullptr);
  EVP_CIPHER_CTX_set_padding(cctx.get(), 0);
  BYTE expect[16];
  EVP_EncryptUpdate(cctx.get(), expect, &outl, block.data(), 16);
  EXPECT_EQ(Bytes(expect, expect + 16), Run(hImported, true, block, 0));
}

// An RSA exchange pair arrives as a DER RSAPrivateKey under a session key
// that is wrapped to the signature key; afterwards session keys wrapped to
// the exchange key import on the key.
TEST_F(SkfCrypto, ImportRsaKeyPairThenImportSessionKey) {
  // The container first gets an RSA signing pair, the key that the transport key is wrapped to.
  HCONTAINER c = NewContainer("rsa-import");
  RSAPUBLICKEYBLOB signPub;
  ASSERT_EQ(SAR_OK, S(SKF_GenRSAKeyPair)(c, 1024, &signPub));
  // Wraps a 16-byte key as a hand-made PKCS#1 v1.5 type 2 block with the raw public operation.
  auto wrapTo = [&](RSAPUBLICKEYBLOB& pub, const uint8_t k[16]) {
    // 0x5A fills the padding bytes because type 2 padding must contain no zero byte.
    Bytes block(128, 0x5A);
    block[0] = 0;
    block[1] = 2;
    // The zero separator at 111 leaves 128 - 112 = 16 bytes for the key.
    block[111] = 0;
    std::memcpy(&block[112], k, 16);
    Bytes out(128);
    ULONG len = 128;
    EXPECT_EQ(SAR_OK, S(SKF_ExtRSAPubKeyOperation)(m_dev, &pub, block.data(), 128, out.data(), &len));
    return out;
  };
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(0x90 + i);
  Bytes wrapped = wrapTo(signPub, k);
  ossl::EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  unsigned char* der = nullptr;
  // DER RSAPrivateKey of a 1024-bit OpenSSL key, the form the import expects.
  int nDer = i2d_PrivateKey(rsa.get(), &der);
  ASSERT_GT(nDer, 0);
  Bytes plain(der, der + nDer);
  // Copies the DER, then clears and frees OpenSSL's buffer, since it holds private key material.
  OPENSSL_clear_free(der, nDer);
  // Zero-pads up to a multiple of 16 so SM4-ECB with padding off can encrypt it. For example, 609
  // bytes become 624.
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  Bytes enc(plain.size());
  ossl::EvpCipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(cctx.get(), EVP_sm4_ecb(), nullptr, k, nullptr);
  EVP_CIPHER_CTX_set_padding(cctx.get(), 0);
  int outl = 0;
  ASSERT_EQ(1, EVP_EncryptUpdate(cctx.get(), enc.data(), &outl, plain.data(), plain.size()));
  // Garbage instead of a key is refused.
  Bytes junk(enc.size(), 0x30);
  // Bytes of the same length that are not the encrypted key do not decrypt to a valid DER key, so
  // they are refused.
  EXPECT_EQ(SAR_FAIL, S(SKF_ImportRSAKeyPair)(c, SGD_SMS4_ECB, wrapped.data(), 128, junk.data(), junk.size()));
  ASSERT_EQ(SAR_OK, S(SKF_ImportRSAKeyPair)(c, SGD_SMS4_ECB, wrapped.data(), 128, enc.data(), enc.size()));

  // Reopens the container so the handle sees the newly imported exchange pair.
  std::string name = "rsa-import";
  HCONTAINER c2 = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_OpenContainer)(m_app, Txt(name), &c2));
  RSAPUBLICKEYBLOB exPub;
  ULONG len = sizeof exPub;
  // FALSE exports the exchange public key; its modulus must equal OpenSSL's key.
  ASSERT_EQ(SAR_OK, S(SKF_ExportPublicKey)(c2, FALSE, reinterpret_cast<BYTE*>(&exPub), &len));
  BIGNUM* pN = nullptr;
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &pN);
  ossl::BnPtr n(pN);
  BYTE modulus[128];
  BN_bn2binpad(n.get(), modulus, 128);
  EXPECT_EQ(0, std::memcmp(modulus, exPub.Modulus + 128, 128));

  uint8_t sk[16];
  // sk is a second key, wrapped to the imported exchange key, that the container unwraps by
  // itself.
  for (int i = 0; i < 16; ++i) sk[i] = static_cast<uint8_t>(i * 11);
  Bytes w2 = wrapTo(exPub, sk);
  HANDLE hKey = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_ImportSessionKey)(c2, SGD_SMS4_ECB, w2.data(), w2.size(), &hKey));
  Bytes block(16, 0x3E);
  BYTE expect[16];
  EVP_EncryptInit_ex(cctx.get(), EVP_sm4_ecb(), nullptr, sk, nullptr);
  EVP_CIPHER_CTX_set_padding(cctx.get(), 0);
  EVP_EncryptUpdate(cctx.get(), expect, &outl, block.data(), 16);
  EXPECT_EQ(Bytes(expect, expect + 16), Run(hKey, true, block, 0));
}

// Two threads, each with its own connection and session key: each thread's
// EncryptFinal returns the last chunk of its own latest run.
TEST_F(SkfCrypto, TwoThreadsWithTwoKeysKeepTheirOwnResults) {
  // Each worker opens its own connection and key, then runs 100 rounds of EncryptInit, Encrypt and
  // EncryptFinal.
  auto worker = [&](uint8_t seed, int* mismatches) {
    // A separate device handle per thread, so the two workers share no handle.
    DEVHANDLE dev = Connect("alice");
    uint8_t key[16];
    std::memset(key, seed, sizeof key);
    HANDLE k = nullptr;
    ASSERT_EQ(SAR_OK, S(SKF_SetSymmKey)(dev, key, SGD_SMS4_ECB, &k));
    Bytes in(300, seed), out(320), fin(64);
    BLOCKCIPHERPARAM p{};
    // Padding type 1 makes 300 bytes into 304, which is two 128-byte chunks plus 48.
    p.PaddingType = 1;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(SAR_OK, S(SKF_EncryptInit)(k, p));
      ULONG len = out.size();
      ASSERT_EQ(SAR_OK, S(SKF_Encrypt)(k, in.data(), in.size(), out.data(), &len));
      ULONG finLen = fin.size();
      ASSERT_EQ(SAR_OK, S(SKF_EncryptFinal)(k, fin.data(), &finLen));
      // The final must return the last 48 bytes of this thread's own one-shot result,
      // out[256..304). A mismatch is counted instead of failing, so every round still runs.
      if (finLen != 48 || std::memcmp(fin.data(), out.data() + 256, 48) != 0) ++*mismatches;
    }
    S(SKF_CloseHandle)(k);
    S(SKF_DisConnectDev)(dev);
  };
  int m1 = 0, m2 = 0;
  // Each thread gets a different seed and its own counter.
  std::thread t1(worker, uint8_t{0x11}, &m1), t2(worker, uint8_t{0x22}, &m2);
  t1.join();
  t2.join();
  EXPECT_EQ(0, m1);
  EXPECT_EQ(0, m2);
}

// SM4-CBC with padding on the key, compared with the openssl command line and decrypted back.
TEST_F(SkfCrypto, Sm4CbcOnTheKeyEqualsOpensslEnc) {
#ifdef PAXLET_SANITIZED
  // openssl(1) itself is not affected, but keep the sanitizer run to in-process peers.
#endif
  // The same key and IV bytes appear as hex in the openssl command below.
  const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  HANDLE k = SessionKey(key, SGD_SMS4_CBC);
  Bytes plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  // Padding type 1 on 300 bytes gives 304, the same length as openssl enc's default padding.
  Bytes onKey = Run(k, true, plain, 1, iv);
  std::string in = m_dir + "/plain.bin";
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(plain.data(), 1, plain.size(), f);
  std::fclose(f);
  // The key and IV bytes are given to openssl as hex, and the command's output is taken as the
  // ciphertext.
  std::string out = Capture(
      "openssl enc -sm4-cbc -K 0123456789ABCDEFFEDCBA9876543210 -iv 000102030405060708090A0B0C0D0E0F -in '" + in + "'");
  // 300 bytes grow to 304 with padding.
  ASSERT_EQ(304u, out.size());
  EXPECT_EQ(Bytes(out.begin(), out.end()), onKey);
  // Decrypting with the same IV and padding gives the 300 bytes back.
  EXPECT_EQ(plain, Run(k, false, onKey, 1, iv));
}

// Output lengths for each padding choice, the split between update and final, and per-key result
// stores.
TEST_F(SkfCrypto, PaddingChunksAndTheResultStore) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  HANDLE k = SessionKey(key, SGD_SMS4_ECB);
  // With padding type 1, a full block of padding is added, so 16 bytes give 32 and 0 bytes give
  // 16. With type 0, 16 bytes stay 16 but 20 bytes still become 32.
  struct Row {
    size_t len;
    ULONG padding;
    size_t expected;
  } rows[] = {{16, 1, 32}, {16, 0, 16}, {20, 0, 32}, {0, 1, 16}, {300, 1, 304}};
  for (const auto& row : rows) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = row.padding;
    ASSERT_EQ(SAR_OK, S(SKF_EncryptInit)(k, p));
    Bytes in(row.len, 0x61);
    ULONG len = 0;
    // A null output buffer asks only for the length. It must equal what a real run returns.
    ASSERT_EQ(SAR_OK, S(SKF_Encrypt)(k, in.data(), in.size(), nullptr, &len));
    EXPECT_EQ(row.expected, len) << row.len << "/" << row.padding;
    EXPECT_EQ(row.expected, Run(k, true, in, row.padding).size()) << row.len << "/" << row.padding;
  }
  // Twenty bytes without padding type are filled with twelve 0x0C.
  Bytes twenty(20, 0x33);
  // Padding type 0 on 20 bytes still pads them to 32.
  Bytes c = Run(k, true, twenty, 0);
  Bytes back = Run(k, false, c, 0);
  // Decrypting without padding keeps all 32 bytes, so the fill bytes remain visible.
  ASSERT_EQ(32u, back.size());
  // The filled bytes are twelve of 0x0C, one for each byte added.
  EXPECT_EQ(Bytes(12, 0x0C), Bytes(back.begin() + 20, back.end()));

  // 300 bytes (304 padded): the update returns the two full 128-byte chunks,
  // the final the last 48.
  BLOCKCIPHERPARAM p{};
  p.PaddingType = 1;
  ASSERT_EQ(SAR_OK, S(SKF_EncryptInit)(k, p));
  Bytes in(300, 0x44), out(400);
  ULONG len = out.size();
  // The update returns only whole 128-byte chunks, 256 of the 304 bytes.
  ASSERT_EQ(SAR_OK, S(SKF_EncryptUpdate)(k, in.data(), in.size(), out.data(), &len));
  EXPECT_EQ(256u, len);
  // A one-shot run on k gives the full 304 bytes to compare against. The final below then returns
  // the tail of this latest run.
  Bytes whole = Run(k, true, in, 1);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 256), Bytes(out.begin(), out.begin() + 256));
  // A second key's run leaves this key's result store alone.
  HANDLE other = SessionKey(key, SGD_SMS4_ECB);
  // A run on another handle made with the same key bytes must not reach k's stored result.
  Run(other, true, Bytes(128, 0x55), 0);
  ULONG finalLen = 0;
  // A null buffer asks only for the final length, 48, and does not consume it; the next call still
  // returns the bytes.
  ASSERT_EQ(SAR_OK, S(SKF_EncryptFinal)(k, nullptr, &finalLen));
  EXPECT_EQ(48u, finalLen);
  Bytes fin(64);
  finalLen = fin.size();
  ASSERT_EQ(SAR_OK, S(SKF_EncryptFinal)(k, fin.data(), &finalLen));
  EXPECT_EQ(Bytes(whole.begin() + 256, whole.end()), Bytes(fin.begin(), fin.begin() + finalLen));
  // Set to 9 so that the 0 reported back is clearly written by the call.
  finalLen = 9;
  ASSERT_EQ(SAR_OK, S(SKF_EncryptFinal)(other, fin.data(), &finalLen));
  // other encrypted exactly 128 bytes, so it has no remainder.
  EXPECT_EQ(0u, finalLen);  // a multiple of 128: no last chunk
  // Preset to 7; the call reports 0 bytes for k's decryption.
  ULONG decFinal = 7;
  EXPECT_EQ(SAR_OK, S(SKF_DecryptFinal)(k, fin.data(), &decFinal));
  EXPECT_EQ(0u, decFinal);
}

// Input over 20480 bytes is refused for encryption and decryption, and padding is checked when it
// is removed.
TEST_F(SkfCrypto, OversizedInputAndBadPaddingAreRefused) {
  const uint8_t key[16] = {1};
  HANDLE k = SessionKey(key, SGD_SMS4_ECB);
  BLOCKCIPHERPARAM p{};
  ASSERT_EQ(SAR_OK, S(SKF_EncryptInit)(k, p));
  // One byte over the 20480-byte limit.
  Bytes big(20481, 0), out(20512);
  ULONG len = out.size();
  EXPECT_EQ(SAR_INDATALENERR, S(SKF_Encrypt)(k, big.data(), big.size(), out.data(), &len));
  Bytes fits(20480, 0);
  len = out.size();
  // Exactly 20480 bytes are accepted and, with no padding needed, give the same length back.
  EXPECT_EQ(SAR_OK, S(SKF_Encrypt)(k, fits.data(), fits.size(), out.data(), &len));
  EXPECT_EQ(20480u, len);
  ASSERT_EQ(SAR_OK, S(SKF_DecryptInit)(k, p));
  len = out.size();
  EXPECT_EQ(SAR_INDATALENERR, S(SKF_Decrypt)(k, big.data(), big.size(), out.data(), &len));

  // Each row encrypts 32 bytes of 0x10 without padding, then decrypts with padding removal using
  // the given last byte as the count. 0x00, 0x21 and 0xFF are refused; 0x20 strips all 32 bytes,
  // 0x10 leaves 16, and 0x01 leaves 31.
  struct Row {
    uint8_t last;
    ULONG expected;
    size_t plainLen;
  } rows[] = {{0x00, SAR_DECRYPTPADERR, 0}, {0x21, SAR_DECRYPTPADERR, 0},
              {0xFF, SAR_DECRYPTPADERR, 0}, {0x20, SAR_OK, 0},
              {0x10, SAR_OK, 16},           {0x01, SAR_OK, 31}};
  for (const auto& row : rows) {
    Bytes plain(32, 0x10);
    plain[31] = row.last;
    // Encrypting with type 0 keeps the chosen last byte as it is, so decryption sees it unchanged.
    Bytes c = Run(k, true, plain, 0);
    ULONG rv = 0;
    // rv receives the code so refused rows can be checked instead of failing inside Run.
    Bytes back = Run(k, false, c, 1, nullptr, &rv);
    EXPECT_EQ(row.expected, rv) << int(row.last);
    if (rv == SAR_OK) {
      EXPECT_EQ(row.plainLen, back.size());
    }
  }
}

TEST_F(SkfCrypto, RandomLengthsAndSm1CodesStartWithoutIv) {
  BYTE buf[600];
  // Random length must be 1 to 512 bytes, and a null device is a handle error.
  EXPECT_EQ(SAR_FAIL, S(SKF_GenRandom)(m_dev, buf, 0));
  EXPECT_EQ(SAR_FAIL, S(SKF_GenRandom)(m_dev, buf, 513));
  EXPECT_EQ(SAR_OK, S(SKF_GenRandom)(m_dev, buf, 512));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_GenRandom)(nullptr, buf, 16));
  // SM1-ECB and SM1-CBC run on the key's stand-in; SSF33 is refused.
  const uint8_t key[16] = {7};
  const uint8_t iv[16] = {3};
  Bytes block(32, 0x2B);
  // With the same key bytes, SM1 handles give the same ciphertext as SM4 handles, in both ECB and
  // CBC.
  HANDLE sm1 = SessionKey(key, SGD_SM1_ECB), sm4 = SessionKey(key, SGD_SMS4_ECB);
  EXPECT_EQ(Run(sm4, true, block, 0), Run(sm1, true, block, 0));
  HANDLE sm1cbc = SessionKey(key, SGD_SM1_CBC), sm4cbc = SessionKey(key, SGD_SMS4_CBC);
  EXPECT_EQ(Run(sm4cbc, true, block, 0, iv), Run(sm1cbc, true, block, 0, iv));
  // A session key can be set for SSF33, but starting encryption with it fails.
  HANDLE ssf = SessionKey(key, SGD_SSF33_ECB);
  BLOCKCIPHERPARAM p{};
  EXPECT_EQ(SAR_FAIL, S(SKF_EncryptInit)(ssf, p));
}

}  // namespace
}  // namespace skftest
