// GrpcGateway: one channel to the LenelGateway service and its SendEvents
// calls, for a ZenthraClient of a "grpc:" URL.
//
// The gRPC and protobuf libraries are large, and a process that publishes
// over Thrift never needs them: mapped in at start they cost every daemon
// several MiB of resident memory for nothing. So the gateway lives in a
// library of its own (onguard-bridge-grpc.so) that the first gRPC client
// loads. It is found by the program's run path: lib/onguard-bridge/ of the
// build tree, or beside the installed program's bin/. A program that
// links the library (the simulator, tests) gets that same copy.
//
// The interface crosses the library's boundary: plain C++ types only, no
// base::Error (the library carries none of our libraries' code), and no
// exception.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "types/records.h"

namespace zenthra {

using EventBatch = std::vector<std::shared_ptr<types::ZenthraEvent>>;

class GrpcGateway {
 public:
  virtual ~GrpcGateway() = default;

  // One SendEvents call carrying `events`, bounded by `limit` (<= 0: none).
  // Empty when the gateway took the block; otherwise the error text,
  // "rpc error: code = %s desc = %s". Calls may run concurrently.
  virtual std::string SendEvents(const EventBatch& events, std::chrono::milliseconds limit) = 0;
  // Cancels the calls in flight; every later call fails at once with code
  // Canceled. Any thread, any number of times.
  virtual void CancelAll() = 0;
  // Connects the channel (which otherwise connects at the first call) and
  // waits until it is ready, at most `limit`. Empty when it is; otherwise
  // what it reached instead. Sends no call.
  virtual std::string WaitConnected(std::chrono::milliseconds limit) = 0;
};

// Opens a gateway to `target` ("host:port"). The first call loads the
// library; when it cannot be loaded, this and every later call fail with
// "cannot load the gRPC publisher: %s".
base::Result<std::unique_ptr<GrpcGateway>> OpenGrpcGateway(const std::string& target);

}  // namespace zenthra

// The library's entry point for the loader: a new gateway to `*target`, or null with
// `*error` set. Owned by the caller.
extern "C" zenthra::GrpcGateway* OnguardBridgeOpenGrpcGateway(const std::string* target,
                                                              std::string* error);
