// The gateway behind zenthra::GrpcGateway, in the gRPC publisher library
// (onguard-bridge-grpc.so) with the gRPC and protobuf libraries it needs.
#include <set>

// clang-format off
// Before gRPC: its Abseil defines the same annotation names (GUARDED_BY...)
// for the same attributes, and a later definition of ours would clash.
#include "base/mutex.h"
#include "base/thread_annotations.h"
// clang-format on

#include <grpcpp/grpcpp.h>

#include "lenel-gateway.grpc.pb.h"
#include "zenthra/event_block.h"
#include "zenthra/grpc_gateway.h"

namespace zenthra {
namespace {

// The names of the gateway's status codes in error texts.
std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

std::string StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "unknown";
}

std::string ErrorText(grpc::StatusCode code, const std::string& message) {
  return "rpc error: code = " + CodeName(code) + " desc = " + message;
}

class Gateway final : public GrpcGateway {
 public:
  Gateway(std::shared_ptr<grpc::Channel> channel, std::string target)
      : channel_(std::move(channel)),
        stub_(lenelGateway::LenelGateway::NewStub(channel_)),
        target_(std::move(target)) {}

  std::string SendEvents(const EventBatch& events, std::chrono::milliseconds limit) override {
    try {
      return Send(events, limit);
    } catch (const std::exception& e) {  // no exception leaves the library
      return ErrorText(grpc::StatusCode::INTERNAL, e.what());
    }
  }

  void CancelAll() override EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    cancelled_ = true;
    for (grpc::ClientContext* call : calls_) call->TryCancel();
  }

  std::string WaitConnected(std::chrono::milliseconds limit) override {
    try {
      if (channel_->WaitForConnected(std::chrono::system_clock::now() + limit)) return {};
      return "not connected within " + std::to_string(limit.count()) + " ms (channel state " +
             StateName(channel_->GetState(false)) + ")";
    } catch (const std::exception& e) {  // no exception leaves the library
      return e.what();
    }
  }

 private:
  std::string Send(const EventBatch& events, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    const lenelGateway::EventBlock block = MakeEventBlock(events);
    // The limit and no other call option: a call made while the channel is
    // in a failed state fails at once, and one that a gateway takes and
    // never answers ends with DeadlineExceeded.
    grpc::ClientContext context;
    if (limit.count() > 0) context.set_deadline(std::chrono::system_clock::now() + limit);
    {
      base::MutexLock lock(&mu_);
      // Fails as a call cancelled in flight does.
      if (cancelled_) return ErrorText(grpc::StatusCode::CANCELLED, "CANCELLED");
      calls_.insert(&context);
    }
    google::protobuf::Empty reply;
    const grpc::Status status = stub_->SendEvents(&context, block, &reply);
    {
      base::MutexLock lock(&mu_);
      calls_.erase(&context);
    }
    if (status.ok()) return std::string();
    std::string text = ErrorText(status.error_code(), status.error_message());
    // A gateway that cannot be reached fails with the same code as one
    // that answers "unavailable": only the former leaves the channel short
    // of READY, and its line says whom it could not reach.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
        channel_->GetState(false) != GRPC_CHANNEL_READY) {
      text += " (Zenthra's gateway at " + target_ + ")";
    }
    return text;
  }

  // Set at construction; the channel lives as long as the gateway.
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<lenelGateway::LenelGateway::Stub> stub_;
  const std::string target_;  // "host:port", for the errors

  base::Mutex mu_;  // guards the fields below
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> calls_ GUARDED_BY(mu_);  // in flight
};

}  // namespace
}  // namespace zenthra

extern "C" __attribute__((visibility("default"))) zenthra::GrpcGateway*
OnguardBridgeOpenGrpcGateway(const std::string* target, std::string* error) {
  try {
    auto channel = grpc::CreateChannel(*target, grpc::InsecureChannelCredentials());
    if (channel == nullptr) {
      *error = "cannot open a gRPC channel to " + *target;
      return nullptr;
    }
    return new zenthra::Gateway(std::move(channel), *target);
  } catch (const std::exception& e) {
    *error = "cannot open a gRPC channel to " + *target + ": " + e.what();
    return nullptr;
  }
}
