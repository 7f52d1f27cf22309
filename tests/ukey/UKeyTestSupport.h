// Shared by the virtual key tests: a throw-away profile, the device library
// loaded with dlopen exactly as a token module loads it, and ukeyctl run as a
// child process.
#ifndef TESTS_UKEY_UKEYTESTSUPPORT_H
#define TESTS_UKEY_UKEYTESTSUPPORT_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devlib/UKeyDeviceLib.h"
#include "testsupport/Shell.h"

namespace uktest {

using Bytes = std::vector<uint8_t>;

using testsupport::OutDir;

// The library, loaded once per test process.
inline UK_FUNCTION_LIST* Lib() {
  static UK_FUNCTION_LIST* list = [] {
    void* so = dlopen((OutDir() + "/" UK_LIBRARY_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) return static_cast<UK_FUNCTION_LIST*>(nullptr);
    auto get = reinterpret_cast<UK_GET_FUNCTION_LIST>(dlsym(so, UK_GET_FUNCTION_LIST_NAME));
    UK_FUNCTION_LIST* l = nullptr;
    if (get == nullptr || get(&l) != UKR_OK) return static_cast<UK_FUNCTION_LIST*>(nullptr);
    return l;
  }();
  return list;
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs a program with arguments, feeding `input` on standard input.
inline RunResult Run(const std::vector<std::string>& argv, const std::string& input = "") {
  std::string dir = std::getenv("PAXLET_HOME");
  std::string inFile = dir + "/.stdin", outFile = dir + "/.stdout", errFile = dir + "/.stderr";
  FILE* f = std::fopen(inFile.c_str(), "wb");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  RunResult r;
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(inFile.c_str(), "rb", stdin) || !std::freopen(outFile.c_str(), "wb", stdout) ||
        !std::freopen(errFile.c_str(), "wb", stderr))
      _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testsupport::ReadText(outFile);
  r.err = testsupport::ReadText(errFile);
  return r;
}

inline RunResult Ukeyctl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), OutDir() + "/ukeyctl");
  return Run(args, input);
}

// Every test gets its own profile, key folder and runtime folder.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = testsupport::MakeScratchDir("ukeytest-");
    ASSERT_FALSE(m_home.empty());
    setenv("PAXLET_HOME", m_home.c_str(), 1);
    setenv("PAXLET_UKEY_DIR", (m_home + "/ukeys").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", m_home.c_str(), 1);
    ASSERT_NE(Lib(), nullptr) << "cannot load " << OutDir() << "/" UK_LIBRARY_FILE;
    // Each test is one user of the library: the Finalize of its TearDown is
    // the last one and closes whatever the test left open.
    ASSERT_EQ(Lib()->Initialize(nullptr), UKR_OK);
  }
  void TearDown() override {
    Lib()->Finalize(nullptr);
    EXPECT_TRUE(testsupport::RemoveTree(m_home)) << m_home;
  }
  // A plugged key with user PIN 123456 and SO PIN 87654321.
  void MakeKey(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"create",     name,     "--serial", "SN-" + name,
                                     "--user-pin", "123456", "--so-pin", "87654321"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Ukeyctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  UK_HANDLE Open(const std::string& name) {
    UK_HANDLE h = nullptr;
    EXPECT_EQ(Lib()->OpenDevice(("ukey:" + name).c_str(), &h), UKR_OK);
    return h;
  }
  UK_RV LoginUser(UK_HANDLE h, const std::string& pin = "123456") {
    return Lib()->Login(h, UK_PIN_USER, UK_PIN_USER, reinterpret_cast<const uint8_t*>(pin.data()),
                        static_cast<uint32_t>(pin.size()));
  }
  std::string m_home;
};

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace uktest

#endif  // TESTS_UKEY_UKEYTESTSUPPORT_H
