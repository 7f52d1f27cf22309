// A small PKCS#11 application for the PIN prompt's tests: loads the module
// named on the command line, opens a session on slot 1 and logs in as the
// user, either with the PIN marker (the module asks) or with a PIN given
// here. Prints the login's result and whether GTK is in the process.
//
//   pin_login_app MODULE marker
//   pin_login_app MODULE pin PIN
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool GtkLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libgtk-3") != std::string::npos || line.find("libgdk-3") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[2], "pin") == 0 && argc < 4)) {
    std::fprintf(stderr, "usage: pin_login_app MODULE marker|pin PIN\n");
    return 2;
  }
  void* hModule = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (hModule == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto pfnGetList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(hModule, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (pfnGetList == nullptr || pfnGetList(&f) != CKR_OK) return 3;
  CK_RV rv = f->C_Initialize(nullptr);
  CK_SESSION_HANDLE hSession = 0;
  if (rv == CKR_OK) rv = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession);
  std::printf("gtk-before=%d\n", GtkLoaded() ? 1 : 0);
  if (rv == CKR_OK) {
    static const CK_BYTE kMarker[10] = {0x01, 0x08, '4', '0', '9', '6', '2', '7', '3', '1'};
    if (std::strcmp(argv[2], "marker") == 0) {
      rv = f->C_Login(hSession, CKU_USER, const_cast<CK_BYTE*>(kMarker), sizeof(kMarker));
    } else {
      rv = f->C_Login(hSession, CKU_USER, reinterpret_cast<CK_BYTE*>(argv[3]), std::strlen(argv[3]));
    }
  }
  std::printf("rv=0x%lx\n", static_cast<unsigned long>(rv));
  std::printf("gtk=%d\n", GtkLoaded() ? 1 : 0);
  std::fflush(stdout);
  f->C_Finalize(nullptr);
  // The module is left loaded: the prompt library it may have pulled in
  // stays for the life of the process anyway.
  return 0;
}
