// Atomic file replacement: what a writer leaves behind when it dies, and who
// may read it meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paxlet/Profile.h"
#include "testsupport/Wait.h"

namespace {

std::string MakeScratch(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  if (!mkdtemp(&tmpl[0])) return std::string();
  return tmpl;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(5, write(fd, "stale", 5));
  close(fd);
}

// A pid that belonged to a process which has exited and been reaped.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeScratch("paxlet-atomic");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    for (pid_t pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf '" + m_dir + "' '" + m_dir + "-outside'").c_str());
  }
  pid_t LiveChild() {
    pid_t pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    m_children.push_back(pid);
    return pid;
  }

  std::string m_dir;
  std::vector<pid_t> m_children;
};

TEST_F(AtomicWriteTest, NextWriteRemovesOnlyDeadWritersTemporaries) {
  const std::string dead = std::to_string(DeadPid()), live = std::to_string(LiveChild());
  const std::string outside = m_dir + "-outside";
  Touch(outside);
  enum Kind { kFile, kLink, kFolder, kForeignFile };
  struct Row {
    std::string name;
    Kind kind;
    bool removed;
  } rows[] = {
      {"key.pem.tmp~0123abcd~" + dead, kFile, true},
      {"AB12.cer.tmp~ffffffff~" + dead, kFile, true},
      {"key.pem.tmp~0123abcd~" + live, kFile, false},   // its writer still runs
      {"link.pem.tmp~0123abcd~" + dead, kLink, false},  // not a regular file
      {"dir.pem.tmp~0123abcd~" + dead, kFolder, false},
      {"other.pem.tmp~0123abcd~" + dead, kForeignFile, false},  // another user's
      {"key.pem.tmp~0123ABCD~" + dead, kFile, false},           // not our pattern from here on
      {"key.pem.tmp~0123abc~" + dead, kFile, false},
      {"key.pem.tmp~0123abcd~" + dead + "x", kFile, false},
      {"key.pem.tmp~0123abcd~0", kFile, false},
      {"key.pem.tmp~0123abcd~", kFile, false},
      {".tmp~0123abcd~" + dead, kFile, false},
      {"key.pem.tmp0123abcd" + dead, kFile, false},
      {"key.pem", kFile, false},
  };
  bool foreignMade = false;
  for (const Row& row : rows) {
    std::string path = m_dir + "/" + row.name;
    switch (row.kind) {
      case kFile: Touch(path); break;
      case kLink: ASSERT_EQ(0, symlink(outside.c_str(), path.c_str())); break;
      case kFolder: ASSERT_EQ(0, mkdir(path.c_str(), 0700)); break;
      case kForeignFile:
        Touch(path);
        foreignMade = chown(path.c_str(), 65534, 65534) == 0;
        break;
    }
  }
  ASSERT_EQ(S_OK, paxlet::WriteFileAtomic(m_dir + "/target", std::string("new")));
  for (const Row& row : rows) {
    if (row.kind == kForeignFile && !foreignMade) continue;  // cannot give a file away here
    EXPECT_EQ(row.removed, !Exists(m_dir + "/" + row.name)) << row.name;
  }
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(m_dir + "/target"));
}

TEST_F(AtomicWriteTest, KilledWritersLeaveNoReadableCopyAndTheNextWriteCleansUp) {
  // A writer replaces a file meant to be world-readable over and over and is
  // killed at random points. Whatever it leaves is its own until the content
  // is complete, and the next write in the folder removes it.
  // In memory (tmpfs) the writing itself takes the time, not the sync, so
  // most kills land in a half-written file.
  std::string folder = m_dir;
  if (access("/dev/shm", W_OK) == 0) {
    char shm[] = "/dev/shm/paxlet-atomic-XXXXXX";
    if (mkdtemp(shm)) folder = shm;
  }
  const size_t cb = 4u << 20;
  const std::string target = folder + "/public.dat";
  std::mt19937 rng(std::random_device{}());
  int leftovers = 0;
  for (int trial = 0; trial < 30; ++trial) {
    unlink(target.c_str());
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      std::vector<uint8_t> data(cb, 0x5A);
      for (;;) paxlet::WriteFileAtomic(target, data.data(), data.size(), 0644);
    }
    // Once the writer is in its loop (a loaded machine may take a while to
    // run it at all), kill it at a random point: the pause is what places
    // the kill, not a wait for something.
    const ::testing::AssertionResult started =
        testsupport::WaitUntil([&] { return Exists(target); }, "the writer's first " + target);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    ASSERT_EQ(0, kill(writer, SIGKILL));
    ASSERT_EQ(writer, waitpid(writer, nullptr, 0));
    ASSERT_TRUE(started);
    struct stat st {};
    for (const std::string& name : Names(folder)) {
      if (name.find(".tmp") == std::string::npos) continue;
      ++leftovers;
      struct stat st {};
      ASSERT_EQ(0, lstat((folder + "/" + name).c_str(), &st));
      bool complete = static_cast<size_t>(st.st_size) == cb;
      if (!complete) {
        EXPECT_EQ(0u, st.st_mode & 077) << name << " holds part of the content, readable by others";
      }
    }
    ASSERT_EQ(S_OK, paxlet::WriteFileAtomic(folder + "/other.dat", std::string("x"), 0600));
    for (const std::string& name : Names(folder))
      EXPECT_EQ(std::string::npos, name.find(".tmp")) << name << " stayed after the next write (trial " << trial << ")";
    if (stat(target.c_str(), &st) == 0) {
      EXPECT_EQ(cb, static_cast<size_t>(st.st_size));
      EXPECT_EQ(0644u, st.st_mode & 07777);
    }
  }
  // Nearly every kill lands while a temporary exists; none at all would mean
  // the loop never tested anything.
  EXPECT_GT(leftovers, 0);
  if (folder != m_dir) std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
