// Test support: a throw-away profile with virtual keys made by ukeyctl, and
// the module loaded with dlopen exactly as applications load it.
#ifndef TESTS_P11_P11FIXTURE_H
#define TESTS_P11_P11FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testsupport/Shell.h"

namespace p11test {

using testsupport::OutDir;
using testsupport::Shell;
inline std::string ModulePath() { return OutDir() + "/libORVA_UKEY_P11.so"; }

// A command's output with its error output, as a person at a terminal reads them.
inline std::string Capture(const std::string& cmd) { return testsupport::Capture(cmd + " 2>&1"); }

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// A temporary profile: PAXLET_HOME, PAXLET_UKEY_DIR and the module log live in it.
class TempProfile {
 public:
  TempProfile() {
    m_dir = testsupport::MakeScratchDir("p11test.");
    setenv("PAXLET_HOME", (m_dir + "/home").c_str(), 1);
    setenv("PAXLET_UKEY_DIR", (m_dir + "/ukeys").c_str(), 1);
    setenv("ORVA_P11_LOG", (m_dir + "/p11.log").c_str(), 1);
  }
  ~TempProfile() { testsupport::RemoveTree(m_dir); }
  const std::string& Dir() const { return m_dir; }

  std::string Ukeyctl(const std::string& args) const { return Capture(OutDir() + "/ukeyctl " + args); }
  // A plugged key with the test PINs; extra options go to "ukeyctl create".
  bool CreateKey(const std::string& name, const std::string& serial, const std::string& extra = "") const {
    return Shell(OutDir() + "/ukeyctl create " + name + " --serial " + serial + " --user-pin " + kUserPin +
                 " --so-pin " + kSoPin + " " + extra) == 0;
  }
  bool GenKey(const std::string& name, const std::string& container, const std::string& alg,
              const std::string& pair) const {
    return Shell(OutDir() + "/ukeyctl genkey " + name + " --container " + container + " --alg " + alg + " --pair " +
                 pair + " --user-pin " + kUserPin) == 0;
  }

 private:
  std::string m_dir;
};

// The module, loaded for one test.
class Module {
 public:
  Module() {
    m_handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
    if (getList != nullptr) getList(&m_f);
  }
  ~Module() {
    if (m_f != nullptr) m_f->C_Finalize(nullptr);
    if (m_handle != nullptr) dlclose(m_handle);
  }
  CK_FUNCTION_LIST* operator->() const { return m_f; }
  bool Loaded() const { return m_f != nullptr; }
  void* Handle() const { return m_handle; }

 private:
  void* m_handle = nullptr;
  CK_FUNCTION_LIST* m_f = nullptr;
};

// Opens a read/write session on slot 1, logged in as the user when asked.
inline CK_SESSION_HANDLE OpenSession(const Module& m, bool bLogin, CK_SLOT_ID slot = 1) {
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(CKR_OK, m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
  if (bLogin) {
    EXPECT_EQ(CKR_OK, m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8));
  }
  return h;
}

inline std::vector<CK_OBJECT_HANDLE> Find(const Module& m, CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> found;
  EXPECT_EQ(CKR_OK, m->C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()));
  CK_OBJECT_HANDLE buf[16];
  CK_ULONG n = 0;
  while (m->C_FindObjects(h, buf, 16, &n) == CKR_OK && n > 0) found.insert(found.end(), buf, buf + n);
  EXPECT_EQ(CKR_OK, m->C_FindObjectsFinal(h));
  return found;
}

inline std::vector<uint8_t> Attr(const Module& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
  CK_ATTRIBUTE a{t, nullptr, 0};
  if (m->C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  std::vector<uint8_t> v(a.ulValueLen);
  a.pValue = v.data();
  if (m->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
  return v;
}

}  // namespace p11test

#endif
