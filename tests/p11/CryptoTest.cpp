// Cryptographic operations checked against OpenSSL: RSA and SM2 signatures
// made on the key, SM2 encryption both ways, secret-key ciphers on the key.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>

#include "P11Fixture.h"
#include "P11OpenSsl.h"
#include "paxlet/OpenSslPtr.h"

using namespace p11test;

namespace {

constexpr CK_KEY_TYPE kCkkSm2 = 0x10001;
constexpr CK_MECHANISM_TYPE kSm2Encrypt = 0x10001, kSm2Sign = 0x10002, kSm2Sm3Sign = 0x10004, kSm3 = 0x10005,
                            kSm2KeyPairGen = 0x10009;
constexpr CK_ATTRIBUTE_TYPE kSm2X = 0x10002, kSm2Y = 0x10003;
const char kDefaultId[] = "1234567812345678";

using Bytes = std::vector<uint8_t>;

// Builds an SM2 public key in OpenSSL from the two coordinates as the uncompressed point 0x04 || x
// || y (1 + 32 + 32 = 65 bytes), so x and y must each hold at least 32 bytes. If OpenSSL refuses
// the point, pkey stays nullptr and the returned pointer is empty, which the caller checks.
ossl::EvpPkeyPtr Sm2Key(const Bytes& x, const Bytes& y) {
  unsigned char point[65] = {0x04};
  std::memcpy(point + 1, x.data(), 32);
  std::memcpy(point + 33, y.data(), 32);
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  char group[] = "SM2";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, 65),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params);
  return ossl::EvpPkeyPtr(pkey);
}

// r || s to the DER form OpenSSL verifies.
Bytes DerSignature(const Bytes& rs) {
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so they are not freed here. The first 32 bytes
  // of rs become r and the next 32 become s.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* p = nullptr;
  // With p null, i2d_ECDSA_SIG allocates the output itself and points p at it.
  int n = i2d_ECDSA_SIG(sig.get(), &p);
  // owned frees the DER buffer when the function returns, after the return value has copied the n
  // bytes out of it.
  ossl::BufferPtr owned(p);
  return Bytes(p, p + n);
}

// SM2 verification over the message with the signer ID. OpenSSL mixes the ID into the hash, so it
// must be set on a key context. That context must be attached to the digest context before
// EVP_DigestVerifyInit, or OpenSSL would create its own context without the ID.
bool OpenSslSm2Verify(EVP_PKEY* key, const std::string& id, const Bytes& msg, const Bytes& rs) {
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  ossl::EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  Bytes der = DerSignature(rs);
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// The boolean parameter runs every test twice: once on a key that leaves SM2 hashing to the
// module, and once on a key created with --key-hashes.
class P11Crypto : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // With the parameter set, the key hashes SM2 messages itself.
    ASSERT_TRUE(profile.CreateKey("k", "SN-CRYPTO", GetParam() ? "--key-hashes" : ""));
    // The key gets an RSA container and an SM2 container, each holding a signature pair and an
    // exchange pair. The tests below find the signature pair under the container name plus "#2"
    // and the exchange pair under the bare name.
    ASSERT_TRUE(profile.GenKey("k", "rsa", "rsa2048", "sign"));
    ASSERT_TRUE(profile.GenKey("k", "rsa", "rsa2048", "exchange"));
    ASSERT_TRUE(profile.GenKey("k", "sm2", "sm2", "sign"));
    ASSERT_TRUE(profile.GenKey("k", "sm2", "sm2", "exchange"));
    ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
    // The boolean selects a logged-in session, which the private-key operations below rely on.
    h = OpenSession(m, true);
  }
  // Looks up the one object with this class and CKA_ID. When nothing matches, it flags the failure
  // and returns handle 0, so later calls fail instead of crashing.
  CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, (void*)id.data(), id.size()}};
    auto found = Find(m, h, {t[0], t[1]});
    EXPECT_EQ(1u, found.size()) << id;
    return found.empty() ? 0 : found[0];
  }
  // Uses the two-call pattern: a null buffer asks only for the length and leaves the sign
  // operation active, then the second call signs. The final resize keeps only the bytes actually
  // written.
  Bytes Sign(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data) {
    EXPECT_EQ(CKR_OK, m->C_SignInit(h, &mech, key));
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_OK, m->C_Sign(h, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &len));
    Bytes sig(len);
    EXPECT_EQ(CKR_OK, m->C_Sign(h, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &len));
    sig.resize(len);
    return sig;
  }
  // profile is declared before m, so the module is unloaded before the temporary profile it reads
  // is removed.
  TempProfile profile;
  Module m;
  CK_SESSION_HANDLE h = 0;
};

