// SM2 encryption, SM3 with Z, SM4-CBC, certificate readers and the SM2
// envelope, checked against published vectors and OpenSSL's own SM2.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <memory>

#include "CMSEnvelopeOperations.h"
#include "DataEncryption.h"
#include "DataSigning.h"
#include "SMFileCertOperations.h"
#include "TestHelpers.h"
#include "paxlet/OpenSslPtr.h"
#include "pkitest/Pki.h"

namespace {

// Test vectors include private scalars, so every number is cleared when freed.
ossl::SecretBnPtr Bn(const std::string& hex) {
  // BN_hex2bn allocates a new BIGNUM into p because p starts null, and ownership passes to the
  // returned pointer.
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, hex.c_str());
  return ossl::SecretBnPtr(p);
}

// An SM2 key from its private scalar, public point computed here.
paxlet::EvpPkeyPtr Sm2KeyFromPrivate(const std::string& dHex) {
  // The public point is derived here rather than passed in, so a vector needs only its private
  // scalar. d stays in a clearing pointer for the whole function.
  ossl::SecretBnPtr d = Bn(dHex);
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::EcPointPtr pub(EC_POINT_new(group.get()));
  // Only the generator scalar is given and no extra point, so EC_POINT_mul computes pub = d·G on
  // the SM2 curve.
  EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr);
  // 65 octets hold the uncompressed form: one format octet, then the 32-octet X and the 32-octet
  // Y.
  unsigned char pubOctets[65];
  EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubOctets, sizeof pubOctets, nullptr);
  // The key is imported through provider parameters. Group name, private scalar and public octets
  // go in together, so EVP_PKEY_KEYPAIR receives a complete pair.
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubOctets, sizeof pubOctets);
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get());
  return paxlet::EvpPkeyPtr(key);
}

// A fresh random SM2 key pair, for tests that need no fixed vector.
paxlet::EvpPkeyPtr NewSm2Key() { return paxlet::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// Writes the public coordinates as two 32-octet big-endian arrays, the form the routines under
// test take.
void PublicXY(EVP_PKEY* key, uint8_t* x, uint8_t* y) {
  BIGNUM *pX = nullptr, *pY = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &pX), 1);
  ossl::BnPtr bx(pX);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &pY), 1);
  ossl::BnPtr by(pY);
  // BN_bn2binpad pads on the left with zeros, so a coordinate with zero top octets still fills all
  // 32. For example, a 31-octet X gets one leading 00.
  BN_bn2binpad(bx.get(), x, 32);
  BN_bn2binpad(by.get(), y, 32);
}

// OpenSSL checks the digest e = SM3(Z || M) against a DER signature.
bool OpenSslVerifiesDigest(EVP_PKEY* key, const uint8_t* e, const ByteVec& derSig) {
  // EVP_PKEY_verify treats e as the finished digest, so OpenSSL adds no Z of its own. A pass
  // therefore shows that our Z and hash match the signer's.
  paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_verify(ctx.get(), derSig.data(), derSig.size(), e, 32) == 1;
}

// Builds the DER SEQUENCE of r and s that OpenSSL verifies, from the two hex integers of a
// signature.
ByteVec DerSignature(const std::string& rHex, const std::string& sHex) {
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both numbers, which is why release() is used instead of
  // get().
  ECDSA_SIG_set0(sig.get(), Bn(rHex).release(), Bn(sHex).release());
  // With p null, i2d_ECDSA_SIG allocates the output itself and returns its length n. owned frees
  // that buffer once it has been copied into the vector.
  unsigned char* p = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &p);
  ossl::BufferPtr owned(p);
  return ByteVec(p, p + n);
}

