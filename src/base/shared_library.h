// LoadProgramLibrary: loads one of the program's own shared libraries (a
// part kept out of the program so that a process that does not use it
// never maps it in), found where the loader finds the program's libraries.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The handle of `name` (a file name, no folder), loaded with RTLD_NOW and
// never unloaded: such libraries keep threads and static state that must
// outlive every user. A program that links the library has it already and
// gets that copy. Looked for in the program's run path ($ORIGIN expanded),
// LD_LIBRARY_PATH and the system's folders; fails with the loader's
// message, or "<name> is in none of the program's library folders".
Result<void*> LoadProgramLibrary(const std::string& name);

// The address of `symbol` in a handle of LoadProgramLibrary.
Result<void*> LibrarySymbol(void* handle, const std::string& symbol);

}  // namespace base
