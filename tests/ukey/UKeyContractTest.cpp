// The device library contract, exercised through dlopen as the token modules
// use it. Cryptographic results are checked against OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "UKeyTestSupport.h"
#include "devlib/UKeyDeviceLock.h"
#include "paxlet/OpenSslPtr.h"

using namespace uktest;

namespace {

// Raw PIN bytes with no terminator, so every call passes the length explicitly: 6 for the user PIN
// and 8 for the SO PIN.
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
const uint8_t kSoPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};

using PkeyPtr = ossl::EvpPkeyPtr;

// Parses the first public key in a PEM string. It returns an empty pointer when the text holds
// none, and callers check for that with ASSERT_TRUE before using the key.
PkeyPtr PemPublic(const std::string& pem) {
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Sizes the buffer for the largest digest OpenSSL supports, then shrinks it to the length
// EVP_Digest reports. For example, SHA-256 leaves 32 of the EVP_MAX_MD_SIZE bytes.
Bytes Digest(const EVP_MD* md, const std::string& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Each test starts with a plugged key named alice and an open handle h. The helpers wrap library
// calls in EXPECT checks, so a failing step is reported but the test still carries on with
// whatever the call returned.
class ukeyContract : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    MakeKey("alice");
    h = Open("alice");
    ASSERT_NE(h, nullptr);
  }
  // rec{} zero-fills the record, so the copied name is zero-terminated as long as it is shorter
  // than szName. The record is returned even when the expected code is an error. On
  // UKR_CONTAINER_EXISTS the library fills in the existing container, which the duplicate check in
  // ContainersCreate525AndFieldMasks compares byte for byte.
  UK_CONTAINER_RECORD NewContainer(const std::string& name, UK_RV expect = UKR_OK) {
    UK_CONTAINER_RECORD rec{};
    std::memcpy(rec.szName, name.data(), name.size());
    EXPECT_EQ(Lib()->CreateContainer(h, &rec), expect);
    return rec;
  }
  // Generates a pair and returns the container as the key now records it.
  UK_CONTAINER_RECORD KeyPair(const std::string& container, uint32_t alg, uint32_t bits, bool signature) {
    // Generation needs the user login, so the helper logs in first. It then rereads the container,
    // because GenerateKeyPair records the algorithm and size code in the container and the
    // caller's copy would not show them.
    EXPECT_EQ(LoginUser(h), UKR_OK);
    UK_CONTAINER_RECORD rec = NewContainer(container);
    uint8_t* pub = signature ? rec.abSignaturePublic : rec.abExchangePublic;
    uint8_t* priv = signature ? rec.abSignaturePrivate : rec.abExchangePrivate;
    EXPECT_EQ(Lib()->GenerateKeyPair(h, alg, bits, 0, 0, pub, priv), UKR_OK);
    EXPECT_EQ(Lib()->ReadContainer(h, &rec), UKR_OK);
    return rec;
  }
  // Asks ukeyctl, running as a separate process, for the pair's public key and parses its standard
  // output as PEM. A failed run gives an empty pointer.
  PkeyPtr PublicOf(const std::string& container, bool signature) {
    RunResult r = Ukeyctl({"pubkey", "alice", "--container", container, "--pair", signature ? "sign" : "exchange"});
    EXPECT_EQ(r.status, 0) << r.err;
    return PemPublic(r.out);
  }
  // keyLen is the modulus size in bytes for RSA (256 for RSA-2048); the SM2 callers pass 0. On a
  // refused init the handle stays null after the failure is reported.
  UK_HANDLE KeyHandle(uint8_t alg, uint8_t usage, uint8_t op, const uint8_t* fileId, uint32_t keyLen) {
    UK_ASYM_KEY_SPEC keySpec{};
    keySpec.byAlgorithm = alg;
    keySpec.byUsage = usage;
    keySpec.byOperation = op;
    keySpec.pbKeyFileId = fileId;
    keySpec.ulKeyLen = keyLen;
    UK_HANDLE k = nullptr;
    EXPECT_EQ(Lib()->AsymKeyInit(h, &keySpec, &k), UKR_OK);
    return k;
  }
  // Every reply is expected to be at least 4 bytes, error replies included, and the whole reply is
  // returned with its trailing status word. Callers strip the two leading bytes and the two status
  // bytes themselves.
  Bytes Apdu(const Bytes& cmd, UK_RV expect = UKR_OK) {
    uint8_t resp[1024];
    uint32_t len = sizeof resp;
    EXPECT_EQ(Lib()->SendAPDUCmd(h, cmd.data(), static_cast<uint32_t>(cmd.size()), resp, &len), expect);
    EXPECT_GE(len, 4u);
    return Bytes(resp, resp + len);
  }
  UK_HANDLE h = nullptr;
};

