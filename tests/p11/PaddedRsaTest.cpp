// RSA-PSS signatures and OAEP decryption, which the module pads itself around
// the key's bare private operation: every case checked against OpenSSL, the
// parameter refusals, size queries, and the mechanism list of a key that
// does not report the bare operation.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "P11Fixture.h"
#include "P11OpenSsl.h"
#include "paxlet/OpenSslPtr.h"

using namespace p11test;

namespace {

using Bytes = std::vector<uint8_t>;

// The mechanisms offered only on a key that reports the bare private operation. The last test
// expects them appended to the plain mechanism list in exactly this order, so reordering this
// array changes what that test expects.
const CK_MECHANISM_TYPE kAdded[] = {CKM_RSA_PKCS_PSS,        CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA256_RSA_PKCS_PSS,
                                    CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP};

// Maps a PKCS#11 hash mechanism to its OpenSSL digest and gives null for any other mechanism. The
// tests pass it only the four hashes listed here.
const EVP_MD* Md(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Sizes the buffer for the largest digest, then shrinks it to the length EVP_Digest reports, for
// example 32 bytes for SHA-256.
Bytes Hash(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Member order matters. The profile is constructed before the module, so the environment variables
// exist when the module is loaded. On destruction the module finalizes and unloads before the
// profile's directory is removed.
class P11PaddedRsa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(profile.CreateKey("k", "SN-PSS"));
    // One key "k" holds a 2048-bit sign pair and a 1024-bit exchange pair in the same container.
    ASSERT_TRUE(profile.GenKey("k", "rsa", "rsa2048", "sign"));
    ASSERT_TRUE(profile.GenKey("k", "rsa", "rsa1024", "exchange"));
    ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
    // The session is logged in as the user, so private keys can be found and used.
    h = OpenSession(m, true);
    // The test expects the sign pair under CKA_ID "rsa#2" and the exchange pair under "rsa".
    pri = Key(CKO_PRIVATE_KEY, "rsa#2");
    pub = Key(CKO_PUBLIC_KEY, "rsa#2");
    xpri = Key(CKO_PRIVATE_KEY, "rsa");
    xpub = Key(CKO_PUBLIC_KEY, "rsa");
  }
  // Expects exactly one match and returns 0 when there is none, so later calls fail with an
  // invalid handle instead of indexing an empty vector.
  CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, (void*)id.data(), id.size()}};
    auto found = Find(m, h, {t[0], t[1]});
    EXPECT_EQ(1u, found.size()) << id;
    return found.empty() ? 0 : found[0];
  }
  // Rebuilds the key's public half in OpenSSL from the module's CKA_MODULUS and
  // CKA_PUBLIC_EXPONENT. The result is the independent peer that checks the module's output.
  ossl::EvpPkeyPtr OpenSslKey(CK_OBJECT_HANDLE key) {
    return RsaPublicKey(Attr(m, h, key, CKA_MODULUS), Attr(m, h, key, CKA_PUBLIC_EXPONENT));
  }
  TempProfile profile;
  Module m;
  CK_SESSION_HANDLE h = 0;
  // pri and pub are the 2048-bit sign pair; xpri and xpub are the 1024-bit exchange pair.
  CK_OBJECT_HANDLE pri = 0, pub = 0, xpri = 0, xpub = 0;
};

