// The SM2 toolkit against the published signature vector and against
// OpenSSL's own SM2 as the peer.
#include "paxlet/Sm2Toolkit.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "paxlet/OpenSslPtr.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace sm2 = paxlet::sm2;

// Reads two hex digits per byte, e.g. "0a1F" gives {0x0A, 0x1F}.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

ossl::SecretBnPtr Bn(const std::string& hex) {
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, hex.c_str());
  return ossl::SecretBnPtr(p);
}

// Derives the public point d·G and encodes it uncompressed as 65 bytes, 04 || x || y. It then
// builds an SM2 key pair from d and that point. Returns null if any step fails.
ossl::EvpPkeyPtr KeyFromPrivate(const BIGNUM* d) {
  const EC_GROUP* group = sm2::Group();
  ossl::EcPointPtr pub(EC_POINT_new(group));
  unsigned char octets[65];
  if (!pub || EC_POINT_mul(group, pub.get(), d, nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, octets, sizeof octets, nullptr) != 65)
    return nullptr;
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets);
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return ossl::EvpPkeyPtr(key);
}

// Drops the leading 04 byte of the uncompressed point, leaving the 64 bytes x || y that ComputeZ
// takes. The ASSERTs return from this function only, so callers go on with xy unset after a
// failure.
void PublicXY(const EVP_PKEY* key, unsigned char xy[64]) {
  unsigned char octets[65];
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets, &n), 1);
  ASSERT_EQ(n, 65u);
  std::memcpy(xy, octets + 1, 64);
}

// e = SM3(Z || M).
Bytes DigestWithZ(const unsigned char z[32], const std::string& msg) {
  Bytes in(z, z + 32);
  in.insert(in.end(), msg.begin(), msg.end());
  Bytes e(32);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), e.data(), &n, EVP_sm3(), nullptr);
  return e;
}

// OpenSSL signs msg with its own Z over id.
Bytes OpenSslSign(EVP_PKEY* key, const std::string& id, const std::string& msg) {
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  const auto* pb = reinterpret_cast<const unsigned char*>(msg.data());
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, pb, msg.size()) != 1)
    return {};
  Bytes sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, pb, msg.size()) != 1) return {};
  sig.resize(n);
  return sig;
}

// Verifies against an already hashed e, so OpenSSL adds no Z here. A true result therefore means
// the e passed in, with its Z, matches what the signer hashed.
bool OpenSslVerifiesDigest(EVP_PKEY* key, const Bytes& e, const Bytes& der) {
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

// ECDSA_SIG_set0 takes the duplicated numbers, and i2d allocates p. BufferPtr frees p after the
// copy into Bytes.
Bytes OpenSslSignatureDer(const BIGNUM* r, const BIGNUM* s) {
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
  unsigned char* p = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &p);
  ossl::BufferPtr owned(p);
  return n > 0 ? Bytes(p, p + n) : Bytes();
}

const char kD[] = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char kK[] = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
const char kR[] = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
const char kS[] = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";

