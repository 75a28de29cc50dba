// How the etcd client reads the gRPC status of one attempt of a call. Kept
// apart from the gRPC code (etcd_grpc.cc) so that the rules can be checked
// without a member that misbehaves on cue.
#pragma once

#include <string_view>

namespace cluster {

// The gRPC status codes these rules look at (the numbers of grpc's
// StatusCode).
inline constexpr int kGrpcUnknown = 2;
inline constexpr int kGrpcDeadlineExceeded = 4;
inline constexpr int kGrpcUnavailable = 14;

// What a member's handler answers when the deadline the call carried passes
// while it waits (on a loaded member, for its raft round): the Go context's
// error, which reaches the client as UNKNOWN with this text.
inline constexpr std::string_view kMemberDeadlineText = "context deadline exceeded";

// The attempt's own deadline passed: the client's timer fired first
// (DEADLINE_EXCEEDED), or the member's did and its answer came back first.
// Which of the two wins is a race of a few microseconds; both mean the
// member was too slow, not that it refused the call.
inline bool AttemptDeadlinePassed(int code, std::string_view message) {
  return code == kGrpcDeadlineExceeded || (code == kGrpcUnknown && message == kMemberDeadlineText);
}

// The member could not be reached or did not answer in time: the call may
// go to the next endpoint (a write only when it was refused untouched).
inline bool AttemptUnavailable(int code, std::string_view message) {
  return code == kGrpcUnavailable || AttemptDeadlinePassed(code, message);
}

}  // namespace cluster