// A known key, message and signature. OpenSSL accepts the signature over our e only if
// CalculateSM3Hash built Z and hashed Z || M the way the signer did.
TEST(SM3WithZ, PublishedSignatureVerifiesOverOurDigest) {
  auto key = Sm2KeyFromPrivate(
      "3945208F7B2144B13F36E38AC6D39F9588939369"
      "2860B51A42FB81EF4DF7C5B8");
  uint8_t x[32], y[32], e[32];
  PublicXY(key.get(), x, y);
  const std::string msg = "message digest";
  ASSERT_EQ(CalculateSM3Hash(x, y, reinterpret_cast<const BYTE*>(msg.data()), msg.size(), e), 0);
  const ByteVec sig = DerSignature("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3",
                                   "B1BCBA3D327B86C4B27E92A4F11146BB862DCE3D006D3EB7F05601BB5185224E");
  EXPECT_TRUE(OpenSslVerifiesDigest(key.get(), e, sig));
  // Flipping one bit of e must make verification fail, so the pass above depends on the digest
  // itself.
  e[0] ^= 1;
  EXPECT_FALSE(OpenSslVerifiesDigest(key.get(), e, sig));
}

// OpenSSL signs with SM3 and the 16-octet default user identifier. Our digest of the same message
// must verify that signature, so both sides must put the same identifier into Z.
TEST(SM3WithZ, OpenSslSignatureWithTheDefaultIdMatches) {
  auto key = NewSm2Key();
  uint8_t x[32], y[32], e[32];
  PublicXY(key.get(), x, y);
  const std::string msg = "a page's text";
  paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  ASSERT_EQ(EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key.get()), 1);
  // Set on the signing context that EVP_DigestSignInit returned, before any signing.
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, SM2_DEFAULT_USER_ID, 16), 1);
  size_t n = 0;
  // The first call, with a null buffer, reports the largest size. The second writes the signature
  // and sets n to its true length, which the resize keeps, since a DER signature can be shorter.
  ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
  ByteVec sig(n);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  sig.resize(n);
  ASSERT_EQ(CalculateSM3Hash(x, y, reinterpret_cast<const BYTE*>(msg.data()), msg.size(), e), 0);
  EXPECT_TRUE(OpenSslVerifiesDigest(key.get(), e, sig));
}

// The streamed file digest must equal the in-memory digest for files of 0, 16384 and 40000 octets.
TEST(SM3WithZ, FileDigestEqualsMemoryDigest) {
  auto key = NewSm2Key();
  uint8_t x[32], y[32], z[32], fromFile[32], fromMemory[32];
  PublicXY(key.get(), x, y);
  const std::string dir = pkitest::MakeTempDir("sm3file");
  // Z is computed on its own so that the empty case can be checked against SM3(Z) directly.
  ASSERT_EQ(CalculateSM2Z(x, y, z), 0);
  for (size_t size : {size_t{0}, size_t{16384}, size_t{40000}}) {
    std::string data(size, '\0');
    // The pattern i * 7 wraps within a char, so the contents vary across the whole file.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    pkitest::WriteFile(dir + "/f", data);
    FILE* f = fopen((dir + "/f").c_str(), "rb");
    ASSERT_EQ(CalculateSM3FileHashEx(x, y, f, fromFile), 0);
    fclose(f);
    ASSERT_EQ(CalculateSM3Hash(x, y, reinterpret_cast<const BYTE*>(data.data()), size, fromMemory), 0);
    EXPECT_EQ(ToHex(fromFile, 32), ToHex(fromMemory, 32)) << size;
    // With no message, e = SM3(Z || M) reduces to SM3(Z), which is computed here with OpenSSL.
    if (size == 0) {
      uint8_t sm3z[32];
      unsigned int n = 0;
      EVP_Digest(z, 32, sm3z, &n, EVP_sm3(), nullptr);
      EXPECT_EQ(ToHex(fromFile, 32), ToHex(sm3z, 32));
    }
  }
  // A file shorter than the count asked for is a read fault.
  FILE* f = fopen((dir + "/f").c_str(), "rb");
  // The last file written holds 40000 octets, so asking for 40001 must fail with 30 rather than
  // hash a short input.
  EXPECT_EQ(CalculateSM3FileHash(x, y, f, 40001, fromFile), 30);
  fclose(f);
}

