// Private keys at rest: sealed under a token key that only a right PIN
// unwraps. Checked from the outside, as someone who can read (or write) the
// key folder sees it.
#include <dirent.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "UKeyTestSupport.h"
#include "paxlet/OpenSslPtr.h"

using namespace uktest;

namespace {

// AsymKeyInit's record for an SM2 key of the pair whose key file is named.
UK_ASYM_KEY_SPEC Sm2Key(uint8_t byUsage, const uint8_t* pbKeyFileId) {
  UK_ASYM_KEY_SPEC key{};
  key.byAlgorithm = UK_ALG_SM2;
  key.byUsage = byUsage;
  key.byOperation = UK_KEYOP_PKCS1;
  key.pbKeyFileId = pbKeyFileId;
  return key;
}

const std::string kUser = "123456", kSo = "87654321";
// GB/T 32918.5 Annex A: the SM2 key the contract tests import too.
const char kSm2D[] = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spill(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Every regular file under dir, recursively.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto sub = FilesUnder(path);
      files.insert(files.end(), sub.begin(), sub.end());
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    }
  }
  closedir(d);
  return files;
}

std::string Hex(const Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::istringstream in(Slurp(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos)
      kv[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return kv;
}

void WriteSettings(const std::string& path, const std::map<std::string, std::string>& kv) {
  std::string text;
  for (const auto& [k, v] : kv) text += k + "=" + v + "\n";
  Spill(path, text);
}

Bytes Pbkdf2(const std::string& pin, const Bytes& salt, int iterations) {
  Bytes out(32);
  PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), 32, out.data());
  return out;
}

Bytes Hmac(const Bytes& key, const std::string& label) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(label.data()),
       label.size(), out.data(), &n);
  return out;
}

std::string PrivatePem(EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The SM2 key of kSm2D as an OpenSSL key.
ossl::EvpPkeyPtr Sm2Key() {
  Bytes d = FromHex(kSm2D);
  ossl::BnPtr bn(BN_bin2bn(d.data(), 32, nullptr));
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::EcPointPtr point(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), point.get(), bn.get(), nullptr, nullptr, nullptr);
  uint8_t pub[65];
  size_t pubLen = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), "group", "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), "priv", bn.get());
  OSSL_PARAM_BLD_push_octet_string(bld.get(), "pub", pub, pubLen);
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get());
  return ossl::EvpPkeyPtr(key);
}

class ukeyAtRest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    MakeKey("alice");
    m_key = m_home + "/ukeys/alice";
    h = Open("alice");
    ASSERT_NE(h, nullptr);
  }
  UK_RV Login(uint32_t type, const std::string& pin, UK_HANDLE on = nullptr) {
    return Lib()->Login(on != nullptr ? on : h, type, type, reinterpret_cast<const uint8_t*>(pin.data()),
                        static_cast<uint32_t>(pin.size()));
  }
  // Container "c" with the published SM2 key as its signature pair.
  UK_CONTAINER_RECORD ImportSm2() {
    EXPECT_EQ(Login(UK_PIN_USER, kUser), UKR_OK);
    UK_CONTAINER_RECORD rec{};
    std::strcpy(rec.szName, "c");
    EXPECT_EQ(Lib()->CreateContainer(h, &rec), UKR_OK);
    Bytes d = FromHex(kSm2D);
    UK_SM2_PRIVATE_KEY_BLOB blob{256, d.data()};
    EXPECT_EQ(Lib()->ImportPrivateKey(h, UK_ALG_SM2, rec.abSignaturePrivate, &blob), UKR_OK);
    EXPECT_EQ(Lib()->ReadContainer(h, &rec), UKR_OK);
    return rec;
  }
  // Signs a digest with the signature pair and checks it with the public
  // half: the code of the first step that failed, UKR_OK when both worked.
  UK_RV SignAndVerify(const UK_CONTAINER_RECORD& rec, UK_HANDLE on = nullptr) {
    on = on != nullptr ? on : h;
    UK_ASYM_KEY_SPEC key = Sm2Key(UK_USAGE_SIGN, rec.abSignaturePrivate);
    UK_HANDLE k = nullptr;
    UK_RV rv = Lib()->AsymKeyInit(on, &key, &k);
    if (rv != UKR_OK) return rv;
    Bytes e(32, 0x42);
    uint8_t sig[64];
    uint32_t len = sizeof sig;
    rv = Lib()->PrikeySign(k, UK_SIGN_GIVEN, 0, e.data(), 32, sig, &len);
    Lib()->AsymKeyFinal(k);
    if (rv != UKR_OK) return rv;
    key.byUsage = UK_USAGE_VERIFY;
    if ((rv = Lib()->AsymKeyInit(on, &key, &k)) != UKR_OK) return rv;
    rv = Lib()->PubkeyVerify(k, UK_SIGN_GIVEN, 0, e.data(), 32, sig, len);
    Lib()->AsymKeyFinal(k);
    return rv;
  }
  std::string m_key;
  UK_HANDLE h = nullptr;
};

