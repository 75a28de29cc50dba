// Pieces every OpenAccess client test uses with the simulated OnGuard: short
// HTTP time-outs and the answers given in place of the sim's own.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/timings.h"
#include "common/sim_reply.h"
#include "onguard/onguard_sim.h"

namespace sim_helpers {

// HTTP time-outs short enough for loopback, long enough for a loaded machine.
inline base::Timings ShortTimings() {
  base::Timings t;
  t.http_timeout = std::chrono::seconds(5);
  t.http_connect_timeout = std::chrono::seconds(2);
  t.http_tls_timeout = std::chrono::seconds(2);
  return t;
}

using test_support::Dropped;
using test_support::Reply;

}  // namespace sim_helpers
