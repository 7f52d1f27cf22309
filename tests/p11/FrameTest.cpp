// The module frame through its C_ interface: initialisation rules, slots and
// re-scan, sessions, login, and objects.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "P11Fixture.h"
#include "paxlet/OpenSslPtr.h"

using namespace p11test;

namespace {

CK_RV AppCreate(CK_VOID_PTR_PTR pp) {
  *pp = new std::mutex;
  return CKR_OK;
}
CK_RV AppDestroy(CK_VOID_PTR p) {
  delete static_cast<std::mutex*>(p);
  return CKR_OK;
}
CK_RV AppLock(CK_VOID_PTR p) {
  static_cast<std::mutex*>(p)->lock();
  return CKR_OK;
}
CK_RV AppUnlock(CK_VOID_PTR p) {
  static_cast<std::mutex*>(p)->unlock();
  return CKR_OK;
}

class P11Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // No display: a protected login without a PIN source answers as a
    // cancelled prompt instead of waiting for a user.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(profile.CreateKey("alice", "SN-ALICE-0001"));
    ASSERT_TRUE(profile.GenKey("alice", "c1", "rsa2048", "sign"));
    ASSERT_TRUE(m.Loaded());
  }
  TempProfile profile;
  Module m;
};

TEST_F(P11Frame, InitializeArgumentRules) {
  int dummy = 0;
  struct Row {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
    CK_RV expected;
  } rows[] = {
      {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &dummy}, CKR_ARGUMENTS_BAD},
      {"one callback", {AppCreate, nullptr, nullptr, nullptr, 0, nullptr}, CKR_ARGUMENTS_BAD},
      {"three callbacks", {AppCreate, AppDestroy, AppLock, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
      {"all callbacks", {AppCreate, AppDestroy, AppLock, AppUnlock, 0, nullptr}, CKR_OK},
      {"os locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
      {"no locking", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, m->C_Initialize(&row.args));
    if (row.expected == CKR_OK) {
      EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, m->C_Initialize(nullptr));
      EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_Finalize(&dummy));
      EXPECT_EQ(CKR_OK, m->C_Finalize(nullptr));
    }
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, m->C_Finalize(nullptr));
  }
  CK_INFO info;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, m->C_GetInfo(&info));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_GetInfo(nullptr));
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.Handle(), "C_GetFunctionList"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, getList(nullptr));
}

TEST_F(P11Frame, FunctionListAndInfo) {
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  EXPECT_EQ(2, m->version.major);
  EXPECT_EQ(20, m->version.minor);
  // The extra entry follows the 68 standard ones.
  using ModifyLabel = CK_RV (*)(CK_SLOT_ID, CK_UTF8CHAR_PTR);
  auto extra = reinterpret_cast<const ModifyLabel*>(&m->C_WaitForSlotEvent + 1);
  EXPECT_EQ(dlsym(m.Handle(), "C_ModifyTokenLabel"), reinterpret_cast<void*>(*extra));
  CK_UTF8CHAR label[32];
  EXPECT_EQ(CKR_OK, (*extra)(1, label));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, (*extra)(9, label));
  CK_INFO info;
  ASSERT_EQ(CKR_OK, m->C_GetInfo(&info));
  EXPECT_EQ(0, std::memcmp(info.manufacturerID, "Movra ", 6));
  EXPECT_EQ(0, std::memcmp(info.libraryDescription, "Movra PKCS#11 Library ", 22));
  CK_SESSION_HANDLE h = OpenSession(m, false);
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, m->C_GetFunctionStatus(h));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, m->C_CancelFunction(h));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, m->C_WaitForSlotEvent(0, nullptr, nullptr));
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_GetOperationState(h, nullptr, &len));
  CK_BYTE state[8];
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, m->C_GetOperationState(h, state, &len));
}

