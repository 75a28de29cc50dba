// Shared pieces of the event bridge, subscription and event log tests: a
// simulated OnGuard on loopback, short timings, and helpers to wait.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hub_event.h"
#include "common/short_timings.h"
#include "common/wait.h"
#include "onguard/onguard_sim.h"
#include "sim_helpers.h"

namespace events_test {

using namespace std::chrono_literals;
using sim_helpers::Dropped;
using sim_helpers::Reply;
using test_support::HubEvent;
using test_support::ShortOAApiTimings;
using test_support::WaitUntil;

// The requests the sim received whose path ends with `suffix`.
inline std::vector<sim::HttpRequest> RequestsEndingWith(const sim::OnGuardSim& sim,
                                                        const std::string& suffix) {
  std::vector<sim::HttpRequest> out;
  for (auto& r : const_cast<sim::OnGuardSim&>(sim).Requests()) {
    if (r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

// Names of the query parameters in the order sent.
inline std::vector<std::string> ParamNames(const sim::HttpRequest& r) {
  std::vector<std::string> names;
  for (auto& [k, v] : r.QueryParams()) names.push_back(k);
  return names;
}

}  // namespace events_test