// Runs SM4-CBC encryption and gathers the returned octets into a ByteVec. EXPECT lets a failed
// call show up without stopping the test.
ByteVec Sm4Cbc(const ByteVec& iv, const ByteVec& key, const ByteVec& data) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  EXPECT_EQ(SM4_Encrypt_CBC(iv.data(), key.data(), data.data(), static_cast<DWORD>(data.size()), &pb, &cb), 0);
  return Take(pb, cb);
}

TEST(SM4, PublishedVectors) {
  const ByteVec key = FromHex("0123456789abcdeffedcba9876543210");
  const ByteVec zeroIv(16, 0);
  // With a zero IV, the first CBC block is the key encrypted under itself. The first 32 hex
  // characters take that block and leave out the padding block after it.
  EXPECT_EQ(ToHex(Sm4Cbc(zeroIv, key, key)).substr(0, 32), "681edf34d206965e86b3e94f536e4246");
  // CBC over zero blocks with IV = P encrypts P again and again: block i
  // is P encrypted i + 1 times.
  const ByteVec zeros(16 * 1000000, 0);
  // The IV is the key, so block 0 is E(P). Each later zero block is XORed with the previous
  // ciphertext, giving E(E(P)) and so on.
  const ByteVec out = Sm4Cbc(key, key, zeros);
  // A whole padding block follows the 16000000 octets, because their length is a multiple of 16.
  ASSERT_EQ(out.size(), zeros.size() + 16);
  // Block 999999 is the last data block: P encrypted 1000000 times.
  EXPECT_EQ(ToHex(out.data() + 16 * 999999, 16), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(SM4, SizesAndRefusals) {
  const ByteVec key(16, 0x42), iv(16, 0x24);
  // Padding always adds at least one octet. So 0 becomes 16, 16 becomes 32, and 17 rounds up to
  // 32.
  EXPECT_EQ(Sm4Cbc(iv, key, ByteVec(0)).size(), 16u);
  EXPECT_EQ(Sm4Cbc(iv, key, ByteVec(16)).size(), 32u);
  EXPECT_EQ(Sm4Cbc(iv, key, ByteVec(17)).size(), 32u);
  const ByteVec ct = Sm4Cbc(iv, key, ByteVec(17, 'a'));
  BYTE* pb = nullptr;
  DWORD cb = 0;
  // Only 16 and 16 are accepted for the two size arguments. 15 in the first or 24 in the second is
  // refused with 87.
  EXPECT_EQ(SM4_Decrypt_CBC(iv.data(), key.data(), ct.data(), 32, 15, 16, &pb, &cb), 87);
  EXPECT_EQ(SM4_Decrypt_CBC(iv.data(), key.data(), ct.data(), 32, 16, 24, &pb, &cb), 87);
  ASSERT_EQ(SM4_Decrypt_CBC(iv.data(), key.data(), ct.data(), 32, 16, 16, &pb, &cb), 0);
  EXPECT_EQ(Take(pb, cb), ByteVec(17, 'a'));
  const ByteVec wrong(16, 0x43);
  // A wrong key and a length that is not a multiple of 16 both fail with -1.
  EXPECT_EQ(SM4_Decrypt_CBC(iv.data(), wrong.data(), ct.data(), 32, 16, 16, &pb, &cb), -1);
  EXPECT_EQ(SM4_Decrypt_CBC(iv.data(), key.data(), ct.data(), 31, 16, 16, &pb, &cb), -1);  // truncated
}

// OpenSSL writes INTEGERs minimally and refuses padded ones: the minimal
// form of an SM2Cipher, built here on its own to compare ours with.
ByteVec MinimalSm2Cipher(const ByteVec& raw) {
  // The SEQUENCE holds x and y as INTEGERs, then the 32-octet hash, then the ciphertext. They are
  // read from a raw layout of X (32), Y (32), C2, C3 (32).
  NodeExPtr root = NewConstructedNode(0x30);
  for (int i = 0; i < 2; ++i) {
    const uint8_t* p = raw.data() + 32 * i;
    // Leading zero octets are dropped while the next octet's top bit is clear, and at least one
    // octet is kept. For example, 00 00 7F… starts at 7F, while 00 80… keeps its 00.
    size_t skip = 0;
    while (skip < 31 && p[skip] == 0 && !(p[skip + 1] & 0x80)) ++skip;
    ByteVec v;
    // If the top bit is still set, the value would read as negative, so one zero octet goes in
    // front: 80… becomes 00 80….
    if (p[skip] & 0x80) v.push_back(0);
    v.insert(v.end(), p + skip, p + 32);
    AddChildNode(root.get(), NewLeafNode(0x02, v.data(), static_cast<DWORD>(v.size())));
  }
  // Everything except the 64 point octets and the 32 hash octets is C2. For a 112-octet raw value
  // that leaves 16.
  const size_t c2 = raw.size() - 96;
  AddChildNode(root.get(), NewLeafNode(0x04, raw.data() + 64 + c2, 32));
  AddChildNode(root.get(), NewLeafNode(0x04, raw.data() + 64, static_cast<DWORD>(c2)));
  return Encode(root.get());
}

// Decrypts a DER SM2Cipher with OpenSSL. Any failure returns an empty vector, which no test
// message equals.
ByteVec OpenSslSm2Decrypt(EVP_PKEY* key, const ByteVec& der) {
  paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t n = 0;
  // The first call sizes the output. The second fills it and sets n to the true plaintext length.
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
    return {};
  ByteVec out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) != 1) return {};
  out.resize(n);
  return out;
}

