// A stand-in for the outside hot-key shield library, for the tests: it
// writes each call it receives to the file named by SHIELD_PROBE_FILE.
#include <cstdio>
#include <cstdlib>

namespace {

void Note(const char* pszWhat, unsigned long ulWindow) {
  const char* pszFile = std::getenv("SHIELD_PROBE_FILE");
  if (pszFile == nullptr) return;
  if (FILE* fp = std::fopen(pszFile, "a")) {
    std::fprintf(fp, "%s %lu\n", pszWhat, ulWindow);
    std::fclose(fp);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void InstallShieldHotKeyHook(unsigned long ulWindow) {
  Note("install", ulWindow);
}

extern "C" __attribute__((visibility("default"))) void UnInstallShieldHotKeyHook() { Note("uninstall", 0); }
