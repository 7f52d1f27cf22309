// The four file operations through PaxletHost against what may stand at a
// path a page names: a plain file, symbolic links to refused folders and
// types, a link swapped while the host works, FIFOs, folders and devices.
// One checker serves all four, so every row expects the same refusal from
// each of them.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "HostProcess.h"
#include "SigningFixture.h"

namespace {

constexpr int64_t kMaliciousPath = static_cast<int32_t>(0xA0071006u);
constexpr int64_t kAccessDenied = static_cast<int32_t>(0x80070005u);
// The path checks let the file through; what the operation makes of its
// bytes is no matter here.
constexpr int64_t kPasses = 1;
const std::string kSm4Key = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

class HostFilePathTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    AddRsaSigner();
    m_config = m_home + "/config";
    ASSERT_EQ(0, signtest::Run("mkdir -p '" + m_config + "/autostart' '" + m_home + "/files'"));
    m_files = m_home + "/files";
    m_secret = "secret of the start-up folder\n";
    pkitest::WriteFile(m_config + "/autostart/secret.txt", m_secret);
    m_host = std::make_unique<HostProcess>(
        std::vector<std::string>{"PAXLET_HOME=" + m_home, "XDG_CONFIG_HOME=" + m_config, "HOME=" + m_home, "LANG=C"});
    auto answer = m_host->Request(R"j({"function":"SelectSignCert","params":["","","",""]})j");
    ASSERT_TRUE(answer);
    ASSERT_EQ(0, AnswerErrorCode(*answer)) << *answer;
  }
  void TearDown() override {
    if (m_host) EXPECT_EQ(0, m_host->CloseAndWait());
    m_host.reset();
    SigningTest::TearDown();
  }

  std::string Call(const std::string& function, const std::vector<std::string>& params) {
    std::string request = R"j({"function":")j" + function + R"j(","params":[)j";
    for (size_t i = 0; i < params.size(); ++i) request += (i ? ",\"" : "\"") + params[i] + "\"";
    request += "]}";
    auto answer = m_host->Request(request);
    return answer ? *answer : std::string("(no answer)");
  }

  std::string m_config, m_files, m_secret;
  std::unique_ptr<HostProcess> m_host;
};

struct PathCase {
  const char* name;
  std::string (*make)(const std::string& files, const std::string& config);  // the path to name
  int64_t sign, verify, encrypt, decrypt;
};

std::string Link(const std::string& target, const std::string& link) {
  EXPECT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
  return link;
}

const PathCase kPathCases[] = {
    {"DirectName", [](const std::string& f, const std::string&) { return f + "/plain.txt"; }, 0, 0, 0, kPasses},
    {"LinkToAllowedFile",
     [](const std::string& f, const std::string&) { return Link(f + "/plain.txt", f + "/alias.txt"); }, 0, 0, 0,
     kPasses},
    {"LinkToEtcPasswd", [](const std::string& f, const std::string&) { return Link("/etc/passwd", f + "/pw.txt"); },
     kMaliciousPath, kMaliciousPath, kMaliciousPath, kMaliciousPath},
    {"LinkToStartupFolder",
     [](const std::string& f, const std::string& c) { return Link(c + "/autostart/secret.txt", f + "/s.txt"); },
     kMaliciousPath, kMaliciousPath, kMaliciousPath, kMaliciousPath},
    {"LinkToExe",
     [](const std::string& f, const std::string&) {
       pkitest::WriteFile(f + "/x.EXE", "MZ program");
       return Link(f + "/x.EXE", f + "/doc.txt");
     },
     kMaliciousPath, kMaliciousPath, kMaliciousPath, kMaliciousPath},
    {"LinkToLinkToExe",
     [](const std::string& f, const std::string&) {
       pkitest::WriteFile(f + "/y.exe", "MZ program");
       return Link(Link(f + "/y.exe", f + "/hop.bin"), f + "/doc2.txt");
     },
     kMaliciousPath, kMaliciousPath, kMaliciousPath, kMaliciousPath},
    {"Fifo",
     [](const std::string& f, const std::string&) {
       EXPECT_EQ(0, mkfifo((f + "/pipe.txt").c_str(), 0600));
       return f + "/pipe.txt";
     },
     kAccessDenied, kAccessDenied, kAccessDenied, kAccessDenied},
    {"LinkToFifo",
     [](const std::string& f, const std::string&) {
       EXPECT_EQ(0, mkfifo((f + "/pipe2").c_str(), 0600));
       return Link(f + "/pipe2", f + "/p.txt");
     },
     kAccessDenied, kAccessDenied, kAccessDenied, kAccessDenied},
    {"Directory",
     [](const std::string& f, const std::string&) {
       EXPECT_EQ(0, mkdir((f + "/folder.txt").c_str(), 0700));
       return f + "/folder.txt";
     },
     kAccessDenied, kAccessDenied, kAccessDenied, kAccessDenied},
    {"DevZero", [](const std::string&, const std::string&) { return std::string("/dev/zero"); }, kAccessDenied,
     kAccessDenied, kAccessDenied, kAccessDenied},
    {"LinkToDevZero", [](const std::string& f, const std::string&) { return Link("/dev/zero", f + "/z.txt"); },
     kAccessDenied, kAccessDenied, kAccessDenied, kAccessDenied},
};