TEST_F(P11Frame, SlotsRescanAndKeyRemoval) {
  ASSERT_TRUE(profile.CreateKey("bob", "SN-BOB"));
  ASSERT_TRUE(profile.CreateKey("carol", "SN-CAROL"));
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, m->C_GetSlotList(CK_FALSE, nullptr, &n));
  EXPECT_EQ(4u, n);
  ASSERT_EQ(CKR_OK, m->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(3u, n);
  CK_SLOT_ID ids[4];
  n = 2;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m->C_GetSlotList(CK_TRUE, ids, &n));
  EXPECT_EQ(3u, n);
  CK_SLOT_INFO si;
  ASSERT_EQ(CKR_OK, m->C_GetSlotInfo(4, &si));
  EXPECT_EQ(0u, si.flags & CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, m->C_GetTokenInfo(4, &ti));
  EXPECT_EQ(CKR_SLOT_ID_INVALID, m->C_GetSlotInfo(5, &si));

  // A fourth key is bound to slot 4 by the next re-scan.
  ASSERT_TRUE(profile.CreateKey("dave", "SN-DAVE"));
  ASSERT_EQ(CKR_OK, m->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(4u, n);
  ASSERT_EQ(CKR_OK, m->C_GetTokenInfo(4, &ti));
  EXPECT_EQ(0, std::memcmp(ti.serialNumber, "SN-DAVE ", 8));

  // Pulling a key closes its slot's sessions at the next re-scan.
  CK_SESSION_HANDLE h = OpenSession(m, false, 1);
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl unplug alice"));
  ASSERT_EQ(CKR_OK, m->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(3u, n);
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m->C_GetSessionInfo(h, &info));
  // Plugged back in, it goes to the first slot without a name.
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl plug alice"));
  ASSERT_EQ(CKR_OK, m->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(4u, n);
  ASSERT_EQ(CKR_OK, m->C_GetTokenInfo(1, &ti));
  EXPECT_EQ(0, std::memcmp(ti.serialNumber, "SN-ALICE-0001   ", 16));
}

// Hot-plug: slots are removable hardware slots, and C_GetSlotInfo,
// C_GetTokenInfo and C_OpenSession each see the key come and go without a
// C_GetSlotList in between.
class P11HotPlug : public P11Frame {
 protected:
  void SetUp() override {
    P11Frame::SetUp();
    ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl pubkey alice --container c1 --pair sign > " + Path("pub.pem")));
    ASSERT_EQ(0, Shell("head -c 512 /dev/urandom > " + Path("data.bin")));
  }
  std::string Path(const std::string& f) const { return profile.Dir() + "/" + f; }
  void Ukeyctl(const std::string& args) const { ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl " + args)); }
  bool Present(CK_SLOT_ID slot) const {
    CK_SLOT_INFO si{};
    EXPECT_EQ(CKR_OK, m->C_GetSlotInfo(slot, &si));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, si.flags & (CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    return (si.flags & CKF_TOKEN_PRESENT) != 0;
  }
  // Signs data.bin in a session with the key's private key; CKR_OK only when
  // OpenSSL verifies the signature with the public key ukeyctl exported.
  CK_RV SignAndVerify(CK_SESSION_HANDLE h, const std::string& tag) const {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys = Find(m, h, {{CKA_CLASS, &cls, sizeof(cls)}});
    if (keys.size() != 1) return CKR_GENERAL_ERROR;
    std::ifstream in(Path("data.bin"), std::ios::binary);
    std::vector<CK_BYTE> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE sig[256];
    CK_ULONG len = sizeof(sig);
    CK_RV rv = m->C_SignInit(h, &mech, keys[0]);
    if (rv == CKR_OK) rv = m->C_Sign(h, data.data(), data.size(), sig, &len);
    if (rv != CKR_OK) return rv;
    std::ofstream(Path(tag), std::ios::binary).write(reinterpret_cast<const char*>(sig), len);
    return Shell("openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " + Path(tag) + " " +
                 Path("data.bin")) == 0
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
  }
};

TEST_F(P11HotPlug, EachSlotCallSeesTheKeyArriveAndGo) {
  Ukeyctl("unplug alice");
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  EXPECT_FALSE(Present(1));
  // Each of these calls, made first after the key moves, sees where it is.
  struct Probe {
    const char* name;
    std::function<bool()> present;
  } probes[] = {
      {"C_GetSlotInfo", [&] { return Present(1); }},
      {"C_GetTokenInfo",
       [&] {
         CK_TOKEN_INFO ti;
         CK_RV rv = m->C_GetTokenInfo(1, &ti);
         EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT) << std::hex << rv;
         return rv == CKR_OK && std::memcmp(ti.serialNumber, "SN-ALICE-0001", 13) == 0;
       }},
      {"C_OpenSession",
       [&] {
         CK_SESSION_HANDLE h = 0;
         CK_RV rv = m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
         EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT) << std::hex << rv;
         if (rv == CKR_OK) {
           EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
         }
         return rv == CKR_OK;
       }},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    Ukeyctl("plug alice");
    EXPECT_TRUE(probe.present());
    Ukeyctl("unplug alice");
    EXPECT_FALSE(probe.present());
  }

  // Plugged in: a session signs. Pulled: the open session's call answers
  // with the device library's code, and the next slot call closes it.
  Ukeyctl("plug alice");
  ASSERT_TRUE(Present(1));
  CK_SESSION_HANDLE h = OpenSession(m, true);
  EXPECT_EQ(CKR_OK, SignAndVerify(h, "sig1.bin"));
  Ukeyctl("unplug alice");
  EXPECT_EQ(0x8000E003u, SignAndVerify(h, "sig2.bin"));
  EXPECT_FALSE(Present(1));
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m->C_GetSessionInfo(h, &info));
  CK_SESSION_HANDLE h2 = 0;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h2));

  // Plugged back: a new session signs without a restart.
  Ukeyctl("plug alice");
  h = OpenSession(m, true);
  EXPECT_EQ(CKR_OK, SignAndVerify(h, "sig3.bin"));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
}

