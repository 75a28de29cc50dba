// A daemon against the simulated OnGuard and Zenthra, watched through the
// observability endpoint over a real socket: readiness follows the
// subscription, and the counters move by exactly the events pushed and
// published.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http_exchange.h"
#include "daemon_fixture.h"
#include "exposition_reader.h"
#include "metrics/endpoint.h"
#include "metrics/registry.h"

namespace {

using namespace daemon_test;
using Labels = std::map<std::string, std::string>;

class DaemonMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Start();
    site_.options().metrics = registry_;
    ASSERT_TRUE(endpoint_.Start("127.0.0.1:0"));
  }

  daemons::Daemon& Run() {
    daemon_ = site_.MakeDaemon();
    daemon_->StartInBackground();
    return *daemon_;
  }

  // /readyz: the status and the body.
  std::pair<int, std::string> Ready() { return Get("/readyz"); }

  // /metrics through the strict reader; a text that does not parse fails
  // the test.
  metrics_test::Exposition Scrape() {
    const auto [status, text] = Get("/metrics");
    EXPECT_EQ(status, 200);
    metrics_test::Reader reader;
    auto e = reader.Read(text);
    if (!e) {
      ADD_FAILURE() << reader.error() << "\n" << text;
      return {};
    }
    return *e;
  }
  double Value(const std::string& name, const Labels& labels = {}) {
    return Scrape().Value(name, labels).value_or(-1);
  }
  double Published() {
    auto e = Scrape();
    double n = 0;
    for (const auto& s : e.All("onguard_bridge_events_published_total")) n += s.value;
    return n;
  }
  double Reconnections() {
    auto e = Scrape();
    double n = 0;
    for (const auto& s : e.All("onguard_bridge_reconnections_total")) n += s.value;
    return n;
  }

  // A GET over a plain socket: the status (-1: no answer) and the body.
  std::pair<int, std::string> Get(const std::string& path) {
    test_support::HttpAnswer answer = test_support::HttpExchange(endpoint_.Port(), "GET", path);
    return {answer.status, std::move(answer.body)};
  }

  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  metrics::Endpoint endpoint_{registry_, {}};
  Site site_;
  std::unique_ptr<daemons::Daemon> daemon_;
};

TEST_F(DaemonMetricsTest, ReadinessFollowsTheEventBridge) {
  site_.SkipMessageSync(true);
  EXPECT_EQ(Ready().first, 503);  // nothing registered yet
  daemon_ = site_.MakeDaemon();   // registered from its making
  EXPECT_EQ(Ready(), std::make_pair(503, std::string("daemon StateIdle\n")));
  daemons::Daemon& d = *daemon_;
  d.StartInBackground();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return Ready().first == 200; }));
  EXPECT_EQ(Value("onguard_bridge_subscribed"), 1);

  // The event bridge drops and stays away until the test lets it back.
  site_.onguard().bridge().SetConnectRefusal(Reply(503, "down"));
  site_.onguard().bridge().SetReconnectRefusal(Reply(403, "no"));
  site_.onguard().bridge().DropSocket();
  ASSERT_TRUE(WaitUntil([&] { return Ready().first == 503; }));
  EXPECT_EQ(Ready().second.rfind("daemon State", 0), 0u) << Ready().second;
  EXPECT_EQ(Value("onguard_bridge_subscribed"), 0);
  EXPECT_EQ(Value("onguard_bridge_state", {{"state", "StateRecieving"}}) +
                Value("onguard_bridge_state", {{"state", "StateRecievingA"}}),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Reconnections() >= 1; }));

  site_.onguard().bridge().SetConnectRefusal(std::nullopt);
  site_.onguard().bridge().SetReconnectRefusal(std::nullopt);
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  ASSERT_TRUE(WaitUntil([&] { return Ready().first == 200; }));
  EXPECT_EQ(Value("onguard_bridge_subscribed"), 1);

  // Destroyed: out of the readiness, and the process has no daemon left.
  d.Destroy();
  EXPECT_EQ(Ready(), std::make_pair(503, std::string("no daemon is running\n")));
  EXPECT_TRUE(Scrape().All("onguard_bridge_state").empty());
}