// The function list is read as an array of 81 pointers. Each index in the listed table must be
// filled and every other index, including slot 0, must be null.
TEST_F(ukeyContract, FunctionListFillsEveryListedSlotAndExportsOnlyTheEntry) {
  const int listed[] = {1,  2,  3,  4,  5,  7,  8,  9,  10, 24, 25, 27, 28, 29, 32, 34, 35, 37,
                        41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                        59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 76, 77, 78, 79, 80};
  // This reinterpretation relies on every entry of the function list being a plain function
  // pointer laid out like a void pointer.
  void* const* slots = reinterpret_cast<void* const*>(Lib());
  for (int i = 0; i <= 80; ++i) {
    bool isListed = std::find(std::begin(listed), std::end(listed), i) != std::end(listed);
    EXPECT_EQ(slots[i] != nullptr, isListed) << "slot " << i;
  }
  // RTLD_NOLOAD only returns a handle if the library is already loaded, as Lib() has done. The
  // matching dlclose just drops this extra reference.
  void* so = dlopen((OutDir() + "/" UK_LIBRARY_FILE).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(so, nullptr);
  // A mangled C++ symbol of the library must not resolve through dlsym, so C++ internals stay
  // hidden behind the C entry point.
  EXPECT_EQ(dlsym(so,
                  "_ZN4ukey10KeyFolder6CreateERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
                  "14DeviceSettingsES8_S8_j"),
            nullptr);
  dlclose(so);
}

TEST_F(ukeyContract, EnumeratesCheckAndOpensPluggedKeysAndMakesTheDeviceLock) {
  // With bob added there are two keys. Enumeration with a null buffer only reports that count.
  MakeKey("bob");
  uint32_t count = 0;
  ASSERT_EQ(Lib()->UK_USB_EnumDevice(nullptr, &count), UKR_OK);
  EXPECT_EQ(count, 2u);
  char cells[4][UK_DEVICE_NAME_CELL];
  // A buffer too small for every key is not an error here. Enumeration fills what fits, sets count
  // to the cells written, and returns UKR_OK. GetAlgList, by contrast, answers
  // UKR_BUFFER_TOO_SMALL.
  count = 1;  // room for one cell only
  ASSERT_EQ(Lib()->UK_USB_EnumDevice(&cells[0][0], &count), UKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(cells[0], "ukey:alice");
  count = 4;
  ASSERT_EQ(Lib()->UK_USB_EnumDevice(&cells[0][0], &count), UKR_OK);
  EXPECT_STREQ(cells[1], "ukey:bob");

  EXPECT_EQ(Lib()->CheckDevice("ukey:bob"), UKR_OK);
  // An unknown key, a name without the ukey: prefix, a name with a parent-directory step, an empty
  // key name and an empty string are each answered as a removed device, not as a bad argument.
  for (const char* bad : {"ukey:carol", "bob", "ukey:../ukeys/bob", "ukey:", ""})
    EXPECT_EQ(Lib()->CheckDevice(bad), UKR_DEVICE_REMOVED) << bad;
  UK_HANDLE other = nullptr;
  EXPECT_EQ(Lib()->OpenDevice("ukey:carol", &other), UKR_DEVICE_REMOVED);
  EXPECT_EQ(Lib()->SelectApp(h), UKR_OK);

  // Opening a handle must leave the device's named mutex on disk. The message on failure prints
  // the path built from the name Global\alice.
  struct stat st;
  EXPECT_EQ(stat(devlib::NamedMutexPath(devlib::DeviceMutexName("ukey:alice")).c_str(), &st), 0)
      << devlib::NamedMutexPath("Global\\alice");
  // The backslash in the mutex name is percent-encoded as %5C in the file path.
  EXPECT_NE(devlib::NamedMutexPath(devlib::DeviceMutexName("ukey:alice")).find("Global%5Calice"), std::string::npos);

  EXPECT_EQ(Lib()->CloseDevice(h), UKR_OK);
  // A handle is dead after its first close: closing it again and any later call on it give
  // UKR_INVALID_HANDLE.
  EXPECT_EQ(Lib()->CloseDevice(h), UKR_INVALID_HANDLE);
  EXPECT_EQ(Lib()->SelectApp(h), UKR_INVALID_HANDLE);
}

TEST_F(ukeyContract, DeviceInformationLabelAlgorithmsAndSerialApdu) {
  // The request code passed in must come back unchanged next to the filled-in serial and hardware
  // version.
  UK_DEVICE_INFO info{};
  info.byRequest = UK_DEVINFO_REQUEST_HASHCAP;
  ASSERT_EQ(Lib()->GetDevInfo(h, &info), UKR_OK);
  EXPECT_EQ(info.byRequest, UK_DEVINFO_REQUEST_HASHCAP);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.abSerial), info.ulSerialLen), "SN-alice");
  EXPECT_EQ(info.byHwMajor, 1);
  // A key made without --key-hashes must not claim that it hashes data itself.
  EXPECT_EQ(info.ulCapabilities & UK_CAP_KEY_HASHES_DATA, 0u);

  MakeKey("hasher", {"--key-hashes", "--algs", "sm2,sm3"});
  UK_HANDLE h2 = Open("hasher");
  ASSERT_EQ(Lib()->GetDevInfo(h2, &info), UKR_OK);
  EXPECT_NE(info.ulCapabilities & UK_CAP_KEY_HASHES_DATA, 0u);
  // With room for one algorithm the call fails and stores the needed count, 2, in n. The second
  // call reuses that n as its capacity and succeeds.
  uint32_t algs[32], n = 1;
  EXPECT_EQ(Lib()->GetAlgList(h2, algs, &n), UKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(Lib()->GetAlgList(h2, algs, &n), UKR_OK);
  EXPECT_EQ(std::vector<uint32_t>(algs, algs + n), (std::vector<uint32_t>{UK_ALG_SM2, UK_ALG_SM3}));

  char label[64];
  // On a buffer too small, len is set to the size needed, so a caller can query and retry.
  uint32_t len = 3;
  EXPECT_EQ(Lib()->GetLabel(h, label, &len), UKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6u);
  ASSERT_EQ(Lib()->SetLabel(h, "Tender key", 10), UKR_OK);
  len = sizeof label;
  ASSERT_EQ(Lib()->GetLabel(h, label, &len), UKR_OK);
  EXPECT_STREQ(label, "Tender key");
  // The returned length counts only the label's characters: "Tender key" gives 10, although the
  // buffer also holds a terminator, as the STREQ check needs.
  EXPECT_EQ(len, 10u);
  // A 64-character label is refused outright and not truncated.
  EXPECT_EQ(Lib()->SetLabel(h, std::string(64, 'x').c_str(), 64), UKR_ARGUMENTS_BAD);

  // B0 61 00 00 3F: 2 leading bytes, the serial, 90 00.
  Bytes resp = Apdu({0xB0, 0x61, 0x00, 0x00, 0x3F});
  // The serial sits between the two leading bytes and the 90 00 status word at the end.
  EXPECT_EQ(Bytes(resp.begin() + 2, resp.end() - 2), Bytes({'S', 'N', '-', 'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(Bytes(resp.end() - 2, resp.end()), Bytes({0x90, 0x00}));
}

// The PIN state machine: wrong tries count down, the last one locks, the
// administrator unblocks through the B0 22 APDU.
TEST_F(ukeyContract, PinRetriesLockOutAndUnblock) {
  // Six wrong tries in total: each reports the tries still left (5, 4, 3, 2, 1, 0), and the loop
  // stops after the one that reports 0.
  const uint8_t wrong[] = {'0', '0', '0', '0', '0', '0'};
  for (uint32_t left = 5;; --left) {
    EXPECT_EQ(Lib()->Login(h, UK_PIN_USER, UK_PIN_USER, wrong, 6), UKR_PIN_WRONG(left));
    if (left == 0) break;
  }
  // Once no tries are left, even the right PIN is answered as blocked, and the retry limit of 6 is
  // still reported.
  EXPECT_EQ(Lib()->Login(h, UK_PIN_USER, UK_PIN_USER, kUserPin, 6), UKR_PIN_BLOCKED);
  uint32_t info = 0;
  ASSERT_EQ(Lib()->GetRetryTimes(h, UK_PIN_USER, UK_PIN_USER, &info), UKR_OK);
  EXPECT_EQ(UK_RETRY_LEFT(info), 0u);
  EXPECT_EQ(UK_RETRY_LIMIT(info), 6u);

  // The unblock APDU's Lc of 06 announces the six new PIN bytes that follow.
  Bytes unblock = {0xB0, 0x22, 0x00, 0x01, 0x06, '6', '5', '4', '3', '2', '1'};
  Apdu(unblock, UKR_SECURITY_STATUS);  // administrator not logged in
  ASSERT_EQ(Lib()->Login(h, UK_PIN_SO, UK_PIN_SO, kSoPin, 8), UKR_OK);
  Apdu(unblock);
  const uint8_t newPin[] = {'6', '5', '4', '3', '2', '1'};
  EXPECT_EQ(Lib()->Login(h, UK_PIN_USER, UK_PIN_USER, newPin, 6), UKR_OK);
  ASSERT_EQ(Lib()->GetRetryTimes(h, UK_PIN_USER, UK_PIN_USER, &info), UKR_OK);
  EXPECT_EQ(UK_RETRY_LEFT(info), 6u);
  // A user PIN set by the SO through unblock is flagged as the issuer's PIN until the user changes
  // it.
  EXPECT_NE(info & UK_RETRY_DEFAULT_PIN, 0u);

  // Changing the PIN clears the issuer-PIN flag; a wrong old PIN costs a try.
  EXPECT_EQ(Lib()->ModifyPIN(h, UK_PIN_USER, UK_PIN_USER, wrong, 6, kUserPin, 6), UKR_PIN_WRONG(5));
  // A wrong old PIN cost one try just before, and the successful change restores the full 6.
  ASSERT_EQ(Lib()->ModifyPIN(h, UK_PIN_USER, UK_PIN_USER, newPin, 6, kUserPin, 6), UKR_OK);
  ASSERT_EQ(Lib()->GetRetryTimes(h, UK_PIN_USER, UK_PIN_USER, &info), UKR_OK);
  EXPECT_EQ(info & UK_RETRY_DEFAULT_PIN, 0u);
  EXPECT_EQ(UK_RETRY_LEFT(info), 6u);

  // B0 99 logs everybody out; ResetUserPIN then needs the SO again.
  Apdu({0xB0, 0x99, 0x00, 0x00});
  // B0 99 dropped the SO login as well, so resetting the user PIN is refused.
  EXPECT_EQ(Lib()->ResetUserPIN(h, 1, 1, newPin, 6), UKR_SECURITY_STATUS);
  // PIN type 3 is unknown, and the two type arguments must agree; either fault gives the P1/P2
  // error rather than a PIN check.
  EXPECT_EQ(Lib()->Login(h, 3, 3, kUserPin, 6), UKR_INCORRECT_P1P2);
  EXPECT_EQ(Lib()->Login(h, UK_PIN_USER, UK_PIN_SO, kUserPin, 6), UKR_INCORRECT_P1P2);

  // InitToken without a user PIN leaves no user PIN at all.
  EXPECT_EQ(Lib()->InitToken(h, kSoPin, 8, 10, nullptr, 0, 10, "fresh", 0), UKR_CONDITIONS);
  // InitToken is refused with UKR_CONDITIONS until PrepareInit has run on the handle with the SO
  // PIN.
  ASSERT_EQ(Lib()->PrepareInit(h, h, kSoPin, 8), UKR_OK);
  ASSERT_EQ(Lib()->InitToken(h, kSoPin, 8, 10, nullptr, 0, 10, "fresh", 0), UKR_OK);
  // After the re-initialisation without a user PIN, both login and retry queries for the user
  // report that no such PIN exists. The SO keeps the new limit of 10.
  EXPECT_EQ(Lib()->Login(h, UK_PIN_USER, UK_PIN_USER, kUserPin, 6), UKR_PIN_NOT_FOUND);
  EXPECT_EQ(Lib()->GetRetryTimes(h, UK_PIN_USER, UK_PIN_USER, &info), UKR_PIN_NOT_FOUND);
  ASSERT_EQ(Lib()->GetRetryTimes(h, UK_PIN_SO, UK_PIN_SO, &info), UKR_OK);
  EXPECT_EQ(UK_RETRY_LIMIT(info), 10u);
}

TEST_F(ukeyContract, ChangesNeedTheUserLogin) {
  // The refused create still returns a record, and its pair file ids are passed to
  // GenerateKeyPair, which the missing login refuses as well.
  UK_CONTAINER_RECORD rec = NewContainer("c", UKR_SECURITY_STATUS);
  UK_DATA_OBJECT_RECORD obj{};
  std::strcpy(obj.szLabel, "x");
  EXPECT_EQ(Lib()->CreateDataObj(h, &obj), UKR_SECURITY_STATUS);
  EXPECT_EQ(Lib()->GenerateKeyPair(h, UK_ALG_SM2, 256, 0, 0, rec.abSignaturePublic, rec.abSignaturePrivate),
            UKR_SECURITY_STATUS);
  ASSERT_EQ(LoginUser(h), UKR_OK);
  rec = NewContainer("c");
  // A container made while logged in cannot be renamed or deleted once the user logs out.
  ASSERT_EQ(Lib()->Logout(h, UK_PIN_USER, UK_PIN_USER), UKR_OK);
  EXPECT_EQ(Lib()->WriteContainer(h, &rec, UK_CONTAINER_NAME), UKR_SECURITY_STATUS);
  EXPECT_EQ(Lib()->DeleteContainer(h, &rec), UKR_SECURITY_STATUS);
}

TEST_F(ukeyContract, ContainersCreate525AndFieldMasks) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_CONTAINER_RECORD a = NewContainer("first");
  // The first container takes index 1. The file-id checks pin the numbers the key gives its
  // exchange public and signature private files.
  EXPECT_EQ(a.byIndex, 1);
  EXPECT_EQ(a.abExchangePublic[1], 2);
  EXPECT_EQ(a.abSignaturePrivate[1], 3);
  EXPECT_EQ(a.abSignatureCert[0], UK_FILE_CERTIFICATE);
  // A duplicate name is refused, and the record comes back identical to the existing container's.
  UK_CONTAINER_RECORD again = NewContainer("first", UKR_CONTAINER_EXISTS);
  EXPECT_EQ(std::memcmp(&again, &a, sizeof a), 0);

  // One table, one body: each mask changes its fields and nothing else.
  struct Case {
    uint32_t mask;
    bool name, id, header;
  } cases[] = {{UK_CONTAINER_NAME, true, false, false},
               {UK_CONTAINER_ID, false, true, false},
               {UK_CONTAINER_HEADER, false, false, true},
               {UK_CONTAINER_NAME | UK_CONTAINER_ID | UK_CONTAINER_HEADER, true, true, true}};
  // Each case starts from a fresh container, changes every field, and writes with one mask. Fields
  // outside the mask must keep their creation values (the name, an empty id, algorithm 0 and size
  // code 0). The pair file id never changes.
  for (const Case& c : cases) {
    UK_CONTAINER_RECORD before = NewContainer("masked" + std::to_string(c.mask));
    UK_CONTAINER_RECORD w = before;
    std::snprintf(w.szName, sizeof w.szName, "renamed%u", c.mask);
    w.byIdLen = 3;
    std::memcpy(w.abId, "ID!", 3);
    w.byAlgorithm = UK_ALG_RSA;
    w.byExchangeSize = 2;
    w.abExchangePublic[1] = 0x77;  // file IDs belong to the key
    ASSERT_EQ(Lib()->WriteContainer(h, &w, c.mask), UKR_OK);
    UK_CONTAINER_RECORD r{};
    // ReadContainer addresses the container by index only, so the record starts empty apart from
    // byIndex.
    r.byIndex = before.byIndex;
    ASSERT_EQ(Lib()->ReadContainer(h, &r), UKR_OK);
    EXPECT_EQ(std::string(r.szName), c.name ? std::string(w.szName) : std::string(before.szName)) << c.mask;
    EXPECT_EQ(r.byIdLen, c.id ? 3 : 0) << c.mask;
    EXPECT_EQ(r.byAlgorithm, c.header ? UK_ALG_RSA : 0) << c.mask;
    EXPECT_EQ(r.byExchangeSize, c.header ? 2 : 0) << c.mask;
    EXPECT_EQ(r.abExchangePublic[1], before.abExchangePublic[1]) << c.mask;
    // Deleting each masked container frees its place, so the loop does not use up the eight places
    // before the fill below.
    ASSERT_EQ(Lib()->DeleteContainer(h, &r), UKR_OK);
  }
  UK_CONTAINER_RECORD dup = a;
  std::strcpy(dup.szName, "first");
  UK_CONTAINER_RECORD second = NewContainer("second");
  std::strcpy(second.szName, "first");
  // Renaming to a name already in use is refused just like creating a duplicate.
  EXPECT_EQ(Lib()->WriteContainer(h, &second, UK_CONTAINER_NAME), UKR_CONTAINER_EXISTS);
  // A mask bit outside the known fields is refused as a bad argument.
  EXPECT_EQ(Lib()->WriteContainer(h, &second, 0x80000), UKR_ARGUMENTS_BAD);

  // first, second and fill3 to fill8 make eight containers, so the ninth is refused with
  // UKR_NO_SPACE. The enumeration then lists those eight.
  for (int i = 3; i <= 8; ++i) NewContainer("fill" + std::to_string(i));
  NewContainer("ninth", UKR_NO_SPACE);
  UK_CONTAINER_RECORD all[UK_MAX_CONTAINERS];
  uint32_t n = UK_MAX_CONTAINERS;
  ASSERT_EQ(Lib()->EnumContainer(h, all, &n), UKR_OK);
  EXPECT_EQ(n, 8u);
  EXPECT_STREQ(all[0].szName, "first");
  UK_CONTAINER_RECORD gone{};
  // The record names no container and holds only index 2, so deletion goes by index alone.
  gone.byIndex = 2;
  ASSERT_EQ(Lib()->DeleteContainer(h, &gone), UKR_OK);
  EXPECT_EQ(Lib()->ReadContainer(h, &gone), UKR_NOT_FOUND);
}

TEST_F(ukeyContract, ClearingASizeCodeDropsThePairsKeys) {
  UK_CONTAINER_RECORD rec = KeyPair("c", UK_ALG_SM2, 256, true);
  EXPECT_EQ(rec.byAlgorithm, UK_ALG_SM2);
  EXPECT_EQ(rec.bySignatureSize, 1);
  // The SM2 signature pair has size code 1, and its private file carries the SM2 private-key file
  // type.
  EXPECT_EQ(rec.abSignaturePrivate[0], UK_FILE_SM2_PRIVATE);
  // The other pair cannot take a key of the other algorithm.
  EXPECT_EQ(Lib()->GenerateKeyPair(h, UK_ALG_RSA, 1024, 0, 0, rec.abExchangePublic, rec.abExchangePrivate),
            UKR_CONDITIONS);
  // Writing the header with the signature size code at 0 drops that pair's keys. Opening the
  // private key afterwards finds nothing.
  rec.bySignatureSize = 0;
  ASSERT_EQ(Lib()->WriteContainer(h, &rec, UK_CONTAINER_HEADER), UKR_OK);
  UK_ASYM_KEY_SPEC keySpec{};
  keySpec.byAlgorithm = UK_ALG_SM2;
  keySpec.byUsage = UK_USAGE_SIGN;
  keySpec.byOperation = UK_KEYOP_PKCS1;
  keySpec.pbKeyFileId = rec.abSignaturePrivate;
  UK_HANDLE k = nullptr;
  EXPECT_EQ(Lib()->AsymKeyInit(h, &keySpec, &k), UKR_NOT_FOUND);
}

TEST_F(ukeyContract, RsaPaddedAndRawSigningAndDecryption) {
  UK_CONTAINER_RECORD rec = KeyPair("r", UK_ALG_RSA, 2048, false);
  // A 2048-bit RSA pair is recorded with size code 2.
  ASSERT_EQ(rec.byExchangeSize, 2);
  PkeyPtr pub = PublicOf("r", false);
  ASSERT_TRUE(pub);

  // PKCS#1 signing of a DigestInfo block, checked by OpenSSL as SHA-256 RSA.
  const std::string msg = "bid document";
  Bytes hash = Digest(EVP_sha256(), msg);
  // 19 bytes of DigestInfo header followed by the 32-byte SHA-256 hash give a 51-byte block. The
  // key pads and signs this block as given.
  Bytes block = FromHex("3031300d060960864801650304020105000420");
  block.insert(block.end(), hash.begin(), hash.end());
  UK_HANDLE k = KeyHandle(UK_ALG_RSA, UK_USAGE_SIGN, UK_KEYOP_PKCS1, rec.abExchangePrivate, 256);
  uint8_t sig[256];
  uint32_t sigLen = 0;
  // A null output buffer is a size query: it succeeds and reports 256, the modulus length of
  // RSA-2048.
  ASSERT_EQ(Lib()->PrikeySign(k, 0, 0, block.data(), static_cast<uint32_t>(block.size()), nullptr, &sigLen), UKR_OK);
  EXPECT_EQ(sigLen, 256u);
  ASSERT_EQ(Lib()->PrikeySign(k, 0, 0, block.data(), static_cast<uint32_t>(block.size()), sig, &sigLen), UKR_OK);
  EXPECT_EQ(Lib()->AsymKeyFinal(k), UKR_OK);
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub.get()), 1);
  // OpenSSL accepts the signature as SHA-256 with PKCS#1 v1.5 over the message itself, so the
  // key's PKCS#1 mode applies type-1 padding to the DigestInfo.
  EXPECT_EQ(EVP_DigestVerify(md.get(), sig, sigLen, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);

  // The raw operation on the same padded block gives the same signature.
  Bytes padded(256, 0xFF);
  // The type-1 block is built by hand: 00 01, then FF bytes, a 00 separator and the block. For a
  // 51-byte block the separator lands at index 256 - 51 - 1 = 204.
  padded[0] = 0x00;
  padded[1] = 0x01;
  padded[256 - block.size() - 1] = 0x00;
  std::copy(block.begin(), block.end(), padded.end() - block.size());
  k = KeyHandle(UK_ALG_RSA, UK_USAGE_SIGN, UK_KEYOP_RAW, rec.abExchangePrivate, 256);
  uint8_t raw[256];
  uint32_t rawLen = sizeof raw;
  ASSERT_EQ(Lib()->PrikeySign(k, 0, 0, padded.data(), 256, raw, &rawLen), UKR_OK);
  // The raw operation applies the private key to the exact 256 bytes it is given, so the
  // hand-padded block must reproduce the PKCS#1 signature.
  EXPECT_EQ(Bytes(raw, raw + rawLen), Bytes(sig, sig + sigLen));
  rawLen = sizeof raw;
  // Raw input must be exactly the modulus length, so 255 bytes is refused with UKR_WRONG_LENGTH.
  EXPECT_EQ(Lib()->PrikeySign(k, 0, 0, padded.data(), 255, raw, &rawLen), UKR_WRONG_LENGTH);
  Lib()->AsymKeyFinal(k);

  // Decryption of OpenSSL's PKCS#1 v1.5 ciphertext; the raw mode returns the whole block.
  const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ossl::EvpPkeyCtxPtr ec(EVP_PKEY_CTX_new(pub.get(), nullptr));
  uint8_t ct[256];
  size_t ctLen = sizeof ct;
  ASSERT_EQ(EVP_PKEY_encrypt_init(ec.get()), 1);
  // EVP_PKEY_encrypt with no padding set uses RSA's default PKCS#1 v1.5 padding, giving a 256-byte
  // ciphertext.
  ASSERT_EQ(EVP_PKEY_encrypt(ec.get(), ct, &ctLen, secret, sizeof secret), 1);
  struct Case {
    uint8_t op;
    size_t expectLen;
  } cases[] = {{UK_KEYOP_PKCS1, 16}, {UK_KEYOP_RAW, 256}};
  for (const Case& c : cases) {
    k = KeyHandle(UK_ALG_RSA, UK_USAGE_DECRYPT, c.op, rec.abExchangePrivate, 256);
    uint8_t pt[256];
    uint32_t ptLen = sizeof pt;
    ASSERT_EQ(Lib()->PrikeyDec(k, 0, 0, ct, static_cast<uint32_t>(ctLen), pt, &ptLen), UKR_OK);
    ASSERT_EQ(ptLen, c.expectLen);
    EXPECT_EQ(Bytes(pt + ptLen - 16, pt + ptLen), Bytes(secret, secret + 16));
    if (c.op == UK_KEYOP_RAW) {
      EXPECT_EQ(pt[1], 0x02);  // the type-2 block itself
    }
    Lib()->AsymKeyFinal(k);
  }

  // Public-key operations need no login and round-trip through the private key.
  Lib()->Logout(h, UK_PIN_USER, UK_PIN_USER);
  // The verify handle is opened on the private key's file id, and verification works without a
  // login.
  k = KeyHandle(UK_ALG_RSA, UK_USAGE_VERIFY, UK_KEYOP_PKCS1, rec.abExchangePrivate, 256);
  EXPECT_EQ(Lib()->PubkeyVerify(k, 0, 0, block.data(), static_cast<uint32_t>(block.size()), sig, sigLen), UKR_OK);
  // Flipping one bit of the signature must give UKR_SIGNATURE_INVALID, not a general failure.
  sig[10] ^= 1;
  EXPECT_EQ(Lib()->PubkeyVerify(k, 0, 0, block.data(), static_cast<uint32_t>(block.size()), sig, sigLen),
            UKR_SIGNATURE_INVALID);
  Lib()->AsymKeyFinal(k);
  // AsymKeyInit still succeeds without a login (KeyHandle expects UKR_OK). The login is enforced
  // when PrikeySign runs.
  k = KeyHandle(UK_ALG_RSA, UK_USAGE_SIGN, UK_KEYOP_PKCS1, rec.abExchangePrivate, 256);
  sigLen = sizeof sig;
  EXPECT_EQ(Lib()->PrikeySign(k, 0, 0, block.data(), static_cast<uint32_t>(block.size()), sig, &sigLen),
            UKR_SECURITY_STATUS);
  Lib()->AsymKeyFinal(k);
}

// GB/T 32918.5 Annex A key and signature: the key verifies the published
// signature of "message digest" with the default signer ID.
TEST_F(ukeyContract, Sm2ImportedKeyVerifiesThePublishedSignatureAndRoundTrips) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_CONTAINER_RECORD rec = NewContainer("sm2");
  Bytes d = FromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  UK_SM2_PRIVATE_KEY_BLOB blob{256, d.data()};
  // Importing into the signature private file also fills the pair's public file, which
  // ExportPublicKey reads back as the published x and y.
  ASSERT_EQ(Lib()->ImportPrivateKey(h, UK_ALG_SM2, rec.abSignaturePrivate, &blob), UKR_OK);
  ASSERT_EQ(Lib()->ReadContainer(h, &rec), UKR_OK);
  uint8_t x[32], y[32];
  UK_PUBLIC_KEY_BLOB pubBlob{256, x, y};
  ASSERT_EQ(Lib()->ExportPublicKey(h, UK_ALG_SM2, rec.abSignaturePublic, &pubBlob), UKR_OK);
  EXPECT_EQ(Bytes(x, x + 32), FromHex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
  EXPECT_EQ(Bytes(y, y + 32), FromHex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"));

  Bytes rs = FromHex(
      "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
      "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
  const std::string msg = "message digest";
  // Passing UK_ALG_SM3 as the hash makes the library hash the message with SM3 and the default
  // signer ID before checking r and s.
  UK_HANDLE k = KeyHandle(UK_ALG_SM2, UK_USAGE_VERIFY, UK_KEYOP_PKCS1, rec.abSignaturePrivate, 0);
  EXPECT_EQ(Lib()->PubkeyVerify(k, 0, UK_ALG_SM3, reinterpret_cast<const uint8_t*>(msg.data()),
                                static_cast<uint32_t>(msg.size()), rs.data(), 64),
            UKR_OK);
  // Changing the last letter of the message must break the published signature.
  EXPECT_EQ(
      Lib()->PubkeyVerify(k, 0, UK_ALG_SM3, reinterpret_cast<const uint8_t*>("message digesT"), 14, rs.data(), 64),
      UKR_SIGNATURE_INVALID);
  Lib()->AsymKeyFinal(k);

  // A fresh signature over a digest e is checked by OpenSSL with the default ID.
  PkeyPtr pub = PublicOf("sm2", true);
  ASSERT_TRUE(pub);
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  // EVP_DigestVerifyInit hands back the key context inside md, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, pub.get()), 1);
  // The verifier is given the 16-byte default SM2 ID explicitly, so a match shows the library
  // hashed with that same ID.
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 1);
  k = KeyHandle(UK_ALG_SM2, UK_USAGE_SIGN, UK_KEYOP_PKCS1, rec.abSignaturePrivate, 0);
  uint8_t sig[64];
  uint32_t sigLen = sizeof sig;
  ASSERT_EQ(Lib()->PrikeySign(k, 0, UK_ALG_SM3, reinterpret_cast<const uint8_t*>(msg.data()),
                              static_cast<uint32_t>(msg.size()), sig, &sigLen),
            UKR_OK);
  // Mode 2 (the key hashes the message) needs the capability this key lacks.
  EXPECT_EQ(Lib()->PrikeySign(k, UK_SIGN_MESSAGE, 0, reinterpret_cast<const uint8_t*>(msg.data()),
                              static_cast<uint32_t>(msg.size()), sig, &sigLen),
            UKR_NOT_SUPPORTED);
  Lib()->AsymKeyFinal(k);
  // Convert r || s to DER for OpenSSL.
  ossl::EcdsaSigPtr es(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so they are not freed separately. r is the
  // first 32 bytes and s the last 32.
  ECDSA_SIG_set0(es.get(), BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  uint8_t* pDer = nullptr;
  int derLen = i2d_ECDSA_SIG(es.get(), &pDer);
  ossl::BufferPtr der(pDer);
  EXPECT_EQ(EVP_DigestVerify(md.get(), der.get(), static_cast<size_t>(derLen),
                             reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
            1);

  // Encryption to the key's public half and decryption on the key: 04 || x || y || C2 || C3.
  k = KeyHandle(UK_ALG_SM2, UK_USAGE_ENCRYPT, UK_KEYOP_PKCS1, rec.abSignaturePrivate, 0);
  const uint8_t plain[20] = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t ct[200];
  uint32_t ctLen = sizeof ct;
  ASSERT_EQ(Lib()->PubkeyEnc(k, 0, 0, plain, sizeof plain, ct, &ctLen), UKR_OK);
  // 20 plaintext bytes give 117: 1 byte of 04, 64 bytes of x and y, the 20-byte C2, and a 32-byte
  // SM3 C3.
  EXPECT_EQ(ctLen, sizeof plain + 97);
  EXPECT_EQ(ct[0], 0x04);
  Lib()->AsymKeyFinal(k);
  k = KeyHandle(UK_ALG_SM2, UK_USAGE_DECRYPT, UK_KEYOP_PKCS1, rec.abSignaturePrivate, 0);
  uint8_t back[64];
  uint32_t backLen = sizeof back;
  ASSERT_EQ(Lib()->PrikeyDec(k, 0, 0, ct, ctLen, back, &backLen), UKR_OK);
  EXPECT_EQ(Bytes(back, back + backLen), Bytes(plain, plain + sizeof plain));
  // With C3 altered, decryption must fail whatever the code, and must not return the plaintext as
  // a success.
  ct[ctLen - 1] ^= 1;  // C3 no longer matches
  backLen = sizeof back;
  EXPECT_NE(Lib()->PrikeyDec(k, 0, 0, ct, ctLen, back, &backLen), UKR_OK);
  Lib()->AsymKeyFinal(k);
  // The wrong algorithm for the key file is refused.
  UK_ASYM_KEY_SPEC keySpec{};
  keySpec.byAlgorithm = UK_ALG_RSA;
  keySpec.byUsage = UK_USAGE_SIGN;
  keySpec.byOperation = UK_KEYOP_PKCS1;
  keySpec.pbKeyFileId = rec.abSignaturePrivate;
  // An SM2 key file opened as RSA is refused at init with UKR_INCORRECT_DATA.
  EXPECT_EQ(Lib()->AsymKeyInit(h, &keySpec, &k), UKR_INCORRECT_DATA);
}

TEST_F(ukeyContract, HashesMatchKnownAnswers) {
  struct Case {
    uint32_t alg;
    std::string hex;
  } cases[] = {
      {UK_ALG_MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {UK_ALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {UK_ALG_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {UK_ALG_SM3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
  };
  for (const Case& c : cases) {
    UK_HANDLE hh = nullptr;
    ASSERT_EQ(Lib()->HashInit(h, c.alg, &hh), UKR_OK);
    // "abc" is fed as "a" then "bc", so the known answers also check that updates accumulate.
    ASSERT_EQ(Lib()->HashUpdate(hh, reinterpret_cast<const uint8_t*>("a"), 1), UKR_OK);
    ASSERT_EQ(Lib()->HashUpdate(hh, reinterpret_cast<const uint8_t*>("bc"), 2), UKR_OK);
    uint8_t out[64];
    uint32_t len = 0;
    ASSERT_EQ(Lib()->HashFinal(hh, nullptr, &len), UKR_OK);  // size query keeps the handle
    ASSERT_EQ(Lib()->HashFinal(hh, out, &len), UKR_OK);
    EXPECT_EQ(Bytes(out, out + len), FromHex(c.hex)) << c.alg;
    // A completed HashFinal frees the handle, so any later update gives UKR_INVALID_HANDLE.
    EXPECT_EQ(Lib()->HashUpdate(hh, out, 1), UKR_INVALID_HANDLE);
  }
  UK_HANDLE hh = nullptr;
  // An algorithm code the hash functions do not know is answered as not supported.
  EXPECT_EQ(Lib()->HashInit(h, 11, &hh), UKR_NOT_SUPPORTED);
}

// Every cipher, mode and padding against OpenSSL, fed in uneven pieces.
TEST_F(ukeyContract, SymmetricCiphersMatchOpenSsl) {
  struct Case {
    uint8_t alg;
    size_t keyLen;
    const EVP_CIPHER* ecb;
    const EVP_CIPHER* cbc;
  } cases[] = {
      {UK_ALG_DES, 8, EVP_des_ede3(), EVP_des_ede3_cbc()},    {UK_ALG_3DES, 16, EVP_des_ede3(), EVP_des_ede3_cbc()},
      {UK_ALG_3DES, 24, EVP_des_ede3(), EVP_des_ede3_cbc()},  {UK_ALG_AES, 16, EVP_aes_128_ecb(), EVP_aes_128_cbc()},
      {UK_ALG_AES, 32, EVP_aes_256_ecb(), EVP_aes_256_cbc()},
  };
  Bytes key(32), iv(16), data(100);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    for (uint8_t mode : {UK_SYM_ECB, UK_SYM_CBC}) {
      for (uint8_t padding : {UK_SYM_PKCS7_PADDING, UK_SYM_NO_PADDING}) {
        SCOPED_TRACE(testing::Message() << "alg " << int(c.alg) << " key " << c.keyLen << " mode " << int(mode)
                                        << " padding " << int(padding));
        // 37 bytes is not a block multiple, so padding is exercised. 96 is a multiple of both 8
        // and 16, as no-padding mode requires.
        size_t len = padding == UK_SYM_PKCS7_PADDING ? 37 : 96;
        // Reference: OpenSSL with the key expanded as the key expands it.
        Bytes k(key.begin(), key.begin() + c.keyLen);
        // The reference needs a 24-byte Triple-DES key. An 8-byte DES key repeats three times, and
        // a 16-byte 3DES key gets its first 8 bytes appended as K3.
        if (c.alg == UK_ALG_DES) {  // single DES = Triple-DES with K1 = K2 = K3
          k.insert(k.end(), key.begin(), key.begin() + 8);
          k.insert(k.end(), key.begin(), key.begin() + 8);
        }
        if (c.alg == UK_ALG_3DES && c.keyLen == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
        ossl::EvpCipherCtxPtr ref(EVP_CIPHER_CTX_new());
        EVP_EncryptInit_ex(ref.get(), mode == UK_SYM_CBC ? c.cbc : c.ecb, nullptr, k.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ref.get(), padding == UK_SYM_PKCS7_PADDING);
        // The 32 spare bytes leave room for the extra padding block before resizing to what
        // OpenSSL wrote.
        Bytes expect(len + 32);
        int a = 0, b = 0;
        EVP_EncryptUpdate(ref.get(), expect.data(), &a, data.data(), static_cast<int>(len));
        EVP_EncryptFinal_ex(ref.get(), expect.data() + a, &b);
        expect.resize(static_cast<size_t>(a + b));

        UK_SYM_KEY_SPEC keySpec{};
        keySpec.byAlgorithm = c.alg;
        keySpec.byMode = mode;
        keySpec.byPadding = padding;
        keySpec.pbKey = key.data();
        keySpec.ulKeyLen = static_cast<uint32_t>(c.keyLen);
        keySpec.pbIV = iv.data();
        for (bool encrypt : {true, false}) {
          // Decryption runs over the reference ciphertext and must give back the first len bytes
          // of data.
          const Bytes& in = encrypt ? data : expect;
          size_t inLen = encrypt ? len : expect.size();
          UK_HANDLE ch = nullptr;
          // The handle's direction is set by the Init call, and the same Update and Final
          // functions drive both directions below.
          ASSERT_EQ((encrypt ? Lib()->SymEncryptInit : Lib()->SymDecryptInit)(h, &keySpec, &ch, 0), UKR_OK);
          Bytes out;
          // 13-byte pieces never line up with the 8- or 16-byte blocks, so the handle must carry
          // partial blocks between calls. For example, 37 bytes arrive as 13, 13 and 11.
          for (size_t off = 0; off < inLen; off += 13) {
            uint32_t piece = static_cast<uint32_t>(std::min<size_t>(13, inLen - off));
            uint32_t need = 0;
            // A null output asks how many bytes this piece will produce. The second call must
            // produce exactly that many.
            ASSERT_EQ(Lib()->SymEncryptUpdate(ch, in.data() + off, piece, nullptr, &need), UKR_OK);
            uint8_t buf[64];
            uint32_t got = need;
            ASSERT_EQ(Lib()->SymEncryptUpdate(ch, in.data() + off, piece, buf, &got), UKR_OK);
            EXPECT_EQ(got, need);
            out.insert(out.end(), buf, buf + got);
          }
          uint8_t fin[32];
          uint32_t finLen = sizeof fin;
          // Final flushes the buffered tail: it adds padding when encrypting and checks and strips
          // it when decrypting.
          ASSERT_EQ(Lib()->SymEncryptFinal(ch, fin, &finLen), UKR_OK);
          out.insert(out.end(), fin, fin + finLen);
          if (encrypt) {
            EXPECT_EQ(out, expect);
          } else {
            EXPECT_EQ(out, Bytes(data.begin(), data.begin() + len));
          }
        }
      }
    }
  }
  // Without padding a partial block is refused at the end.
  UK_SYM_KEY_SPEC keySpec{};
  keySpec.byAlgorithm = UK_ALG_AES;
  keySpec.byMode = UK_SYM_ECB;
  keySpec.byPadding = UK_SYM_NO_PADDING;
  keySpec.pbKey = key.data();
  keySpec.ulKeyLen = 16;
  UK_HANDLE ch = nullptr;
  ASSERT_EQ(Lib()->SymEncryptInit(h, &keySpec, &ch, 0), UKR_OK);
  uint8_t buf[32];
  uint32_t got = sizeof buf;
  // 20 bytes produce one 16-byte block, and the 4-byte remainder stays buffered.
  ASSERT_EQ(Lib()->SymEncryptUpdate(ch, data.data(), 20, buf, &got), UKR_OK);
  EXPECT_EQ(got, 16u);
  got = sizeof buf;
  // Without padding, the 4 leftover bytes cannot form a block, so Final reports UKR_WRONG_LENGTH.
  EXPECT_EQ(Lib()->SymEncryptFinal(ch, buf, &got), UKR_WRONG_LENGTH);
  keySpec.ulKeyLen = 15;
  // A 15-byte AES key is refused when the handle is created.
  EXPECT_EQ(Lib()->SymEncryptInit(h, &keySpec, &ch, 0), UKR_ARGUMENTS_BAD);
}

// The cipher APDUs as the SKF module sends them, against OpenSSL's SM4.
TEST_F(ukeyContract, CipherApdusRunSm4WithAnSm1StandInAndRefuseSsf33) {
  Bytes key = FromHex("0123456789abcdeffedcba9876543210");
  // P1 00 starts a cipher with the key that follows, P1 01 sends data, and P1 02 fetches the
  // result with Le as the length.
  Bytes start = {0xB0, 0x9B, 0x00, UK_APDU_SM4_ECB, 0x10};
  start.insert(start.end(), key.begin(), key.end());
  Apdu(start);
  Bytes send = {0xB0, 0x9B, 0x01, 0x00, 0x10};
  send.insert(send.end(), key.begin(), key.end());  // the published vector: plaintext = key
  Bytes reply = Apdu(send);
  // Sending data is answered with only the 4-byte leading-and-status frame; the result comes from
  // the fetch.
  EXPECT_EQ(reply.size(), 4u);
  reply = Apdu({0xB0, 0x9B, 0x02, 0x00, 0x10});
  EXPECT_EQ(Bytes(reply.begin() + 2, reply.end() - 2), FromHex("681edf34d206965e86b3e94f536e4246"));

  // 304 bytes of SM4-CBC in chunks of 128, 128 and 48; then decrypt back.
  Bytes iv(16, 0x5A), data(304);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  Bytes expect(data.size());
  ossl::EvpCipherCtxPtr ref(EVP_CIPHER_CTX_new());
  int n = 0;
  EVP_EncryptInit_ex(ref.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ref.get(), 0);
  EVP_EncryptUpdate(ref.get(), expect.data(), &n, data.data(), static_cast<int>(data.size()));
  for (bool encrypt : {true, false}) {
    // Setting the top bit of the mode code selects decryption.
    Bytes cbcStart = {0xB0, 0x9B, 0x00, static_cast<uint8_t>(UK_APDU_SM4_CBC | (encrypt ? 0 : 0x80)), 0x20};
    cbcStart.insert(cbcStart.end(), key.begin(), key.end());
    cbcStart.insert(cbcStart.end(), iv.begin(), iv.end());
    Apdu(cbcStart);
    const Bytes& in = encrypt ? data : expect;
    Bytes out;
    for (size_t off = 0; off < in.size(); off += 128) {
      // Every chunk fits in the one-byte Lc and in the 1024-byte response buffer.
      uint8_t chunk = static_cast<uint8_t>(std::min<size_t>(128, in.size() - off));
      Bytes cmd(5 + chunk);
      cmd[0] = 0xB0, cmd[1] = 0x9B, cmd[2] = 0x01, cmd[3] = 0x00, cmd[4] = chunk;
      std::copy(in.begin() + off, in.begin() + off + chunk, cmd.begin() + 5);
      Apdu(cmd);
      Bytes r = Apdu({0xB0, 0x9B, 0x02, 0x00, chunk});
      out.insert(out.end(), r.begin() + 2, r.end() - 2);
    }
    EXPECT_EQ(out, encrypt ? expect : data);
  }

  // The SM1 codes run SM4 as a stand-in: SM1-ECB (0x00) enciphers like SM4-ECB.
  {
    Bytes sm1 = {0xB0, 0x9B, 0x00, UK_APDU_SM1_ECB, 0x10};
    sm1.insert(sm1.end(), key.begin(), key.end());
    Apdu(sm1);
    Bytes sm4 = {0xB0, 0x9B, 0x00, UK_APDU_SM4_ECB, 0x10};
    sm4.insert(sm4.end(), key.begin(), key.end());
    Bytes block(16, 0x5A), viaSm1, viaSm4;
    for (Bytes* out : {&viaSm1, &viaSm4}) {
      // viaSm1 uses the SM1 start sent above. The SM4 start is only issued before the second pass.
      if (out == &viaSm4) Apdu(sm4);
      Bytes chunk = {0xB0, 0x9B, 0x01, 0x00, 0x10};
      chunk.insert(chunk.end(), block.begin(), block.end());
      Apdu(chunk);
      Bytes r = Apdu({0xB0, 0x9B, 0x02, 0x00, 0x10});
      out->assign(r.begin() + 2, r.end() - 2);
    }
    EXPECT_EQ(viaSm1.size(), 16u);
    EXPECT_EQ(viaSm1, viaSm4);
    EXPECT_NE(viaSm1, block);
  }
  // Each refused mode code is answered as not supported, with 6A 81 as the status word of the
  // reply.
  for (uint8_t code :
       {uint8_t{UK_APDU_SSF33_ECB}, uint8_t{UK_APDU_SSF33_CBC}, uint8_t{0x84}, uint8_t{0x94}, uint8_t{0x02}}) {
    Bytes refused = {0xB0, 0x9B, 0x00, code, 0x10};
    refused.insert(refused.end(), key.begin(), key.end());
    Bytes r = Apdu(refused, UKR_FUNC_NOT_SUPPORTED);
    EXPECT_EQ(Bytes(r.end() - 2, r.end()), Bytes({0x6A, 0x81})) << int(code);
  }
  // The refused starts also dropped the cipher the last good start had set up, so sending data now
  // fails with UKR_CONDITIONS.
  Apdu(send, UKR_CONDITIONS);  // no cipher after a refused start
  Apdu({0xA0, 0x61, 0x00, 0x00, 0x3F}, UKR_CLA_NOT_SUPPORTED);
  Apdu({0xB0, 0x42, 0x00, 0x00}, UKR_INS_NOT_SUPPORTED);
  // Lc announces 16 data bytes but only one follows, so the command is rejected for its length.
  Apdu({0xB0, 0x9B, 0x01, 0x00, 0x10, 0x01}, UKR_WRONG_LENGTH);  // Lc says 16, one byte given
  uint8_t small[3];
  uint32_t smallLen = sizeof small;
  const uint8_t serial[] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
  // The serial reply needs 12 bytes: 2 leading bytes, the 8-byte "SN-alice" and the 2-byte status.
  // The size is reported back through smallLen.
  EXPECT_EQ(Lib()->SendAPDUCmd(h, serial, 5, small, &smallLen), UKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallLen, 12u);
}

TEST_F(ukeyContract, DataObjectsRecordsAreasAndPrivacy) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_DATA_OBJECT_RECORD rec{};
  std::strcpy(rec.szLabel, "tender");
  rec.byPrivate = 1;
  rec.byModifiable = 1;
  rec.byFlags = 0x5A;
  rec.byOidLen = 3;
  std::memcpy(rec.abOid, "app", 3);
  ASSERT_EQ(Lib()->CreateDataObj(h, &rec), UKR_OK);
  // The first data object takes index 1. A second object with the same label is refused.
  EXPECT_EQ(rec.byIndex, 1);
  UK_DATA_OBJECT_RECORD twin{};
  std::strcpy(twin.szLabel, "tender");
  EXPECT_EQ(Lib()->CreateDataObj(h, &twin), UKR_ALREADY_EXISTS);

  Bytes value(300);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(Lib()->WriteDataObj(h, &rec, UK_DATA_VALUE, value.data(), 300), UKR_OK);
  ASSERT_EQ(Lib()->WriteDataObj(h, &rec, UK_DATA_APPLICATION, reinterpret_cast<const uint8_t*>("appdata"), 7), UKR_OK);
  UK_DATA_OBJECT_RECORD list[UK_MAX_DATA_OBJECTS];
  uint32_t n = UK_MAX_DATA_OBJECTS;
  ASSERT_EQ(Lib()->EnumDataObj(h, list, &n), UKR_OK);
  ASSERT_EQ(n, 1u);
  // The value length is stored as two big-endian bytes: 300 is 0x012C.
  EXPECT_EQ(list[0].abValueLen[0], 0x01);  // 300 big-endian
  EXPECT_EQ(list[0].abValueLen[1], 0x2C);
  EXPECT_EQ(list[0].byFlags, 0x5A);

  // Addressed by label (index 0), as file-style callers do.
  UK_DATA_OBJECT_RECORD byLabel{};
  std::strcpy(byLabel.szLabel, "tender");
  uint8_t buf[512];
  uint32_t len = sizeof buf;
  // The record has index 0, so the object is found by its label. UK_DATA_RECORD also copies the
  // stored record into byLabel, which fills its index and OID length.
  ASSERT_EQ(Lib()->ReadDataObj(h, &byLabel, UK_DATA_VALUE | UK_DATA_RECORD, buf, &len), UKR_OK);
  EXPECT_EQ(Bytes(buf, buf + len), value);
  EXPECT_EQ(byLabel.byIndex, 1);
  EXPECT_EQ(byLabel.byOidLen, 3);
  len = 4;
  // Too small a buffer reports the needed length, here the 7 bytes of "appdata".
  EXPECT_EQ(Lib()->ReadDataObj(h, &rec, UK_DATA_APPLICATION, buf, &len), UKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 7u);

  // Private areas need the login; records do not.
  Lib()->Logout(h, UK_PIN_USER, UK_PIN_USER);
  len = sizeof buf;
  // With no login, the private value is refused, but the label can be read with null buffers and
  // length.
  EXPECT_EQ(Lib()->ReadDataObj(h, &rec, UK_DATA_VALUE, buf, &len), UKR_SECURITY_STATUS);
  EXPECT_EQ(Lib()->ReadDataObj(h, &rec, UK_DATA_LABEL, nullptr, nullptr), UKR_OK);
  ASSERT_EQ(LoginUser(h), UKR_OK);

  UK_DATA_OBJECT_RECORD renamed = rec;
  std::strcpy(renamed.szLabel, "renamed");
  renamed.byPrivate = 0;
  // One write changes both the label and the header. byPrivate 0 makes the value public.
  ASSERT_EQ(Lib()->WriteDataObj(h, &renamed, UK_DATA_LABEL | UK_DATA_HEADER, nullptr, 0), UKR_OK);
  Lib()->Logout(h, UK_PIN_USER, UK_PIN_USER);
  len = sizeof buf;
  // rec still holds the old label but index 1, and the read succeeds. A nonzero index is used to
  // address the object.
  EXPECT_EQ(Lib()->ReadDataObj(h, &rec, UK_DATA_VALUE, buf, &len), UKR_OK);  // now public
  ASSERT_EQ(LoginUser(h), UKR_OK);
  EXPECT_EQ(Lib()->WriteDataObj(h, &rec, UK_DATA_VALUE, value.data(), UK_DATA_VALUE_MAX + 1), UKR_NO_SPACE);
  // One write may carry data for only one area, so two value areas at once are refused.
  EXPECT_EQ(Lib()->WriteDataObj(h, &rec, UK_DATA_VALUE | UK_DATA_APPLICATION, value.data(), 1), UKR_ARGUMENTS_BAD);
  ASSERT_EQ(Lib()->DeleteDataObj(h, &rec), UKR_OK);
  // A second delete of the same object reports UKR_NOT_FOUND.
  EXPECT_EQ(Lib()->DeleteDataObj(h, &rec), UKR_NOT_FOUND);
}

TEST_F(ukeyContract, CertificatesByFileId) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_CONTAINER_RECORD rec = NewContainer("c");
  const uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  ASSERT_EQ(Lib()->WriteCert(h, rec.abSignatureCert, der, sizeof der), UKR_OK);
  uint8_t out[16];
  uint32_t len = 0;
  // A null buffer asks only for the certificate's length.
  ASSERT_EQ(Lib()->ReadCert(h, rec.abSignatureCert, nullptr, &len), UKR_OK);
  EXPECT_EQ(len, sizeof der);
  ASSERT_EQ(Lib()->ReadCert(h, rec.abSignatureCert, out, &len), UKR_OK);
  EXPECT_EQ(Bytes(out, out + len), Bytes(der, der + sizeof der));
  EXPECT_EQ(Lib()->ReadCert(h, rec.abExchangeCert, out, &len), UKR_NOT_FOUND);
  ASSERT_EQ(Lib()->DeleteCert(h, rec.abSignatureCert), UKR_OK);
  EXPECT_EQ(Lib()->ReadCert(h, rec.abSignatureCert, out, &len), UKR_NOT_FOUND);
  // A certificate file id naming container 9, which does not exist, cannot be written.
  const uint8_t noContainer[] = {UK_FILE_CERTIFICATE, 9};
  EXPECT_EQ(Lib()->WriteCert(h, noContainer, der, sizeof der), UKR_NOT_FOUND);
}

TEST_F(ukeyContract, PullingTheKeyFailsLaterCallsCleanly) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_HANDLE hh = nullptr;
  ASSERT_EQ(Lib()->HashInit(h, UK_ALG_SM3, &hh), UKR_OK);
  // ukeyctl unplugs the key from another process. The library must then notice it on handles it
  // already holds.
  RunResult r = Ukeyctl({"unplug", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  UK_DEVICE_INFO info{};
  EXPECT_EQ(Lib()->GetDevInfo(h, &info), UKR_DEVICE_REMOVED);
  UK_CONTAINER_RECORD rec{};
  std::strcpy(rec.szName, "late");
  EXPECT_EQ(Lib()->CreateContainer(h, &rec), UKR_DEVICE_REMOVED);
  // A hash handle opened before the unplug fails as removed too, even though hashing touches no
  // key data.
  EXPECT_EQ(Lib()->HashUpdate(hh, reinterpret_cast<const uint8_t*>("x"), 1), UKR_DEVICE_REMOVED);
  EXPECT_EQ(Lib()->CheckDevice("ukey:alice"), UKR_DEVICE_REMOVED);
  uint32_t count = 0;
  ASSERT_EQ(Lib()->UK_USB_EnumDevice(nullptr, &count), UKR_OK);
  EXPECT_EQ(count, 0u);
  // Plugged back in, the key opens again, but the old handle stays dead.
  r = Ukeyctl({"plug", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lib()->GetDevInfo(h, &info), UKR_DEVICE_REMOVED);
  // After the replug, the old handle still answers as removed, but closing it succeeds and
  // releases it. Only a new open reaches the key again.
  EXPECT_EQ(Lib()->CloseDevice(h), UKR_OK);
  UK_HANDLE again = Open("alice");
  EXPECT_EQ(Lib()->GetDevInfo(again, &info), UKR_OK);
}

// Enumeration follows the key folder at once, whatever moves it: the library
// keeps the list between calls and must notice every change.
TEST_F(ukeyContract, EnumerationFollowsEveryChangeOfTheKeyFolder) {
  std::string dir = m_home + "/ukeys";
  struct Step {
    std::string command;
    std::vector<std::string> expected;
  } steps[] = {
      {"mkdir " + dir + "/carol", {"ukey:alice"}},  // not a key until it holds one
      {"cp -a " + dir + "/alice/. " + dir + "/carol/", {"ukey:alice", "ukey:carol"}},
      {"mv " + dir + "/carol " + dir + "/dave", {"ukey:alice", "ukey:dave"}},
      {"rm -rf " + dir + "/dave", {"ukey:alice"}},
      {"mv " + dir + "/alice " + dir + "/.hidden", {}},
      {"mv " + dir + "/.hidden " + dir + "/alice", {"ukey:alice"}},
      {"mv " + dir + " " + dir + ".old && mkdir " + dir, {}},
      {"mv " + dir + ".old/alice " + dir + "/", {"ukey:alice"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // Asked before and after the change, so that a kept list would show.
    uint32_t count = 4;
    char cells[4][UK_DEVICE_NAME_CELL];
    ASSERT_EQ(Lib()->UK_USB_EnumDevice(&cells[0][0], &count), UKR_OK);
    ASSERT_EQ(std::system(step.command.c_str()), 0);
    count = 4;
    ASSERT_EQ(Lib()->UK_USB_EnumDevice(&cells[0][0], &count), UKR_OK);
    std::vector<std::string> names(cells, cells + count);
    EXPECT_EQ(names, step.expected);
  }
}

// Token modules keep the objects they enumerated while the object generation
// stays: it must move with every change of the key's objects, whoever makes
// it, and stay while the key is only read or used.
TEST_F(ukeyContract, ObjectGenerationMovesWithEveryChangeOfTheObjects) {
  UK_HANDLE other = Open("alice");
  ASSERT_EQ(LoginUser(other), UKR_OK);
  UK_DATA_OBJECT_RECORD data{};
  std::strcpy(data.szLabel, "note");
  // A failed ukeyctl run is reported but does not stop the remaining steps.
  auto ukeyctl = [](std::vector<std::string> args) {
    RunResult r = Ukeyctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    // True when the step must change the generation, false when it must leave it as it was.
    bool bMoves;
  } steps[] = {
      {"containers and data objects enumerated",
       [&] {
         UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS];
         uint32_t n = UK_MAX_CONTAINERS;
         EXPECT_EQ(Lib()->EnumContainer(h, recs, &n), UKR_OK);
         UK_DATA_OBJECT_RECORD objs[UK_MAX_DATA_OBJECTS];
         n = UK_MAX_DATA_OBJECTS;
         EXPECT_EQ(Lib()->EnumDataObj(h, objs, &n), UKR_OK);
       },
       false},
      {"a key pair generated by another process",
       [&] {
         ukeyctl({"genkey", "alice", "--container", "c1", "--alg", "sm2", "--pair", "sign", "--user-pin", "123456"});
       },
       true},
      {"its public key exported",
       [&] {
         ukeyctl({"pubkey", "alice", "--container", "c1", "--pair", "sign"});
       },
       false},
      {"a data object made through another handle", [&] { EXPECT_EQ(Lib()->CreateDataObj(other, &data), UKR_OK); },
       true},
      {"its value written",
       [&] {
         const uint8_t value[] = {'v'};
         EXPECT_EQ(Lib()->WriteDataObj(other, &data, UK_DATA_VALUE, value, 1), UKR_OK);
       },
       true},
      {"the data object deleted", [&] { EXPECT_EQ(Lib()->DeleteDataObj(other, &data), UKR_OK); }, true},
  };
  uint32_t before = 0;
  ASSERT_EQ(Lib()->GetObjectGeneration(h, &before), UKR_OK);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    uint32_t after = 0;
    ASSERT_EQ(Lib()->GetObjectGeneration(h, &after), UKR_OK);
    // Each step is compared with the generation after the previous step, not with the first
    // reading.
    EXPECT_EQ(after != before, step.bMoves);
    before = after;
  }
  // A null output pointer is refused rather than written through.
  EXPECT_EQ(Lib()->GetObjectGeneration(h, nullptr), UKR_ARGUMENTS_BAD);
  EXPECT_EQ(Lib()->CloseDevice(other), UKR_OK);
  // A pulled key answers as every other call on its handle does.
  ukeyctl({"unplug", "alice"});
  EXPECT_EQ(Lib()->GetObjectGeneration(h, &before), UKR_DEVICE_REMOVED);
}

// Two processes hammer one key: PIN counters and container places stay exact.
TEST_F(ukeyContract, TwoProcessesShareOneKeyWithoutCorruption) {
  // The parent closes its handle and finalises the library before forking, so no open handle of
  // its own is carried into the children.
  Lib()->CloseDevice(h);
  Lib()->Finalize(nullptr);
  const uint8_t wrong[] = {'9', '9', '9', '9', '9', '9'};
  // Phase 1: both log in and create four containers each. Phase 2: both
  // spend two wrong tries; a lost update would leave more than 2 tries.
  for (int phase = 1; phase <= 2; ++phase) {
    pid_t kids[2];
    for (int p = 0; p < 2; ++p) {
      // The child gets 0 from fork and runs the phase. The parent only records the pid and goes on
      // to fork the next child.
      kids[p] = fork();
      if (kids[p] != 0) continue;
      UK_HANDLE mine = nullptr;
      int bad = 0;
      // Exit codes 10 and 11 mark a failed open or login; lower codes count the failed calls.
      if (Lib()->OpenDevice("ukey:alice", &mine) != UKR_OK) _exit(10);
      if (phase == 1) {
        if (Lib()->Login(mine, 1, 1, kUserPin, 6) != UKR_OK) _exit(11);
        for (int i = 0; i < 4; ++i) {
          UK_CONTAINER_RECORD rec{};
          std::snprintf(rec.szName, sizeof rec.szName, "p%d-%d", p, i);
          if (Lib()->CreateContainer(mine, &rec) != UKR_OK) ++bad;
        }
      } else {
        for (int i = 0; i < 2; ++i)
          if ((Lib()->Login(mine, 1, 1, wrong, 6) & 0xFFFFFFF0u) != 0x800063C0u) ++bad;
      }
      _exit(bad);
    }
    for (pid_t kid : kids) {
      int status = 0;
      waitpid(kid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "phase " << phase << " status " << status;
    }
  }
  h = Open("alice");
  UK_CONTAINER_RECORD all[UK_MAX_CONTAINERS];
  uint32_t n = UK_MAX_CONTAINERS;
  ASSERT_EQ(Lib()->EnumContainer(h, all, &n), UKR_OK);
  // Eight containers with indices 1 to 8 and eight different names show that no place was handed
  // out twice.
  EXPECT_EQ(n, 8u);
  std::set<std::string> names;
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(all[i].byIndex, i + 1);
    names.insert(all[i].szName);
  }
  EXPECT_EQ(names.size(), 8u);
  uint32_t info = 0;
  ASSERT_EQ(Lib()->GetRetryTimes(h, 1, 1, &info), UKR_OK);
  // Both children spent two wrong tries, so 6 - 4 = 2 tries must be left. Any lost update would
  // leave more.
  EXPECT_EQ(UK_RETRY_LEFT(info), 2u);
}

}  // namespace

namespace {

// Threads of one process share the library: each opens, uses and closes its
// own handle to the key, logs in on it and hashes on it, while all of them
// also hash on one shared handle, as a token module's sessions do.
TEST_F(ukeyContract, ThreadsShareTheLibraryAndOneKey) {
  const Bytes abc = FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Returns false at the first call that fails, so a failure is counted once per use.
  auto hashAbc = [&](UK_HANDLE dev) {
    UK_HANDLE hh = nullptr;
    if (Lib()->HashInit(dev, UK_ALG_SHA256, &hh) != UKR_OK) return false;
    uint8_t out[64];
    uint32_t len = sizeof out;
    if (Lib()->HashUpdate(hh, reinterpret_cast<const uint8_t*>("abc"), 3) != UKR_OK) return false;
    if (Lib()->HashFinal(hh, out, &len) != UKR_OK) return false;
    return Bytes(out, out + len) == abc;
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads run ten rounds each: open, read the label, log in, hash on their own handle and on
  // the shared h, enumerate, and close.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        UK_HANDLE mine = nullptr;
        if (Lib()->OpenDevice("ukey:alice", &mine) != UKR_OK) {
          ++failures;
          continue;
        }
        char label[64];
        uint32_t len = sizeof label;
        uint32_t count = 0;
        // Enumeration must still find exactly one key while other threads open and close handles
        // to it.
        if (Lib()->GetLabel(mine, label, &len) != UKR_OK || LoginUser(mine) != UKR_OK || !hashAbc(mine) ||
            !hashAbc(h) || Lib()->UK_USB_EnumDevice(nullptr, &count) != UKR_OK || count != 1)
          ++failures;
        if (Lib()->CloseDevice(mine) != UKR_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The shared handle is still good, and no login attempt was counted wrong.
  EXPECT_TRUE(hashAbc(h));
  // A fresh user login on the shared handle still succeeds after all the threads' logins.
  EXPECT_EQ(LoginUser(h), UKR_OK);
}

}  // namespace