TEST_P(P11Crypto, RsaSignatureVerifiesWithOpenSsl) {
  CK_OBJECT_HANDLE pri = Key(CKO_PRIVATE_KEY, "rsa#2"), pub = Key(CKO_PUBLIC_KEY, "rsa#2");
  // 1024 bytes of data signed with SHA-256 and a 2048-bit key, which gives a 256-byte signature.
  Bytes data(1024, 0x5A), n = Attr(m, h, pub, CKA_MODULUS), e = Attr(m, h, pub, CKA_PUBLIC_EXPONENT);
  Bytes sig = Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, pri, data);
  ASSERT_EQ(256u, sig.size());
  ossl::EvpPkeyPtr key = RsaPublicKey(n, e);
  ASSERT_TRUE(key);
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  EXPECT_EQ(1, EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()));
  EXPECT_EQ(1, EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()));

  // The module's own verification agrees, and a failure ends the operation.
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, m->C_VerifyInit(h, &mech, pub));
  EXPECT_EQ(CKR_OK, m->C_Verify(h, data.data(), data.size(), sig.data(), sig.size()));
  // Flipping one bit invalidates the signature. A finished C_Verify ends the operation, which is
  // why each check below starts with a fresh C_VerifyInit.
  sig[10] ^= 1;
  ASSERT_EQ(CKR_OK, m->C_VerifyInit(h, &mech, pub));
  EXPECT_NE(CKR_OK, m->C_Verify(h, data.data(), data.size(), sig.data(), sig.size()));
  EXPECT_EQ(CKR_OK, m->C_VerifyInit(h, &mech, pub));
  // The signature passed here is 255 bytes, one short of the modulus length.
  EXPECT_EQ(0x80000406u, m->C_Verify(h, data.data(), data.size(), sig.data(), 255));

  // The signature pair does not encrypt; the exchange pair does, up to
  // modulus length - 11 bytes, and decrypts on the key.
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  // The public key of the signature pair is refused for encryption.
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, m->C_EncryptInit(h, &pkcs, pub));
  CK_OBJECT_HANDLE xpub = Key(CKO_PUBLIC_KEY, "rsa"), xpri = Key(CKO_PRIVATE_KEY, "rsa");
  // 246 bytes is one more than the PKCS#1 v1.5 limit for a 256-byte modulus (256 - 11 = 245).
  Bytes big(246, 1), out(256), back(256);
  CK_ULONG outLen = out.size();
  ASSERT_EQ(CKR_OK, m->C_EncryptInit(h, &pkcs, xpub));
  EXPECT_EQ(0x80000406u, m->C_Encrypt(h, big.data(), big.size(), out.data(), &outLen));
  // The refused call ended the encrypt operation, so it has to be initialised again before
  // encrypting the 245 bytes that fit.
  ASSERT_EQ(CKR_OK, m->C_EncryptInit(h, &pkcs, xpub));
  ASSERT_EQ(CKR_OK, m->C_Encrypt(h, big.data(), 245, out.data(), &outLen));
  ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &pkcs, xpri));
  CK_ULONG backLen = back.size();
  ASSERT_EQ(CKR_OK, m->C_Decrypt(h, out.data(), outLen, back.data(), &backLen));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 245), Bytes(back.begin(), back.begin() + backLen));
}

