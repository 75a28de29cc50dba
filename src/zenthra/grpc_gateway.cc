#include "zenthra/grpc_gateway.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace zenthra {

namespace {

// By its name alone, so that the run path finds it (and a program that
// links it gets its own copy back).
constexpr const char* kModule = "onguard-bridge-grpc.so";

using OpenFunction = decltype(&OnguardBridgeOpenGrpcGateway);

struct Module {
  OpenFunction open = nullptr;
  std::string error;  // why `open` is null
};

// Loaded once and never unloaded: gRPC keeps threads and static state that
// must outlive every client.
const Module& LoadModule() {
  static const Module module = [] {
    Module m;
    void* handle = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      m.error = why != nullptr ? why : kModule;
      return m;
    }
    m.open = reinterpret_cast<OpenFunction>(dlsym(handle, "OnguardBridgeOpenGrpcGateway"));
    if (m.open == nullptr) {
      const char* why = dlerror();
      m.error = why != nullptr ? why : "no entry point";
    }
    return m;
  }();
  return module;
}

}  // namespace

base::Result<std::unique_ptr<GrpcGateway>> OpenGrpcGateway(const std::string& target) {
  const Module& module = LoadModule();
  if (module.open == nullptr) {
    return base::Fail(fmt::format("cannot load the gRPC publisher: {}", module.error));
  }
  std::string error;
  std::unique_ptr<GrpcGateway> gateway(module.open(&target, &error));
  if (gateway == nullptr) return base::Fail(std::move(error));
  return gateway;
}

}  // namespace zenthra
