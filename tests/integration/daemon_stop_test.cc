// The onguard-bridge binary stopped by SIGTERM or SIGINT, against the
// simulated OnGuard and Zenthra of this process, with the program's own
// timings: the daemons are destroyed in order (the last state saved, the
// OnGuard subscription kept), the program exits 0 within a few seconds, and
// the next start resumes where the stopped one was. A second signal while
// the stop is under way ends the process at once.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http_exchange.h"
#include "common/listening_ports.h"
#include "common/run_binary.h"
#include "common/sim_site.h"
#include "daemon_fixture.h"
#include "state/state_db.h"

namespace {

using namespace daemon_test;
using test_support::BinaryProcess;
using test_support::SimSite;
using Clock = std::chrono::steady_clock;

// Far more than a stop takes, well inside the service's stop time-out.
constexpr auto kStopLimit = 10s;

int Logins(SimSite& site) {
  int n = 0;
  for (const auto& r : site.onguard.Requests()) {
    n += r.method == "POST" && r.path.find("/authentication") != std::string::npos;
  }
  return n;
}

int SubscriptionDeletes(SimSite& site) {
  int n = 0;
  for (const auto& r : site.onguard.Requests()) {
    n += r.method == "DELETE" && r.path.find("/event_subscriptions") != std::string::npos;
  }
  return n;
}

int Count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

// Pushes one live event until ELog has it (the hub may take a moment to
// have the subscription confirmed).
bool PushUntilArrived(SimSite& site, std::int64_t t) {
  const std::string id = types::MakeInternalID("001/002/000", "004/012", t);
  return WaitUntil(
      [&] {
        site.onguard.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t))});
        return WaitUntil([&] { return site.zenthra.Elog().HasExternalId(id); }, 1500ms);
      },
      30s);
}

// The state a stopped program left in `dir` (opened after it ended).
state::DaemonState StoredState(const std::string& dir) {
  auto db = state::NewStateDB(dir, base::Logger::Discard("main"));
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return {};
  auto data = (*db)->GetDaemonState();
  EXPECT_TRUE(data);
  return data ? *data : state::DaemonState{};
}

class DaemonStopTest : public testing::TestWithParam<int> {};

