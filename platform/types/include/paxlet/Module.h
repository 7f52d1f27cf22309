// Where a loaded module (program or shared library) lives, so a front end can
// find the files that sit in its own folder.
#pragma once

#include <string>

using HMODULE = void*;

namespace paxlet {

// The module that contains this address (its load base), or null.
HMODULE ModuleHandleOf(const void* address);
// The absolute path of the module that contains this address, symbolic
// links resolved; empty when unknown.
std::string ModulePathOf(const void* address);
// The folder of that module, without a trailing slash; empty when unknown.
std::string ModuleFolderOf(const void* address);

}  // namespace paxlet
