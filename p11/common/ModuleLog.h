// The module's error log: one line per failing C_ call or device call, in the
// form "THREAD: %08x: Line :%d---->ErrorCode: 0x%08x". The file is a setting
// (ORVA_P11_LOG; default ~/.local/state/mvsoft/mvpkcs11.log, or under
// XDG_STATE_HOME). A line carries only the thread, a call-site number and the
// code; PINs and key material never reach the log.
#ifndef P11_COMMON_MODULELOG_H
#define P11_COMMON_MODULELOG_H

#include <cstdint>
#include <string>

namespace p11 {

std::string ModuleLogPath();
void LogError(int nLine, unsigned long ulCode);

// With ORVA_P11_LOG_CALLS set (1, on, yes or true) the log also gets a line
// for every signing call, failed or not, to show which mechanism an
// application asks for and whether the signature was made:
// "THREAD: %08x: C_SignInit mechanism 0x%08x---->ErrorCode: 0x%08x", then
// "THREAD: %08x: C_Sign---->ErrorCode: 0x%08x".
bool CallLogOn();
void LogCall(const char* pszCall, unsigned long ulCode);
void LogCall(const char* pszCall, unsigned long ulMechanism, unsigned long ulCode);

// Logs rv when it is a failure and hands it back, so call sites read
// "return LOG_RV(rv);".
#define LOG_RV(rv) ::p11::LogRv((rv), __LINE__)
inline unsigned long LogRv(unsigned long rv, int nLine) {
  if (rv != 0) LogError(nLine, rv);
  return rv;
}

}  // namespace p11

#endif
