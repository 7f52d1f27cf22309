// The module under callers that pass short buffers, wrong lengths, stale
// handles, a second key or a second thread. Every buffer handed to the module
// is a heap block of exactly the length passed with it, so the sanitizer (or
// valgrind) sees any byte read or written past it.
#include <atomic>
#include <functional>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "SkfFixture.h"
#include "paxlet/OpenSslPtr.h"

namespace skftest {
namespace {

// A fresh SM2 pair as blobs, made by OpenSSL.
void ExternalSm2Pair(ECCPUBLICKEYBLOB& pub, ECCPRIVATEKEYBLOB& priv) {
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(key);
  pub.BitLen = priv.BitLen = 256;
  uint8_t point[65];
  size_t n = 0;
  ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n));
  std::memcpy(pub.XCoordinate + 32, point + 1, 32);
  std::memcpy(pub.YCoordinate + 32, point + 33, 32);
  BIGNUM* d = nullptr;
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
  BN_bn2binpad(d, priv.PrivateKey + 32, 32);
  BN_clear_free(d);
}

// A heap block of exactly n bytes filled with a guard pattern.
struct Block {
  explicit Block(size_t n, uint8_t fill = 0xA5) : p(new uint8_t[n]), n(n), fill(fill) { std::memset(p.get(), fill, n); }
  BYTE* get() { return p.get(); }
  bool Untouched() const {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != fill) return false;
    }
    return true;
  }
  std::unique_ptr<uint8_t[]> p;
  size_t n;
  uint8_t fill;
};

class SkfHostile : public SkfTest {
 protected:
  // alice, connected, application open, user PIN verified, with an SM2
  // container "sm2" (signature pair) and an RSA container "rsa".
  void OpenAlice() {
    MakeKey("alice");
    m_app = OpenApp("alice", &m_dev);
    std::string sm2 = "sm2", rsa = "rsa";
    ASSERT_EQ(SAR_OK, S(SKF_CreateContainer)(m_app, Txt(sm2), &m_sm2));
    ASSERT_EQ(SAR_OK, S(SKF_GenECCKeyPair)(m_sm2, SGD_SM2_1, &m_pub));
    ASSERT_EQ(SAR_OK, S(SKF_CreateContainer)(m_app, Txt(rsa), &m_rsa));
    RSAPUBLICKEYBLOB rsaPub;
    ASSERT_EQ(SAR_OK, S(SKF_GenRSAKeyPair)(m_rsa, 1024, &rsaPub));
  }
  ULONG Remaining(HAPPLICATION app) {
    ULONG max = 0, left = 0;
    BOOL def = FALSE;
    EXPECT_EQ(SAR_OK, S(SKF_GetPINInfo)(app, USER_TYPE, &max, &left, &def));
    return left;
  }

  DEVHANDLE m_dev = nullptr;
  HAPPLICATION m_app = nullptr;
  HCONTAINER m_sm2 = nullptr, m_rsa = nullptr;
};