TEST_F(P11HotPlug, AKeyBackBeforeAnySlotCallWorksForNewSessions) {
  ASSERT_TRUE(profile.CreateKey("bob", "SN-BOB"));
  Ukeyctl("unplug bob");
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = OpenSession(m, true);
  EXPECT_EQ(CKR_OK, SignAndVerify(h, "sig1.bin"));
  // Only the open session is used while the key is out: its device handle
  // dies with the pull and stays dead when the key is back.
  Ukeyctl("unplug alice");
  EXPECT_EQ(0x8000E003u, SignAndVerify(h, "sig2.bin"));
  Ukeyctl("plug alice");
  EXPECT_EQ(0x8000E003u, SignAndVerify(h, "sig2.bin"));
  // A new session finds the key again and the stale session is gone.
  CK_SESSION_HANDLE h2 = OpenSession(m, true);
  EXPECT_EQ(CKR_OK, SignAndVerify(h2, "sig3.bin"));
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m->C_GetSessionInfo(h, &info));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h2));

  // Another key in its place: the slot shows that key.
  Ukeyctl("unplug alice");
  Ukeyctl("plug bob");
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, m->C_GetTokenInfo(1, &ti));
  EXPECT_EQ(0, std::memcmp(ti.serialNumber, "SN-BOB ", 7));
}