TEST_P(P11Crypto, Sm2SignaturesVerifyWithOpenSsl) {
  CK_OBJECT_HANDLE pri = Key(CKO_PRIVATE_KEY, "sm2#2"), pub = Key(CKO_PUBLIC_KEY, "sm2#2");
  ossl::EvpPkeyPtr key = Sm2Key(Attr(m, h, pub, kSm2X), Attr(m, h, pub, kSm2Y));
  ASSERT_NE(nullptr, key);
  Bytes xml(2000, 'x');
  // The header overwrites the first bytes of the buffer without its terminating NUL; the rest of
  // the 2000 bytes stay 'x'.
  const char header[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  std::memcpy(xml.data(), header, sizeof(header) - 1);
  struct Row {
    std::string id;
    Bytes msg;
  } rows[] = {{kDefaultId, Bytes(1024, 0x61)},
              {kDefaultId, xml},
              {"alice@example", Bytes{'a', 'b', 'c'}},
              {"", Bytes{'a', 'b', 'c'}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // The signer ID travels as the mechanism parameter. For the empty ID the length is 0, and
    // OpenSSL is given the same empty ID, so both sides hash with the same value.
    Bytes sig = Sign({kSm2Sm3Sign, (void*)row.id.data(), row.id.size()}, pri, row.msg);
    ASSERT_EQ(64u, sig.size());
    EXPECT_TRUE(OpenSslSm2Verify(key.get(), row.id, row.msg, sig));
    CK_MECHANISM mech{kSm2Sm3Sign, (void*)row.id.data(), row.id.size()};
    ASSERT_EQ(CKR_OK, m->C_VerifyInit(h, &mech, pub));
    EXPECT_EQ(CKR_OK, m->C_Verify(h, (CK_BYTE_PTR)row.msg.data(), row.msg.size(), sig.data(), sig.size()));
  }
  // CKM_SM2_SIGN signs a ready digest e, which OpenSSL checks as such.
  CK_MECHANISM raw{kSm2Sign, nullptr, 0};
  // With the plain SM2 mechanism the 32 input bytes are taken as the digest e itself, with no ID
  // and no hashing.
  ASSERT_EQ(CKR_OK, m->C_SignInit(h, &raw, pri));
  CK_ULONG len = 0;
  Bytes digest(32, 7);
  EXPECT_EQ(CKR_OK, m->C_Sign(h, digest.data(), 32, nullptr, &len));
  EXPECT_EQ(64u, len);
  Bytes rs(64);
  ASSERT_EQ(CKR_OK, m->C_Sign(h, digest.data(), 32, rs.data(), &len));
  ossl::EvpPkeyCtxPtr vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes der = DerSignature(rs);
  EXPECT_EQ(1, EVP_PKEY_verify_init(vctx.get()));
  // EVP_PKEY_verify on a plain key context also takes its input as the digest, so it checks r and
  // s against those same 32 bytes.
  EXPECT_EQ(1, EVP_PKEY_verify(vctx.get(), der.data(), der.size(), digest.data(), 32));
}

TEST_P(P11Crypto, Sm2EncryptionBothWays) {
  CK_OBJECT_HANDLE pri = Key(CKO_PRIVATE_KEY, "sm2"), pub = Key(CKO_PUBLIC_KEY, "sm2");
  Bytes plain{'s', 'e', 'a', 'l', 'e', 'd', ' ', 'b', 'i', 'd'};
  CK_MECHANISM mech{kSm2Encrypt, nullptr, 0};
  ASSERT_EQ(CKR_OK, m->C_EncryptInit(h, &mech, pub));
  // The module's ciphertext is 0x04, x, y (32 bytes each), the 32-byte C3, and C2 of the
  // plaintext's length, which adds 97 bytes. For the 10-byte plaintext that is 107 bytes.
  Bytes cipher(plain.size() + 97);
  CK_ULONG len = 0;
  ASSERT_EQ(CKR_OK, m->C_Encrypt(h, plain.data(), plain.size(), nullptr, &len));
  EXPECT_EQ(plain.size() + 97, len);
  ASSERT_EQ(CKR_OK, m->C_Encrypt(h, plain.data(), plain.size(), cipher.data(), &len));
  EXPECT_EQ(0x04, cipher[0]);
  // OpenSSL's ciphertext (x, y, C3, C2 in DER) reordered to 04 x y C2 C3 decrypts on the key.
  ossl::EvpPkeyPtr key = Sm2Key(Attr(m, h, pub, kSm2X), Attr(m, h, pub, kSm2Y));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t derLen = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  // The first call only sizes the buffer. The second call sets derLen to the actual DER length,
  // which can be shorter, and the parse below uses that value.
  EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, plain.data(), plain.size());
  Bytes der(derLen);
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, plain.data(), plain.size()));
  const unsigned char* p = der.data();
  ossl::Asn1SequenceAnyPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, derLen));
  ASSERT_NE(nullptr, seq);
  Bytes fromOpenSsl{0x04};
  for (int i : {0, 1}) {
    ossl::BnPtr bn(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq.get(), i)->value.integer, nullptr));
    Bytes c(32);
    // DER integers drop leading zero bytes, so each coordinate is padded back to its full 32
    // bytes.
    BN_bn2binpad(bn.get(), c.data(), 32);
    fromOpenSsl.insert(fromOpenSsl.end(), c.begin(), c.end());
  }
  // Elements 3 and 2 are appended in that order, which puts C2 before C3 as the module expects.
  for (int i : {3, 2}) {
    const ASN1_STRING* s = sk_ASN1_TYPE_value(seq.get(), i)->value.octet_string;
    fromOpenSsl.insert(fromOpenSsl.end(), ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  }
  // Both the module's own ciphertext and the reordered OpenSSL ciphertext must decrypt to the same
  // plaintext. Each decryption gets its own C_DecryptInit.
  for (const Bytes* c : {&cipher, &fromOpenSsl}) {
    ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &mech, pri));
    Bytes out(c->size());
    CK_ULONG outLen = out.size();
    ASSERT_EQ(CKR_OK, m->C_Decrypt(h, (CK_BYTE_PTR)c->data(), c->size(), out.data(), &outLen));
    out.resize(outLen);
    EXPECT_EQ(plain, out);
  }
}

