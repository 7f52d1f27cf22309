/*
 * Finds the loaded object that contains a given address through dladdr, returning its load base as
 * a handle, its absolute resolved path, or the folder holding it. The path and folder calls return
 * an empty string on any failure.
 */
#include "paxlet/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace paxlet {

HMODULE ModuleHandleOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info)) return nullptr;
  // The object's load base serves as its module handle.
  return info.dli_fbase;
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  std::string name = info.dli_fname;
  // The main program is reported by the name it was started with.
  if (name.find('/') == std::string::npos) {
    char self[PATH_MAX];
    // readlink does not terminate its result, so one byte is held back for the terminator added
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = 0;
    name = self;
  }
  char resolved[PATH_MAX];
  // Resolves symbolic links and relative parts; a path that no longer exists gives an empty
  // result.
  if (!realpath(name.c_str(), resolved)) return {};
  return resolved;
}

std::string ModuleFolderOf(const void* address) {
  std::string path = ModulePathOf(address);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // A module directly under the root, such as "/lib.so", yields "/" and not an empty folder.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace paxlet