// However a private key got onto the key, no file of the folder holds it in
// a form anyone could read: no PEM or DER private key, and not the key's own
// bytes (raw or as hex text).
TEST_F(ukeyAtRest, NoFileHoldsAPrivateKeyAfterCreateImportAndGenerate) {
  UK_CONTAINER_RECORD rec = ImportSm2();  // through the library
  UK_CONTAINER_RECORD gen{};
  std::strcpy(gen.szName, "g");
  ASSERT_EQ(Lib()->CreateContainer(h, &gen), UKR_OK);
  ASSERT_EQ(Lib()->GenerateKeyPair(h, UK_ALG_RSA, 1024, 0, 0, gen.abExchangePublic, gen.abExchangePrivate), UKR_OK);
  ASSERT_EQ(Lib()->GenerateKeyPair(h, UK_ALG_SM2, 256, 0, 0, rec.abExchangePublic, rec.abExchangePrivate), UKR_OK);
  // An RSA key imported from PEM by ukeyctl.
  ossl::EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(rsa);
  Spill(m_home + "/rsa.pem", PrivatePem(rsa.get()));
  RunResult r = Ukeyctl({"import-key", "alice", "--container", "imported", "--pair", "sign", "--key",
                         m_home + "/rsa.pem", "--user-pin", kUser});
  ASSERT_EQ(r.status, 0) << r.err;
  BIGNUM* p = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), "rsa-factor1", &p), 1);
  ossl::BnPtr prime(p);
  Bytes primeBytes(BN_num_bytes(prime.get()));
  BN_bn2bin(prime.get(), primeBytes.data());

  struct Secret {
    const char* what;
    std::string bytes;
  } secrets[] = {
      {"SM2 d", std::string(reinterpret_cast<const char*>(FromHex(kSm2D).data()), 32)},
      {"SM2 d as hex", Lower(kSm2D)},
      {"RSA prime", std::string(primeBytes.begin(), primeBytes.end())},
      {"RSA prime as hex", Hex(primeBytes)},
      {"PEM private key", "PRIVATE KEY"},
  };
  int keyFiles = 0;
  for (const std::string& file : FilesUnder(m_key)) {
    std::string content = Slurp(file);
    for (const Secret& s : secrets)
      EXPECT_EQ(Lower(content).find(Lower(s.bytes)), std::string::npos) << s.what << " in " << file;
    // Nor does OpenSSL read any file as a private key, PEM or DER.
    ossl::BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    EXPECT_EQ(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), nullptr) << file;
    const uint8_t* der = reinterpret_cast<const uint8_t*>(content.data());
    ossl::EvpPkeyPtr parsed(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(content.size())));
    EXPECT_FALSE(parsed) << file;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".key") == 0) ++keyFiles;
  }
  EXPECT_EQ(keyFiles, 4);
  EXPECT_EQ(SignAndVerify(rec), UKR_OK);  // and the key still works
}

