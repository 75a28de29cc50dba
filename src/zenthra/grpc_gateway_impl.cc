// The gateway behind zenthra::GrpcGateway, in the gRPC publisher library
// (onguard-bridge-grpc.so) with the gRPC core library it needs.
//
// The call is the one gRPC's C++ layer makes for a generated stub (a
// blocking unary call of LenelGateway/SendEvents: one batch of the six
// operations on a completion queue of its own), written against the core
// API with the message in its wire form (event_block.h). Neither the C++
// layer nor the protobuf library is loaded for it: their pages would be
// resident in every gRPC daemon. The reply (google.protobuf.Empty) carries
// nothing to read.
#include <set>

// clang-format off
// Before gRPC: its Abseil defines the same annotation names (GUARDED_BY...)
// for the same attributes, and a later definition of ours would clash.
#include "base/mutex.h"
#include "base/thread_annotations.h"
// clang-format on

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>

#include "zenthra/event_block.h"
#include "zenthra/grpc_gateway.h"

namespace zenthra {
namespace {

constexpr const char* kSendEvents = "/lenelGateway.LenelGateway/SendEvents";

// The names of the gateway's status codes in error texts.
std::string CodeName(grpc_status_code code) {
  switch (code) {
    case GRPC_STATUS_OK: return "OK";
    case GRPC_STATUS_CANCELLED: return "Canceled";
    case GRPC_STATUS_UNKNOWN: return "Unknown";
    case GRPC_STATUS_INVALID_ARGUMENT: return "InvalidArgument";
    case GRPC_STATUS_DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case GRPC_STATUS_NOT_FOUND: return "NotFound";
    case GRPC_STATUS_ALREADY_EXISTS: return "AlreadyExists";
    case GRPC_STATUS_PERMISSION_DENIED: return "PermissionDenied";
    case GRPC_STATUS_RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case GRPC_STATUS_FAILED_PRECONDITION: return "FailedPrecondition";
    case GRPC_STATUS_ABORTED: return "Aborted";
    case GRPC_STATUS_OUT_OF_RANGE: return "OutOfRange";
    case GRPC_STATUS_UNIMPLEMENTED: return "Unimplemented";
    case GRPC_STATUS_INTERNAL: return "Internal";
    case GRPC_STATUS_UNAVAILABLE: return "Unavailable";
    case GRPC_STATUS_DATA_LOSS: return "DataLoss";
    case GRPC_STATUS_UNAUTHENTICATED: return "Unauthenticated";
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

std::string ErrorText(grpc_status_code code, const std::string& message) {
  return "rpc error: code = " + CodeName(code) + " desc = " + message;
}

gpr_timespec DeadlineAfter(std::chrono::milliseconds limit) {
  return gpr_time_add(gpr_now(GPR_CLOCK_REALTIME),
                      gpr_time_from_millis(limit.count(), GPR_TIMESPAN));
}

// A pluck completion queue of one operation's own. Every operation on it
// has been plucked when it goes.
class Queue {
 public:
  Queue() : cq_(grpc_completion_queue_create_for_pluck(nullptr)) {}
  ~Queue() {
    grpc_completion_queue_shutdown(cq_);
    grpc_completion_queue_destroy(cq_);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  grpc_completion_queue* get() const { return cq_; }
  // Waits for `tag`'s completion; its success.
  bool Pluck(void* tag) {
    return grpc_completion_queue_pluck(cq_, tag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr)
               .success != 0;
  }

 private:
  grpc_completion_queue* const cq_;
};

class Gateway final : public GrpcGateway {
 public:
  // Takes `channel`; the library stays initialised while the gateway lives.
  Gateway(grpc_channel* channel, std::string target)
      : channel_(channel),
        send_events_(grpc_channel_register_call(channel_, kSendEvents, nullptr, nullptr)),
        target_(std::move(target)) {}
  ~Gateway() override {
    grpc_channel_destroy(channel_);
    grpc_shutdown();
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::string SendEvents(const EventBatch& events, std::chrono::milliseconds limit) override {
    try {
      return Send(events, limit);
    } catch (const std::exception& e) {  // no exception leaves the library
      return ErrorText(GRPC_STATUS_INTERNAL, e.what());
    }
  }

  void CancelAll() override EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    cancelled_ = true;
    for (grpc_call* call : calls_) grpc_call_cancel(call, nullptr);
  }

  std::string WaitConnected(std::chrono::milliseconds limit) override {
    const gpr_timespec deadline = DeadlineAfter(limit);
    Queue queue;
    grpc_connectivity_state state;
    while ((state = grpc_channel_check_connectivity_state(channel_, 1)) != GRPC_CHANNEL_READY) {
      int tag = 0;
      grpc_channel_watch_connectivity_state(channel_, state, deadline, queue.get(), &tag);
      if (!queue.Pluck(&tag)) {
        return "not connected within " + std::to_string(limit.count()) + " ms (channel state " +
               StateName(grpc_channel_check_connectivity_state(channel_, 0)) + ")";
      }
    }
    return {};
  }

 private:
  std::string Send(const EventBatch& events, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    auto* encoded = new std::string(EncodeEventBlock(events));
    grpc_slice bytes = grpc_slice_new_with_user_data(
        encoded->data(), encoded->size(), [](void* s) { delete static_cast<std::string*>(s); },
        encoded);
    grpc_byte_buffer* request = grpc_raw_byte_buffer_create(&bytes, 1);
    grpc_slice_unref(bytes);
    // The limit and no other call option: a call made while the channel is
    // in a failed state fails at once, and one that a gateway takes and
    // never answers ends with DeadlineExceeded.
    const gpr_timespec deadline =
        limit.count() > 0 ? DeadlineAfter(limit) : gpr_inf_future(GPR_CLOCK_REALTIME);
    Queue queue;
    grpc_call* call = nullptr;
    {
      base::MutexLock lock(&mu_);
      if (cancelled_) {
        grpc_byte_buffer_destroy(request);
        // Fails as a call cancelled in flight does.
        return ErrorText(GRPC_STATUS_CANCELLED, "CANCELLED");
      }
      call = grpc_channel_create_registered_call(channel_, nullptr, GRPC_PROPAGATE_DEFAULTS,
                                                 queue.get(), send_events_, deadline, nullptr);
      calls_.insert(call);
    }
    grpc_metadata_array initial, trailing;
    grpc_metadata_array_init(&initial);
    grpc_metadata_array_init(&trailing);
    grpc_byte_buffer* reply = nullptr;
    grpc_status_code code = GRPC_STATUS_UNKNOWN;
    grpc_slice details = grpc_empty_slice();
    grpc_op ops[6] = {};
    ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
    ops[1].op = GRPC_OP_SEND_MESSAGE;
    ops[1].data.send_message.send_message = request;
    ops[2].op = GRPC_OP_RECV_INITIAL_METADATA;
    ops[2].data.recv_initial_metadata.recv_initial_metadata = &initial;
    ops[3].op = GRPC_OP_RECV_MESSAGE;
    ops[3].data.recv_message.recv_message = &reply;
    ops[4].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    ops[5].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
    ops[5].data.recv_status_on_client.trailing_metadata = &trailing;
    ops[5].data.recv_status_on_client.status = &code;
    ops[5].data.recv_status_on_client.status_details = &details;
    int tag = 0;
    if (grpc_call_start_batch(call, ops, 6, &tag, nullptr) == GRPC_CALL_OK) {
      queue.Pluck(&tag);
    } else {
      code = GRPC_STATUS_INTERNAL;
    }
    {
      base::MutexLock lock(&mu_);
      calls_.erase(call);
    }
    const bool got_reply = reply != nullptr;
    char* text = grpc_slice_to_c_string(details);
    std::string message = text;
    gpr_free(text);
    grpc_slice_unref(details);
    if (reply != nullptr) grpc_byte_buffer_destroy(reply);
    grpc_byte_buffer_destroy(request);
    grpc_metadata_array_destroy(&initial);
    grpc_metadata_array_destroy(&trailing);
    grpc_call_unref(call);
    if (code == GRPC_STATUS_OK && !got_reply) {
      return ErrorText(GRPC_STATUS_UNIMPLEMENTED, "No message returned for unary request");
    }
    if (code == GRPC_STATUS_OK) return std::string();
    std::string error = ErrorText(code, message);
    // A gateway that cannot be reached fails with the same code as one
    // that answers "unavailable": only the former leaves the channel short
    // of READY, and its line says whom it could not reach.
    if (code == GRPC_STATUS_UNAVAILABLE &&
        grpc_channel_check_connectivity_state(channel_, 0) != GRPC_CHANNEL_READY) {
      error += " (Zenthra's gateway at " + target_ + ")";
    }
    return error;
  }

  // Set at construction; the channel lives as long as the gateway.
  grpc_channel* const channel_;
  void* const send_events_;   // the channel's registration of the method
  const std::string target_;  // "host:port", for the errors

  base::Mutex mu_;  // guards the fields below
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::set<grpc_call*> calls_ GUARDED_BY(mu_);  // in flight
};

}  // namespace
}  // namespace zenthra

extern "C" __attribute__((visibility("default"))) zenthra::GrpcGateway*
OnguardBridgeOpenGrpcGateway(const std::string* target, std::string* error) {
  try {
    grpc_init();  // as long as the gateway lives
    grpc_channel_credentials* insecure = grpc_insecure_credentials_create();
    grpc_channel* channel = grpc_channel_create(target->c_str(), insecure, nullptr);
    grpc_channel_credentials_release(insecure);
    if (channel == nullptr) {
      grpc_shutdown();
      *error = "cannot open a gRPC channel to " + *target;
      return nullptr;
    }
    return new zenthra::Gateway(channel, *target);
  } catch (const std::exception& e) {
    *error = "cannot open a gRPC channel to " + *target + ": " + e.what();
    return nullptr;
  }
}