TEST_P(P11Crypto, DigestsOnTheKeyGiveKnownAnswers) {
  struct Row {
    CK_MECHANISM_TYPE mech;
    const char* hex;
  } rows[] = {
      {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSm3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& row : rows) {
    CK_MECHANISM mech{row.mech, nullptr, 0};
    ASSERT_EQ(CKR_OK, m->C_DigestInit(h, &mech));
    // "abc" fed in two parts, so the known digests of "abc" also check that the module joins the
    // parts correctly.
    ASSERT_EQ(CKR_OK, m->C_DigestUpdate(h, (CK_BYTE_PTR) "a", 1));
    ASSERT_EQ(CKR_OK, m->C_DigestUpdate(h, (CK_BYTE_PTR) "bc", 2));
    CK_BYTE out[32];
    CK_ULONG len = 4;
    // A 4-byte buffer is too small for any of these digests. CKR_BUFFER_TOO_SMALL updates len to
    // the needed size and keeps the operation open, so the next call with that len finishes it;
    // len is 32 or 20, which fits out and hex.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m->C_DigestFinal(h, out, &len));
    ASSERT_EQ(CKR_OK, m->C_DigestFinal(h, out, &len));
    char hex[65] = {};
    for (CK_ULONG i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", out[i]);
    EXPECT_STREQ(row.hex, hex);
  }
  CK_MECHANISM bad{CKM_SHA512, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_INVALID, m->C_DigestInit(h, &bad));
}

TEST_P(P11Crypto, SecretKeysCipherAndWrapOnTheKey) {
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG len32 = 32;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE_LEN, &len32, sizeof(len32)}};
  CK_OBJECT_HANDLE aes = 0, des3 = 0;
  ASSERT_EQ(CKR_OK, m->C_GenerateKey(h, &gen, tmpl, 1, &aes));
  // Without CKA_EXTRACTABLE in its template, the AES key's value can be read back.
  EXPECT_EQ(32u, Attr(m, h, aes, CKA_VALUE).size());
  CK_ATTRIBUTE sensitive[] = {{CKA_EXTRACTABLE, &no, 1}};
  CK_MECHANISM gen3{CKM_DES3_KEY_GEN, nullptr, 0};
  ASSERT_EQ(CKR_OK, m->C_GenerateKey(h, &gen3, sensitive, 1, &des3));
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m->C_GetAttributeValue(h, des3, &value, 1));
  // The refused read of the unextractable key's value also reports its length as unavailable.
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, value.ulValueLen);

  // Only the first three IV bytes are set; the remaining 13 are zero.
  CK_BYTE iv[16] = {1, 2, 3};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, sizeof(iv)};
  Bytes plain(100, 0x33), cipher(128), back(128);
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, m->C_EncryptInit(h, &cbc, aes));
  ASSERT_EQ(CKR_OK, m->C_EncryptUpdate(h, plain.data(), 40, nullptr, &n));
  // 40 bytes are two full 16-byte blocks plus 8 bytes, so the length query reports 32 and the 8
  // bytes wait for more input.
  EXPECT_EQ(32u, n);
  n = cipher.size();
  ASSERT_EQ(CKR_OK, m->C_EncryptUpdate(h, plain.data(), 40, cipher.data(), &n));
  // rest is the buffer space left after what has been written so far; each call overwrites it with
  // the number of bytes it wrote.
  CK_ULONG total = n, rest = cipher.size() - total;
  ASSERT_EQ(CKR_OK, m->C_EncryptUpdate(h, plain.data() + 40, 60, cipher.data() + total, &rest));
  total += rest;
  rest = cipher.size() - total;
  ASSERT_EQ(CKR_OK, m->C_EncryptFinal(h, cipher.data() + total, &rest));
  total += rest;
  // However the parts are split, 100 bytes with padding come to 7 blocks, which is 112 bytes.
  ASSERT_EQ(112u, total);
  ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &cbc, aes));
  n = back.size();
  ASSERT_EQ(CKR_OK, m->C_Decrypt(h, cipher.data(), total, back.data(), &n));
  back.resize(n);
  EXPECT_EQ(plain, back);

  // Wrapping: an unextractable key refuses; the AES key goes out and comes back.
  CK_BYTE iv8[8] = {};
  CK_MECHANISM wrapMech{CKM_DES3_CBC_PAD, iv8, 8};
  CK_ULONG wlen = 0;
  // The unextractable key cannot be wrapped, even by itself.
  EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, m->C_WrapKey(h, &wrapMech, des3, des3, nullptr, &wlen));
  ASSERT_EQ(CKR_OK, m->C_WrapKey(h, &wrapMech, des3, aes, nullptr, &wlen));
  Bytes wrapped(wlen);
  ASSERT_EQ(CKR_OK, m->C_WrapKey(h, &wrapMech, des3, aes, wrapped.data(), &wlen));
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE kt = CKK_AES;
  CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)}};
  CK_OBJECT_HANDLE unwrapped = 0;
  // The template gives only the class and key type; the unwrapped value must equal the original
  // AES key's.
  ASSERT_EQ(CKR_OK, m->C_UnwrapKey(h, &wrapMech, des3, wrapped.data(), wlen, ut, 2, &unwrapped));
  EXPECT_EQ(Attr(m, h, aes, CKA_VALUE), Attr(m, h, unwrapped, CKA_VALUE));

  // A key without a value cannot start a cipher.
  CK_OBJECT_HANDLE empty = 0;
  // A secret key created without CKA_VALUE has no key material to start a cipher with.
  ASSERT_EQ(CKR_OK, m->C_CreateObject(h, ut, 2, &empty));
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(CKR_GENERAL_ERROR, m->C_EncryptInit(h, &ecb, empty));
}