TEST_F(DaemonMetricsTest, CountersMoveByTheEventsPushedAndPublished) {
  site_.SkipMessageSync(false);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  const std::int64_t t = NowSeconds() - 50;

  // A probe (a mapped event of the hub alone, never logged) until one is
  // published: a push that reaches the client before its subscription is
  // under way may be lost. What follows is counted from there.
  double probes = 0;
  ASSERT_TRUE(WaitUntil([&] {
    site_.onguard().bridge().PushEvents({HubEvent(3, 1, 0, 19, 0, std::chrono::seconds(t))});
    return WaitUntil([&] { return Published() >= 1; }, 2s);
  }));
  ASSERT_TRUE(WaitUntil([&] {
    probes = Published();
    return Value("onguard_bridge_events_received_total") == probes;
  }));

  // Three mapped events of the probe's second (so whichever batch is
  // confirmed, the last confirmed time is t), two outside the mapping, one
  // without a complete hardware address.
  site_.Happen(1, 2, 0, 4, 12, t);
  site_.Happen(3, 1, 0, 4, 13, t);
  site_.Happen(1, 2, 0, 19, 0, t);
  nlohmann::json no_subdevice = HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t));
  no_subdevice.erase("subdevice_id");
  site_.onguard().bridge().PushEvents({HubEvent(9, 9, 0, 4, 12, std::chrono::seconds(t)),
                                       HubEvent(1, 2, 0, 99, 1, std::chrono::seconds(t)),
                                       no_subdevice});
  ASSERT_TRUE(WaitUntil([&] { return Published() == probes + 3; })) << Get("/metrics").second;
  ASSERT_TRUE(WaitUntil([&] { return Value("onguard_bridge_events_non_hardware_total") == 1; }));
  EXPECT_EQ(Value("onguard_bridge_events_received_total"), probes + 3);
  EXPECT_EQ(Value("onguard_bridge_events_filtered_total"), 2);
  for (const auto& id : {types::MakeInternalID("001/002/000", "004/012", t),
                         types::MakeInternalID("003/001/000", "004/013", t),
                         types::MakeInternalID("001/002/000", "019/000", t)}) {
    EXPECT_EQ(site_.Arrivals(id), 1) << id;
  }
  EXPECT_EQ(Value("onguard_bridge_events_published_total", {{"mode", "confirmed"}}) +
                Value("onguard_bridge_events_published_total", {{"mode", "oneway"}}),
            probes + 3);
  EXPECT_EQ(Value("onguard_bridge_events_published_total", {{"mode", "grpc"}}), 0);
  EXPECT_EQ(Value("onguard_bridge_last_confirmed_event_timestamp_seconds"), t);
  EXPECT_EQ(Value("onguard_bridge_recovery_duration_seconds_count"), 0);  // nothing to recover
  EXPECT_EQ(Reconnections(), 0);

  // OnGuard logs an event the hub never delivers, then the hub fails: the
  // recovery finds the three published events present and publishes the
  // missed one.
  site_.LogOnly(1, 2, 0, 4, 12, t + 1);
  site_.onguard().bridge().PushRaw(R"({"I":"9","E":"hub failed"})");
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  ASSERT_TRUE(WaitUntil([&] { return Value("onguard_bridge_events_recovered_total") == 1; }));
  EXPECT_EQ(Value("onguard_bridge_events_present_total"), 3);
  EXPECT_EQ(Published(), probes + 4);
  // Logged events are not live ones.
  EXPECT_EQ(Value("onguard_bridge_events_received_total"), probes + 3);
  EXPECT_EQ(Value("onguard_bridge_recovery_duration_seconds_count"), 1);
  EXPECT_GE(Value("onguard_bridge_recovery_duration_seconds_sum"), 0);
  EXPECT_EQ(Value("onguard_bridge_last_confirmed_event_timestamp_seconds"), t + 1);
  EXPECT_EQ(Value("onguard_bridge_reconnections_total", {{"cause", "subscription_error"}}), 1);
  EXPECT_EQ(Reconnections(), 1);
  EXPECT_EQ(Value("onguard_bridge_publish_failures_total"), 0);

  // Acknowledgements by outcome.
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  const std::string body = R"({"serial_number":12,"ack_status":1,"controller_id":3,)"
                           R"("event_type":7,"timestamp":1557822600})";
  EXPECT_EQ(HttpStatus(d.AckPort(), "POST", "/acknowledge", body), 200);
  EXPECT_EQ(HttpStatus(d.AckPort(), "POST", "/acknowledge", "[]"), 400);
  EXPECT_EQ(HttpStatus(d.AckPort(), "POST", "/acknowledge", body), 200);
  EXPECT_EQ(Value("onguard_bridge_acknowledgements_total", {{"outcome", "success"}}), 2);
  EXPECT_EQ(Value("onguard_bridge_acknowledgements_total", {{"outcome", "bad_request"}}), 1);
  EXPECT_EQ(Value("onguard_bridge_acknowledgements_total", {{"outcome", "call_failed"}}), 0);

  // The STAT report still counts since its previous line: its lines add up
  // to the events handled, while the counter holds them all.
  auto handled = [&] {
    static const std::regex line(R"(Handled (\d+) Events)");
    int sum = 0;
    for (const auto& m : site_.log().Messages()) {
      std::smatch match;
      if (std::regex_match(m, match, line)) sum += std::stoi(match[1]);
    }
    return sum;
  };
  ASSERT_TRUE(WaitUntil([&] { return handled() == probes + 4; })) << handled();
  const int zero_lines = site_.log().Count("Handled 0 Events");
  ASSERT_TRUE(WaitUntil([&] { return site_.log().Count("Handled 0 Events") > zero_lines; }));
  EXPECT_EQ(handled(), probes + 4);
  EXPECT_EQ(Published(), probes + 4);
}