// The wrap really is keyed by the PIN, not merely guarded by the verifier:
// someone who rewrites pins.conf so that a wrong PIN passes the check still
// cannot unwrap the token key with it, and no private-key operation runs.
TEST_F(ukeyAtRest, AForgedVerifierForAWrongPinUnwrapsNothing) {
  UK_CONTAINER_RECORD rec = ImportSm2();
  ASSERT_EQ(Lib()->CloseDevice(h), UKR_OK);
  auto kv = ReadSettings(m_key + "/pins.conf");
  ASSERT_EQ(kv["user.kdf"], "2");
  ASSERT_FALSE(kv["user.wrap"].empty());
  Bytes salt = FromHex(kv["user.salt"]);
  const std::string wrong = "000000";
  kv["user.hash"] = Hex(Hmac(Pbkdf2(wrong, salt, std::stoi(kv["user.iterations"])), "verifier"));
  WriteSettings(m_key + "/pins.conf", kv);
  h = Open("alice");
  UK_RV rv = Login(UK_PIN_USER, wrong);
  EXPECT_EQ(rv, UKR_STORAGE);
  EXPECT_EQ(SignAndVerify(rec), UKR_SECURITY_STATUS);
}

// Changing either PIN rewraps the same token key: the old PIN fails, the new
// one works, and so do the same keys. The SO's unblock (ResetUserPIN or the
// B0 22 command) gives a blocked user a new PIN and the same keys.
TEST_F(ukeyAtRest, PinChangesAndTheSoUnblockKeepTheKeys) {
  UK_CONTAINER_RECORD rec = ImportSm2();
  const std::string newUser = "246810", newSo = "13579111";
  ASSERT_EQ(Lib()->ModifyPIN(h, 1, 1, reinterpret_cast<const uint8_t*>(kUser.data()), 6,
                             reinterpret_cast<const uint8_t*>(newUser.data()), 6),
            UKR_OK);
  ASSERT_EQ(Lib()->ModifyPIN(h, UK_PIN_SO, UK_PIN_SO, reinterpret_cast<const uint8_t*>(kSo.data()), 8,
                             reinterpret_cast<const uint8_t*>(newSo.data()), 8),
            UKR_OK);
  std::string keyFile = Slurp(m_key + "/keys/3.key");
  UK_HANDLE fresh = Open("alice");
  EXPECT_EQ(Login(UK_PIN_USER, kUser, fresh), UKR_PIN_WRONG(5));
  EXPECT_EQ(Login(UK_PIN_SO, kSo, fresh), UKR_PIN_WRONG(5));
  ASSERT_EQ(Login(UK_PIN_USER, newUser, fresh), UKR_OK);
  EXPECT_EQ(SignAndVerify(rec, fresh), UKR_OK);
  EXPECT_EQ(Slurp(m_key + "/keys/3.key"), keyFile);  // rewrapped, not re-encrypted
  Lib()->CloseDevice(fresh);

  struct Unblock {
    const char* how;
    std::string pin;
  } ways[] = {{"ResetUserPIN", "111111"}, {"APDU B0 22", "222222"}};
  std::string current = newUser;
  for (const Unblock& way : ways) {
    SCOPED_TRACE(way.how);
    UK_HANDLE u = Open("alice");
    for (int i = 0; i < 6; ++i) Login(UK_PIN_USER, "999999", u);
    ASSERT_EQ(Login(UK_PIN_USER, current, u), UKR_PIN_BLOCKED);
    ASSERT_EQ(Login(UK_PIN_SO, newSo, u), UKR_OK);
    if (way.pin == "111111") {
      ASSERT_EQ(Lib()->ResetUserPIN(u, 1, 1, reinterpret_cast<const uint8_t*>(way.pin.data()), 6), UKR_OK);
    } else {
      Bytes cmd = {0xB0, 0x22, 0x00, 0x01, 0x06};
      cmd.insert(cmd.end(), way.pin.begin(), way.pin.end());
      uint8_t resp[16];
      uint32_t len = sizeof resp;
      ASSERT_EQ(Lib()->SendAPDUCmd(u, cmd.data(), static_cast<uint32_t>(cmd.size()), resp, &len), UKR_OK);
    }
    Lib()->CloseDevice(u);
    UK_HANDLE v = Open("alice");
    EXPECT_EQ(Login(UK_PIN_USER, current, v), UKR_PIN_WRONG(5));
    ASSERT_EQ(Login(UK_PIN_USER, way.pin, v), UKR_OK);
    EXPECT_EQ(SignAndVerify(rec, v), UKR_OK);
    Lib()->CloseDevice(v);
    current = way.pin;
  }
}