TEST_P(DaemonStopTest, SavesKeepsTheSubscriptionAndExitsZero) {
  const int sig = GetParam();
  SimSite site;
  ASSERT_TRUE(site.Start());
  site.onguard.bridge().SetNextSubscriptionId(4242);
  site.onguard.AddSubscription(4242);
  const std::string state_dir = site.dir.path() + "/state";

  auto first = std::make_unique<BinaryProcess>(site.DaemonArgs(), site.run);
  ASSERT_TRUE(first->started());
  // Two connect waits (no session yet, then the log-in) before subscribing.
  ASSERT_TRUE(site.onguard.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  const std::int64_t t0 = NowSeconds() - 100;
  ASSERT_TRUE(PushUntilArrived(site, t0));
  // Zenthra holds the event before its reply reaches the daemon, which
  // takes the event as confirmed (and opens its one-way window) only on
  // reading the reply; a stop before that rightly keeps the older time.
  ASSERT_TRUE(first->WaitForErr("State = StateRecievingA", 10s)) << first->Err();

  const auto stopping = Clock::now();
  EXPECT_EQ(first->Stop(sig, kStopLimit), 0) << first->Err();
  const auto took = Clock::now() - stopping;
  EXPECT_LT(took, 5s);
  const auto messages = test_support::LogMessages(first->Err());
  EXPECT_EQ(Count(messages, std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                ": stopping (state saved, OnGuard subscriptions kept)"),
            1)
      << first->Err();
  EXPECT_EQ(Count(messages, "State = StateDestroyed"), 1);
  EXPECT_EQ(Count(messages, "Stopped"), 1);
  first.reset();

  // The last confirmed time and the subscription are in the store, and the
  // subscription is still OnGuard's.
  const state::DaemonState stored = StoredState(state_dir);
  EXPECT_EQ(stored.ApiSubscriptionID, 4242);
  EXPECT_EQ(stored.LastMessageTimestamp, t0);
  EXPECT_FALSE(stored.ApiSessionID.empty());
  EXPECT_EQ(SubscriptionDeletes(site), 0);
  EXPECT_TRUE(site.onguard.HasSubscription(4242));

  // The next start resumes the stored session: no second log-in.
  BinaryProcess second(site.DaemonArgs(), site.run);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(site.onguard.bridge().WaitForInvocations("CreateSubscription", 2, 40s));
  EXPECT_EQ(Logins(site), 1);
  EXPECT_EQ(second.Stop(SIGTERM, kStopLimit), 0) << second.Err();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// A second signal while the stop is under way ends the process at once, as
// that signal does by default. The program is held (SIGSTOP) while both
// signals are sent, so the second is already there when the first begins
// the stop.
TEST(DaemonStopSecondSignal, EndsTheProcessAtOnce) {
  SimSite site;
  ASSERT_TRUE(site.Start());
  BinaryProcess daemon(site.DaemonArgs(), site.run);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(site.onguard.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
  // Taken lowest number first: SIGINT begins the stop, SIGTERM ends it.
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(daemon.pid(), SIGINT), 0);
  EXPECT_EQ(daemon.Stop(SIGCONT, kStopLimit), 128 + SIGTERM);
  const auto messages = test_support::LogMessages(daemon.Err());
  EXPECT_EQ(Count(messages, "SIGINT: stopping (state saved, OnGuard subscriptions kept)"), 1)
      << daemon.Err();
  EXPECT_EQ(Count(messages, "SIGTERM while stopping: exiting at once"), 1) << daemon.Err();
  EXPECT_EQ(Count(messages, "Stopped"), 0);
}

// Directory mode: every daemon of the process is destroyed (not
// deprovisioned: both state directories stay, with their subscriptions).
TEST(DaemonStopDirectoryMode, DestroysEveryDaemonAndExitsZero) {
  SimSite site;
  ASSERT_TRUE(site.Start(/*grpc=*/false, "conf/a.json"));
  nlohmann::json b = nlohmann::json::parse(test_support::ReadFile(site.conf_path));
  b["StateUrl"] = "file:" + site.dir.path() + "/state-b";
  std::ofstream(site.dir.path() + "/conf/b.json") << b.dump();

  BinaryProcess mode({"-cmd", "daemon", "-confdir", site.dir.path() + "/conf"}, site.run);
  ASSERT_TRUE(mode.started());
  // The first scan (5 s), then each daemon's two connect waits.
  ASSERT_TRUE(site.onguard.bridge().WaitForInvocations("CreateSubscription", 2, 60s));
  ASSERT_TRUE(PushUntilArrived(site, NowSeconds() - 50));

  const auto stopping = Clock::now();
  EXPECT_EQ(mode.Stop(SIGTERM, kStopLimit), 0) << mode.Err();
  EXPECT_LT(Clock::now() - stopping, 5s);
  const auto messages = test_support::LogMessages(mode.Err());
  EXPECT_EQ(Count(messages, "State = StateDestroyed"), 2) << mode.Err();
  EXPECT_EQ(Count(messages, "Stopped"), 1);
  EXPECT_EQ(SubscriptionDeletes(site), 0);
  for (const std::string& dir : {site.dir.path() + "/state", site.dir.path() + "/state-b"}) {
    EXPECT_NE(StoredState(dir).ApiSubscriptionID, 0) << dir;
  }
}

// A stop while acknowledgements wait for a slow OnGuard: the stop cancels
// each call, whose TLS connection may still be closing while the program
// exits. The program ends with status 0 and its orderly stop every time,
// several programs side by side.
TEST(DaemonStopAcknowledgement, StopWhileAcknowledgementsWaitForOnGuardExitsZero) {
  constexpr int kPrograms = 4;
  constexpr int kCallsEach = 4;
  struct Program {
    SimSite site;
    std::unique_ptr<BinaryProcess> daemon;
    std::vector<std::thread> callers;
  };
  std::vector<std::unique_ptr<Program>> programs;
  for (int i = 0; i < kPrograms; ++i) {
    auto p = std::make_unique<Program>();
    ASSERT_TRUE(p->site.Start());
    // OnGuard answers no acknowledgement before the test is over.
    sim::HttpResponse slow;
    slow.body = R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})";
    slow.delay = 120s;
    p->site.onguard.AddFault({"POST", "/execute_method", slow, 0, 1000});
    // A stored session: one connect wait before subscribing, not two.
    {
      auto db = state::NewStateDB(p->site.dir.path() + "/state", base::Logger::Discard("main"));
      ASSERT_TRUE(db) << db.error().message();
      ASSERT_TRUE((*db)->PutDaemonState({p->site.onguard.IssueSession(), 0, NowSeconds() - 10}));
      (*db)->Destroy();
    }
    p->daemon = std::make_unique<BinaryProcess>(p->site.DaemonArgs(), p->site.run);
    ASSERT_TRUE(p->daemon->started());
    programs.push_back(std::move(p));
  }
  auto acknowledge_calls = [](SimSite& site) {
    int n = 0;
    for (const auto& r : site.onguard.Requests()) {
      n += r.method == "POST" && r.path.find("/execute_method") != std::string::npos;
    }
    return n;
  };
  for (auto& p : programs) {
    ASSERT_TRUE(p->site.onguard.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
    std::set<int> ports;
    ASSERT_TRUE(WaitUntil(
        [&] {
          ports = test_support::ListeningPorts(p->daemon->pid());
          return ports.size() == 1;  // the acknowledge endpoint
        },
        30s));
    const auto port = static_cast<std::uint16_t>(*ports.begin());
    for (int k = 0; k < kCallsEach; ++k) {
      // Answered or cut by the stop: what the caller gets does not matter.
      p->callers.emplace_back([port, k] {
        test_support::HttpExchange(port, "POST", "/acknowledge",
                                   R"({"serial_number":)" + std::to_string(100 + k) + "}");
      });
    }
  }
  for (auto& p : programs) {
    ASSERT_TRUE(WaitUntil([&] { return acknowledge_calls(p->site) == kCallsEach; }, 30s));
  }
  for (auto& p : programs) {
    EXPECT_EQ(p->daemon->Stop(SIGTERM, kStopLimit), 0) << p->daemon->Err();
    EXPECT_EQ(Count(test_support::LogMessages(p->daemon->Err()), "Stopped"), 1) << p->daemon->Err();
    for (auto& caller : p->callers) caller.join();
  }
}

}  // namespace