TEST(SM2Encryption, OpenSslDecryptsOurCiphertext) {
  auto key = NewSm2Key();
  uint8_t x[32], y[32];
  PublicXY(key.get(), x, y);
  const ByteVec message = FromHex("00112233445566778899aabbccddeeff");
  BYTE* pb = nullptr;
  DWORD cb = 0;
  // No message length is passed. The 112 octets asserted next are 64 of point, 16 of C2 and 32 of
  // hash.
  ASSERT_EQ(SM2_Encrypt(x, 32, y, 32, message.data(), &pb, &cb), 0);
  const ByteVec raw = Take(pb, cb);
  ASSERT_EQ(raw.size(), 112u);
  // The raw output is first wrapped in the minimal form that OpenSSL accepts.
  EXPECT_EQ(OpenSslSm2Decrypt(key.get(), MinimalSm2Cipher(raw)), message);
  // Our own SM2Cipher is that minimal form, and OpenSSL decrypts it as written.
  BYTE* pbDer = nullptr;
  DWORD cbDer = 0;
  ASSERT_EQ(Encode_SM2Cipher(raw.data(), static_cast<DWORD>(raw.size()), &pbDer, &cbDer), 0);
  const ByteVec der = Take(pbDer, cbDer);
  EXPECT_EQ(der, MinimalSm2Cipher(raw));
  EXPECT_EQ(OpenSslSm2Decrypt(key.get(), der), message);
  ASSERT_EQ(SM2_Encrypt(x, 32, y, 32, message.data(), &pb, &cb), 0);
  EXPECT_NE(Take(pb, cb), raw);  // fresh randomness every time

  y[31] ^= 1;  // no longer on the curve
  // A point off the curve is refused with -1.
  EXPECT_EQ(SM2_Encrypt(x, 32, y, 32, message.data(), &pb, &cb), -1);
}

