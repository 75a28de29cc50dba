// Answers a test has the simulated OnGuard give in place of its own (its
// SetOverride hooks and the event bridge's refusals).
#pragma once

#include <string>
#include <utility>

#include "onguard/onguard_sim.h"

namespace test_support {

// An answer of `status` with `body`.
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

}  // namespace test_support
