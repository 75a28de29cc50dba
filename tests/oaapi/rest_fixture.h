// A simulated OnGuard on loopback and a client made for it, with short
// time-outs and its log lines captured.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "common/short_timings.h"
#include "oaapi/api.h"
#include "onguard/onguard_sim.h"
#include "sim_helpers.h"

namespace oaapi_test {

inline constexpr const char* kAppId = "0b5a6a7c-3c3e-4e0b-9a3c-6a5b4c3d2e1f";

using sim_helpers::Dropped;
using sim_helpers::Reply;
using test_support::ShortOAApiTimings;

// `response` in place of the answer to the next request that matches, after
// `skip` matching ones.
inline sim::OnGuardFault Fault(std::string method, std::string target_part,
                               sim::HttpResponse response, int skip = 0) {
  sim::OnGuardFault f;
  f.method = std::move(method);
  f.target_part = std::move(target_part);
  f.response = std::move(response);
  f.skip = skip;
  return f;
}

class RestTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    sim_.RequireApplicationId(kAppId);
    sim_.AddUser("admin", "secret", "id-1");
  }

  // A client for the sim; the application id is configured with the
  // surrounding white space an edited file may leave.
  std::shared_ptr<oaapi::OAApi> Client(const std::string& version = "1.0",
                                       const std::string& session = "", std::int64_t sub_id = 0,
                                       oaapi::Timings timings = ShortOAApiTimings()) {
    auto api = oaapi::NewOAApi(version, session, sim_.BaseUrl() + "/", true,
                               base::Logger::ToStream("oaapi", log_), nullptr, sub_id,
                               std::string(" \t") + kAppId + "\r\n", timings);
    EXPECT_TRUE(api) << api.error().message();
    return *api;
  }

  // A logged-in client.
  std::shared_ptr<oaapi::OAApi> LoggedIn(const std::string& version = "1.0") {
    auto api = Client(version);
    auto st = api->Login({"admin", "secret", "", "id-1"});
    EXPECT_TRUE(st) << st.error().message();
    sim_.ClearRequests();
    return api;
  }

  // The log messages, with their date and time cut.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    std::istringstream lines(log_.str());
    for (std::string l; std::getline(lines, l);) {
      out.push_back(l.size() > 20 ? l.substr(20) : l);
    }
    return out;
  }

  static nlohmann::json Body(const sim::HttpRequest& r) { return nlohmann::json::parse(r.body); }

  std::ostringstream log_;
  sim::OnGuardSim sim_;
};

}  // namespace oaapi_test
