// How the etcd client reads one attempt's gRPC status: which answers send
// the call on to the next endpoint (etcd_status.h). A loaded member that
// lets the call's deadline pass answers UNKNOWN "context deadline exceeded"
// about as often as the client's own timer ends the call first.
#include "cluster/etcd_status.h"

#include <string>

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(EtcdStatusTest, ASlowMemberIsUnavailableHoweverItsDeadlineEnds) {
  struct Case {
    const char* name;
    int code;
    std::string message;
    bool deadline, unavailable;
  };
  const Case cases[] = {
      {"the client's timer", kGrpcDeadlineExceeded, "Deadline Exceeded", true, true},
      {"the member's handler", kGrpcUnknown, "context deadline exceeded", true, true},
      {"not connected", kGrpcUnavailable, "failed to connect to all addresses", false, true},
      {"no leader", kGrpcUnavailable, "etcdserver: no leader", false, true},
      {"another unknown answer", kGrpcUnknown, "etcdserver: too many operations in txn", false,
       false},
      {"a text that only contains it", kGrpcUnknown, "rpc: context deadline exceeded here", false,
       false},
      {"cancelled", 1, "context canceled", false, false},
      {"refused", 7, "etcdserver: permission denied", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttemptDeadlinePassed(c.code, c.message), c.deadline) << c.name;
    EXPECT_EQ(AttemptUnavailable(c.code, c.message), c.unavailable) << c.name;
  }
}

}  // namespace
}  // namespace cluster