// With the published d and k, r = (e + x1) mod n and s = (1 + d)^-1 (k - r d)
// mod n must give the published r and s: e, and so Z, are right to the bit.
TEST(Sm2Toolkit, ZOfThePublishedVectorGivesItsSignature) {
  ossl::SecretBnPtr d = Bn(kD), k = Bn(kK);
  ossl::EvpPkeyPtr key = KeyFromPrivate(d.get());
  ASSERT_TRUE(key);
  unsigned char xy[64], z[32], zOfKey[32];
  PublicXY(key.get(), xy);
  // The first call passes kDefaultIdLen and the second a literal 16. The two Z values must agree
  // byte for byte.
  ASSERT_TRUE(sm2::ComputeZ(xy, reinterpret_cast<const unsigned char*>(sm2::kDefaultId), sm2::kDefaultIdLen, z));
  ASSERT_TRUE(sm2::ComputeZ(key.get(), reinterpret_cast<const unsigned char*>(sm2::kDefaultId), 16, zOfKey));
  EXPECT_EQ(0, std::memcmp(z, zOfKey, 32));
  Bytes e = DigestWithZ(z, "message digest");

  const EC_GROUP* group = sm2::Group();
  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::EcPointPtr kG(EC_POINT_new(group));
  ossl::BnPtr x1(BN_new()), n(BN_new()), r(BN_new()), s(BN_new()), t(BN_new());
  ossl::BnPtr bnE(BN_bin2bn(e.data(), 32, nullptr));
  // kG = k·G, and x1 is its affine x coordinate, the term added to e to form r.
  ASSERT_EQ(EC_POINT_mul(group, kG.get(), k.get(), nullptr, nullptr, ctx.get()), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group, kG.get(), x1.get(), nullptr, ctx.get()), 1);
  ASSERT_EQ(EC_GROUP_get_order(group, n.get(), ctx.get()), 1);
  ASSERT_EQ(BN_mod_add(r.get(), bnE.get(), x1.get(), n.get(), ctx.get()), 1);
  EXPECT_EQ(BN_cmp(r.get(), Bn(kR).get()), 0);
  // s = (1 + d)^-1 * (k - r d) mod n
  ASSERT_EQ(BN_mod_mul(t.get(), r.get(), d.get(), n.get(), ctx.get()), 1);
  ASSERT_EQ(BN_mod_sub(s.get(), k.get(), t.get(), n.get(), ctx.get()), 1);
  ASSERT_EQ(BN_add(t.get(), d.get(), BN_value_one()), 1);
  ASSERT_TRUE(BN_mod_inverse(t.get(), t.get(), n.get(), ctx.get()));
  ASSERT_EQ(BN_mod_mul(s.get(), s.get(), t.get(), n.get(), ctx.get()), 1);
  EXPECT_EQ(BN_cmp(s.get(), Bn(kS).get()), 0);

  // And the published r || s, through our DER form, verifies at OpenSSL.
  unsigned char rs[64];
  // Each half is padded to 32 bytes, so rs is exactly r || s in 64 bytes, the raw form
  // RawSignatureToDer takes.
  ASSERT_EQ(BN_bn2binpad(Bn(kR).get(), rs, 32), 32);
  ASSERT_EQ(BN_bn2binpad(Bn(kS).get(), rs + 32, 32), 32);
  Bytes der;
  ASSERT_TRUE(sm2::RawSignatureToDer(rs, &der));
  EXPECT_TRUE(OpenSslVerifiesDigest(key.get(), e, der));
}

// OpenSSL computes its own Z for any identity; our Z must lead to the same e.
TEST(Sm2Toolkit, ZMatchesOpenSslForEveryIdentity) {
  // A fresh random key on each run, so the check does not depend on one fixed key.
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(key);
  unsigned char xy[64];
  PublicXY(key.get(), xy);
  const std::string msg = "a page's text";
  for (const std::string& id :
       {std::string(sm2::kDefaultId), std::string("ALICE123@YAHOO.COM"), std::string(1000, 'i')}) {
    unsigned char z[32];
    ASSERT_TRUE(sm2::ComputeZ(xy, reinterpret_cast<const unsigned char*>(id.data()), id.size(), z)) << id.size();
    Bytes der = OpenSslSign(key.get(), id, msg);
    ASSERT_FALSE(der.empty());
    Bytes e = DigestWithZ(z, msg);
    EXPECT_TRUE(OpenSslVerifiesDigest(key.get(), e, der)) << id.size();
    // Flipping one bit of e must make verification fail. This shows the positive check above
    // really depends on the Z-derived e.
    e[31] ^= 1;
    EXPECT_FALSE(OpenSslVerifiesDigest(key.get(), e, der)) << id.size();
  }
}