TEST_F(P11PaddedRsa, PssSignaturesVerifyWithOpenSslAndTheModule) {
  ossl::EvpPkeyPtr key = OpenSslKey(pub);
  ASSERT_NE(nullptr, key);
  Bytes data(3000);
  // The data is 3000 bytes of i*7 truncated to a byte, long enough for the "parts" rows to split
  // it into 1000 plus 2000 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  struct Row {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG salt;
    bool parts;  // fed through C_SignUpdate / C_VerifyUpdate
  } rows[] = {
      {"SHA-256", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32, false},
      {"SHA-256 in parts", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32, true},
      {"SHA-1", CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20, false},
      {"SHA-384", CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, 48, true},
      {"SHA-512", CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, 64, false},
      {"no salt", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 0, false},
      {"longest salt 2048-bit key allows", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 256 - 32 - 2, false},
      {"caller hashes, SHA-256", CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32, false},
      {"caller hashes, SHA-384 with MGF1-SHA-1", CKM_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA1, 10, false},
  };
  // Worked salt limit: a 2048-bit key gives a 256-byte encoded message, and PSS needs hash length
  // + salt + 2 to fit in it. With SHA-256 the salt can be at most 256 - 32 - 2 = 222 bytes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CK_RSA_PKCS_PSS_PARAMS params{row.hash, row.mgf, row.salt};
    CK_MECHANISM mech{row.mech, &params, sizeof(params)};
    Bytes digest = Hash(Md(row.hash), data);
    // CKM_RSA_PKCS_PSS signs a digest the caller has already made, while the hashing mechanisms
    // take the raw data. Only hashing mechanisms are marked "parts", because a 32-byte digest
    // could not be split at byte 1000.
    Bytes in = row.mech == CKM_RSA_PKCS_PSS ? digest : data;
    // 256 bytes is the modulus length of the 2048-bit key.
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, m->C_SignInit(h, &mech, pri));
    if (row.parts) {
      ASSERT_EQ(CKR_OK, m->C_SignUpdate(h, in.data(), 1000));
      ASSERT_EQ(CKR_OK, m->C_SignUpdate(h, in.data() + 1000, in.size() - 1000));
      ASSERT_EQ(CKR_OK, m->C_SignFinal(h, sig.data(), &len));
    } else {
      ASSERT_EQ(CKR_OK, m->C_Sign(h, in.data(), in.size(), sig.data(), &len));
    }
    ASSERT_EQ(256u, len);

    // OpenSSL checks the salt length exactly, not by recovering it.
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx.get()));
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), Md(row.hash));
    // The rows use either MGF1-SHA-1 or the MGF matching the row's hash, so this choice covers
    // every row.
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), row.mgf == CKG_MGF1_SHA1 ? EVP_sha1() : Md(row.hash));
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(row.salt));
    // EVP_PKEY_verify always takes the digest, even for rows where the module hashed the data
    // itself.
    EXPECT_EQ(1, EVP_PKEY_verify(ctx.get(), sig.data(), len, digest.data(), digest.size()));

    ASSERT_EQ(CKR_OK, m->C_VerifyInit(h, &mech, pub));
    EXPECT_EQ(CKR_OK, m->C_Verify(h, in.data(), in.size(), sig.data(), len));
    // Flipping one bit must make the module reject the signature. A finished C_Verify ends the
    // operation, so it is initialized again first.
    sig[100] ^= 0x10;
    ASSERT_EQ(CKR_OK, m->C_VerifyInit(h, &mech, pub));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, m->C_Verify(h, in.data(), in.size(), sig.data(), len));
  }
}

