// Pieces every OpenAccess client test uses with the simulated OnGuard: the
// answers given in place of the sim's own.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "onguard/onguard_sim.h"

namespace sim_helpers {

inline sim::HttpResponse Reply(int status, std::string body) {
  sim::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The connection is closed without an answer.
inline sim::HttpResponse Dropped() {
  sim::HttpResponse r;
  r.drop = true;
  return r;
}

}  // namespace sim_helpers