TEST_P(P11Crypto, RawRsaUnwrapKeepsTheKeyAtItsOwnLength) {
  CK_OBJECT_HANDLE xpub = Key(CKO_PUBLIC_KEY, "rsa"), xpri = Key(CKO_PRIVATE_KEY, "rsa");
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  Bytes aes16(16), des24(24);
  for (size_t i = 0; i < aes16.size(); ++i) aes16[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < des24.size(); ++i) des24[i] = static_cast<uint8_t>(0x31 + 2 * i);
  struct Row {
    const char* name;
    // The rows rely on RSA_X_509 adding no padding, so decryption gives back the whole block and
    // the module must cut the key from its end. For the 16-byte AES key that is offsets 240 to
    // 255.
    Bytes secret;   // at the end of the 256-byte block
    // Because 0 means "none", offset 0 itself cannot be tested. The 200 used below lies in the
    // zero prefix in front of the key.
    size_t nStray;  // a non-zero octet at this offset of the block, 0 for none
    CK_KEY_TYPE keyType;
    CK_ULONG ulValueLen;  // 0: the template has no CKA_VALUE_LEN
    CK_RV expected;
  } rows[] = {
      {"AES by CKA_VALUE_LEN", aes16, 0, CKK_AES, 16, CKR_OK},
      {"Triple-DES by its key type", des24, 0, CKK_DES3, 0, CKR_OK},
      {"AES without a length", aes16, 0, CKK_AES, 0, CKR_TEMPLATE_INCOMPLETE},
      {"non-zero octets before the key", aes16, 200, CKK_AES, 16, CKR_WRAPPED_KEY_INVALID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes block(256, 0);
    std::copy(row.secret.begin(), row.secret.end(), block.end() - static_cast<long>(row.secret.size()));
    if (row.nStray != 0) block[row.nStray] = 0x01;
    Bytes wrapped(256);
    CK_ULONG ulWrapped = wrapped.size();
    ASSERT_EQ(CKR_OK, m->C_EncryptInit(h, &raw, xpub));
    // The block's leading zeros keep its value below the modulus, as raw RSA requires.
    ASSERT_EQ(CKR_OK, m->C_Encrypt(h, block.data(), block.size(), wrapped.data(), &ulWrapped));
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = row.keyType;
    CK_ULONG ulLen = row.ulValueLen;
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)}};
    // The length attribute is added only for rows that give one, so the template has either two
    // attributes or three.
    if (ulLen != 0) tmpl.push_back({CKA_VALUE_LEN, &ulLen, sizeof(ulLen)});
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(row.expected, m->C_UnwrapKey(h, &raw, xpri, wrapped.data(), ulWrapped, tmpl.data(), tmpl.size(), &key));
    if (row.expected != CKR_OK) continue;
    EXPECT_EQ(row.secret, Attr(m, h, key, CKA_VALUE));
    CK_ULONG ulGot = 0;
    Bytes lenAttr = Attr(m, h, key, CKA_VALUE_LEN);
    ASSERT_EQ(sizeof(ulGot), lenAttr.size());
    std::memcpy(&ulGot, lenAttr.data(), sizeof(ulGot));
    // CKA_VALUE_LEN reports the key's own length, not the 256-byte block it arrived in.
    EXPECT_EQ(row.secret.size(), ulGot);
    // The key works: its ECB encryption matches OpenSSL's with the same value.
    CK_MECHANISM ecb{row.keyType == CKK_AES ? CKM_AES_ECB : CKM_DES3_ECB, nullptr, 0};
    // 16 bytes are one AES block or two DES blocks, so the ECB output is also exactly 16 bytes and
    // OpenSSL runs without padding.
    Bytes plain(16, 0x42), cipher(32);
    CK_ULONG n = cipher.size();
    ASSERT_EQ(CKR_OK, m->C_EncryptInit(h, &ecb, key));
    ASSERT_EQ(CKR_OK, m->C_Encrypt(h, plain.data(), plain.size(), cipher.data(), &n));
    cipher.resize(n);
    ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes expected(32);
    int n1 = 0;
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), row.keyType == CKK_AES ? EVP_aes_128_ecb() : EVP_des_ede3_ecb(), nullptr,
                                    row.secret.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), expected.data(), &n1, plain.data(), static_cast<int>(plain.size())));
    expected.resize(static_cast<size_t>(n1));
    EXPECT_EQ(expected, cipher);
  }
}