// Z is kept between calls: keys and identities taken in turn, an identity
// that is the start of another, and the empty one must each keep their own.
TEST(Sm2Toolkit, KeptZBelongsToItsKeyAndIdentity) {
  ossl::EvpPkeyPtr keys[] = {ossl::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")),
                             ossl::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"))};
  const std::string ids[] = {std::string(sm2::kDefaultId), "ALICE", "ALICE123@YAHOO.COM", ""};
  const std::string msg = "a bid";
  // Three rounds, so each key and identity pair comes back after other pairs have been computed in
  // between.
  for (int round = 0; round < 3; ++round) {
    for (const auto& key : keys) {
      ASSERT_TRUE(key);
      unsigned char xy[64];
      PublicXY(key.get(), xy);
      for (const std::string& id : ids) {
        unsigned char z[32];
        ASSERT_TRUE(sm2::ComputeZ(xy, reinterpret_cast<const unsigned char*>(id.data()), id.size(), z));
        EXPECT_TRUE(OpenSslVerifiesDigest(key.get(), DigestWithZ(z, msg), OpenSslSign(key.get(), id, msg)))
            << "round " << round << ", identity \"" << id << "\"";
      }
    }
  }
}

TEST(Sm2Toolkit, ZRefusesIdentitiesItCannotEncode) {
  unsigned char xy[64] = {1}, z[32];
  std::vector<unsigned char> id(8192, 'a');
  EXPECT_TRUE(sm2::ComputeZ(xy, id.data(), 8191, z));   // 65528 bits still fit ENTL
  EXPECT_FALSE(sm2::ComputeZ(xy, id.data(), 8192, z));  // 65536 bits do not
  // A null identity is refused when a length is given, but accepted as the empty identity when the
  // length is 0.
  EXPECT_FALSE(sm2::ComputeZ(xy, nullptr, 16, z));
  EXPECT_TRUE(sm2::ComputeZ(xy, nullptr, 0, z));
  EXPECT_FALSE(sm2::ComputeZ(static_cast<const EVP_PKEY*>(nullptr), nullptr, 0, z));
  ossl::EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  // A key that is not SM2, here RSA, is refused, as is a null key.
  EXPECT_FALSE(sm2::ComputeZ(rsa.get(), nullptr, 0, z));
}

TEST(Sm2Toolkit, GroupIsMadeOnceForAllThreads) {
  const EC_GROUP* seen[4] = {};
  std::vector<std::thread> threads;
  // Four threads call Group at once. Every one must get the same non-null SM2 group.
  for (auto& p : seen) threads.emplace_back([&p] { p = sm2::Group(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(EC_GROUP_get_curve_name(seen[0]), NID_sm2);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// The curve order n as published, so the bounds do not come from the code
// under test.
const char kOrderHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

TEST(Sm2Toolkit, PrivateValueRangeIsOneToOrderMinusTwo) {
  // Returns n + delta as exactly 32 big-endian bytes. Negative deltas go through BN_sub_word
  // because the word functions take unsigned values.
  auto nPlus = [](long delta) {
    ossl::SecretBnPtr v = Bn(kOrderHex);
    if (delta < 0) BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
    else BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
    Bytes out(32);
    EXPECT_EQ(BN_bn2binpad(v.get(), out.data(), 32), 32);
    return out;
  };
  Bytes one(32, 0);
  one[31] = 1;
  Bytes oneTooLong(33, 0);
  oneTooLong[32] = 1;
  struct Case {
    const char* name;
    Bytes d;
    // The accepted range is 1 to n - 2. "one, short form" is 1 in a single byte and passes, while
    // "one in 33 bytes" is the same value and is refused for its length.
    bool accepted;
  } cases[] = {
      {"zero", Bytes(32, 0), false},
      {"one", one, true},
      {"one, short form", Bytes{1}, true},
      {"n - 2", nPlus(-2), true},
      {"n - 3", nPlus(-3), true},
      {"n - 1", nPlus(-1), false},
      {"n", nPlus(0), false},
      {"n + 1", nPlus(1), false},
      {"all ones", Bytes(32, 0xFF), false},
      {"one in 33 bytes", oneTooLong, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sm2::PrivateValueInRange(c.d.data(), c.d.size()), c.accepted) << c.name;
  // Zero bytes count as the value zero, so they are refused, as is a null pointer.
  EXPECT_FALSE(sm2::PrivateValueInRange(one.data(), 0)) << "no bytes: zero";
  EXPECT_FALSE(sm2::PrivateValueInRange(nullptr, 32));
}

// r || s with leading zero bytes and high bits, the cases where a DER
// INTEGER shrinks or grows, must encode exactly as OpenSSL encodes them and
// come back unchanged.
TEST(Sm2Toolkit, SignatureDerMatchesOpenSslForEdgeValues) {
  // The first two values, when used as s, are above n; RawSignatureToDer is only expected to
  // encode them.
  const char* kValues[] = {
      "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3",  // high bit: a 0 pad byte
      "00A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3",  // one zero byte, then high bit
      "0000000048D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3",  // four zero bytes
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",  // no pad
      "0000000000000000000000000000000000000000000000000000000000000001",  // one byte
      "0000000000000000000000000000000000000000000000000000000000000080",  // one byte that needs a pad
  };
  for (const char* rHex : kValues) {
    // All 36 pairings, so every shrink and pad case meets every other in both the r and s
    // positions.
    for (const char* sHex : kValues) {
      Bytes rs = FromHex(rHex), s = FromHex(sHex);
      rs.insert(rs.end(), s.begin(), s.end());
      Bytes der;
      ASSERT_TRUE(sm2::RawSignatureToDer(rs.data(), &der));
      // Byte equality with OpenSSL's own i2d encoding shows the minimal INTEGER rules match.
      EXPECT_EQ(der, OpenSslSignatureDer(Bn(rHex).get(), Bn(sHex).get())) << rHex << " " << sHex;
      unsigned char back[64];
      ASSERT_TRUE(sm2::DerSignatureToRaw(der.data(), der.size(), back));
      EXPECT_EQ(Bytes(back, back + 64), rs);
    }
  }
}

TEST(Sm2Toolkit, OpenSslSignatureComesBackAsRawAndVerifies) {
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  unsigned char xy[64], z[32], rs[64];
  PublicXY(key.get(), xy);
  ASSERT_TRUE(sm2::ComputeZ(key.get(), reinterpret_cast<const unsigned char*>(sm2::kDefaultId), 16, z));
  Bytes der = OpenSslSign(key.get(), sm2::kDefaultId, "message");
  // Starts from an OpenSSL DER signature this time. Going to raw and back must reproduce it
  // exactly, and the result must still verify.
  ASSERT_TRUE(sm2::DerSignatureToRaw(der.data(), der.size(), rs));
  Bytes again;
  ASSERT_TRUE(sm2::RawSignatureToDer(rs, &again));
  EXPECT_EQ(again, der);
  EXPECT_TRUE(OpenSslVerifiesDigest(key.get(), DigestWithZ(z, "message"), again));
}

struct Malformed {
  const char* what;
  std::string hex;
};

TEST(Sm2Toolkit, MalformedSignatureDerIsRefused) {
  // A 32-byte INTEGER of 0x11 bytes. Two of these give the 68 = 0x44 byte body of the well-formed
  // base "3044" + r32 + s32.
  const std::string r32 = "0220" + std::string(64, '1');
  const std::string s32 = "0220" + std::string(64, '2');
  const Malformed kCases[] = {
      {"empty", ""},
      {"trailing byte", "3044" + r32 + s32 + "00"},
      {"length past the buffer", "3045" + r32 + s32},
      {"inner length past the sequence",
       "3044"
       "0221" +
           std::string(64, '1') + s32},
      {"r of 33 significant bytes",
       "3045"
       "0221"
       "01" +
           std::string(64, '1') + s32},
      {"negative s", "3044" + r32 +
                         "0220"
                         "F" +
                         std::string(63, '2')},
      {"one INTEGER only", "3022" + r32},
      {"three INTEGERs", "3066" + r32 + s32 + r32},
      {"not a SEQUENCE", "3144" + r32 + s32},
      {"s an OCTET STRING", "3044" + r32 + "0420" + std::string(64, '2')},
      {"r padded with a zero octet",
       "3045"
       "0221"
       "00" +
           std::string(64, '1') + s32},
      {"empty r",
       "3024"
       "0200" +
           s32},
      {"long length form where the short one is due", "308144" + r32 + s32},
      {"indefinite length", "3080" + r32 + s32 + "0000"},
  };
  // The well-formed base is accepted, so each case fails for its own fault.
  Bytes good = FromHex("3044" + r32 + s32);
  unsigned char rs[64];
  ASSERT_TRUE(sm2::DerSignatureToRaw(good.data(), good.size(), rs));
  // Each hex case is one change to the well-formed base. "length past the buffer" claims 0x45
  // where only 0x44 bytes follow. In "inner length past the sequence", r claims 33 bytes, so it
  // swallows s's tag. In "negative s", the value starts 0xF2, whose high bit set makes the INTEGER
  // negative. In "r padded with a zero octet", the 0x00 is refused because 0x11 needs no pad.
  for (const auto& c : kCases) {
    Bytes der = FromHex(c.hex);
    EXPECT_FALSE(sm2::DerSignatureToRaw(der.data(), der.size(), rs)) << c.what;
  }
  // A null buffer of length 0 is refused.
  EXPECT_FALSE(sm2::DerSignatureToRaw(nullptr, 0, rs));
}

// OpenSSL's own SM2 encryption or decryption; empty when it refuses.
using PkeyInit = int (*)(EVP_PKEY_CTX*);
using PkeyRun = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
// Asks for the output size first, then runs for real and trims to the length written. The first n
// is only an upper bound.
Bytes OpenSslRun(EVP_PKEY* key, PkeyInit init, PkeyRun run, const Bytes& in) {
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t n = 0;
  if (!ctx || init(ctx.get()) != 1 || run(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return {};
  Bytes out(n);
  if (run(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}
Bytes OpenSslEncrypt(EVP_PKEY* key, const Bytes& plain) {
  return OpenSslRun(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plain);
}
Bytes OpenSslDecrypt(EVP_PKEY* key, const Bytes& der) {
  return OpenSslRun(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, der);
}

// OpenSSL's SM2 encryption output is the SM2Cipher SEQUENCE: we read it,
// write it back byte for byte, and OpenSSL decrypts what we write. Lengths
// cover short and long (0x81, 0x82) DER length forms.
TEST(Sm2Toolkit, CipherRoundTripsWithOpenSsl) {
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(key);
  // DER lengths past 127 take the 0x81 form and past 255 the 0x82 form. The 70000-byte C2 needs
  // three length bytes (0x83).
  for (size_t len : {size_t{1}, size_t{16}, size_t{100}, size_t{300}, size_t{70000}}) {
    Bytes plain(len);
    // The plaintext is a position-dependent pattern, so a shifted or truncated C2 would not
    // decrypt back to it.
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 13 + 1);
    Bytes der = OpenSslEncrypt(key.get(), plain);
    ASSERT_FALSE(der.empty()) << len;
    sm2::Cipher c;
    ASSERT_TRUE(sm2::CipherFromDer(der.data(), der.size(), &c)) << len;
    EXPECT_EQ(c.ciphertext.size(), len);
    Bytes again;
    ASSERT_TRUE(sm2::CipherToDer(c, &again));
    EXPECT_EQ(again, der) << len;
    c.ciphertext[0] ^= 1;  // C3 no longer matches: OpenSSL must refuse it
    ASSERT_TRUE(sm2::CipherToDer(c, &again));
    // OpenSslDecrypt returns an empty result when OpenSSL refuses.
    EXPECT_TRUE(OpenSslDecrypt(key.get(), again).empty()) << len;
    c.ciphertext[0] ^= 1;
    ASSERT_TRUE(sm2::CipherToDer(c, &again));
    EXPECT_EQ(OpenSslDecrypt(key.get(), again), plain) << len;
  }
}

// Coordinates with leading zeros and high bits: our minimal INTEGERs are
// what OpenSSL writes when it re-encodes the structure it parsed.
TEST(Sm2Toolkit, CipherCoordinatesAreMinimalIntegers) {
  sm2::Cipher c;
  std::memset(c.x, 0, 32);
  // x becomes a 30-byte INTEGER: 3 leading zero bytes are dropped, leaving 29, and one 0x00 is
  // added because 0x80 has its high bit set. y, all 0xFF, needs a pad as well, giving 33 bytes.
  c.x[3] = 0x80;  // three zero bytes, then a high bit
  std::memset(c.y, 0xFF, 32);
  std::memset(c.hash, 0x33, 32);
  c.ciphertext.assign(5, 0x44);
  Bytes der;
  ASSERT_TRUE(sm2::CipherToDer(c, &der));
  const unsigned char* p = der.data();
  // OpenSSL parses the generic SEQUENCE and writes it back. Equality with our bytes means our
  // encoding is the one OpenSSL produces.
  ossl::Asn1SequenceAnyPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(seq);
  // The parse must consume every byte, so nothing trails the SEQUENCE.
  ASSERT_EQ(p, der.data() + der.size());
  unsigned char* pOut = nullptr;
  int n = i2d_ASN1_SEQUENCE_ANY(seq.get(), &pOut);
  ossl::BufferPtr owned(pOut);
  EXPECT_EQ(Bytes(pOut, pOut + n), der);
  sm2::Cipher back;
  ASSERT_TRUE(sm2::CipherFromDer(der.data(), der.size(), &back));
  EXPECT_EQ(0, std::memcmp(back.x, c.x, 32));
  EXPECT_EQ(0, std::memcmp(back.y, c.y, 32));
  EXPECT_EQ(0, std::memcmp(back.hash, c.hash, 32));
  EXPECT_EQ(back.ciphertext, c.ciphertext);
  c.ciphertext.clear();
  // An empty C2 cannot be encoded, so CipherToDer fails.
  EXPECT_FALSE(sm2::CipherToDer(c, &der));
}

// The device library's layout 04 || x || y || C2 || C3.
TEST(Sm2Toolkit, CipherFlatLayoutRoundTrips) {
  // 1 + 32 + 32 + 32 bytes of C1 and C3 plus a 5-byte C2. Each byte holds its own index, so the
  // field offsets are easy to read.
  Bytes flat(97 + 5);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<unsigned char>(i);
  flat[0] = 0x04;
  sm2::Cipher c;
  ASSERT_TRUE(sm2::CipherFromC1C2C3(flat.data(), flat.size(), &c));
  // x starts at offset 1 and y at 33, C2 takes offsets 65 to 69, and C3 starts at 70.
  EXPECT_EQ(c.x[0], 1);
  EXPECT_EQ(c.y[0], 33);
  EXPECT_EQ(c.ciphertext, Bytes(flat.begin() + 65, flat.begin() + 70));
  EXPECT_EQ(c.hash[0], 70);
  Bytes again;
  sm2::CipherToC1C2C3(c, &again);
  EXPECT_EQ(again, flat);
  // 97 bytes leave room for C1 and C3 only, with no C2, so this is refused.
  EXPECT_FALSE(sm2::CipherFromC1C2C3(flat.data(), 97, &c));  // no C2
  // Only the uncompressed point prefix 04 is accepted.
  flat[0] = 0x02;
  EXPECT_FALSE(sm2::CipherFromC1C2C3(flat.data(), flat.size(), &c));
}

TEST(Sm2Toolkit, MalformedCipherDerIsRefused) {
  const std::string x = "0220" + std::string(64, '1');
  const std::string y = "0220" + std::string(64, '2');
  const std::string c3 = "0420" + std::string(64, '3');
  const std::string c2 =
      "0403"
      "444444";
  const std::string body = x + y + c3 + c2;  // 34 + 34 + 34 + 5 = 107 = 0x6B
  // In "C2 length past the SEQUENCE", the OCTET STRING claims 4 bytes but 3 follow. "empty x" is
  // 0x4B = 2 + 34 + 34 + 5. "C3 missing" is 0x49 = 34 + 34 + 5. "a fifth element" adds 3 bytes,
  // giving 0x6E. "length of five bytes" writes 0x6B using the 0x85 form.
  const Malformed kCases[] = {
      {"trailing byte", "306B" + body + "00"},
      {"SEQUENCE length past the buffer", "306C" + body},
      {"SEQUENCE shorter than its elements", "306A" + body},
      {"C2 length past the SEQUENCE", "306B" + x + y + c3 + "0404444444"},
      {"x of 33 significant bytes",
       "306C"
       "0221"
       "01" +
           std::string(64, '1') + y + c3 + c2},
      {"negative y", "306B" + x +
                         "0220"
                         "8" +
                         std::string(63, '2') + c3 + c2},
      {"empty x",
       "304B"
       "0200" +
           y + c3 + c2},
      {"C3 of 31 bytes", "306A" + x + y + "041F" + std::string(62, '3') + c2},
      {"empty C2", "3068" + x + y + c3 + "0400"},
      {"a fifth element", "306E" + body +
                              "0401"
                              "55"},
      {"C3 missing", "3049" + x + y + c2},
      {"long length form where the short one is due", "30816B" + body},
      {"indefinite length", "3080" + body + "0000"},
      {"length of five bytes",
       "3085"
       "000000006B" +
           body},
      {"SEQUENCE tag only", "30"},
      {"x padded with a zero octet",
       "306C"
       "0221"
       "00" +
           std::string(64, '1') + y + c3 + c2},
  };
  Bytes good = FromHex("306B" + body);
  sm2::Cipher c;
  ASSERT_TRUE(sm2::CipherFromDer(good.data(), good.size(), &c));
  for (const auto& m : kCases) {
    Bytes der = FromHex(m.hex);
    EXPECT_FALSE(sm2::CipherFromDer(der.data(), der.size(), &c)) << m.what;
  }
  // A length that fits the buffer only if read past derLen.
  EXPECT_FALSE(sm2::CipherFromDer(good.data(), good.size() - 1, &c));
}

}  // namespace
