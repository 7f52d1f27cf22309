// Process exit with the module loaded. Applications close sessions and
// finalise from their own exit handlers (OpenSSL's pkcs11 engine and provider
// do), and some exit with a token open without finalising at all. Each child
// here does one of these and must exit 0; the sanitizer build also fails a
// child that reads freed memory or leaks.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "P11Fixture.h"

using namespace p11test;

namespace {

// The child's function list, for its exit handler.
CK_FUNCTION_LIST* g_pChildList = nullptr;

// Exit codes of a child that noticed something itself.
constexpr int kChildSetupFailed = 2;
constexpr int kChildHandlerRefused = 3;

void CloseAllAndFinalize() {
  CK_RV rvClose = g_pChildList->C_CloseAllSessions(1);
  CK_RV rvFinal = g_pChildList->C_Finalize(nullptr);
  auto answered = [](CK_RV rv) { return rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED; };
  if (!answered(rvClose) || !answered(rvFinal)) _exit(kChildHandlerRefused);
}

void FinalizeTwice() {
  g_pChildList->C_Finalize(nullptr);
  if (g_pChildList->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(kChildHandlerRefused);
  CK_SESSION_HANDLE h = 0;
  if (g_pChildList->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_CRYPTOKI_NOT_INITIALIZED) {
    _exit(kChildHandlerRefused);
  }
}

// Runs one child: it registers its exit handler (if any) before the module is
// loaded, as a program that sets up its libraries first does, so the handler
// runs after the module's and the device library's static destructors. The
// child loads the module, logs in on a read/write session and returns from
// main's point of view with exit(0). Returns the child's wait status.
int RunChild(void (*pfnAtExit)()) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (pfnAtExit != nullptr && std::atexit(pfnAtExit) != 0) _exit(kChildSetupFailed);
    void* pLib = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList = pLib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(pLib, "C_GetFunctionList")) : nullptr;
    if (getList == nullptr || getList(&g_pChildList) != CKR_OK) _exit(kChildSetupFailed);
    CK_SESSION_HANDLE h = 0;
    if (g_pChildList->C_Initialize(nullptr) != CKR_OK ||
        g_pChildList->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK ||
        g_pChildList->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8) != CKR_OK) {
      _exit(kChildSetupFailed);
    }
    std::exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

TEST(P11Exit, ChildrenExitCleanly) {
  TempProfile profile;
  ASSERT_TRUE(profile.CreateKey("k", "SN-EXIT"));
  struct Row {
    const char* name;
    void (*pfnAtExit)();
  } rows[] = {
      {"sessions closed and the module finalised from an exit handler", CloseAllAndFinalize},
      {"finalised twice from an exit handler, then called again", FinalizeTwice},
      {"a session open and logged in, never finalised", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = RunChild(row.pfnAtExit);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}

}  // namespace
