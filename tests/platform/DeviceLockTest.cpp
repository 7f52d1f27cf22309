// The device lock folder: whatever another local user planted where we would
// make it, the lock is never opened or created through it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devlib/UKeyDeviceLock.h"

namespace {

std::string MakeScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/paxlet-devlock-XXXXXX";
  if (!mkdtemp(&tmpl[0])) return std::string();
  return tmpl;
}

void RemoveTree(const std::string& path) { std::system(("rm -rf '" + path + "'").c_str()); }

bool EmptyFolder(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// What somebody else left where the lock folders go. `own` is the first
// folder we make (paxlet-<uid> in /tmp, paxlet below XDG_RUNTIME_DIR),
// `mutex` the folder of the lock files, `decoy` a folder of the attacker's
// choosing that must stay untouched.
struct Places {
  std::string own, mutex, lock, decoy;
};

struct PlantedState {
  const char* what;
  // Returns false when this system cannot make the state (the row is skipped).
  bool (*plant)(const Places&);
};

const PlantedState kPlanted[] = {
    {"own folder open to group and others",
     [](const Places& p) { return mkdir(p.own.c_str(), 0700) == 0 && chmod(p.own.c_str(), 0755) == 0; }},
    {"own folder writable by group",
     [](const Places& p) { return mkdir(p.own.c_str(), 0700) == 0 && chmod(p.own.c_str(), 0770) == 0; }},
    {"own folder of another user",
     [](const Places& p) { return mkdir(p.own.c_str(), 0700) == 0 && chown(p.own.c_str(), 65534, 65534) == 0; }},
    {"symbolic link in place of the own folder",
     [](const Places& p) { return symlink(p.decoy.c_str(), p.own.c_str()) == 0; }},
    {"regular file in place of the own folder",
     [](const Places& p) {
       int fd = open(p.own.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
       return fd >= 0 && close(fd) == 0;
     }},
    {"symbolic link in place of the mutex folder",
     [](const Places& p) { return mkdir(p.own.c_str(), 0700) == 0 && symlink(p.decoy.c_str(), p.mutex.c_str()) == 0; }},
    {"regular file in place of the mutex folder",
     [](const Places& p) {
       if (mkdir(p.own.c_str(), 0700) != 0) return false;
       int fd = open(p.mutex.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
       return fd >= 0 && close(fd) == 0;
     }},
    {"mutex folder open to others",
     [](const Places& p) {
       return mkdir(p.own.c_str(), 0700) == 0 && mkdir(p.mutex.c_str(), 0700) == 0 && chmod(p.mutex.c_str(), 0707) == 0;
     }},
    {"symbolic link in place of the lock file",
     [](const Places& p) {
       return mkdir(p.own.c_str(), 0700) == 0 && mkdir(p.mutex.c_str(), 0700) == 0 &&
              symlink((p.decoy + "/planted").c_str(), p.lock.c_str()) == 0;
     }},
};

// Runs every planted state against the lock folder below `base`; returns one
// line per failed check (empty: all passed). Plain checks rather than gtest
// assertions, so a child process in its own /tmp can run it too.
std::vector<std::string> CheckPlantedStates(const std::string& base, const std::string& ownName,
                                            const std::string& decoy, int* pSkipped) {
  std::vector<std::string> failures;
  auto fail = [&](const std::string& row, const std::string& text) { failures.push_back(row + ": " + text); };
  const std::string mutexName = devlib::DeviceMutexName("ukey:mallory");
  Places places;
  places.own = base + "/" + ownName;
  places.mutex = places.own + "/mutex";
  places.lock = devlib::NamedMutexPath(mutexName);
  places.decoy = decoy;
  if (places.lock.compare(0, places.mutex.size() + 1, places.mutex + "/") != 0)
    fail("setup", "lock path " + places.lock + " is not below " + places.mutex);

  // The sound case first: folders made 0700, the lock file 0600, and the
  // lock can be taken.
  RemoveTree(places.own);
  int fd = devlib::OpenNamedMutex(mutexName, false);
  if (fd >= 0 || errno != ENOENT) fail("fresh, no create", "opening a lock nobody made did not answer ENOENT");
  if (fd >= 0) close(fd);
  std::string why;
  fd = devlib::OpenNamedMutex(mutexName, true, &why);
  if (fd < 0) {
    fail("fresh", "refused: " + why);
  } else {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) fail("fresh", "the lock cannot be taken");
    close(fd);
    if (ModeOf(places.own) != 0700) fail("fresh", "own folder is not 0700");
    if (ModeOf(places.mutex) != 0700) fail("fresh", "mutex folder is not 0700");
    if (ModeOf(places.lock) != 0600) fail("fresh", "lock file is not 0600");
  }
  fd = devlib::OpenNamedMutex(mutexName, false, &why);
  if (fd < 0) fail("fresh, opened again", "refused: " + why);
  else close(fd);

  for (const PlantedState& row : kPlanted) {
    RemoveTree(places.own);
    RemoveTree(decoy);
    mkdir(decoy.c_str(), 0777);
    chmod(decoy.c_str(), 0777);
    if (!row.plant(places)) {
      ++*pSkipped;
      std::fprintf(stderr, "skipped \"%s\": cannot plant it here (%s)\n", row.what, std::strerror(errno));
      continue;
    }
    for (bool bCreate : {true, false}) {
      why.clear();
      errno = 0;
      fd = devlib::OpenNamedMutex(mutexName, bCreate, &why);
      std::string label = std::string(row.what) + (bCreate ? " (create)" : " (open)");
      if (fd >= 0) {
        fail(label, "the lock was opened");
        close(fd);
      } else if (errno == 0 || why.empty()) {
        fail(label, "refused without errno or reason");
      } else if (why.find(places.own) == std::string::npos) {
        fail(label, "the reason does not name the folder: " + why);
      }
    }
    if (!EmptyFolder(decoy)) fail(row.what, "something was created in the planted target");
  }
  RemoveTree(places.own);
  RemoveTree(decoy);
  return failures;
}

TEST(DeviceLockFolder, PlantedStatesBelowXdgRuntimeDirAreRefused) {
  std::string runtime = MakeScratch();
  ASSERT_FALSE(runtime.empty());
  chmod(runtime.c_str(), 0700);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  int skipped = 0;
  for (const std::string& f : CheckPlantedStates(runtime, "paxlet", runtime + "-decoy", &skipped)) ADD_FAILURE() << f;
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  RemoveTree(runtime);
}

// Gives the calling process a /tmp of its own, so the states planted in
// /tmp/paxlet-<uid> never meet the locks of the user's real keys.
bool PrivateTmp() {
  if (unshare(CLONE_NEWNS) != 0) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* path, const std::string& text) {
      int fd = open(path, O_WRONLY);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

TEST(DeviceLockFolder, PlantedStatesInTmpAreRefused) {
  // XDG_RUNTIME_DIR unset: the folder is /tmp/paxlet-<uid>, the same for all
  // of this user's programs, so the rows run in a child with a private /tmp.
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    if (!PrivateTmp()) _exit(77);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    int skipped = 0;
    std::string own = "paxlet-" + std::to_string(static_cast<unsigned long>(getuid()));
    std::string report;
    for (const std::string& f : CheckPlantedStates("/tmp", own, "/tmp/decoy", &skipped)) report += f + "\n";
    if (write(out[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for /tmp on this system";
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("", report);
}

}  // namespace
