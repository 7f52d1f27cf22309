// The virtual key against processes killed with SIGKILL in the middle of a
// change: at a random moment, or exactly when the key creates a temporary
// file (an inotify watch, as a hostile user can set one up). Whatever point
// the process dies at, the folder must hold no readable leftover, no
// half-made object, and every PIN comparison must have been paid for.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <random>

#include "UKeyTestSupport.h"

using namespace uktest;

namespace {

const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
const uint8_t kWrongPin[] = {'0', '0', '0', '0', '0', '0'};

struct Outcome {
  bool killed = false;  // SIGKILL ended the child before it finished
  int exitCode = -1;    // the child's exit status when it finished
};

// How the child is stopped: at the n-th temporary file (".tmp-*") made in
// the watched folder, after a delay, or not at all.
struct KillAt {
  int nthTemp = 0;       // 0: not on a temporary
  int delayMicros = -1;  // < 0: no timer
};

// Runs work() in a child process and kills it as `at` says.
Outcome RunAndKill(const std::function<int()>& work, const std::string& watchDir, KillAt at) {
  int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(ino, 0);
  EXPECT_GE(inotify_add_watch(ino, watchDir.c_str(), IN_CREATE), 0) << watchDir;
  pid_t pid = fork();
  if (pid == 0) _exit(work());
  Outcome out;
  int temps = 0;
  auto start = std::chrono::steady_clock::now();
  bool sent = false;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    pollfd p{ino, POLLIN, 0};
    poll(&p, 1, 1);
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(ino, buf, sizeof buf)) > 0) {
      for (char* q = buf; q < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(q);
        if (ev->len > 0 && std::strncmp(ev->name, ".tmp-", 5) == 0 && ++temps == at.nthTemp && !sent) {
          kill(pid, SIGKILL);
          sent = true;
        }
        q += sizeof(inotify_event) + ev->len;
      }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (!sent && at.delayMicros >= 0 && elapsed.count() >= at.delayMicros) {
      kill(pid, SIGKILL);
      sent = true;
    }
  }
  close(ino);
  return out;
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, ".tmp-", 5) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class ukeyCrash : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    MakeKey("alice", {"--retries", "15"});
    m_key = m_home + "/ukeys/alice";
    h = Open("alice");
    ASSERT_NE(h, nullptr);
  }
  // A child's own handle with the user logged in; 0 on success.
  static int ChildLogin(UK_HANDLE& mine) {
    if (Lib()->OpenDevice("ukey:alice", &mine) != UKR_OK) return 10;
    return Lib()->Login(mine, UK_PIN_USER, UK_PIN_USER, kUserPin, 6) == UKR_OK ? 0 : 11;
  }
  uint32_t TriesLeft() {
    uint32_t info = 0;
    EXPECT_EQ(Lib()->GetRetryTimes(h, UK_PIN_USER, UK_PIN_USER, &info), UKR_OK);
    return UK_RETRY_LEFT(info);
  }
  std::string m_key;
  UK_HANDLE h = nullptr;
  std::mt19937 m_rng{20261213};
};