TEST_F(HostFilePathTest, EveryOperationJudgesTheFileReallyOpened) {
  pkitest::WriteFile(m_files + "/plain.txt", "plain text to sign and encrypt\n");
  auto answer = Call("SignFilePKCS7Detached", {m_files + "/plain.txt", "SHA-256"});
  const std::string signature = AnswerResult(answer);
  ASSERT_FALSE(signature.empty()) << answer;

  int nOut = 0;
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(m_files, m_config);
    const auto started = std::chrono::steady_clock::now();
    const int64_t got[] = {
        AnswerErrorCode(Call("SignFilePKCS7Detached", {path, "SHA-256"})),
        AnswerErrorCode(Call("VerifyFileSignaturePKCS7Detached", {signature, path})),
        AnswerErrorCode(
            Call("SymEncryptFile", {path, "SM4", kSm4Key, m_files + "/out" + std::to_string(++nOut) + ".bin"})),
        AnswerErrorCode(
            Call("SymDecryptFile", {path, "SM4", kSm4Key, m_files + "/out" + std::to_string(++nOut) + ".dec"})),
    };
    const int64_t expected[] = {c.sign, c.verify, c.encrypt, c.decrypt};
    const char* const operations[] = {"sign", "verify", "encrypt", "decrypt"};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(operations[i]);
      ASSERT_NE(got[i], INT64_MIN) << "no answer: the host is stuck or gone";
      if (expected[i] == kPasses) {
        EXPECT_NE(got[i], kMaliciousPath);
        EXPECT_NE(got[i], kAccessDenied);
      } else {
        EXPECT_EQ(got[i], expected[i]);
      }
    }
    // A FIFO nobody writes to is refused at once, not waited on (the host's
    // test helper gives up after 10 s per answer).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  // The host is still there and answering.
  EXPECT_EQ(0, AnswerErrorCode(Call("GetLastErrorDesc", {})));
}

// A name that is a plain file while the checks look and a link to the
// start-up folder's secret when the file is opened: whatever the timing, the
// host encrypts the plain file or refuses; it never encrypts the secret.
TEST_F(HostFilePathTest, LinkSwappedAfterTheCheckNeverLeadsToTheSecret) {
  const std::string name = m_files + "/swap.txt";
  const std::string plain = m_files + "/harmless.txt";
  pkitest::WriteFile(plain, "harmless\n");
  ASSERT_EQ(0, ::link(plain.c_str(), name.c_str()));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // rename() replaces the name in one step, so the name always exists.
    // Uneven pauses let the swap fall anywhere in the host's steps.
    for (int i = 0; !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 200));
      // Even turns put the link in place, odd ones the plain file back.
      const std::string staged = m_files + "/staged";
      if (i % 2 == 0) {
        symlink((m_config + "/autostart/secret.txt").c_str(), staged.c_str());
      } else {
        ::link(plain.c_str(), staged.c_str());
      }
      rename(staged.c_str(), name.c_str());
    }
  });
  int nEncrypted = 0, nRefused = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string out = m_files + "/swap" + std::to_string(i) + ".bin";
    const int64_t code = AnswerErrorCode(Call("SymEncryptFile", {name, "SM4", kSm4Key, out}));
    if (code != 0) {
      EXPECT_EQ(code, kMaliciousPath) << "iteration " << i;
      ++nRefused;
      continue;
    }
    ++nEncrypted;
    const std::string back = out + ".dec";
    ASSERT_EQ(0, AnswerErrorCode(Call("SymDecryptFile", {out, "SM4", kSm4Key, back})));
    EXPECT_EQ("harmless\n", signtest::ReadFile(back)) << "iteration " << i;
  }
  stop = true;
  swapper.join();
  // Both sides of the race were reached, or the loop proved nothing.
  EXPECT_GT(nEncrypted, 0);
  EXPECT_GT(nRefused, 0);
}

}  // namespace

