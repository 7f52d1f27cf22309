// Devices, the device-authentication start, locking, raw APDUs, events,
// configuration and the log, through the dlopen'd module.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "SkfFixture.h"
#include "testsupport/Process.h"
#include "testsupport/Wait.h"

namespace skftest {
namespace {

// The module's device watcher runs: its inotify watch is on the key folder
// (nothing else in the test process watches it).
::testing::AssertionResult WatcherStarted() {
  const std::string folder = std::getenv("PAXLET_UKEY_DIR");
  return testsupport::WaitUntil([&] { return testsupport::InotifyWatchesOn(folder) > 0; },
                                "the device watcher's watch on " + folder);
}

TEST_F(SkfTest, EnumDevListsPluggedKeysAsADoubleNulList) {
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, S(SKF_EnumDev)(TRUE, nullptr, &size));
  EXPECT_EQ(2u, size);  // no key: room for the empty list
  char list[600];
  std::memset(list, 'x', sizeof list);
  ASSERT_EQ(SAR_OK, S(SKF_EnumDev)(TRUE, list, &size));
  EXPECT_EQ(2u, size);
  EXPECT_EQ(0, list[0]);
  EXPECT_EQ(0, list[1]);

  MakeKey("alice");
  MakeKey("bob");
  ASSERT_EQ(SAR_OK, S(SKF_EnumDev)(TRUE, nullptr, &size));
  EXPECT_EQ(2u * 261 + 2, size);
  ULONG small = size - 1;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, S(SKF_EnumDev)(TRUE, list, &small));
  ASSERT_EQ(SAR_OK, S(SKF_EnumDev)(TRUE, list, &size));
  std::string got(list, size);
  EXPECT_EQ(size, std::string("ukey:alice").size() + std::string("ukey:bob").size() + 3);
  EXPECT_NE(std::string::npos, got.find(std::string("ukey:alice\0", 11)));
  EXPECT_NE(std::string::npos, got.find(std::string("ukey:bob\0", 9)));
  EXPECT_EQ('\0', got[size - 1]);
  EXPECT_EQ('\0', got[size - 2]);

  ULONG state = 9;
  std::string alice = "ukey:alice", carol = "ukey:carol";
  EXPECT_EQ(SAR_OK, S(SKF_GetDevState)(Txt(alice), &state));
  EXPECT_EQ(DEV_PRESENT_STATE, state);
  EXPECT_EQ(SAR_OK, S(SKF_GetDevState)(Txt(carol), &state));
  EXPECT_EQ(DEV_ABSENT_STATE, state);
}

TEST_F(SkfTest, ConnectRefusesUnknownKeysAndNullOutputs) {
  MakeKey("alice");
  std::string name = "ukey:nobody";
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SAR_FAIL, S(SKF_ConnectDev)(Txt(name), &h));
  name = "ukey:alice";
  EXPECT_EQ(SAR_INVALIDPARAMERR, S(SKF_ConnectDev)(Txt(name), nullptr));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_DisConnectDev)(nullptr));
  DEVINFO info;
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_GetDevInfo)(nullptr, &info));
  int notAHandle = 0;
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_GetDevInfo)(&notAHandle, &info));
}

TEST_F(SkfTest, DevInfoAndLabel) {
  MakeKey("alice");
  DEVHANDLE h = Connect("alice");
  DEVINFO info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SAR_OK, S(SKF_GetDevInfo)(h, &info));
  EXPECT_EQ(1, info.Version.major);
  EXPECT_STREQ("ORVA UKey", info.Manufacturer);
  EXPECT_STREQ("ORVA UKey", info.Issuer);
  EXPECT_STREQ("alice key", info.Label);
  EXPECT_STREQ("SN-alice", info.SerialNumber);
  EXPECT_EQ(0x101u, info.AlgSymCap);
  EXPECT_EQ(0x20100u, info.AlgAsymCap);
  EXPECT_EQ(1u, info.AlgHashCap);
  EXPECT_EQ(SGD_SM1_ECB, info.DevAuthAlgId);
  EXPECT_EQ(0x30000u, info.TotalSpace);
  EXPECT_EQ(0x7800u, info.FreeSpace);
  EXPECT_EQ(0x40000000u, info.MaxBufferSize);

  struct Row {
    std::string label;
    ULONG expected;
  } rows[] = {{std::string(33, 'L'), SAR_FAIL}, {std::string(32, 'M'), SAR_OK}, {"bid desk", SAR_OK}};
  for (auto& row : rows) {
    EXPECT_EQ(row.expected, S(SKF_SetLabel)(h, Txt(row.label))) << row.label;
    ASSERT_EQ(SAR_OK, S(SKF_GetDevInfo)(h, &info));
    if (row.expected == SAR_OK) {
      EXPECT_EQ(row.label, std::string(info.Label, strnlen(info.Label, 32)));
    }
  }
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(h));
}

