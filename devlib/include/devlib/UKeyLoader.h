// Loading the device library, as both token modules do it: from the folder of
// the module that asks (found with dladdr on an address inside that module),
// through its one export "ukGetFunctionList", then Initialize.
#ifndef DEVLIB_UKEYLOADER_H
#define DEVLIB_UKEYLOADER_H

#include <dlfcn.h>

#include <string>

#include "devlib/UKeyDeviceLib.h"

namespace devlib {

// Folder of the shared object holding pAnchor ("." when unknown).
inline std::string FolderOf(const void* pAnchor) {
  Dl_info info{};
  if (dladdr(pAnchor, &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The loaded device library: the dlopen handle and its function table.
struct LoadedDeviceLib {
  void* hModule = nullptr;
  UK_FUNCTION_LIST* pList = nullptr;
};

// Loads UK_LIBRARY_FILE from the folder of the module holding pAnchor and
// calls Initialize(pszInitName). Returns false (with nothing left loaded)
// when the file, its export or Initialize fails.
inline bool LoadDeviceLib(const void* pAnchor, const char* pszInitName, LoadedDeviceLib& out) {
  out = LoadedDeviceLib{};
  std::string path = FolderOf(pAnchor) + "/" + UK_LIBRARY_FILE;
  void* hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (hModule == nullptr) return false;
  auto pfn = reinterpret_cast<UK_GET_FUNCTION_LIST>(dlsym(hModule, UK_GET_FUNCTION_LIST_NAME));
  UK_FUNCTION_LIST* pList = nullptr;
  if (pfn == nullptr || pfn(&pList) != UKR_OK || pList == nullptr || pList->Initialize == nullptr ||
      pList->Initialize(pszInitName) != UKR_OK) {
    dlclose(hModule);
    return false;
  }
  out.hModule = hModule;
  out.pList = pList;
  return true;
}

// Finalize and unload; accepts an empty record.
inline void UnloadDeviceLib(LoadedDeviceLib& lib) {
  if (lib.pList != nullptr && lib.pList->Finalize != nullptr) lib.pList->Finalize(nullptr);
  if (lib.hModule != nullptr) dlclose(lib.hModule);
  lib = LoadedDeviceLib{};
}

}  // namespace devlib

#endif  // DEVLIB_UKEYLOADER_H