// Sessions opened and closed one after another while one stays open, as
// applications that open a session per operation do: the module keeps the
// key's objects between them, yet each new session sees what changed since
// the last one, in this process or another, and the key's login.
TEST_F(P11HotPlug, EachNewSessionSeesWhatChangedSinceTheLastOne) {
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE held = OpenSession(m, true);
  CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Creates a public data object in a session of its own, which it closes.
  auto createInOwnSession = [&](CK_BBOOL* pToken) {
    CK_SESSION_HANDLE h = OpenSession(m, false);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof(data)},
                           {CKA_TOKEN, pToken, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_LABEL, (void*)"memo", 4},
                           {CKA_VALUE, (void*)"v", 1}};
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(CKR_OK, m->C_CreateObject(h, tmpl, 5, &obj));
    EXPECT_EQ(1u, Find(m, h, {{CKA_CLASS, &data, sizeof(data)}}).size());
    EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    CK_STATE state;  // of a new read/write session
    size_t publicKeys, dataObjects;
    bool bHeldSurvives;
  } steps[] = {
      {"nothing changed", [] {}, CKS_RW_USER_FUNCTIONS, 1, 0, true},
      {"a key pair generated by another process",
       [&] { Ukeyctl("genkey alice --container c2 --alg sm2 --pair sign --user-pin " + std::string(kUserPin)); },
       CKS_RW_USER_FUNCTIONS, 2, 0, true},
      {"a session object made in a session that closed", [&] { createInOwnSession(&no); }, CKS_RW_USER_FUNCTIONS, 2, 0,
       true},
      {"a token object made in a session that closed", [&] { createInOwnSession(&yes); }, CKS_RW_USER_FUNCTIONS, 2, 1,
       true},
      {"the key pulled, seen gone, and plugged back",
       [&] {
         Ukeyctl("unplug alice");
         EXPECT_FALSE(Present(1));
         Ukeyctl("plug alice");
       },
       CKS_RW_PUBLIC_SESSION, 2, 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_OK, m->C_GetSessionInfo(h, &info));
    EXPECT_EQ(step.state, info.state);
    EXPECT_EQ(step.publicKeys, Find(m, h, {{CKA_CLASS, &pub, sizeof(pub)}}).size());
    EXPECT_EQ(step.dataObjects, Find(m, h, {{CKA_CLASS, &data, sizeof(data)}}).size());
    EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
    EXPECT_EQ(step.bHeldSurvives, m->C_GetSessionInfo(held, &info) == CKR_OK);
  }
  // Pulled for good: the next session is refused.
  CK_SESSION_HANDLE kept = OpenSession(m, false);
  Ukeyctl("unplug alice");
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  CK_SESSION_INFO info{};
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m->C_GetSessionInfo(kept, &info));
}

// Applications that open one session per operation and hold none between:
// the module keeps the key open from one to the next, yet the token is
// logged out with each last session, and what happens to the key in between
// is seen by the next session.
TEST_F(P11HotPlug, OneSessionAtATime) {
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_OBJECT_CLASS pri = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
  auto count = [&](CK_SESSION_HANDLE h, CK_OBJECT_CLASS& cls) {
    return Find(m, h, {{CKA_CLASS, &cls, sizeof(cls)}}).size();
  };
  CK_SESSION_HANDLE h = OpenSession(m, true);
  EXPECT_EQ(CKR_OK, SignAndVerify(h, "sig1.bin"));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h));

  // The login and the private key went with the last session.
  h = OpenSession(m, false);
  CK_SESSION_INFO info{};
  EXPECT_EQ(CKR_OK, m->C_GetSessionInfo(h, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
  EXPECT_EQ(0u, count(h, pri));
  EXPECT_EQ(1u, count(h, pub));
  EXPECT_EQ(CKR_OK, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8));
  EXPECT_EQ(CKR_OK, SignAndVerify(h, "sig2.bin"));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h));

  // A key pair put on the key by another process in between, then removed
  // by yet another (pkcs11-tool through this module; programs built without
  // the sanitizers cannot load a sanitizer-built module).
  Ukeyctl("genkey alice --container c2 --alg rsa1024 --pair sign --user-pin " + std::string(kUserPin));
  h = OpenSession(m, false);
  EXPECT_EQ(2u, count(h, pub));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
  size_t nPairs = 2;
#ifndef PAXLET_SANITIZED
  ASSERT_EQ(0, Shell("pkcs11-tool --module " + ModulePath() + " -l -p " + kUserPin +
                     " --delete-object --type privkey --label c2"));
  nPairs = 1;
  h = OpenSession(m, false);
  EXPECT_EQ(1u, count(h, pub));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
#endif

  // The key pulled in between, then plugged back.
  Ukeyctl("unplug alice");
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  Ukeyctl("plug alice");
  h = OpenSession(m, true);
  EXPECT_EQ(nPairs, count(h, pub));
  EXPECT_EQ(nPairs, count(h, pri));
  EXPECT_EQ(CKR_OK, m->C_CloseSession(h));
}