// A publish that Zenthra refuses is counted, and so is the reconnection.
TEST_F(DaemonMetricsTest, AFailedPublishIsCounted) {
  site_.SkipMessageSync(true);
  daemons::Daemon& d = Run();
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  sim::ThriftFault fault;
  fault.message = "elog refused";
  site_.zenthra().Elog().FailCall(1, fault);
  site_.onguard().bridge().PushEvents(
      {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(NowSeconds() - 5))});
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  ASSERT_TRUE(WaitUntil([&] { return Value("onguard_bridge_publish_failures_total") == 1; }));
  EXPECT_EQ(Value("onguard_bridge_reconnections_total", {{"cause", "publish_failed"}}), 1);
  EXPECT_EQ(Published(), 0);
  EXPECT_EQ(Value("onguard_bridge_events_received_total"), 1);
}

// The status page follows the daemon: subscribed since, the last event in
// and out, the acknowledge endpoint, the cause and text of the teardown.
// A peer's text that repeats the session id, the password or the
// acknowledge token shows them as ***; no page shows them at all.
TEST_F(DaemonMetricsTest, TheStatusPageFollowsTheDaemonAndShowsNoSecret) {
  site_.SkipMessageSync(true);
  const std::string token = "tok-7f3a9c21e5";
  site_.config().AckToken = token;
  const std::string password = site_.config().Credentials->Password;
  daemons::Daemon& d = Run();
  auto row = [&] {
    const auto [status, body] = Get("/status.json");
    EXPECT_EQ(status, 200);
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || doc["sites"].size() != 1) {
      ADD_FAILURE() << body;
      return nlohmann::json::object();
    }
    return doc["sites"][0];
  };
  ASSERT_TRUE(site_.WaitSubscribed(d, 1));
  ASSERT_TRUE(WaitUntil([&] { return d.AckPort() != 0; }));
  nlohmann::json r = row();
  EXPECT_TRUE(r["conf"].is_null());  // the daemon of -conf
  EXPECT_EQ(r["subscribed"], true);
  EXPECT_TRUE(r["subscribed_since"].is_string()) << r.dump();
  EXPECT_EQ(r["ack_address"], "127.0.0.1:0");
  EXPECT_EQ(r["ack_listening"], true);
  EXPECT_EQ(r["ack_port"], d.AckPort());
  EXPECT_TRUE(r["last_received"].is_null()) << r.dump();
  EXPECT_TRUE(r["last_published"].is_null()) << r.dump();
  EXPECT_EQ(r["reconnections"], 0);
  EXPECT_TRUE(r["problems"].empty()) << r.dump();
  // Only the observability endpoint serves the page, not the acknowledge
  // endpoint.
  for (const char* path : {"/status", "/status.json"}) {
    const test_support::HttpAnswer ack = test_support::HttpExchange(d.AckPort(), "GET", path);
    EXPECT_NE(ack.status, 200) << path;
    EXPECT_EQ(ack.body.find("StateRecieving"), std::string::npos) << path << ": " << ack.body;
  }

  // A probe until one is published (a push before the subscription is
  // under way may be lost).
  ASSERT_TRUE(WaitUntil([&] {
    site_.onguard().bridge().PushEvents(
        {HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(NowSeconds() - 5))});
    return WaitUntil([&] { return Published() >= 1; }, 2s);
  }));
  ASSERT_TRUE(WaitUntil([&] { return row()["published_last_minute"] == Published(); }));
  r = row();
  EXPECT_TRUE(r["last_received"].is_string()) << r.dump();
  EXPECT_TRUE(r["last_published"].is_string()) << r.dump();
  EXPECT_GE(r["received_last_minute"].get<int>(), 1) << r.dump();

  // The hub fails with a text that repeats every secret the daemon holds.
  const std::string session = d.Data().ApiSessionID;
  ASSERT_FALSE(session.empty());
  const std::string since = r["subscribed_since"];
  site_.onguard().bridge().PushRaw(nlohmann::json{
      {"I", "9"},
      {"E", "hub failed: session " + session + " password " + password + " token " +
                token}}.dump());
  ASSERT_TRUE(site_.WaitSubscribed(d, 2));
  ASSERT_TRUE(WaitUntil([&] { return row()["reconnections"] == 1; }));
  r = row();
  EXPECT_EQ(r["last_cause"], "subscription_error");
  const std::string error = r["last_error"];
  EXPECT_NE(error.find("hub failed: session *** password *** token ***"), std::string::npos)
      << error;
  EXPECT_TRUE(r["last_error_at"].is_string());
  // Subscribed again: since the new subscription.
  ASSERT_TRUE(WaitUntil([&] { return row()["subscribed"] == true; }));
  EXPECT_GT(row()["subscribed_since"].get<std::string>(), since);

  for (const char* path : {"/status", "/status.json"}) {
    const std::string body = Get(path).second;
    EXPECT_NE(body.find("hub failed"), std::string::npos) << path;
    for (const std::string& secret : {session, password, token}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << path << " shows " << secret;
    }
  }
}

}  // namespace
