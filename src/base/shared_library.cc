#include "base/shared_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace base {

namespace {

// The folders the loader searches for the program's own libraries: its run
// path (with $ORIGIN expanded), LD_LIBRARY_PATH and the system's. Asked of
// the program rather than left to dlopen with a bare name, because dlopen
// searches the run path of its caller, and under a sanitizer the caller is
// the sanitizer's interceptor.
std::vector<std::string> ProgramSearchPath() {
  std::vector<std::string> dirs;
  void* program = dlopen(nullptr, RTLD_NOW);
  if (program == nullptr) return dirs;
  Dl_serinfo size;
  if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0) return dirs;
  std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
  if (dlinfo(program, RTLD_DI_SERINFOSIZE, info) != 0 ||
      dlinfo(program, RTLD_DI_SERINFO, info) != 0) {
    return dirs;
  }
  for (unsigned i = 0; i < info->dls_cnt; ++i) {
    const char* name = info->dls_serpath[i].dls_name;
    if (name != nullptr && name[0] != '\0') dirs.emplace_back(name);
  }
  return dirs;
}

}  // namespace

Result<void*> LoadProgramLibrary(const std::string& name) {
  // A program that links the library (the simulator, tests) has it already.
  if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) return handle;
  for (const std::string& dir : ProgramSearchPath()) {
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), F_OK) != 0) continue;
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = dlerror();
    return Fail(why != nullptr ? why : path);
  }
  return Fail(fmt::format("{} is in none of the program's library folders", name));
}

Result<void*> LibrarySymbol(void* handle, const std::string& symbol) {
  dlerror();
  void* address = dlsym(handle, symbol.c_str());
  if (address == nullptr) {
    const char* why = dlerror();
    return Fail(why != nullptr ? why : "no " + symbol);
  }
  return address;
}

}  // namespace base
