#include "zenthra/grpc_gateway.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace zenthra {

namespace {

constexpr const char* kLibrary = "onguard-bridge-grpc.so";

using OpenFunction = decltype(&OnguardBridgeOpenGrpcGateway);

struct Library {
  OpenFunction open = nullptr;
  std::string error;  // why `open` is null
};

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

void* Open(std::string& error) {
  // A program that links the library (the simulator, tests) has it already.
  if (void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD)) return handle;
  for (const std::string& dir : ProgramSearchPath()) {
    const std::string path = dir + "/" + kLibrary;
    if (access(path.c_str(), F_OK) != 0) continue;
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = dlerror();
    error = why != nullptr ? why : path;
    return nullptr;
  }
  error = fmt::format("{} is in none of the program's library folders", kLibrary);
  return nullptr;
}

// Loaded once and never unloaded: gRPC keeps threads and static state that
// must outlive every client.
const Library& LoadLibrary() {
  static const Library library = [] {
    Library l;
    void* handle = Open(l.error);
    if (handle == nullptr) return l;
    l.open = reinterpret_cast<OpenFunction>(dlsym(handle, "OnguardBridgeOpenGrpcGateway"));
    if (l.open == nullptr) {
      const char* why = dlerror();
      l.error = why != nullptr ? why : "no entry point";
    }
    return l;
  }();
  return library;
}

}  // namespace

base::Result<std::unique_ptr<GrpcGateway>> OpenGrpcGateway(const std::string& target) {
  const Library& library = LoadLibrary();
  if (library.open == nullptr) {
    return base::Fail(fmt::format("cannot load the gRPC publisher: {}", library.error));
  }
  std::string error;
  std::unique_ptr<GrpcGateway> gateway(library.open(&target, &error));
  if (gateway == nullptr) return base::Fail(std::move(error));
  return gateway;
}

}  // namespace zenthra