// A key folder as the previous versions wrote it (PBKDF2 verifiers of 20000
// rounds, no wraps, PEM key files) is converted at the first user login: the
// key file is sealed and the user PIN wraps the token key. The SO PIN gets
// its wrap when it is presented while the token key is unlocked; until then
// the SO cannot reset the user PIN (the keys would be lost).
TEST_F(ukeyAtRest, AFolderFromBeforeIsConvertedAtTheFirstLogin) {
  UK_CONTAINER_RECORD rec = ImportSm2();
  ASSERT_EQ(Lib()->CloseDevice(h), UKR_OK);
  // Back to the earlier layout: plain PEM and kdf-1 verifiers.
  ossl::EvpPkeyPtr sm2 = Sm2Key();
  ASSERT_TRUE(sm2);
  Spill(m_key + "/keys/3.key", PrivatePem(sm2.get()));
  unlink((m_key + "/keys/3.pub").c_str());  // some early pairs had no .pub either
  auto kv = ReadSettings(m_key + "/pins.conf");
  for (const auto& [who, pin] : {std::pair<std::string, std::string>{"user", kUser}, {"so", kSo}}) {
    Bytes salt = FromHex(kv[who + ".salt"]);
    kv[who + ".iterations"] = "20000";
    kv[who + ".hash"] = Hex(Pbkdf2(pin, salt, 20000));
    kv.erase(who + ".kdf");
    kv.erase(who + ".wrap");
  }
  WriteSettings(m_key + "/pins.conf", kv);

  h = Open("alice");
  uint8_t x[32], y[32];
  UK_PUBLIC_KEY_BLOB pub{256, x, y};
  ASSERT_EQ(Lib()->ExportPublicKey(h, UK_ALG_SM2, rec.abSignaturePublic, &pub), UKR_OK);  // no login needed
  EXPECT_EQ(SignAndVerify(rec), UKR_SECURITY_STATUS);
  ASSERT_EQ(Login(UK_PIN_USER, kUser), UKR_OK);
  EXPECT_EQ(SignAndVerify(rec), UKR_OK);
  std::string sealed = Slurp(m_key + "/keys/3.key");
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Slurp(m_key + "/keys/3.pub").find("-----BEGIN PUBLIC KEY"), 0u) << "public half written beside it";
  kv = ReadSettings(m_key + "/pins.conf");
  EXPECT_EQ(kv["user.kdf"], "2");
  EXPECT_FALSE(kv["user.wrap"].empty());
  EXPECT_TRUE(kv["so.wrap"].empty());
  ASSERT_EQ(Lib()->CloseDevice(h), UKR_OK);

  // The SO alone cannot carry the keys over to a new user PIN yet.
  UK_HANDLE so = Open("alice");
  ASSERT_EQ(Login(UK_PIN_SO, kSo, so), UKR_OK);
  EXPECT_EQ(Lib()->ResetUserPIN(so, 1, 1, reinterpret_cast<const uint8_t*>("111111"), 6), UKR_CONDITIONS);
  // Both PINs on one handle: the SO wrap is written.
  ASSERT_EQ(Login(UK_PIN_USER, kUser, so), UKR_OK);
  EXPECT_FALSE(ReadSettings(m_key + "/pins.conf")["so.wrap"].empty());
  Lib()->CloseDevice(so);
  UK_HANDLE reset = Open("alice");
  ASSERT_EQ(Login(UK_PIN_SO, kSo, reset), UKR_OK);
  ASSERT_EQ(Lib()->ResetUserPIN(reset, 1, 1, reinterpret_cast<const uint8_t*>("111111"), 6), UKR_OK);
  ASSERT_EQ(Login(UK_PIN_USER, "111111", reset), UKR_OK);
  EXPECT_EQ(SignAndVerify(rec, reset), UKR_OK);
  EXPECT_EQ(Slurp(m_key + "/keys/3.key"), sealed);
}