// What many GM/T 0016 applications do first: authenticate to the device
// with the device key under DevAuthAlgId, then lock it.
TEST_F(SkfTest, DeviceAuthenticationSequenceGetsThroughAndRelockDoesNotHang) {
  MakeKey("alice");
  DEVHANDLE h = Connect("alice");
  DEVINFO info;
  ASSERT_EQ(SAR_OK, S(SKF_GetDevInfo)(h, &info));
  BYTE authKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  HANDLE hKey = nullptr;
  ASSERT_EQ(SAR_OK, S(SKF_SetSymmKey)(h, authKey, info.DevAuthAlgId, &hKey));
  BLOCKCIPHERPARAM param{};
  ASSERT_EQ(SAR_OK, S(SKF_EncryptInit)(hKey, param));
  BYTE random[16];
  ASSERT_EQ(SAR_OK, S(SKF_GenRandom)(h, random, 16));
  BYTE auth[32];
  ULONG authLen = sizeof auth;
  ASSERT_EQ(SAR_OK, S(SKF_Encrypt)(hKey, random, 16, auth, &authLen));
  EXPECT_EQ(16u, authLen);
  EXPECT_NE(0, std::memcmp(auth, random, 16));
  EXPECT_EQ(SAR_OK, S(SKF_CloseHandle)(hKey));
  EXPECT_EQ(SAR_OK, S(SKF_DevAuth)(h, auth, authLen));

  ASSERT_EQ(SAR_OK, S(SKF_LockDev)(h, 1000));
  EXPECT_EQ(SAR_OK, S(SKF_LockDev)(h, 0xFFFFFFFF));  // the holder asks again: at once
  // Another connection to the same key waits for the lock and gives up.
  DEVHANDLE other = Connect("alice");
  EXPECT_EQ(SAR_FAIL, S(SKF_LockDev)(other, 100));
  EXPECT_EQ(SAR_OK, S(SKF_UnlockDev)(h));
  EXPECT_EQ(SAR_FAIL, S(SKF_LockDev)(other, 50));  // still held once
  EXPECT_EQ(SAR_OK, S(SKF_UnlockDev)(h));
  EXPECT_EQ(SAR_OK, S(SKF_LockDev)(other, 100));
  EXPECT_EQ(SAR_OK, S(SKF_UnlockDev)(other));
  EXPECT_EQ(SAR_FAIL, S(SKF_UnlockDev)(other));  // not held
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(other));
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(h));
}

TEST_F(SkfTest, TransmitReturnsTheReplyDataWithinTheCallersRoom) {
  MakeKey("alice");
  DEVHANDLE h = Connect("alice");
  BYTE serialCmd[] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
  BYTE data[128];
  ULONG len = sizeof data;
  ASSERT_EQ(SAR_OK, S(SKF_Transmit)(h, serialCmd, sizeof serialCmd, data, &len));
  EXPECT_EQ("SN-alice", std::string(reinterpret_cast<char*>(data), len));
  len = 3;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, S(SKF_Transmit)(h, serialCmd, sizeof serialCmd, data, &len));
  EXPECT_EQ(8u, len);
  BYTE unknown[] = {0xB0, 0x42, 0x00, 0x00};
  len = sizeof data;
  EXPECT_EQ(SAR_FAIL, S(SKF_Transmit)(h, unknown, sizeof unknown, data, &len));
  EXPECT_EQ(SAR_FAIL, S(SKF_Transmit)(h, nullptr, 4, data, &len));
}