namespace {

struct FolderEntry {
  std::string name;
  mode_t mode;
  off_t size;
};

std::vector<FolderEntry> ListFolder(const std::string& folder) {
  std::vector<FolderEntry> entries;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      struct stat st {};
      if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
      if (lstat((folder + "/" + e->d_name).c_str(), &st) == 0) entries.push_back({e->d_name, st.st_mode, st.st_size});
    }
    closedir(dir);
  }
  return entries;
}

bool IsPart(const FolderEntry& e) { return e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".part") == 0; }

// A decryption killed half-way leaves its temporary behind; it is readable
// by its owner only for all its life, and the next operation that writes
// into that folder removes it. The target of a finished one gets the mode
// the umask gives a new file.
TEST_F(HostFilePathTest, KilledDecryptionLeavesNoReadablePartAndTheNextRunRemovesIt) {
  const std::string big = m_files + "/big.txt";
  pkitest::WriteFile(big, std::string(48 << 20, 'p'));
  const std::string encrypted = m_files + "/big.bin";
  ASSERT_EQ(0, AnswerErrorCode(Call("SymEncryptFile", {big, "SM4", kSm4Key, encrypted})));
  const std::string out = m_home + "/out";
  ASSERT_EQ(0, mkdir(out.c_str(), 0700));

  bool bKilledMidway = false;
  for (int attempt = 0; attempt < 20 && !bKilledMidway; ++attempt) {
    HostProcess host({"PAXLET_HOME=" + m_home, "HOME=" + m_home});
    host.Send(R"j({"function":"SymDecryptFile","params":[")j" + encrypted + R"j(","SM4",")j" + kSm4Key + R"j(",")j" +
              out + "/dec" + std::to_string(attempt) + R"j(.txt"]})j");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      bool bPartWithData = false;
      for (const auto& e : ListFolder(out)) {
        if (!IsPart(e)) continue;
        EXPECT_EQ(e.mode & 07777, 0600u) << e.name;
        bPartWithData = bPartWithData || e.size > 0;
      }
      if (bPartWithData) {
        kill(host.Pid(), SIGKILL);
        bKilledMidway = host.CloseAndWait() == -1000 - SIGKILL;
        break;
      }
      // Finished before a temporary was seen: try again (left to be reaped).
      siginfo_t info{};
      if (waitid(P_PID, host.Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == host.Pid()) break;
    }
  }
  ASSERT_TRUE(bKilledMidway) << "never caught a decryption half-way";
  size_t nParts = 0;
  for (const auto& e : ListFolder(out)) nParts += IsPart(e) ? 1 : 0;
  ASSERT_GT(nParts, 0u) << "the killed run left nothing to clean up";

  // Names the clean-up must leave alone: a live process's temporary (this
  // test's own pid), and names that only look like ours.
  const std::string live = std::to_string(getpid());
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
  const std::string gone = std::to_string(dead);
  const struct {
    std::string name;
    bool kept;
  } decoys[] = {
      {".a.txt." + live + ".0123456789ab.part", true},
      {".b.txt." + gone + ".0123456789AB.part", true},   // upper-case digits: not ours
      {".c.txt." + gone + ".0123456789a.part", true},    // eleven digits
      {"d.txt." + gone + ".0123456789ab.part", true},    // not hidden
      {".e.txt." + gone + ".0123456789ab.tmp", true},    // another suffix
      {".f.txt." + gone + ".0123456789ab.part", false},  // a dead process's: removed
  };
  for (const auto& d : decoys) pkitest::WriteFile(out + "/" + d.name, "x", 0600);

  // A later operation writing into the folder removes what the dead ones left.
  pkitest::WriteFile(m_files + "/small.txt", "small\n");
  ASSERT_EQ(0, AnswerErrorCode(Call("SymEncryptFile", {m_files + "/small.txt", "SM4", kSm4Key, out + "/small.bin"})));
  const mode_t mask = umask(022);
  umask(mask);
  std::set<std::string> left;
  for (const auto& e : ListFolder(out)) {
    left.insert(e.name);
    if (e.name == "small.bin") EXPECT_EQ(e.mode & 07777, 0666 & ~mask);
  }
  for (const auto& d : decoys) EXPECT_EQ(d.kept, left.count(d.name) == 1) << d.name;
  // Of the killed runs' temporaries nothing is left.
  for (const auto& e : ListFolder(out)) {
    bool bDecoy = false;
    for (const auto& d : decoys) bDecoy = bDecoy || d.name == e.name;
    EXPECT_TRUE(bDecoy || !IsPart(e)) << e.name;
  }
}

}  // namespace
