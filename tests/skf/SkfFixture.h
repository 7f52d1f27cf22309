// Test support: the SKF module loaded with dlopen as a GM/T 0016 application
// loads it, in a throw-away profile whose virtual keys ukeyctl makes.
#ifndef TESTS_SKF_SKFFIXTURE_H
#define TESTS_SKF_SKFFIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "skf/SKF.h"
#include "testsupport/Shell.h"

namespace skftest {

using Bytes = std::vector<uint8_t>;

using testsupport::OutDir;
using testsupport::Shell;

// A command's output; its error output is dropped.
inline std::string Capture(const std::string& cmd) { return testsupport::Capture(cmd + " 2>/dev/null"); }

inline std::string Slurp(const std::string& path) { return testsupport::ReadText(path); }

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// The module; functions are looked up by name as a caller would.
class SkfModule {
 public:
  explicit SkfModule(const std::string& path = OutDir() + "/libMovraSKF.so") {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~SkfModule() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  bool Loaded() const { return m_handle != nullptr; }
  template <typename F>
  F Get(const char* name) const {
    void* p = m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
    if (p == nullptr) {
      ADD_FAILURE() << "missing export " << name;
      std::abort();
    }
    return reinterpret_cast<F>(p);
  }

 private:
  void* m_handle = nullptr;
};

// S(SKF_ConnectDev)(...) calls the module's export of that name.
#define S(fn) (mod().Get<decltype(&::fn)>(#fn))

// Every test: its own profile, key folder, lock folder and log.
class SkfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::MakeScratchDir("skftest.");
    ASSERT_FALSE(m_dir.empty());
    setenv("PAXLET_HOME", (m_dir + "/home").c_str(), 1);
    setenv("PAXLET_UKEY_DIR", (m_dir + "/ukeys").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    setenv("PAXLET_SKF_LOG", (m_dir + "/log/ORVA_DUVIZ").c_str(), 1);
    setenv("ORVA_P11_LOG", (m_dir + "/p11.log").c_str(), 1);
    Shell("mkdir -p '" + m_dir + "/ukeys'");
  }
  void TearDown() override {
    m_module.reset();
    testsupport::RemoveTree(m_dir);
  }
  SkfModule& mod() {
    if (!m_module) m_module = std::make_unique<SkfModule>();
    return *m_module;
  }
  std::string Ukeyctl(const std::string& args) const { return Capture(OutDir() + "/ukeyctl " + args); }
  void MakeKey(const std::string& name, const std::string& extra = "") {
    ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl create " + name + " --serial SN-" + name + " --label '" + name +
                       " key' --user-pin " + kUserPin + " --so-pin " + kSoPin + " " + extra));
  }
  // A connected device ("ukey:<name>").
  DEVHANDLE Connect(const std::string& name) {
    DEVHANDLE h = nullptr;
    std::string dev = "ukey:" + name;
    EXPECT_EQ(SAR_OK, S(SKF_ConnectDev)(&dev[0], &h));
    return h;
  }
  // Connected, application opened and the user PIN verified.
  HAPPLICATION OpenApp(const std::string& name, DEVHANDLE* phDev = nullptr) {
    DEVHANDLE hDev = Connect(name);
    if (phDev != nullptr) *phDev = hDev;
    HAPPLICATION hApp = nullptr;
    char app[] = "ORVA-Application";
    EXPECT_EQ(SAR_OK, S(SKF_OpenApplication)(hDev, app, &hApp));
    ULONG retry = 0;
    std::string pin = kUserPin;
    EXPECT_EQ(SAR_OK, S(SKF_VerifyPIN)(hApp, USER_TYPE, &pin[0], &retry));
    return hApp;
  }
  std::string LogText() const { return Capture("cat '" + m_dir + "/log/'*.log"); }

  std::string m_dir;
  std::unique_ptr<SkfModule> m_module;
  Bytes m_cert;
  ECCPUBLICKEYBLOB m_pub{};
};

inline char* Txt(std::string& s) { return &s[0]; }

}  // namespace skftest

#endif