// The length contract over every exported function that takes or returns a
// buffer. Outputs: a null buffer asks for the size, that size is enough and
// nothing is written past it, and one byte less than the result answers
// SAR_BUFFER_TOO_SMALL with the needed length and writes nothing. Inputs:
// huge, wrapping and inconsistent lengths are refused before anything is read.
TEST_F(SkfHostile, LengthContractTable) {
  OpenAlice();
  std::string file = "f";
  ASSERT_EQ(SAR_OK, S(SKF_CreateFile)(m_app, Txt(file), 40, 0xFF, 0x10));
  BYTE cert[] = {0x30, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(SAR_OK, S(SKF_ImportCertificate)(m_sm2, TRUE, cert, sizeof cert));
  RSAPRIVATEKEYBLOB rsaPriv{};
  ASSERT_EQ(SAR_OK, S(SKF_GenExtRSAKey)(m_dev, 1024, &rsaPriv));
  RSAPUBLICKEYBLOB rsaPub{};
  rsaPub.AlgID = SGD_RSA;
  rsaPub.BitLen = 1024;
  std::memcpy(rsaPub.Modulus, rsaPriv.Modulus, sizeof rsaPub.Modulus);
  std::memcpy(rsaPub.PublicExponent, rsaPriv.PublicExponent, 4);
  Bytes block(128, 0x11);
  block[0] = 0;
  // An external SM2 pair (OpenSSL's) and a cipher blob made for it.
  ECCPUBLICKEYBLOB eccPub{};
  ECCPRIVATEKEYBLOB eccPriv{};
  ExternalSm2Pair(eccPub, eccPriv);
  Bytes plain(20, 0x42);
  std::vector<uint8_t> cipherRoom(sizeof(ECCCIPHERBLOB) + 64);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherRoom.data());
  ASSERT_EQ(SAR_OK, S(SKF_ExtECCEncrypt)(m_dev, &eccPub, plain.data(), static_cast<ULONG>(plain.size()), cipher));
  // Session keys: one encrypting (ECB, padding), one decrypting its output.
  BYTE k16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HANDLE enc = nullptr, dec = nullptr, hash = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_SetSymmKey)(m_dev, k16, SGD_SMS4_ECB, &enc));
  ASSERT_EQ(SAR_OK, S(SKF_SetSymmKey)(m_dev, k16, SGD_SMS4_ECB, &dec));
  BLOCKCIPHERPARAM param{};
  param.PaddingType = 1;
  ASSERT_EQ(SAR_OK, S(SKF_EncryptInit)(enc, param));
  Bytes clear(200, 0x33), sealed(208);
  ULONG sealedLen = static_cast<ULONG>(sealed.size());
  ASSERT_EQ(SAR_OK, S(SKF_Encrypt)(enc, clear.data(), 40, sealed.data(), &sealedLen));
  ASSERT_EQ(48u, sealedLen);
  unsigned char id[] = "1234567812345678";
  ASSERT_EQ(SAR_OK, S(SKF_DigestInit)(m_dev, SGD_SM3, &m_pub, id, 16, &hash));
  BYTE e[32] = {7};
  // Device events: key "w" is plugged and unplugged; the watcher runs once a
  // first wait returned (the key is toggled until it does).
  MakeKey("w");
  bool bPlugged = true;
  auto toggleKey = [&] {
    ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl " + (bPlugged ? "unplug" : "plug") + " w"));
    bPlugged = !bPlugged;
  };
  {
    std::atomic<bool> bSeen{false};
    std::thread waiter([&] {
      char name[260];
      ULONG len = sizeof name, ev = 0;
      S(SKF_WaitForDevEvent)(name, &len, &ev);
      bSeen = true;
    });
    while (!bSeen) toggleKey();
    waiter.join();
  }

  struct OutRow {
    const char* name;
    std::function<ULONG(BYTE*, ULONG*)> call;
    bool bSizeQuery = true;  // false: the result's size is known only after the call ran
  };
  const OutRow outputs[] = {
      {"EnumDev", [&](BYTE* p, ULONG* n) { return S(SKF_EnumDev)(TRUE, reinterpret_cast<char*>(p), n); }},
      {"EnumApplication",
       [&](BYTE* p, ULONG* n) { return S(SKF_EnumApplication)(m_dev, reinterpret_cast<char*>(p), n); }},
      {"EnumContainer", [&](BYTE* p, ULONG* n) { return S(SKF_EnumContainer)(m_app, reinterpret_cast<char*>(p), n); }},
      {"EnumFiles", [&](BYTE* p, ULONG* n) { return S(SKF_EnumFiles)(m_app, reinterpret_cast<char*>(p), n); }},
      {"ReadFile", [&](BYTE* p, ULONG* n) { return S(SKF_ReadFile)(m_app, Txt(file), 0, 40, p, n); }},
      {"ExportCertificate", [&](BYTE* p, ULONG* n) { return S(SKF_ExportCertificate)(m_sm2, TRUE, p, n); }},
      {"ExportPublicKey(SM2)", [&](BYTE* p, ULONG* n) { return S(SKF_ExportPublicKey)(m_sm2, TRUE, p, n); }},
      {"ExportPublicKey(RSA)", [&](BYTE* p, ULONG* n) { return S(SKF_ExportPublicKey)(m_rsa, TRUE, p, n); }},
      {"RSASignData", [&](BYTE* p, ULONG* n) { return S(SKF_RSASignData)(m_rsa, e, 32, p, n); }},
      {"RSAExportSessionKey",
       [&](BYTE* p, ULONG* n) {
         HANDLE k = nullptr;
         ULONG rv = S(SKF_RSAExportSessionKey)(m_rsa, SGD_SMS4_ECB, &rsaPub, p, n, &k);
         if (k != nullptr) S(SKF_CloseHandle)(k);
         return rv;
       }},
      {"ExtRSAPubKeyOperation",
       [&](BYTE* p, ULONG* n) { return S(SKF_ExtRSAPubKeyOperation)(m_dev, &rsaPub, block.data(), 128, p, n); }},
      {"ExtRSAPriKeyOperation",
       [&](BYTE* p, ULONG* n) { return S(SKF_ExtRSAPriKeyOperation)(m_dev, &rsaPriv, block.data(), 128, p, n); }},
      {"ExtECCDecrypt", [&](BYTE* p, ULONG* n) { return S(SKF_ExtECCDecrypt)(m_dev, &eccPriv, cipher, p, n); }},
      {"Encrypt", [&](BYTE* p, ULONG* n) { return S(SKF_Encrypt)(enc, clear.data(), 17, p, n); }},
      {"EncryptUpdate", [&](BYTE* p, ULONG* n) { return S(SKF_EncryptUpdate)(enc, clear.data(), 200, p, n); }},
      {"EncryptFinal", [&](BYTE* p, ULONG* n) { return S(SKF_EncryptFinal)(enc, p, n); }},
      // The key runs one cipher at a time: each decryption starts its own.
      {"Decrypt",
       [&](BYTE* p, ULONG* n) {
         S(SKF_DecryptInit)(dec, param);
         return S(SKF_Decrypt)(dec, sealed.data(), sealedLen, p, n);
       }},
      {"DecryptUpdate",
       [&](BYTE* p, ULONG* n) {
         S(SKF_DecryptInit)(dec, param);
         return S(SKF_DecryptUpdate)(dec, sealed.data(), sealedLen, p, n);
       }},
      {"DecryptFinal", [&](BYTE* p, ULONG* n) { return S(SKF_DecryptFinal)(dec, p, n); }},
      {"Digest", [&](BYTE* p, ULONG* n) { return S(SKF_Digest)(hash, e, 3, p, n); }},
      {"DigestFinal", [&](BYTE* p, ULONG* n) { return S(SKF_DigestFinal)(hash, p, n); }},
      {"GetAuthCode", [&](BYTE* p, ULONG* n) { return S(GetAuthCode)(p, n); }},
      {"Transmit",
       [&](BYTE* p, ULONG* n) {
         BYTE serial[] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
         return S(SKF_Transmit)(m_dev, serial, sizeof serial, p, n);
       },
       false},
      {"WaitForDevEvent",
       [&](BYTE* p, ULONG* n) {
         ULONG ev = 99;
         if (p != nullptr) toggleKey();
         return S(SKF_WaitForDevEvent)(reinterpret_cast<char*>(p), n, &ev);
       }},
  };
  for (const OutRow& row : outputs) {
    SCOPED_TRACE(row.name);
    ULONG need = 4096;
    if (row.bSizeQuery) {
      need = 0;
      ASSERT_EQ(SAR_OK, row.call(nullptr, &need));
      ASSERT_LE(need, 64u * 1024);
    }
    Block room(need + 16);
    ULONG len = need;
    ASSERT_EQ(SAR_OK, row.call(room.get(), &len));
    EXPECT_LE(len, need);
    for (size_t i = need; i < room.n; ++i) ASSERT_EQ(0xA5, room.p[i]) << "written past the size asked for";
    if (len == 0) continue;
    ULONG result = len;
    Block shortRoom(result - 1);
    len = result - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, row.call(shortRoom.get(), &len));
    EXPECT_GE(len, result) << "the needed length is reported";
    EXPECT_TRUE(shortRoom.Untouched()) << "nothing is written into a short buffer";
  }

  // Inputs with lengths beyond the data: refused, nothing read past the block.
  Block small(16, 0x01);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SAR_OK, S(SKF_ECCSignData)(m_sm2, e, 32, &sig));
  // An SM2 wrapped key of 180 bytes whose own CipherLen says 1024.
  Block wrapped(180, 0);
  reinterpret_cast<ECCCIPHERBLOB*>(wrapped.get())->CipherLen = 1024;
  Block ciphertext17(17, 0x5A), plain17(17);
  struct InRow {
    const char* name;
    std::function<ULONG()> call;
  };
  const ULONG kHuge = 0xFFFFFFFFu, kWraps = 0xFFFFFFF8u;
  const InRow inputs[] = {
      {"Decrypt 17 bytes",
       [&] {
         ULONG n = 17;
         return S(SKF_Decrypt)(dec, ciphertext17.get(), 17, plain17.get(), &n);
       }},
      {"DecryptUpdate 33 bytes",
       [&] {
         Block in(33), out(33);
         ULONG n = 33;
         return S(SKF_DecryptUpdate)(dec, in.get(), 33, out.get(), &n);
       }},
      {"Decrypt huge",
       [&] {
         ULONG n = 16;
         return S(SKF_Decrypt)(dec, small.get(), kHuge, plain17.get(), &n);
       }},
      {"Encrypt huge",
       [&] {
         ULONG n = 16;
         return S(SKF_Encrypt)(enc, small.get(), kHuge, plain17.get(), &n);
       }},
      {"ImportSessionKey blob beyond its length",
       [&] {
         HANDLE k = nullptr;
         return S(SKF_ImportSessionKey)(m_sm2, SGD_SMS4_ECB, wrapped.get(), 180, &k);
       }},
      {"ImportSessionKey RSA huge",
       [&] {
         HANDLE k = nullptr;
         return S(SKF_ImportSessionKey)(m_rsa, SGD_SMS4_ECB, small.get(), kHuge, &k);
       }},
      {"ECCVerify 1 byte",
       [&] {
         Block one(1, e[0]);
         return S(SKF_ECCVerify)(m_dev, &m_pub, one.get(), 1, &sig);
       }},
      {"ExtECCVerify 16 bytes", [&] { return S(SKF_ExtECCVerify)(m_dev, &m_pub, small.get(), 16, &sig); }},
      {"RSAVerify wrapping length",
       [&] {
         Block sigBlock(128, 0x01);
         return S(SKF_RSAVerify)(m_dev, &rsaPub, small.get(), kWraps, sigBlock.get(), 128);
       }},
      {"ExtECCEncrypt wrapping length",
       [&] { return S(SKF_ExtECCEncrypt)(m_dev, &m_pub, small.get(), 0xFFFFFFF0u, cipher); }},
      {"ECCSignData 16 bytes", [&] { return S(SKF_ECCSignData)(m_sm2, small.get(), 16, &sig); }},
      {"RSASignData huge",
       [&] {
         ULONG n = 0;
         return S(SKF_RSASignData)(m_rsa, small.get(), kHuge, nullptr, &n);
       }},
      {"DigestInit huge ID",
       [&] {
         HANDLE h = nullptr;
         return S(SKF_DigestInit)(m_dev, SGD_SM3, &m_pub, small.get(), 0x10000, &h);
       }},
      {"Transmit huge",
       [&] {
         Block reply(64);
         ULONG n = 64;
         return S(SKF_Transmit)(m_dev, small.get(), kHuge, reply.get(), &n);
       }},
      {"WriteFile beyond the file", [&] { return S(SKF_WriteFile)(m_app, Txt(file), 0xFFFFFFF0u, small.get(), 16); }},
      {"ImportCertificate longer than passed",
       [&] {
         Block c(8, 0);
         c.p[0] = 0x30;
         c.p[1] = 0x82;
         c.p[2] = 0x10;
         return S(SKF_ImportCertificate)(m_sm2, TRUE, c.get(), 8);
       }},
      {"ExtRSAPubKeyOperation huge",
       [&] {
         Block out(128);
         ULONG n = 128;
         return S(SKF_ExtRSAPubKeyOperation)(m_dev, &rsaPub, small.get(), kHuge, out.get(), &n);
       }},
      {"ExtRSAPriKeyOperation huge",
       [&] {
         Block out(128);
         ULONG n = 128;
         return S(SKF_ExtRSAPriKeyOperation)(m_dev, &rsaPriv, small.get(), kHuge, out.get(), &n);
       }},
      {"ImportRSAKeyPair huge",
       [&] { return S(SKF_ImportRSAKeyPair)(m_rsa, SGD_SMS4_ECB, small.get(), kHuge, small.get(), kHuge); }},
      {"GenRandom huge", [&] { return S(SKF_GenRandom)(m_dev, small.get(), kHuge); }},
  };
  for (const InRow& row : inputs) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(SAR_OK, row.call());
  }
  EXPECT_EQ(SAR_INDATALENERR, inputs[0].call()) << "ciphertext is whole blocks";
}