// The reverse path: OpenSSL's DER decodes to the raw layout, and MinimalSm2Cipher turns that back
// into the very same octets.
TEST(SM2Encryption, OpenSslCiphertextDecodes) {
  auto key = NewSm2Key();
  const ByteVec message(16, 0x5a);
  paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, message.data(), message.size()), 1);
  ByteVec der(n);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &n, message.data(), message.size()), 1);
  der.resize(n);
  BYTE* pb = nullptr;
  DWORD cb = 0;
  ASSERT_EQ(Decode_SM2Cipher(&pb, &cb, der.data(), static_cast<DWORD>(der.size())), 0);
  const ByteVec raw = Take(pb, cb);
  ASSERT_EQ(raw.size(), 112u);
  EXPECT_EQ(MinimalSm2Cipher(raw), der);
  // Encoding it again gives OpenSSL's own octets.
  BYTE* pbAgain = nullptr;
  DWORD cbAgain = 0;
  ASSERT_EQ(Encode_SM2Cipher(raw.data(), static_cast<DWORD>(raw.size()), &pbAgain, &cbAgain), 0);
  EXPECT_EQ(Take(pbAgain, cbAgain), der);
}

// A key pair and the DER of a self-signed certificate for its public key.
struct Recipient {
  paxlet::EvpPkeyPtr key;
  ByteVec certDer;
};

// The refusal cases pass -1 for a certificate without a key usage extension. The identifier A1 B2
// C3 is always set but is written only when withSkid is true.
Recipient MakeRecipient(int keyUsage, bool withSkid) {
  Recipient r{NewSm2Key(), {}};
  pkitest::CertSpec certSpec;
  certSpec.alg = pkitest::KeyAlg::Sm2;
  certSpec.key = r.key.get();
  certSpec.keyUsage = keyUsage;
  certSpec.withSubjectKeyId = withSkid;
  certSpec.subjectKeyId = {0xA1, 0xB2, 0xC3};
  r.certDer = pkitest::IssueSelfSigned(certSpec).Der();
  return r;
}

TEST(SM2CertificateKeys, ReadersTakeKeyAndIdentifier) {
  Recipient r = MakeRecipient(pkitest::kKeyEncipherment, true);
  uint8_t x[32], y[32];
  PublicXY(r.key.get(), x, y);
  BYTE *pX = nullptr, *pY = nullptr, *pId = nullptr;
  DWORD cX = 0, cY = 0, cId = 0;
  // Both coordinates read from the certificate must equal the key's own 32-octet X and Y.
  ASSERT_EQ(GetPublicKeyXYFromSM2Cert(r.certDer.data(), static_cast<DWORD>(r.certDer.size()), &pX, &cX, &pY, &cY), 0);
  EXPECT_EQ(Take(pX, cX), ByteVec(x, x + 32));
  EXPECT_EQ(Take(pY, cY), ByteVec(y, y + 32));
  ASSERT_EQ(GetSubjectKeyIDFromCert(&pId, &cId, r.certDer.data(), static_cast<DWORD>(r.certDer.size())), 0);
  EXPECT_EQ(ToHex(Take(pId, cId)), "a1b2c3");

  Recipient bare = MakeRecipient(pkitest::kKeyEncipherment, false);
  // Without a subject key identifier, the identifier reader returns -1.
  EXPECT_EQ(GetSubjectKeyIDFromCert(&pId, &cId, bare.certDer.data(), static_cast<DWORD>(bare.certDer.size())), -1);
  const ByteVec junk = FromHex("3003020101");
  // A five-octet DER value that is not a certificate is refused by the key reader with -1.
  EXPECT_EQ(GetPublicKeyXYFromSM2Cert(junk.data(), 5, &pX, &cX, &pY, &cY), -1);
}