TEST_F(P11Frame, TokenInfoAndMechanisms) {
  ASSERT_TRUE(profile.CreateKey("rsaonly", "0123456789ABCDEFGHIJ", "--algs rsa,sha256"));
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, m->C_GetTokenInfo(2, &ti));
  EXPECT_EQ(0, std::memcmp(ti.label, "ORVA UKEY ", 10));
  EXPECT_EQ(0, std::memcmp(ti.model, "model ", 6));
  // A serial longer than 16 characters keeps its last 16.
  EXPECT_EQ(0, std::memcmp(ti.serialNumber, "456789ABCDEFGHIJ", 16));
  EXPECT_EQ(0x40Du, ti.flags);
  EXPECT_EQ(6u, ti.ulMinPinLen);
  EXPECT_EQ(16u, ti.ulMaxPinLen);
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, m->C_GetMechanismList(2, nullptr, &n));
  // Seven RSA mechanisms and SHA-256, then the six RSA-PSS and OAEP
  // mechanisms the key's bare RSA operation allows.
  ASSERT_EQ(14u, n);
  CK_MECHANISM_INFO mi;
  ASSERT_EQ(CKR_OK, m->C_GetMechanismInfo(2, CKM_SHA256_RSA_PKCS, &mi));
  EXPECT_EQ(1024u, mi.ulMinKeySize);
  EXPECT_EQ(2048u, mi.ulMaxKeySize);
  EXPECT_EQ(0x2800u, mi.flags);
  // In the table, but not offered by this key.
  EXPECT_EQ(CKR_MECHANISM_INVALID, m->C_GetMechanismInfo(2, CKM_SHA_1, &mi));
  EXPECT_EQ(CKR_MECHANISM_INVALID, m->C_GetMechanismInfo(2, 0x10004, &mi));
}

TEST_F(P11Frame, SessionStatesFollowLogin) {
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE ro = 0, rw = 0;
  ASSERT_EQ(CKR_OK, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
  ASSERT_EQ(CKR_OK, m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw));
  EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, m->C_OpenSession(1, 0, nullptr, nullptr, &ro));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
  auto state = [&](CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_OK, m->C_GetSessionInfo(h, &info));
    return info.state;
  };
  EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
  EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, m->C_Login(rw, CKU_SO, (CK_UTF8CHAR_PTR)kSoPin, 8));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m->C_Logout(rw));
  ASSERT_EQ(CKR_OK, m->C_Login(ro, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8));
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(rw));
  ASSERT_EQ(CKR_OK, m->C_Logout(rw));
  EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
  EXPECT_EQ(CKR_OK, m->C_CloseAllSessions(1));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m->C_CloseSession(ro));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_CloseSession(0));
}