TEST_F(SkfTest, UnsupportedCallsSayNotSupportedAndAuthCodeIsFixed) {
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, S(SKF_MacInit)(nullptr, nullptr, nullptr));
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, S(SKF_Mac)(nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(SAR_NOTSUPPORTYETERR, S(SKF_GenerateKeyWithECC)(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  BYTE code[64];
  ULONG len = 0;
  ASSERT_EQ(SAR_OK, S(GetAuthCode)(nullptr, &len));
  EXPECT_EQ(30u, len);
  ASSERT_EQ(SAR_OK, S(GetAuthCode)(code, &len));
  BYTE again[64];
  ASSERT_EQ(SAR_OK, S(GetAuthCode)(again, &len));
  EXPECT_EQ(0, std::memcmp(code, again, 30));
}

TEST_F(SkfTest, DeviceEventsFollowTheKeyFolder) {
  MakeKey("alice");
  struct Seen {
    ULONG rv = 99, event = 99;
    std::string name;
  };
  auto waitOnce = [&] {
    Seen s;
    char name[260] = {};
    ULONG len = sizeof name;
    s.rv = S(SKF_WaitForDevEvent)(name, &len, &s.event);
    s.name.assign(name, len);
    return s;
  };
  // The first wait starts the watcher, which knows alice from the start;
  // alice is pulled once its watch is on the key folder.
  Seen removed;
  std::thread t1([&] { removed = waitOnce(); });
  EXPECT_TRUE(WatcherStarted());
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl unplug alice"));
  t1.join();
  EXPECT_EQ(SAR_OK, removed.rv);
  EXPECT_EQ(2u, removed.event);
  EXPECT_EQ("ukey:alice", removed.name);

  Seen inserted;
  std::thread t2([&] { inserted = waitOnce(); });
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl plug alice"));
  t2.join();
  EXPECT_EQ(SAR_OK, inserted.rv);
  EXPECT_EQ(1u, inserted.event);
  EXPECT_EQ("ukey:alice", inserted.name);

  // Cancelled while the third wait blocks (on the watcher's condition
  // variable, a futex: the one thing it can block on once the watcher runs).
  Seen cancelled;
  std::atomic<pid_t> waiter{0};
  std::thread t3([&] {
    waiter = static_cast<pid_t>(syscall(SYS_gettid));
    cancelled = waitOnce();
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return waiter != 0 && testsupport::BlockedSyscall(waiter) == SYS_futex; },
                                     "the third SKF_WaitForDevEvent to block"));
  EXPECT_EQ(SAR_OK, S(SKF_CancelWaitForDevEvent)());
  t3.join();
  EXPECT_EQ(SAR_OK, cancelled.rv);
  EXPECT_EQ(0u, cancelled.event);
  // After a cancel the watcher is gone: a wait fails at once instead of hanging.
  EXPECT_EQ(SAR_FAIL, waitOnce().rv);
}

TEST_F(SkfTest, RemovingAKeyTheWatcherNeverSawSignalsNothing) {
  MakeKey("alice");

  ULONG event = 99;
  ULONG rv = 99;
  std::thread t([&] {
    char name[260];
    ULONG len = 0;
    rv = S(SKF_WaitForDevEvent)(name, &len, &event);
  });
  EXPECT_TRUE(WatcherStarted());
  // A folder that is not a key appears and goes: CheckDevice refuses it.
  Shell("mkdir '" + m_dir + "/ukeys/junk' && rmdir '" + m_dir + "/ukeys/junk'");
  // The watcher logs each removal it reads before it looks the name up; once
  // that line is there and every other thread is blocked again, it is done
  // with the folder and the waiter has had every chance to wake.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return LogText().find("ORVA UKey out") != std::string::npos && testsupport::OtherThreadsBlocked(); },
      "the watcher to handle the junk folder's removal"));
  EXPECT_EQ(99u, event);
  EXPECT_EQ(SAR_OK, S(SKF_CancelWaitForDevEvent)());
  t.join();
  EXPECT_EQ(SAR_OK, rv);
  EXPECT_EQ(0u, event);
}

