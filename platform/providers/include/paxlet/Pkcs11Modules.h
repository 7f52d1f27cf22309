// The PKCS#11 modules of the process. Each module (by path) is loaded once
// and stays loaded; it is initialised while anyone holds it. The token
// provider (a session kept for a signing selection) and the seal reader (one
// request) share it, so neither finalises a module the other still has
// sessions on. The last release finalises it, so the module forgets what it
// kept for the process (a PIN typed in its dialog among it) as it did when
// each user loaded and unloaded it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace paxlet {

// What LoadPkcs11Module found when it could not hand out the module.
struct Pkcs11ModuleLoad {
  CK_FUNCTION_LIST_PTR pFunctions = nullptr;  // set when the module is ready
  std::string strLoadError;                   // dlerror's text: the library did not load
  bool bNoFunctionList = false;               // the library has no C_GetFunctionList
  CK_RV rv = CKR_OK;                          // else C_GetFunctionList's or C_Initialize's answer
};

// The initialised module at strPath (as dlopen takes it). A module another
// caller finalised meanwhile is initialised again. False with the reason in
// load when it cannot be used.
// A true answer is a hold: give it back with ReleasePkcs11Module.
bool LoadPkcs11Module(const std::string& strPath, Pkcs11ModuleLoad& load);
// Ends one hold of LoadPkcs11Module; the last one finalises the module.
void ReleasePkcs11Module(const std::string& strPath);

}  // namespace paxlet
