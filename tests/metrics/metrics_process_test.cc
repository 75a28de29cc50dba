// The program run as `-cmd daemon` (-conf and -confdir) against the
// simulated OnGuard and Zenthra of this process, with and without
// ONGUARD_BRIDGE_METRICS_ADDR: the endpoint is there only when asked for, a
// bad address is one ERROR line and the bridge runs on without it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/http_exchange.h"
#include "common/listening_ports.h"
#include "common/run_binary.h"
#include "common/sim_site.h"
#include "daemon_fixture.h"
#include "exposition_reader.h"

namespace {

using namespace daemon_test;
using test_support::BinaryProcess;
using test_support::ListeningPorts;

// A GET over a plain socket: the status (-1: no answer) and the body.
std::pair<int, std::string> Get(std::uint16_t port, const std::string& path) {
  test_support::HttpAnswer answer = test_support::HttpExchange(port, "GET", path);
  return {answer.status, std::move(answer.body)};
}

class MetricsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site_.Start(/*grpc=*/false, "sites/site.json")); }

  // The port the program says its endpoint listens on.
  std::uint16_t EndpointPort(BinaryProcess& p) {
    static const std::regex line(R"(Observability endpoint listening on port (\d+): )");
    if (!p.WaitForErr("Observability endpoint listening on port ", 30s)) return 0;
    std::smatch m;
    const std::string err = p.Err();
    if (!std::regex_search(err, m, line)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  // Pushes a live event until Zenthra has it (the hub may take a moment to
  // have the subscription confirmed).
  bool PublishOne() {
    const std::int64_t t = NowSeconds() - 30;
    return WaitUntil(
        [&] {
          onguard_.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
          return zenthra_.Elog().WaitForCalls(1, 1500ms);
        },
        30s);
  }

  test_support::SimSite site_;
  TempDir& dir_ = site_.dir;
  sim::OnGuardSim& onguard_ = site_.onguard;
  sim::ZenthraSim& zenthra_ = site_.zenthra;
  test_support::RunOptions& run_ = site_.run;
  const std::string& conf_path_ = site_.conf_path;
};

TEST_F(MetricsProcessTest, SingleDaemonServesHealthReadinessAndMetrics) {
  run_.env["ONGUARD_BRIDGE_METRICS_ADDR"] = "127.0.0.1:0";
  BinaryProcess p({"-cmd", "daemon", "-conf", "file:" + conf_path_}, run_);
  ASSERT_TRUE(p.started());
  const std::uint16_t port = EndpointPort(p);
  ASSERT_NE(port, 0) << p.Err();
  EXPECT_EQ(Get(port, "/healthz").first, 200);
  ASSERT_TRUE(onguard_.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/readyz").first == 200; }, 30s));
  ASSERT_TRUE(PublishOne());

  std::optional<metrics_test::Exposition> e;
  metrics_test::Reader reader;
  ASSERT_TRUE(WaitUntil(
      [&] {
        e = reader.Read(Get(port, "/metrics").second);
        return e && e->Value("onguard_bridge_events_published_total", {{"mode", "confirmed"}})
                            .value_or(0) >= 1;
      },
      30s))
      << reader.error();
  EXPECT_EQ(e->Value("onguard_bridge_state", {{"state", "StateRecievingA"}}).value_or(0) +
                e->Value("onguard_bridge_state", {{"state", "StateRecieving"}}).value_or(0),
            1);
  for (const auto& s : e->samples) EXPECT_EQ(s.labels.count("conf"), 0u) << s.name;
  // The endpoint and the acknowledge endpoint.
  EXPECT_EQ(ListeningPorts(p.pid()).size(), 2u);
  EXPECT_EQ(ListeningPorts(p.pid()).count(port), 1u);

  // The status page names the daemon by its -conf location.
  const auto status = nlohmann::json::parse(Get(port, "/status.json").second, nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  ASSERT_EQ(status["sites"].size(), 1u) << status.dump();
  EXPECT_EQ(status["sites"][0]["conf"], "file:" + conf_path_);
  EXPECT_EQ(status["sites"][0]["published_last_minute"], 1) << status.dump();
}

TEST_F(MetricsProcessTest, NoEndpointWhenTheVariableIsUnset) {
  BinaryProcess p({"-cmd", "daemon", "-conf", "file:" + conf_path_}, run_);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(onguard_.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  ASSERT_TRUE(PublishOne());
  // Subscribed: the acknowledge endpoint listens, and nothing else does.
  ASSERT_TRUE(WaitUntil([&] { return !ListeningPorts(p.pid()).empty(); }, 30s));
  EXPECT_EQ(ListeningPorts(p.pid()).size(), 1u);
  EXPECT_EQ(p.Err().find("Observability"), std::string::npos) << p.Err();
}

TEST_F(MetricsProcessTest, ABadAddressIsOneErrorLineAndTheBridgeRunsOn) {
  run_.env["ONGUARD_BRIDGE_METRICS_ADDR"] = "127.0.0.1:notaport";
  BinaryProcess p({"-cmd", "daemon", "-conf", "file:" + conf_path_}, run_);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(onguard_.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  ASSERT_TRUE(PublishOne());
  const auto messages = test_support::LogMessages(p.Err());
  int errors = 0;
  for (const auto& m : messages) errors += m.find("Observability") != std::string::npos;
  EXPECT_EQ(errors, 1) << p.Err();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Observability endpoint not started "
                      "(ONGUARD_BRIDGE_METRICS_ADDR=127.0.0.1:notaport): "
                      "listen tcp address 127.0.0.1:notaport: invalid port"),
            messages.end())
      << p.Err();
  ASSERT_TRUE(WaitUntil([&] { return !ListeningPorts(p.pid()).empty(); }, 30s));
  EXPECT_EQ(ListeningPorts(p.pid()).size(), 1u);  // the acknowledge endpoint alone
}

TEST_F(MetricsProcessTest, DirectoryModeLabelsEachDaemonWithItsConfiguration) {
  run_.env["ONGUARD_BRIDGE_METRICS_ADDR"] = "127.0.0.1:0";
  BinaryProcess p({"-cmd", "daemon", "-confdir", dir_.path() + "/sites"}, run_);
  ASSERT_TRUE(p.started());
  const std::uint16_t port = EndpointPort(p);
  ASSERT_NE(port, 0) << p.Err();
  // Before the first scan there is no daemon to be ready.
  ASSERT_TRUE(onguard_.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/readyz").first == 200; }, 30s));
  ASSERT_TRUE(PublishOne());
  metrics_test::Reader reader;
  std::optional<metrics_test::Exposition> e;
  ASSERT_TRUE(WaitUntil(
      [&] {
        e = reader.Read(Get(port, "/metrics").second);
        return e && e->Value("onguard_bridge_events_received_total", {{"conf", conf_path_}})
                            .value_or(0) >= 1;
      },
      30s))
      << reader.error();
  EXPECT_EQ(e->Value("onguard_bridge_subscribed", {{"conf", conf_path_}}), 1);
  EXPECT_EQ(Get(port, "/healthz").first, 200);
}

}  // namespace