// Disconnect, close-application and close-container racing calls on their
// children: each call either runs on a live object or answers
// SAR_INVALIDHANDLEERR; nothing is freed under a running call.
TEST_F(SkfHostile, ClosesRaceCallsOnChildren) {
  OpenAlice();
  ASSERT_EQ(SAR_OK, S(SKF_DisConnectDev)(m_dev));
  std::string dev = "ukey:alice", app = "ORVA-Application", sm2 = "sm2";
  for (int round = 0; round < 150; ++round) {
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, S(SKF_ConnectDev)(Txt(dev), &h));
    HAPPLICATION record = nullptr;
    ASSERT_EQ(SAR_OK, S(SKF_CreateApplication)(h, Txt(app), nullptr, 0, nullptr, 0, 0, &record));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, S(SKF_OpenContainer)(h, Txt(sm2), &c));
    std::atomic<int> started{0};
    std::atomic<bool> bad{false};
    auto caller = [&](int which) {
      ++started;
      for (int i = 0; i < 20; ++i) {
        BYTE blob[132];
        ULONG len = sizeof blob, type = 0;
        char list[512];
        ULONG size = sizeof list;
        ULONG rv = which == 0   ? S(SKF_ExportPublicKey)(c, TRUE, blob, &len)
                   : which == 1 ? S(SKF_EnumContainer)(record, list, &size)
                                : S(SKF_GetContainerType)(c, &type);
        if (rv != SAR_OK && rv != SAR_INVALIDHANDLEERR) bad = true;
      }
    };
    std::thread t0(caller, 0), t1(caller, 1), t2(caller, 2);
    while (started < 3) std::this_thread::yield();
    // Each close in turn, the device last (it waits for the calls in flight).
    if (round % 3 == 0) S(SKF_CloseContainer)(c);
    if (round % 3 == 1) S(SKF_CloseApplication)(record);
    EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(h));
    t0.join();
    t1.join();
    t2.join();
    ASSERT_FALSE(bad) << "round " << round;
    ULONG type = 0;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_GetContainerType)(c, &type));
  }
}