TEST_F(P11PaddedRsa, OpenSslOaepDecryptsAndUnwrapsOnTheKey) {
  ossl::EvpPkeyPtr key = OpenSslKey(xpub);
  ASSERT_NE(nullptr, key);
  Bytes secret(16);
  // The secret is 16 bytes, 0xC0 to 0xCF, the size of an AES-128 key, so the unwrap rows can
  // recover it as CKA_VALUE.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xC0 + i);
  std::string bid = "bid 42";
  struct Row {
    const char* name;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    std::string label;
    bool unwrap;
  } rows[] = {
      {"SHA-1", CKM_SHA_1, CKG_MGF1_SHA1, "", false},
      {"SHA-256", CKM_SHA256, CKG_MGF1_SHA256, "", false},
      {"SHA-256 with MGF1-SHA-1 and a label", CKM_SHA256, CKG_MGF1_SHA1, bid, false},
      {"SHA-256 unwrap", CKM_SHA256, CKG_MGF1_SHA256, "", true},
      {"SHA-1 unwrap with a label", CKM_SHA_1, CKG_MGF1_SHA1, bid, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(row.hash));
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), row.mgf == CKG_MGF1_SHA1 ? EVP_sha1() : EVP_sha256());
    if (!row.label.empty()) {
      // The set0 call takes ownership of the label buffer and OpenSSL frees it with the context.
      // That is why a copy is passed rather than the string's own storage.
      auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(row.label.data(), row.label.size()));
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(row.label.size()));
    }
    // 128 bytes is the modulus length of the 1024-bit exchange key.
    Bytes cipher(128);
    size_t cipherLen = cipher.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLen, secret.data(), secret.size()));
    ASSERT_EQ(128u, cipherLen);

    CK_RSA_PKCS_OAEP_PARAMS params{row.hash, row.mgf, CKZ_DATA_SPECIFIED,
                                   row.label.empty() ? nullptr : (void*)row.label.data(), row.label.size()};
    CK_MECHANISM mech{CKM_RSA_PKCS_OAEP, &params, sizeof(params)};
    if (row.unwrap) {
      CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
      CK_KEY_TYPE kt = CKK_AES;
      CK_BBOOL no = CK_FALSE;
      // CKA_SENSITIVE is false so that Attr can read back the unwrapped key's CKA_VALUE.
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)}, {CKA_SENSITIVE, &no, 1}};
      CK_OBJECT_HANDLE unwrapped = 0;
      ASSERT_EQ(CKR_OK, m->C_UnwrapKey(h, &mech, xpri, cipher.data(), cipherLen, tmpl, 3, &unwrapped));
      EXPECT_EQ(secret, Attr(m, h, unwrapped, CKA_VALUE));
    } else {
      ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &mech, xpri));
      CK_ULONG len = 0;
      // The size query with a null buffer reports the modulus length, 128, not the 16 bytes of the
      // plaintext. The real length is known only after decryption, so the second call shrinks len.
      ASSERT_EQ(CKR_OK, m->C_Decrypt(h, cipher.data(), cipherLen, nullptr, &len));
      EXPECT_EQ(128u, len);  // the most it can be: the modulus length
      Bytes plain(len);
      ASSERT_EQ(CKR_OK, m->C_Decrypt(h, cipher.data(), cipherLen, plain.data(), &len));
      plain.resize(len);
      EXPECT_EQ(secret, plain);
    }
    // A changed ciphertext or another label decrypts to a padding error, nothing more.
    Bytes plain(128);
    CK_ULONG len = plain.size();
    // The flipped byte is restored afterwards, so the label check below uses the original
    // ciphertext.
    cipher[5] ^= 1;
    ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &mech, xpri));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, m->C_Decrypt(h, cipher.data(), cipherLen, plain.data(), &len));
    cipher[5] ^= 1;
    std::string other = row.label + "x";
    // mech points at params, so changing the label here takes effect at the next C_DecryptInit. An
    // empty label becomes "x", one byte long.
    params.pSourceData = (void*)other.data();
    params.ulSourceDataLen = other.size();
    ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &mech, xpri));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, m->C_Decrypt(h, cipher.data(), cipherLen, plain.data(), &len));
  }
}