// A changed byte anywhere in a sealed key file, or in the token key's wrap,
// makes the operation fail with the storage code: no crash, no wrong key.
TEST_F(ukeyAtRest, TamperedSealedBytesFailCleanly) {
  UK_CONTAINER_RECORD rec = ImportSm2();
  ASSERT_EQ(Lib()->CloseDevice(h), UKR_OK);
  const std::string keyPath = m_key + "/keys/3.key", pinsPath = m_key + "/pins.conf";
  const std::string goodKey = Slurp(keyPath), goodPins = Slurp(pinsPath);
  ASSERT_GT(goodKey.size(), 40u);
  struct Case {
    const char* what;
    std::function<void()> damage;
    UK_RV login, sign;
  } cases[] = {
      {"magic",
       [&] {
         std::string k = goodKey;
         k[0] ^= 1;
         Spill(keyPath, k);
       },
       UKR_OK, UKR_STORAGE},
      {"nonce",
       [&] {
         std::string k = goodKey;
         k[9] ^= 1;
         Spill(keyPath, k);
       },
       UKR_OK, UKR_STORAGE},
      {"ciphertext",
       [&] {
         std::string k = goodKey;
         k[k.size() / 2] ^= 0x80;
         Spill(keyPath, k);
       },
       UKR_OK, UKR_STORAGE},
      {"tag",
       [&] {
         std::string k = goodKey;
         k.back() ^= 1;
         Spill(keyPath, k);
       },
       UKR_OK, UKR_STORAGE},
      {"truncated", [&] { Spill(keyPath, goodKey.substr(0, 20)); }, UKR_OK, UKR_STORAGE},
      {"user wrap",
       [&] {
         auto kv = ReadSettings(pinsPath);
         std::string& w = kv["user.wrap"];
         w[40] = w[40] == '0' ? '1' : '0';
         WriteSettings(pinsPath, kv);
       },
       UKR_STORAGE, UKR_SECURITY_STATUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    UK_HANDLE t = Open("alice");
    EXPECT_EQ(Login(UK_PIN_USER, kUser, t), c.login);
    EXPECT_EQ(SignAndVerify(rec, t), c.sign);
    Lib()->CloseDevice(t);
    Spill(keyPath, goodKey);
    Spill(pinsPath, goodPins);
  }
  // A sealed key copied over the file of another place is refused there.
  UK_HANDLE t = Open("alice");
  ASSERT_EQ(Login(UK_PIN_USER, kUser, t), UKR_OK);
  UK_CONTAINER_RECORD other{};
  std::strcpy(other.szName, "other");
  ASSERT_EQ(Lib()->CreateContainer(t, &other), UKR_OK);
  ASSERT_EQ(Lib()->GenerateKeyPair(t, UK_ALG_SM2, 256, 0, 0, other.abSignaturePublic, other.abSignaturePrivate),
            UKR_OK);
  ASSERT_EQ(Lib()->ReadContainer(t, &other), UKR_OK);
  Spill(m_key + "/keys/" + std::to_string(other.abSignaturePrivate[1]) + ".key", goodKey);
  EXPECT_EQ(SignAndVerify(other, t), UKR_STORAGE);
}

// A handle that logged in before another one re-initialised the key holds a
// token key the folder no longer has: it must not seal a new key under it
// (nobody could ever open that key again). It answers "login needed", and a
// login with the new PIN works with the new token key.
TEST_F(ukeyAtRest, ALoginFromBeforeAReinitialisationSealsNothing) {
  ASSERT_EQ(Login(UK_PIN_USER, kUser), UKR_OK);
  UK_HANDLE admin = Open("alice");
  ASSERT_EQ(Lib()->PrepareInit(admin, admin, reinterpret_cast<const uint8_t*>(kSo.data()), 8), UKR_OK);
  ASSERT_EQ(Lib()->InitToken(admin, reinterpret_cast<const uint8_t*>(kSo.data()), 8, 6,
                             reinterpret_cast<const uint8_t*>("654321"), 6, 6, "fresh", 0),
            UKR_OK);
  UK_CONTAINER_RECORD rec{};
  std::strcpy(rec.szName, "late");
  ASSERT_EQ(Lib()->CreateContainer(h, &rec), UKR_OK);  // still logged in on this handle
  EXPECT_EQ(Lib()->GenerateKeyPair(h, UK_ALG_SM2, 256, 0, 0, rec.abSignaturePublic, rec.abSignaturePrivate),
            UKR_SECURITY_STATUS);
  Bytes d = FromHex(kSm2D);
  UK_SM2_PRIVATE_KEY_BLOB blob{256, d.data()};
  EXPECT_EQ(Lib()->ImportPrivateKey(h, UK_ALG_SM2, rec.abSignaturePrivate, &blob), UKR_SECURITY_STATUS);
  ASSERT_EQ(Login(UK_PIN_USER, "654321"), UKR_OK);
  ASSERT_EQ(Lib()->ImportPrivateKey(h, UK_ALG_SM2, rec.abSignaturePrivate, &blob), UKR_OK);
  ASSERT_EQ(Lib()->ReadContainer(h, &rec), UKR_OK);
  UK_HANDLE later = Open("alice");
  ASSERT_EQ(Login(UK_PIN_USER, "654321", later), UKR_OK);
  EXPECT_EQ(SignAndVerify(rec, later), UKR_OK);
}

// The PKCS#11 module's unattended login hands the device library the PIN
// itself (decoded from SNJ_ZZBQ<serial>), so it unlocks the sealed keys like a
// typed PIN: the module signs after a login with the PIN marker alone.
TEST_F(ukeyAtRest, TheModulesUnattendedLoginUnlocksTheSealedKeys) {
  UK_CONTAINER_RECORD rec = ImportSm2();
  // base64(Triple-DES-ECB(PIN padded with zeros)) under the module's default key.
  const std::string pinKey = "9Z8x7C6V5B4N3M2L";
  uint8_t k3[24], padded[8] = {}, enc[8], b64[16];
  std::memcpy(k3, pinKey.data(), 16);
  std::memcpy(k3 + 16, pinKey.data(), 8);
  std::memcpy(padded, kUser.data(), 6);
  ossl::EvpCipherCtxPtr des(EVP_CIPHER_CTX_new());
  int n = 0;
  EVP_EncryptInit_ex(des.get(), EVP_des_ede3_ecb(), nullptr, k3, nullptr);
  EVP_CIPHER_CTX_set_padding(des.get(), 0);
  EVP_EncryptUpdate(des.get(), enc, &n, padded, 8);
  EVP_EncodeBlock(b64, enc, 8);
  setenv("SNJ_ZZBQSN-alice", reinterpret_cast<char*>(b64), 1);
  setenv("ORVA_P11_LOG", "off", 1);

  void* so = dlopen((OutDir() + "/libORVA_UKEY_P11.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(so, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR m = nullptr;
  ASSERT_EQ(getList(&m), CKR_OK);
  ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  ASSERT_EQ(m->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_BYTE marker[10] = {0x01, 0x08, '4', '0', '9', '6', '2', '7', '3', '1'};
  ASSERT_EQ(m->C_Login(s, CKU_USER, marker, sizeof marker), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(m->C_FindObjectsInit(s, tmpl, 1), CKR_OK);
  ASSERT_EQ(m->C_FindObjects(s, &key, 1, &found), CKR_OK);
  m->C_FindObjectsFinal(s);
  ASSERT_EQ(found, 1u);
  CK_MECHANISM sm2Sign{0x10002, nullptr, 0};  // SM2 over a ready digest
  Bytes e(32, 0x42);
  uint8_t sig[64];
  CK_ULONG sigLen = sizeof sig;
  ASSERT_EQ(m->C_SignInit(s, &sm2Sign, key), CKR_OK);
  EXPECT_EQ(m->C_Sign(s, e.data(), 32, sig, &sigLen), CKR_OK);
  m->C_Finalize(nullptr);
  unsetenv("SNJ_ZZBQSN-alice");
  ASSERT_EQ(sigLen, 64u);
  // The signature checks out with the key's public half, on the device
  // library (the module's C_Finalize finalised it, closing our handle).
  h = Open("alice");
  const UK_ASYM_KEY_SPEC publicKey = Sm2Key(UK_USAGE_VERIFY, rec.abSignaturePublic);
  UK_HANDLE k = nullptr;
  ASSERT_EQ(Lib()->AsymKeyInit(h, &publicKey, &k), UKR_OK);
  EXPECT_EQ(Lib()->PubkeyVerify(k, UK_SIGN_GIVEN, 0, e.data(), 32, sig, 64), UKR_OK);
  Lib()->AsymKeyFinal(k);
}

}  // namespace