// Every kind of handle, closed and followed by new objects of the same kinds
// on another key: the old values name nothing.
TEST_F(SkfHostile, StaleHandlesNameNothing) {
  OpenAlice();
  MakeKey("bob");
  BYTE k16[16] = {1};
  unsigned char id[] = "1234567812345678";
  std::string app = "ORVA-Application", sm2 = "sm2";
  HANDLE key = nullptr, hash = nullptr;
  HAPPLICATION record = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_SetSymmKey)(m_dev, k16, SGD_SMS4_ECB, &key));
  ASSERT_EQ(SAR_OK, S(SKF_DigestInit)(m_dev, SGD_SM3, &m_pub, id, 16, &hash));
  ASSERT_EQ(SAR_OK, S(SKF_CreateApplication)(m_dev, Txt(app), nullptr, 0, nullptr, 0, 0, &record));
  EXPECT_EQ(SAR_OK, S(SKF_CloseHandle)(key));
  EXPECT_EQ(SAR_OK, S(SKF_CloseHandle)(hash));
  EXPECT_EQ(SAR_OK, S(SKF_CloseContainer)(m_sm2));
  EXPECT_EQ(SAR_OK, S(SKF_CloseApplication)(record));
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(m_dev));
  // bob: the same kinds of objects, made and signing with bob's key.
  for (int i = 0; i < 8; ++i) {
    DEVHANDLE hBob = nullptr;
    HAPPLICATION appBob = OpenApp("bob", &hBob);
    HCONTAINER cBob = nullptr;
    std::string name = "c" + std::to_string(i);
    ASSERT_EQ(SAR_OK, S(SKF_CreateContainer)(appBob, Txt(name), &cBob));
    ECCPUBLICKEYBLOB pubBob;
    ASSERT_EQ(SAR_OK, S(SKF_GenECCKeyPair)(cBob, SGD_SM2_1, &pubBob));
    HANDLE k = nullptr, h = nullptr;
    HAPPLICATION r = nullptr;
    ASSERT_EQ(SAR_OK, S(SKF_SetSymmKey)(hBob, k16, SGD_SMS4_ECB, &k));
    ASSERT_EQ(SAR_OK, S(SKF_DigestInit)(hBob, SGD_SM3, &pubBob, id, 16, &h));
    ASSERT_EQ(SAR_OK, S(SKF_CreateApplication)(hBob, Txt(app), nullptr, 0, nullptr, 0, 0, &r));
    EXPECT_NE(m_sm2, cBob);
    EXPECT_NE(m_dev, hBob);
    EXPECT_NE(key, k);
    EXPECT_NE(hash, h);
    EXPECT_NE(record, r);
  }
  BYTE blob[132], e[32] = {1}, out[64];
  ULONG len = sizeof blob, outLen = sizeof out, type = 0;
  ECCSIGNATUREBLOB sig{};
  char list[256];
  ULONG size = sizeof list;
  DEVINFO info;
  BLOCKCIPHERPARAM param{};
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_ExportPublicKey)(m_sm2, TRUE, blob, &len));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_ECCSignData)(m_sm2, e, 32, &sig));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_GetContainerType)(m_sm2, &type));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_CloseContainer)(m_sm2));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_EncryptInit)(key, param));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_Encrypt)(key, e, 16, out, &outLen));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_CloseHandle)(key));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_Digest)(hash, e, 1, out, &outLen));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_DigestUpdate)(hash, e, 1));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_EnumContainer)(record, list, &size));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_CloseApplication)(record));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_GetDevInfo)(m_dev, &info));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_EnumContainer)(m_app, list, &size));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_DisConnectDev)(m_dev));
}