// Every row must be refused when the operation is initialized, before any data is passed.
TEST_F(P11PaddedRsa, ParameterRefusalsAndSizes) {
  CK_RSA_PKCS_PSS_PARAMS good{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  struct Row {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_RSA_PKCS_PSS_PARAMS pss;
    CK_ULONG paramLen;  // 0: no parameter at all
    bool decrypt;       // OAEP with the oaep field changed as below
    CK_RSA_PKCS_OAEP_PARAMS op;
  } rows[] = {
      {"PSS without parameters", CKM_SHA256_RSA_PKCS_PSS, good, 0, false, oaep},
      {"PSS parameters of the wrong size", CKM_SHA256_RSA_PKCS_PSS, good, sizeof(good) - 1, false, oaep},
      {"hash other than the mechanism's",
       CKM_SHA256_RSA_PKCS_PSS,
       {CKM_SHA_1, CKG_MGF1_SHA256, 20},
       sizeof(good),
       false,
       oaep},
      {"MGF other than the mechanism's",
       CKM_SHA384_RSA_PKCS_PSS,
       {CKM_SHA384, CKG_MGF1_SHA256, 48},
       sizeof(good),
       false,
       oaep},
      {"hash the module does not know", CKM_RSA_PKCS_PSS, {CKM_MD5, CKG_MGF1_SHA1, 16}, sizeof(good), false, oaep},
      {"MGF the module does not know", CKM_RSA_PKCS_PSS, {CKM_SHA256, 0x77, 32}, sizeof(good), false, oaep},
      {"salt one longer than the key allows",
       CKM_SHA256_RSA_PKCS_PSS,
       {CKM_SHA256, CKG_MGF1_SHA256, 256 - 32 - 1},
       sizeof(good),
       false,
       oaep},
      {"OAEP without parameters", CKM_RSA_PKCS_OAEP, good, 0, true, oaep},
      {"OAEP with SHA-384",
       CKM_RSA_PKCS_OAEP,
       good,
       sizeof(oaep),
       true,
       {CKM_SHA384, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0}},
      {"OAEP with an unknown source",
       CKM_RSA_PKCS_OAEP,
       good,
       sizeof(oaep),
       true,
       {CKM_SHA256, CKG_MGF1_SHA256, 0, nullptr, 0}},
      {"OAEP label length without a label",
       CKM_RSA_PKCS_OAEP,
       good,
       sizeof(oaep),
       true,
       {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 4}},
  };
  // The loop takes a non-const reference because pParameter needs a non-const pointer into the
  // row's own parameter fields.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    CK_MECHANISM mech{row.mech, nullptr, row.paramLen};
    // With paramLen 0 the parameter pointer stays null. Otherwise it points at the OAEP or the PSS
    // field, depending on the row.
    if (row.paramLen != 0) mech.pParameter = row.decrypt ? static_cast<void*>(&row.op) : static_cast<void*>(&row.pss);
    if (row.decrypt) {
      EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, m->C_DecryptInit(h, &mech, xpri));
    } else {
      EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, m->C_SignInit(h, &mech, pri));
      EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, m->C_VerifyInit(h, &mech, pub));
    }
  }
  // The same salt is the longest a 1024-bit key allows with SHA-256, and one more is refused.
  CK_RSA_PKCS_PSS_PARAMS longest{CKM_SHA256, CKG_MGF1_SHA256, 128 - 32 - 2};
  // For the 1024-bit key the encoded message is 128 bytes, so with SHA-256 the longest salt is 128
  // - 32 - 2 = 94.
  CK_MECHANISM pss{CKM_SHA256_RSA_PKCS_PSS, &longest, sizeof(longest)};
  EXPECT_EQ(CKR_OK, m->C_VerifyInit(h, &pss, xpub));
  Bytes noSig(128);
  // A 127-byte signature is refused by its length alone. The error ends the verify operation, so
  // the next C_VerifyInit does not find one still active.
  EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, m->C_Verify(h, noSig.data(), 1, noSig.data(), 127));
  // pss points at longest, so raising the salt to 95 applies to the next C_VerifyInit.
  longest.sLen += 1;
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, m->C_VerifyInit(h, &pss, xpub));

  // Size queries and a short buffer report the modulus length and keep the operation.
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS_PSS, &good, sizeof(good)};
  Bytes data(100, 0x33), sig(256);
  ASSERT_EQ(CKR_OK, m->C_SignInit(h, &mech, pri));
  CK_ULONG len = 0;
  // A null output buffer asks only for the length, and the signing operation stays active.
  EXPECT_EQ(CKR_OK, m->C_Sign(h, data.data(), data.size(), nullptr, &len));
  EXPECT_EQ(256u, len);
  len = 255;
  // A 255-byte buffer is one byte short, and the module writes the needed 256 back to len.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m->C_Sign(h, data.data(), data.size(), sig.data(), &len));
  EXPECT_EQ(256u, len);
  // This call reuses the same C_SignInit, which shows that the two calls above kept the operation.
  EXPECT_EQ(CKR_OK, m->C_Sign(h, data.data(), data.size(), sig.data(), &len));
  // The caller's hash must have the hash's length.
  CK_MECHANISM raw{CKM_RSA_PKCS_PSS, &good, sizeof(good)};
  ASSERT_EQ(CKR_OK, m->C_SignInit(h, &raw, pri));
  len = sig.size();
  // SHA-256 needs exactly 32 bytes, so 31 and 33 are each refused. A new C_SignInit comes between
  // them because the error ends the operation.
  EXPECT_EQ(CKR_DATA_LEN_RANGE, m->C_Sign(h, data.data(), 31, sig.data(), &len));
  ASSERT_EQ(CKR_OK, m->C_SignInit(h, &raw, pri));
  EXPECT_EQ(CKR_DATA_LEN_RANGE, m->C_Sign(h, data.data(), 33, sig.data(), &len));
  // OAEP takes only ciphertexts of the modulus length.
  CK_MECHANISM dec{CKM_RSA_PKCS_OAEP, &oaep, sizeof(oaep)};
  ASSERT_EQ(CKR_OK, m->C_DecryptInit(h, &dec, xpri));
  len = sig.size();
  // 127 bytes is one short of the 128-byte modulus. The same buffer serves as input and output,
  // and len allows 256 bytes.
  EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, m->C_Decrypt(h, sig.data(), 127, sig.data(), &len));
}