TEST_F(P11Frame, DirectLoginCodes) {
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = OpenSession(m, false);
  struct Row {
    CK_USER_TYPE user;
    const char* pin;
    CK_ULONG len;
    CK_RV expected;
  } rows[] = {
      {CKU_USER, "12345", 5, CKR_PIN_LEN_RANGE},
      {CKU_USER, "12345678901234567", 17, CKR_PIN_LEN_RANGE},
      {CKU_USER, "", 0, CKR_PIN_LEN_RANGE},
      {CKU_CONTEXT_SPECIFIC, kUserPin, 8, CKR_USER_TYPE_INVALID},
      {CKU_USER, "00000000", 8, CKR_PIN_INCORRECT},
      {CKU_USER, kUserPin, 8, CKR_OK},
      {CKU_SO, kSoPin, 8, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pin);
    EXPECT_EQ(row.expected, m->C_Login(h, row.user, (CK_UTF8CHAR_PTR)row.pin, row.len));
  }
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_Login(h, CKU_USER, nullptr, 8));
  // The log names codes and call sites, never a PIN.
  std::ifstream in(profile.Dir() + "/p11.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, log.find("ErrorCode: 0x000000a0"));
  EXPECT_EQ(std::string::npos, log.find("00000000\n"));
  EXPECT_EQ(std::string::npos, log.find(kUserPin));
  // Readable by its owner only, whatever the umask.
  struct stat st {};
  ASSERT_EQ(0, stat((profile.Dir() + "/p11.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// base64(3DES-ECB(pin padded with zeros)) under the given 16-byte key.
std::string EncodeUnattendedPin(const std::string& pin, const std::string& key16) {
  std::string padded = pin;
  padded.resize((pin.size() / 8 + 1) * 8, '\0');
  unsigned char key[24];
  std::memcpy(key, key16.data(), 16);
  std::memcpy(key + 16, key16.data(), 8);
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char out[64];
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(padded.data()), padded.size());
  unsigned char b64[128];
  int len = EVP_EncodeBlock(b64, out, n);
  return std::string(reinterpret_cast<char*>(b64), len);
}

const CK_BYTE kMarker[10] = {0x01, 0x08, '4', '0', '9', '6', '2', '7', '3', '1'};

TEST_F(P11Frame, ProtectedLoginWithoutVariableIsACancelledPrompt) {
  unsetenv("SNJ_ZZBQSN-ALICE-0001");
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = OpenSession(m, false);
  EXPECT_EQ(0x80000002u, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kMarker, 10));
  // The marker from the SO is an ordinary (wrong) PIN.
  EXPECT_EQ(CKR_PIN_INCORRECT, m->C_Login(h, CKU_SO, (CK_UTF8CHAR_PTR)kMarker, 10));
}

TEST_F(P11Frame, ProtectedLoginTakesTheUnattendedPinAndCachesIt) {
  setenv("SNJ_ZZBQSN-ALICE-0001", EncodeUnattendedPin(kUserPin, "9Z8x7C6V5B4N3M2L").c_str(), 1);
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = OpenSession(m, false);
  ASSERT_EQ(CKR_OK, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kMarker, 10));
  ASSERT_EQ(CKR_OK, m->C_Logout(h));
  // The variable gone, the cached PIN still logs in within this process...
  unsetenv("SNJ_ZZBQSN-ALICE-0001");
  EXPECT_EQ(CKR_OK, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kMarker, 8));
  ASSERT_EQ(CKR_OK, m->C_Logout(h));
  // ...until C_Finalize wipes it.
  ASSERT_EQ(CKR_OK, m->C_Finalize(nullptr));
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  h = OpenSession(m, false);
  EXPECT_EQ(0x80000002u, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kMarker, 10));
}

TEST_F(P11Frame, UnattendedPinKeyIsASetting) {
  const std::string key = "ABCDEFGH12345678";
  setenv("ORVA_P11_PIN_KEY", key.c_str(), 1);
  setenv("SNJ_ZZBQSN-ALICE-0001", EncodeUnattendedPin(kUserPin, key).c_str(), 1);
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = OpenSession(m, false);
  EXPECT_EQ(CKR_OK, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kMarker, 10));
  ASSERT_EQ(CKR_OK, m->C_Logout(h));
  ASSERT_EQ(CKR_OK, m->C_Finalize(nullptr));
  // Encoded under the default key, the value no longer decodes to the PIN.
  setenv("SNJ_ZZBQSN-ALICE-0001", EncodeUnattendedPin(kUserPin, "9Z8x7C6V5B4N3M2L").c_str(), 1);
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  h = OpenSession(m, false);
  EXPECT_NE(CKR_OK, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kMarker, 10));
  unsetenv("ORVA_P11_PIN_KEY");
}

TEST_F(P11Frame, ManyThreadsUnderEachLockingMode) {
  CK_C_INITIALIZE_ARGS modes[] = {
      {AppCreate, AppDestroy, AppLock, AppUnlock, 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr},
  };
  for (auto& args : modes) {
    ASSERT_EQ(CKR_OK, m->C_Initialize(&args));
    CK_SESSION_HANDLE login = OpenSession(m, true);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          CK_SESSION_HANDLE h = 0;
          if (m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) {
            ++failures;
            continue;
          }
          CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
          CK_BYTE digest[32];
          CK_ULONG len = sizeof(digest);
          if (m->C_DigestInit(h, &mech) != CKR_OK || m->C_Digest(h, (CK_BYTE_PTR) "abc", 3, digest, &len) != CKR_OK ||
              digest[0] != 0xba || Find(m, h, {}).size() < 2 || m->C_CloseSession(h) != CKR_OK) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(CKR_OK, m->C_CloseSession(login));
    ASSERT_EQ(CKR_OK, m->C_Finalize(nullptr));
  }
}

}  // namespace