// Stale temporaries are those of our own pattern whose writer is gone (or, in
// the older unowned form, that are a minute old); a write into the folder
// removes exactly those.
TEST_F(ukeyCrash, AWriteRemovesTheStaleTemporariesOfItsFolderOnly) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string deadPid = std::to_string(dead), livePid = std::to_string(getpid());
  struct Case {
    std::string name;
    bool old;  // mtime two minutes back
    bool removed;
  } cases[] = {
      {".tmp-" + deadPid + "-Ab12Cd", false, true},  // its process has ended
      {".tmp-" + livePid + "-Ab12Cd", true, false},  // its process still runs
      {".tmp-Zz98Yx", true, true},                   // older form, a minute old
      {".tmp-Zz98Yw", false, false},                 // older form, fresh: may be in use
      {".tmp-" + deadPid + "-Ab12C", false, false},  // not our pattern
      {".tmp-" + deadPid + "-Ab12Cd.x", false, false},
      {".tmp-notes", true, false},
      {"tmp-" + deadPid + "-Ab12Cd", false, false},
  };
  const std::string dir = m_key + "/containers";
  for (const Case& c : cases) {
    std::string path = dir + "/" + c.name;
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    if (c.old) {
      timeval past[2];
      gettimeofday(&past[0], nullptr);
      past[0].tv_sec -= 120;
      past[1] = past[0];
      ASSERT_EQ(utimes(path.c_str(), past), 0);
    }
  }
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_CONTAINER_RECORD rec{};
  std::strcpy(rec.szName, "c");
  ASSERT_EQ(Lib()->CreateContainer(h, &rec), UKR_OK);  // writes containers/1.rec
  for (const Case& c : cases) {
    struct stat st;
    EXPECT_EQ(stat((dir + "/" + c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
}

// Key generation killed at random points and on its temporary files: any
// temporary left behind is 0600, and the next write into the folder removes
// it, so no copy of a key outlives its writer.
TEST_F(ukeyCrash, KilledKeyWritesLeaveNoTemporaryBehind) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  UK_CONTAINER_RECORD rec{};
  std::strcpy(rec.szName, "c");
  ASSERT_EQ(Lib()->CreateContainer(h, &rec), UKR_OK);
  const std::string keys = m_key + "/keys";
  int leftovers = 0;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KillAt at;
    if (trial % 2 == 0) at.nthTemp = 1 + trial / 2 % 2;  // on the first or second key file
    else at.delayMicros = std::uniform_int_distribution<int>(0, 80000)(m_rng);
    UK_CONTAINER_RECORD r = rec;
    RunAndKill(
        [&] {
          UK_HANDLE mine = nullptr;
          int rv = ChildLogin(mine);
          if (rv != 0) return rv;
          return Lib()->GenerateKeyPair(mine, UK_ALG_SM2, 256, 0, 0, r.abSignaturePublic, r.abSignaturePrivate) ==
                         UKR_OK
                     ? 0
                     : 12;
        },
        keys, at);
    for (const std::string& name : TempFiles(keys)) {
      ++leftovers;
      struct stat st;
      ASSERT_EQ(stat((keys + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    UK_CONTAINER_RECORD e = rec;
    ASSERT_EQ(Lib()->GenerateKeyPair(h, UK_ALG_SM2, 256, 0, 0, e.abExchangePublic, e.abExchangePrivate), UKR_OK);
    EXPECT_EQ(TempFiles(keys), std::vector<std::string>{});
  }
  EXPECT_GT(leftovers, 0) << "no kill landed between a temporary's creation and its rename";
}

// A data object is made in three calls, as the token module makes it: the
// record, the application area, the value. A maker killed anywhere leaves the
// object absent or whole, and the label free to use again.
TEST_F(ukeyCrash, KilledObjectCreationLeavesTheObjectAbsentOrWhole) {
  ASSERT_EQ(LoginUser(h), UKR_OK);
  Bytes value(3000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
  const Bytes app = {'a', 'p', 'p'};
  int absent = 0, whole = 0;
  for (int trial = 0; trial < 16; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KillAt at;
    if (trial % 2 == 0) at.nthTemp = 1 + trial / 2 % 3;  // record, application area or value
    else at.delayMicros = std::uniform_int_distribution<int>(0, 60000)(m_rng);
    RunAndKill(
        [&] {
          UK_HANDLE mine = nullptr;
          int rv = ChildLogin(mine);
          if (rv != 0) return rv;
          UK_DATA_OBJECT_RECORD rec{};
          std::strcpy(rec.szLabel, "doc");
          rec.byPrivate = 1;
          if (Lib()->CreateDataObj(mine, &rec) != UKR_OK) return 12;
          if (Lib()->WriteDataObj(mine, &rec, UK_DATA_APPLICATION, app.data(), 3) != UKR_OK) return 13;
          return Lib()->WriteDataObj(mine, &rec, UK_DATA_VALUE, value.data(), 3000) == UKR_OK ? 0 : 14;
        },
        m_key + "/objects", at);

    UK_DATA_OBJECT_RECORD byLabel{};
    std::strcpy(byLabel.szLabel, "doc");
    uint8_t buf[4096];
    uint32_t len = sizeof buf;
    UK_RV rv = Lib()->ReadDataObj(h, &byLabel, UK_DATA_VALUE | UK_DATA_RECORD, buf, &len);
    if (rv == UKR_NOT_FOUND) {
      ++absent;
      UK_DATA_OBJECT_RECORD again{};
      std::strcpy(again.szLabel, "doc");
      ASSERT_EQ(Lib()->CreateDataObj(h, &again), UKR_OK);
      byLabel = again;
    } else {
      ASSERT_EQ(rv, UKR_OK);
      ++whole;
      EXPECT_EQ(Bytes(buf, buf + len), value);
      EXPECT_EQ(byLabel.abValueLen[0] << 8 | byLabel.abValueLen[1], 3000);
      len = sizeof buf;
      ASSERT_EQ(Lib()->ReadDataObj(h, &byLabel, UK_DATA_APPLICATION, buf, &len), UKR_OK);
      EXPECT_EQ(Bytes(buf, buf + len), app);
    }
    ASSERT_EQ(Lib()->DeleteDataObj(h, &byLabel), UKR_OK);
    uint32_t n = 0;
    ASSERT_EQ(Lib()->EnumDataObj(h, nullptr, &n), UKR_OK);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_GT(absent, 0);
}

// A PIN try is paid before the PIN is compared. The hostile test: a watcher
// kills the process that tries a PIN as soon as the key writes anything. The
// right PIN must be stopped there just like a wrong one (otherwise the write
// itself tells the two apart, for free); and over a bounded run of killed
// wrong tries, the counter falls by exactly one per try whose answer came
// back, and by at most one per killed try.
TEST_F(ukeyCrash, KilledPinTriesCannotDodgeTheCounter) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right PIN" : "wrong PIN");
    uint32_t before = TriesLeft();
    Outcome o = RunAndKill(
        [&] {
          UK_HANDLE mine = nullptr;
          if (Lib()->OpenDevice("ukey:alice", &mine) != UKR_OK) return 10;
          return Lib()->Login(mine, UK_PIN_USER, UK_PIN_USER, right ? kUserPin : kWrongPin, 6) == UKR_OK ? 0 : 1;
        },
        m_key, KillAt{1, -1});
    EXPECT_TRUE(o.killed) << "the try answered (" << o.exitCode << ") before the counter was written";
    uint32_t after = TriesLeft();
    EXPECT_TRUE(after == before || after + 1 == before) << before << " -> " << after;
  }
  ASSERT_EQ(LoginUser(h), UKR_OK);  // full count again
  ASSERT_EQ(TriesLeft(), 15u);

  uint32_t expected = 15;
  int answered = 0;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KillAt at;
    if (trial % 3 == 0) at.nthTemp = 1;
    else if (trial % 3 == 1) at.delayMicros = std::uniform_int_distribution<int>(0, 60000)(m_rng);
    Outcome o = RunAndKill(
        [&] {
          UK_HANDLE mine = nullptr;
          if (Lib()->OpenDevice("ukey:alice", &mine) != UKR_OK) return 10;
          UK_RV rv = Lib()->Login(mine, UK_PIN_USER, UK_PIN_USER, kWrongPin, 6);
          return (rv & 0xFFFFFFF0u) == 0x800063C0u ? 0 : 11;
        },
        m_key, at);
    uint32_t after = TriesLeft();
    if (!o.killed) {
      ASSERT_EQ(o.exitCode, 0);
      ++answered;
      EXPECT_EQ(after + 1, expected);
    } else {
      EXPECT_TRUE(after == expected || after + 1 == expected) << expected << " -> " << after;
    }
    expected = after;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
