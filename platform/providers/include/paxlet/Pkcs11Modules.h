// The PKCS#11 modules of the process. Each module (by path) is loaded and
// initialised once and then kept for the life of the process: the token
// provider and the seal reader share it, so neither finalises a module the
// other still has sessions on.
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
bool LoadPkcs11Module(const std::string& strPath, Pkcs11ModuleLoad& load);

}  // namespace paxlet
