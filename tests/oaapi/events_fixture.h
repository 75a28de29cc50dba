// Shared pieces of the event bridge, subscription and event log tests: a
// simulated OnGuard on loopback, short timings, and helpers to wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/short_timings.h"
#include "onguard/onguard_sim.h"
#include "sim_helpers.h"

namespace events_test {

using namespace std::chrono_literals;
using sim_helpers::Dropped;
using sim_helpers::Reply;
using test_support::ShortOAApiTimings;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A hardware event as the hub sends it (time in milliseconds).
inline nlohmann::json HubEvent(int controller, int device, int subdevice, int type, int subtype,
                               std::int64_t time_ms) {
  return {{"controller_id", controller},    {"device_id", device},
          {"subdevice_id", subdevice},      {"event_type", type},
          {"event_subtype", subtype},       {"timestamp", time_ms},
          {"description", "Access Granted"}};
}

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