// Two keys with different PINs: a PIN verified on alice never reaches bob, a
// file call without a verified PIN spends no try, an empty PIN spends none,
// and a stray disconnect wipes nothing.
TEST_F(SkfHostile, PinsStayWithTheHandleThatVerifiedThem) {
  MakeKey("alice");
  ASSERT_EQ(0,
            Shell(OutDir() + "/ukeyctl create bob --serial SN-bob --label bob --user-pin 11223344 --so-pin " + kSoPin));
  DEVHANDLE hAlice = nullptr;
  HAPPLICATION alice = OpenApp("alice", &hAlice);
  DEVHANDLE bob = Connect("bob");
  ULONG before = Remaining(bob);
  std::string f1 = "f1", f2 = "f2", empty;
  BYTE one[1] = {1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, S(SKF_CreateFile)(bob, Txt(f1), 4, 0xFF, 0x10));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, S(SKF_WriteFile)(bob, Txt(f1), 0, one, 1));
  }
  ULONG retry = 0;
  EXPECT_NE(SAR_OK, S(SKF_VerifyPIN)(bob, USER_TYPE, Txt(empty), &retry));
  EXPECT_EQ(before, Remaining(bob)) << "no try was spent on bob";
  // alice's kept PIN still serves alice after a stray disconnect.
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_DisConnectDev)(reinterpret_cast<DEVHANDLE>(0x1234)));
  EXPECT_EQ(SAR_OK, S(SKF_CreateFile)(alice, Txt(f2), 4, 0xFF, 0x10));
  EXPECT_EQ(SAR_OK, S(SKF_WriteFile)(alice, Txt(f2), 0, one, 1));
  // A second handle on alice has verified nothing.
  DEVHANDLE again = Connect("alice");
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, S(SKF_WriteFile)(again, Txt(f2), 0, one, 1));
}