TEST_P(P11Crypto, GeneratedPairsAndTheSignaturePairSuffix) {
  CK_MECHANISM mech{kSm2KeyPairGen, nullptr, 0};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const char label[] = "gen";
  // CKA_DECRYPT false makes this a signature pair, so the stored ID gets the "#2" suffix checked
  // below.
  CK_ATTRIBUTE pri[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_DECRYPT, &no, 1}, {CKA_LABEL, (void*)label, 3}, {CKA_ID, (void*)"g1", 2}};
  CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(CKR_OK, m->C_GenerateKeyPair(h, &mech, pubT, 1, pri, 4, &hPub, &hPri));
  Bytes id = Attr(m, h, hPub, CKA_ID);
  EXPECT_EQ("g1#2", std::string(id.begin(), id.end()));
  EXPECT_EQ(32u, Attr(m, h, hPri, kSm2X).size());
  // The pair is on the key: a fresh session after a restart finds it under the same ID.
  ASSERT_EQ(CKR_OK, m->C_Finalize(nullptr));
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  h = OpenSession(m, true);
  CK_OBJECT_HANDLE again = Key(CKO_PUBLIC_KEY, "g1#2");
  EXPECT_NE(0u, again);
  // The same pair again: it already holds a key.
  EXPECT_EQ(0x8000020Du, m->C_GenerateKeyPair(h, &mech, pubT, 1, pri, 4, &hPub, &hPri));
  // A read-only session cannot generate keys.
  CK_SESSION_HANDLE ro = 0;
  // Without CKF_RW_SESSION the session is read-only, and the module refuses key generation in it.
  ASSERT_EQ(CKR_OK, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
  EXPECT_EQ(CKR_SESSION_READ_ONLY, m->C_GenerateKeyPair(ro, &mech, pubT, 1, pri, 4, &hPub, &hPri));
}

// Instantiates every test with false and true, the parameter P11Crypto passes to CreateKey.
INSTANTIATE_TEST_SUITE_P(KeyHashing, P11Crypto, ::testing::Bool());

}  // namespace