// The slot holding the key with this serial number; 0 when none does.
CK_SLOT_ID SlotOf(const Module& m, const std::string& serial) {
  // Up to 8 slots are read. Passing CK_FALSE lists slots without a token too, and C_GetTokenInfo
  // fails on those, so they are skipped.
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  EXPECT_EQ(CKR_OK, m->C_GetSlotList(CK_FALSE, slots, &n));
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO info;
    if (m->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    std::string s(reinterpret_cast<const char*>(info.serialNumber), sizeof(info.serialNumber));
    // serialNumber is space-padded and not NUL-terminated. The prefix must therefore be followed
    // by the field's end or a space, so "SN-PSS" matches "SN-PSS  ..." but not "SN-PSSX".
    if (s.compare(0, serial.size(), serial) == 0 && (s.size() == serial.size() || s[serial.size()] == ' ')) {
      return slots[i];
    }
  }
  return 0;
}

TEST_F(P11PaddedRsa, OfferedOnlyWhereTheKeyReportsTheBareOperation) {
  // A key made without the capability, as keys made before it were.
  ASSERT_TRUE(profile.CreateKey("old", "SN-OLD", "--no-raw-sign"));
  ASSERT_TRUE(profile.GenKey("old", "rsa", "rsa2048", "sign"));
  CK_SLOT_ID withRaw = SlotOf(m, "SN-PSS"), without = SlotOf(m, "SN-OLD");
  ASSERT_NE(0u, withRaw);
  ASSERT_NE(0u, without);
  // Calls once to learn the count, then again to fill the vector, and keeps only the count the
  // second call returns.
  auto list = [&](CK_SLOT_ID slot) {
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, m->C_GetMechanismList(slot, nullptr, &n));
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    EXPECT_EQ(CKR_OK, m->C_GetMechanismList(slot, mechs.data(), &n));
    mechs.resize(n);
    return mechs;
  };
  std::vector<CK_MECHANISM_TYPE> full = list(withRaw), plain = list(without);
  // The list grows by the added mechanisms only, at its end.
  std::vector<CK_MECHANISM_TYPE> expected = plain;
  expected.insert(expected.end(), std::begin(kAdded), std::end(kAdded));
  // The full list must equal the plain list followed by kAdded, so nothing else changes or moves.
  EXPECT_EQ(expected, full);
  for (CK_MECHANISM_TYPE mech : kAdded) {
    SCOPED_TRACE(mech);
    EXPECT_EQ(plain.end(), std::find(plain.begin(), plain.end(), mech));
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, m->C_GetMechanismInfo(withRaw, mech, &info));
    EXPECT_EQ(1024u, info.ulMinKeySize);
    EXPECT_EQ(2048u, info.ulMaxKeySize);
    // OAEP is offered for decrypt and unwrap; each PSS mechanism is offered for sign and verify.
    EXPECT_EQ(mech == CKM_RSA_PKCS_OAEP ? CKF_DECRYPT | CKF_UNWRAP : CKF_SIGN | CKF_VERIFY, info.flags);
    EXPECT_EQ(CKR_MECHANISM_INVALID, m->C_GetMechanismInfo(without, mech, &info));
  }

  CK_SESSION_HANDLE old = OpenSession(m, true, without);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // "rsa#2" is the sign pair's CKA_ID, 5 bytes long.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, (void*)"rsa#2", 5}};
  auto found = Find(m, old, {t[0], t[1]});
  ASSERT_EQ(1u, found.size());
  CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM pss{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof(params)};
  // On the key without the bare operation, PSS is refused as soon as signing is initialized.
  EXPECT_EQ(CKR_MECHANISM_INVALID, m->C_SignInit(old, &pss, found[0]));
  // PKCS#1 v1.5 signing stays as it was on both keys.
  CK_MECHANISM pkcs{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // PKCS#1 v1.5 signing takes no parameters and must still work on the old key.
  EXPECT_EQ(CKR_OK, m->C_SignInit(old, &pkcs, found[0]));
  Bytes data(10, 1), sig(256);
  CK_ULONG len = sig.size();
  EXPECT_EQ(CKR_OK, m->C_Sign(old, data.data(), data.size(), sig.data(), &len));
}

}  // namespace
