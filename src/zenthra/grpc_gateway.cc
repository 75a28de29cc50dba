/*
 * Reaches the gRPC publisher through an entry point looked up at run time, so this code calls into
 * the library without being linked to it. The lookup's outcome, good or bad, is kept for the life
 * of the process and shared by all callers.
 */
#include "zenthra/grpc_gateway.h"

#include <fmt/format.h>

#include "base/shared_library.h"

namespace zenthra {

namespace {

constexpr const char* kLibrary = "onguard-bridge-grpc.so";

using OpenFunction = decltype(&OnguardBridgeOpenGrpcGateway);

struct Library {
  OpenFunction open = nullptr;
  std::string error;  // why `open` is null
};

// Loaded once and never unloaded: gRPC keeps threads and static state that
// must outlive every client.
const Library& LoadLibrary() {
  // The language runs this initialiser once even when threads race here, so a failed load is
  // remembered and not tried again.
  static const Library library = [] {
    Library l;
    auto handle = base::LoadProgramLibrary(kLibrary);
    if (!handle) {
      l.error = handle.error().message();
      return l;
    }
    auto open = base::LibrarySymbol(*handle, "OnguardBridgeOpenGrpcGateway");
    if (!open) {
      l.error = open.error().message();
      return l;
    }
    l.open = reinterpret_cast<OpenFunction>(*open);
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