TEST_F(SkfTest, PinsNeverReachTheLog) {
  MakeKey("alice");
  DEVHANDLE h = nullptr;
  HAPPLICATION app = OpenApp("alice", &h);
  std::string oldPin = kUserPin, newPin = "55667788", wrong = "00990099";
  ULONG retry = 0;
  EXPECT_EQ(SAR_OK, S(SKF_ChangePIN)(app, USER_TYPE, Txt(oldPin), Txt(newPin), &retry));
  EXPECT_EQ(SAR_PIN_INCORRECT, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(wrong), &retry));
  EXPECT_EQ(SAR_OK, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(newPin), &retry));
  std::string so = kSoPin;
  EXPECT_EQ(SAR_OK, S(SKF_VerifyPIN)(app, ADMIN_TYPE, Txt(so), &retry));
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(h));
  std::string log = LogText();
  ASSERT_NE(std::string::npos, log.find("SKF_ChangePIN start...")) << "the log was written";
  for (const char* pin : {kUserPin, "55667788", "00990099", kSoPin}) {
    EXPECT_EQ(std::string::npos, log.find(pin)) << pin;
  }
}

// config.ini beside the module sets the level: 1 writes only errors, 0 nothing.
TEST_F(SkfTest, LogLevelComesFromConfigIniBesideTheModule) {
  MakeKey("alice");
  struct Row {
    const char* ini;
    bool anyLine, debugLines;
  } rows[] = {{"[exe_config]\nloglevel=1\n", true, false},
              {"[EXE_CONFIG]\r\nLogLevel = 0\r\n", false, false},
              {"[other]\nloglevel=0\n", true, true}};  // another section: the default, 5
  int i = 0;
  for (const auto& row : rows) {
    std::string folder = m_dir + "/mod" + std::to_string(i);
    std::string stem = m_dir + "/log" + std::to_string(i++) + "/ORVA_DUVIZ";
    setenv("PAXLET_SKF_LOG", stem.c_str(), 1);
    ASSERT_EQ(0, Shell("mkdir -p '" + folder + "' && cp '" + OutDir() + "/libMovraSKF.so' '" + OutDir() +
                       "/libORVA_UKEY_LIB.so' '" + folder + "/'"));
    FILE* f = std::fopen((folder + "/config.ini").c_str(), "w");
    std::fputs(row.ini, f);
    std::fclose(f);
    {
      SkfModule copy(folder + "/libMovraSKF.so");
      ASSERT_TRUE(copy.Loaded());
      auto connect = copy.Get<decltype(&SKF_ConnectDev)>("SKF_ConnectDev");
      auto disconnect = copy.Get<decltype(&SKF_DisConnectDev)>("SKF_DisConnectDev");
      DEVHANDLE h = nullptr;
      std::string good = "ukey:alice", bad = "ukey:missing";
      EXPECT_EQ(SAR_FAIL, connect(Txt(bad), &h));
      ASSERT_EQ(SAR_OK, connect(Txt(good), &h));
      EXPECT_EQ(SAR_OK, disconnect(h));
    }
    std::string log = Capture("cat '" + stem + "'_*.log");
    // One file per hour: <stem>_YYYY-MM-DD-HH.log.
    std::string files = Capture("ls '" + m_dir + "/log" + std::to_string(i - 1) + "' 2>/dev/null");
    if (row.anyLine) {
      EXPECT_EQ(0, Shell("ls '" + stem + "'_[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]-[0-2][0-9].log")) << files;
    }
    EXPECT_EQ(row.anyLine, log.find("[ERROR] ORVA_GM ") != std::string::npos) << row.ini;
    EXPECT_EQ(row.debugLines, log.find("[DEBUG] ") != std::string::npos) << row.ini;
    if (row.anyLine) {
      EXPECT_NE(std::string::npos, log.find("DF_OpenDev err[")) << row.ini;
    }
    // Every log file is readable by its owner only, whatever the umask.
    if (row.anyLine) {
      EXPECT_EQ("600\n", Capture("stat -c %a '" + stem + "'_*.log")) << row.ini;
    }
  }
}

}  // namespace
}  // namespace skftest
