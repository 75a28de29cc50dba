// The onguard-bridge binary run as `-cmd daemon -conf file:...` against the
// simulated OnGuard and Zenthra of this process, with the program's own
// timings: killed and restarted, it resumes its stored session and
// publishes what OnGuard logged while it was down.
#include <signal.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_binary.h"
#include "daemon_fixture.h"

namespace {

using namespace daemon_test;
using test_support::BinaryProcess;

// True when a write-ahead log file of the LevelDB directory holds the key
// "MSGTS" with the value `t`: the key, the value's length (one byte, 8)
// and the 8 bytes little-endian.
bool LogHoldsTime(const std::string& dir, std::int64_t t) {
  std::string needle = "MSGTS\x08";
  for (int i = 0; i < 8; ++i) needle.push_back(static_cast<char>((t >> (8 * i)) & 0xff));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".log") continue;
    if (test_support::ReadFile(entry.path().string()).find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The simulated peers, and the program's arguments and environment for a
// site that bridges device 001/002/000's event 004/012 to `zenthra_url`.
struct Site {
  TempDir dir;
  sim::OnGuardSim onguard;
  sim::ZenthraSim zenthra;
  test_support::RunOptions run;
  std::vector<std::string> args;

  // Publishing to the simulated gateway when `grpc`, otherwise to ELog.
  testing::AssertionResult Start(bool grpc = false) {
    if (!onguard.Start()) return testing::AssertionFailure() << "OnGuard simulator";
    onguard.AddUser("bridge", "", "");
    auto ports = zenthra.Start();
    if (!ports) return testing::AssertionFailure() << ports.error().message();
    // The helper listens on a free port; the environment moves the
    // program's helper address there.
    run.env = {{"ONGUARD_BRIDGE_HELPER_ADDRESS", "127.0.0.1:" + std::to_string(ports->helper)}};
    const std::string devices =
        dir.Write("devices.tsv", "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-1\n");
    const std::string events = dir.Write("events.tsv", "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n");
    nlohmann::json conf = {
        {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
        {"Version", "1.0"},
        {"LnlUrl", onguard.BaseUrl()},
        {"LnlInsecure", true},
        {"ApplicationId", "app-1"},
        {"ZenthraUrl", grpc ? zenthra.GatewayUrl() : zenthra.ElogUrl()},
        {"DevicesUrl", "file:" + devices},
        {"AlarmsUrl", "file:" + events},
        {"StateUrl", "file:" + dir.path() + "/state"},
        {"AckAddress", "127.0.0.1:0"},
    };
    args = {"-cmd", "daemon", "-conf", "file:" + dir.Write("site.json", conf.dump())};
    return testing::AssertionSuccess();
  }
};

TEST(DaemonProcessTest, KilledAndRestartedResumesFromItsState) {
  Site site;
  ASSERT_TRUE(site.Start());
  TempDir& dir = site.dir;
  sim::OnGuardSim& onguard = site.onguard;
  sim::ZenthraSim& zenthra = site.zenthra;
  const test_support::RunOptions& run = site.run;
  const std::vector<std::string>& args = site.args;

  auto first = std::make_unique<BinaryProcess>(args, run);
  ASSERT_TRUE(first->started());
  // Two connect waits (no session yet, then the log-in) before subscribing.
  ASSERT_TRUE(onguard.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  const std::int64_t t0 = NowSeconds() - 100;
  const std::string id0 = types::MakeInternalID("001/002/000", "004/012", t0);
  const std::string id1 = types::MakeInternalID("001/002/000", "004/012", t0 + 1);
  onguard.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, t0), t0);
  // The hub may take a moment to have the subscription confirmed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        onguard.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, t0)});
        return zenthra.Elog().WaitForCalls(1, 1500ms);
      },
      30s));
  ASSERT_TRUE(WaitUntil([&] { return zenthra.Elog().HasExternalId(id0); }, 30s));
  // The periodic save has written the confirmed time (LevelDB's log file
  // holds the batch as soon as it is written).
  ASSERT_TRUE(WaitUntil([&] { return LogHoldsTime(dir.path() + "/state", t0); }, 30s));
  first.reset();  // SIGKILL

  onguard.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, t0 + 1), t0 + 1);
  BinaryProcess second(args, run);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(onguard.bridge().WaitForInvocations("CreateSubscription", 2, 40s));
  ASSERT_TRUE(WaitUntil([&] { return zenthra.Elog().HasExternalId(id1); }, 30s));

  int arrivals0 = 0;
  for (const auto& id : zenthra.Elog().ExternalIds()) arrivals0 += id == id0;
  EXPECT_EQ(arrivals0, 1);  // the helper knew it: not published again
  // The second run resumed the stored session: one log-in in all.
  int logins = 0;
  for (const auto& r : onguard.Requests()) {
    logins += r.method == "POST" && r.path.find("/authentication") != std::string::npos;
  }
  EXPECT_EQ(logins, 1);
  // Its recovery started at the time of the first run's confirmed event.
  auto calls = zenthra.Helper().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].fromMS, t0 * 1000);
}

// The program publishes over gRPC with the publisher library it loads on
// first use (it does not link it).
TEST(DaemonProcessTest, PublishesOverGrpcThroughTheLoadedPublisher) {
  Site site;
  ASSERT_TRUE(site.Start(/*grpc=*/true));
  BinaryProcess daemon(site.args, site.run);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(site.onguard.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  const std::int64_t t0 = NowSeconds();
  ASSERT_TRUE(WaitUntil(
      [&] {
        site.onguard.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, t0)});
        return WaitUntil([&] { return !site.zenthra.Gateway().Blocks().empty(); }, 1500ms);
      },
      30s));
  const auto blocks = site.zenthra.Gateway().Blocks();
  ASSERT_GE(blocks[0].events_size(), 1);
  EXPECT_EQ(blocks[0].events(0).lenelobjid(), "001/002/000");
  EXPECT_EQ(blocks[0].events(0).zenthraobjid(), "cam-1");
  EXPECT_EQ(site.zenthra.Elog().ExternalIds().size(), 0u);
}

}  // namespace
