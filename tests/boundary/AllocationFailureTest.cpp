// Both C libraries run out of memory in the middle of a call: the call must
// come back with the library's memory code, never throw into its caller, and
// the library must keep working afterwards. Each test lets the call make
// 0, 1, 2, ... allocations before one fails, until the call no longer
// allocates enough to reach the failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FailingNew.h"
#include "common/CallGuard.h"
#include "devlib/UKeyDeviceLib.h"
#include "testsupport/Shell.h"

namespace {

constexpr long kMaxAllocations = 20000;

using testsupport::OutDir;

// A throw-away profile holding one plugged virtual key, made by ukeyctl.
class ScratchProfile {
 public:
  ScratchProfile() {
    m_dir = testsupport::MakeScratchDir("boundary.");
    setenv("PAXLET_HOME", (m_dir + "/home").c_str(), 1);
    setenv("PAXLET_UKEY_DIR", (m_dir + "/ukeys").c_str(), 1);
    setenv("ORVA_P11_LOG", (m_dir + "/p11.log").c_str(), 1);
  }
  ~ScratchProfile() { testsupport::RemoveTree(m_dir); }
  bool CreateKey(const std::string& name) const {
    return testsupport::Shell(OutDir() + "/ukeyctl create " + name +
                              " --serial BOUNDARY01 --user-pin 12345678 --so-pin 87654321") == 0;
  }

 private:
  std::string m_dir;
};

// Runs call() with 0, 1, 2, ... allocations allowed before one fails. Returns
// the codes of the runs that met the failure and sets *pFinal to the code of
// the first run that allocated too little to meet it.
template <typename Rv, typename F>
std::set<Rv> SweepAllocationFailures(F call, Rv* pFinal, bool* pFinished) {
  std::set<Rv> codes;
  *pFinished = false;
  for (long n = 0; n < kMaxAllocations; ++n) {
    failnew::FailAfter(n);
    Rv rv = call();
    bool bTripped = failnew::Tripped();
    failnew::Off();
    if (!bTripped) {
      *pFinal = rv;
      *pFinished = true;
      break;
    }
    codes.insert(rv);
  }
  return codes;
}

TEST(AllocationFailure, Pkcs11ModuleAnswersHostMemory) {
  ScratchProfile profile;
  ASSERT_TRUE(profile.CreateKey("k1"));
  void* so = dlopen((OutDir() + "/libORVA_UKEY_P11.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, so) << dlerror();
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(so, "C_GetFunctionList"));
  ASSERT_NE(nullptr, getList);
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(CKR_OK, getList(&f));
  ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));

  // Rescanning the slots and opening a session both build module state.
  CK_SLOT_ID slots[4];
  CK_ULONG nSlots = 4;
  ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, slots, &nSlots));
  ASSERT_EQ(1u, nSlots);
  CK_RV rvFinal = 0;
  bool bFinished = false;
  auto codes = SweepAllocationFailures<CK_RV>(
      [&] {
        CK_ULONG n = 4;
        return f->C_GetSlotList(CK_TRUE, slots, &n);
      },
      &rvFinal, &bFinished);
  EXPECT_TRUE(bFinished);
  EXPECT_EQ(CKR_OK, rvFinal);
  EXPECT_EQ(1u, codes.count(CKR_HOST_MEMORY));

  CK_SESSION_HANDLE hSession = 0;
  codes = SweepAllocationFailures<CK_RV>(
      [&] {
        CK_RV rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &hSession);
        if (rv == CKR_OK) rv = f->C_CloseSession(hSession);
        return rv;
      },
      &rvFinal, &bFinished);
  EXPECT_TRUE(bFinished);
  EXPECT_EQ(CKR_OK, rvFinal);
  EXPECT_EQ(1u, codes.count(CKR_HOST_MEMORY));

  // The module is whole afterwards: the same slot, a session, a login.
  nSlots = 4;
  EXPECT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, slots, &nSlots));
  EXPECT_EQ(1u, nSlots);
  ASSERT_EQ(CKR_OK, f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &hSession));
  EXPECT_EQ(CKR_OK, f->C_Login(hSession, CKU_USER, (CK_UTF8CHAR_PTR) "12345678", 8));
  EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
  dlclose(so);
}

TEST(AllocationFailure, DeviceLibraryAnswersItsMemoryCode) {
  ScratchProfile profile;
  ASSERT_TRUE(profile.CreateKey("k1"));
  void* so = dlopen((OutDir() + "/" UK_LIBRARY_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, so) << dlerror();
  auto getList = reinterpret_cast<UK_GET_FUNCTION_LIST>(dlsym(so, UK_GET_FUNCTION_LIST_NAME));
  ASSERT_NE(nullptr, getList);
  UK_FUNCTION_LIST* l = nullptr;
  ASSERT_EQ(UKR_OK, getList(&l));
  ASSERT_EQ(UKR_OK, l->Initialize(nullptr));

  UK_HANDLE hDev = nullptr;
  UK_RV rvFinal = 0;
  bool bFinished = false;
  auto codes = SweepAllocationFailures<UK_RV>(
      [&] {
        UK_RV rv = l->OpenDevice(UK_DEVICE_NAME_PREFIX "k1", &hDev);
        if (rv == UKR_OK) rv = l->CloseDevice(hDev);
        return rv;
      },
      &rvFinal, &bFinished);
  EXPECT_TRUE(bFinished);
  EXPECT_EQ(UKR_OK, rvFinal);
  EXPECT_EQ(1u, codes.count(UKR_HOST_MEMORY));

  // Reading the key's label allocates inside the key folder code.
  ASSERT_EQ(UKR_OK, l->OpenDevice(UK_DEVICE_NAME_PREFIX "k1", &hDev));
  char szLabel[64];
  codes = SweepAllocationFailures<UK_RV>(
      [&] {
        uint32_t cb = sizeof szLabel;
        return l->GetLabel(hDev, szLabel, &cb);
      },
      &rvFinal, &bFinished);
  EXPECT_TRUE(bFinished);
  EXPECT_EQ(UKR_OK, rvFinal);
  EXPECT_EQ(1u, codes.count(UKR_HOST_MEMORY));
  EXPECT_EQ(UKR_OK, l->CloseDevice(hDev));
  EXPECT_EQ(UKR_OK, l->Finalize(nullptr));
  dlclose(so);
}

}  // namespace

namespace {

// What the module's guard makes of each kind of failure thrown under it.
TEST(AllocationFailure, ModuleGuardMapsEveryThrow) {
  struct Row {
    const char* pszName;
    CK_RV (*pfnWork)();
    CK_RV rvExpected;
  };
  const Row rows[] = {
      {"returns", [] { return CKR_SIGNATURE_INVALID; }, CKR_SIGNATURE_INVALID},
      {"bad_alloc", []() -> CK_RV { throw std::bad_alloc(); }, CKR_HOST_MEMORY},
      {"length_error", []() -> CK_RV { throw std::length_error("vector"); }, CKR_GENERAL_ERROR},
      {"not an exception", []() -> CK_RV { throw 7; }, CKR_GENERAL_ERROR},
  };
  for (const Row& row : rows) EXPECT_EQ(row.rvExpected, p11::Guard(row.pfnWork)) << row.pszName;
}

}  // namespace