// The recipient's key alone must open the envelope. The identifier names the recipient, the
// SM2Cipher yields a 16-octet content key, and SM4-CBC with the stored IV yields the text.
TEST(SM2EnvelopeForCertificate, RecipientOpensIt) {
  Recipient r = MakeRecipient(pkitest::kKeyEncipherment | pkitest::kDigitalSignature, true);
  // The text mixes multi-octet UTF-8 with ASCII, and it must come back octet for octet.
  const std::string text = "投标文件 bid document";
  BYTE* pb = nullptr;
  DWORD cb = 0;
  ASSERT_EQ(
      EncryptDataToDerCMSEnvelope(&pb, &cb, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                                  r.certDer.data(), static_cast<DWORD>(r.certDer.size())),
      0);
  const ByteVec envelope = Take(pb, cb);
  // The third octet is taken from the envelope itself. The check therefore fixes only a long-form
  // length of one octet and the identifier that follows.
  ASSERT_EQ(ToHex(envelope.data(), 15), "3081" + ToHex(envelope.data() + 2, 1) + "060a2a811ccf550601040203");

  BYTE *pSkid = nullptr, *pKey = nullptr, *pContent = nullptr, *pIv = nullptr;
  DWORD cSkid = 0, cKey = 0, cContent = 0, cIv = 0;
  // The null pointers skip outputs this test does not read.
  ASSERT_EQ(Decode_CMSEnvelopeData(&pSkid, &cSkid, envelope.data(), static_cast<DWORD>(envelope.size()), &pKey, &cKey,
                                   &pContent, &cContent, nullptr, nullptr, nullptr, nullptr, &pIv, &cIv),
            0);
  EXPECT_EQ(ToHex(Take(pSkid, cSkid)), "a1b2c3");
  const ByteVec sm2Cipher = Take(pKey, cKey), content = Take(pContent, cContent), iv = Take(pIv, cIv);
  BYTE* pRaw = nullptr;
  DWORD cRaw = 0;
  ASSERT_EQ(Decode_SM2Cipher(&pRaw, &cRaw, sm2Cipher.data(), static_cast<DWORD>(sm2Cipher.size())), 0);
  // The SM2Cipher goes to raw form and back to the minimal DER before OpenSSL decrypts it.
  const ByteVec contentKey = OpenSslSm2Decrypt(r.key.get(), MinimalSm2Cipher(Take(pRaw, cRaw)));
  ASSERT_EQ(contentKey.size(), 16u);
  ASSERT_EQ(iv.size(), 16u);
  BYTE* pPlain = nullptr;
  DWORD cPlain = 0;
  ASSERT_EQ(SM4_Decrypt_CBC(iv.data(), contentKey.data(), content.data(), static_cast<DWORD>(content.size()), 16, 16,
                            &pPlain, &cPlain),
            0);
  const ByteVec plain = Take(pPlain, cPlain);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

  // A second envelope of the same text differs throughout.
  ASSERT_EQ(
      EncryptDataToDerCMSEnvelope(&pb, &cb, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                                  r.certDer.data(), static_cast<DWORD>(r.certDer.size())),
      0);
  EXPECT_NE(Take(pb, cb), envelope);
}

// Each unfit certificate must be refused with its own code and must leave the output pointer null.
TEST(SM2EnvelopeForCertificate, UnfitCertificatesAreRefused) {
  const ByteVec data(5, 1);
  struct Case {
    const char* name;
    int keyUsage;
    bool skid;
    HRESULT code;
  } cases[] = {
      {"no keyEncipherment", pkitest::kDigitalSignature, true, ORVA_E_INVALID_CERT_USAGE},
      {"no key usage extension", -1, true, ORVA_E_INVALID_CERT_USAGE},
      {"no subject key identifier", pkitest::kKeyEncipherment, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recipient r = MakeRecipient(c.keyUsage, c.skid);
    BYTE* pb = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(
        EncryptDataToDerCMSEnvelope(&pb, &cb, data.data(), 5, r.certDer.data(), static_cast<DWORD>(r.certDer.size())),
        c.code);
    EXPECT_EQ(pb, nullptr);
  }
}

}  // namespace