// The SM2 private value must be in [1, n - 2]: n - 1 made the signer loop,
// 0 and n gave a "signature" nothing verifies.
TEST_F(SkfHostile, ExtEccSignRefusesPrivateValuesOutsideTheCurve) {
  MakeKey("alice");
  DEVHANDLE h = Connect("alice");
  static const uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                     0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
  BYTE e[32] = {9};
  auto sign = [&](const uint8_t d[32], int subtract) {
    ECCPRIVATEKEYBLOB priv{};
    priv.BitLen = 256;
    std::memcpy(priv.PrivateKey + 32, d, 32);
    priv.PrivateKey[63] = static_cast<BYTE>(priv.PrivateKey[63] - subtract);
    ECCSIGNATUREBLOB sig{};
    return S(SKF_ExtECCSign)(h, &priv, e, 32, &sig);
  };
  const uint8_t zero[32] = {};
  EXPECT_NE(SAR_OK, sign(zero, 0));
  EXPECT_NE(SAR_OK, sign(kOrder, 0));
  EXPECT_EQ(SAR_OK, sign(kOrder, 2));  // n - 2, the largest
  EXPECT_NE(SAR_OK, sign(kOrder, 1));  // n - 1: refused, not a loop
}

// Transmit logs the command header and lengths, never the data (a PIN or key).
TEST_F(SkfHostile, TransmitKeepsCommandDataOutOfTheLog) {
  MakeKey("alice");
  DEVHANDLE h = Connect("alice");
  BYTE unblock[] = {0xB0, 0x22, 0x00, 0x01, 0x08, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  BYTE reply[64];
  ULONG len = sizeof reply;
  S(SKF_Transmit)(h, unblock, sizeof unblock, reply, &len);
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(h));
  std::string log = LogText();
  ASSERT_NE(std::string::npos, log.find("SKF_Transmit start...")) << "the log was written";
  EXPECT_EQ(std::string::npos, log.find("C1C2C3C4")) << log;
  EXPECT_EQ(std::string::npos, log.find("c1c2c3c4"));
}

}  // namespace
}  // namespace skftest
