// The onguard-bridge binary run as `-cmd daemon -conf file:...` against the
// simulated OnGuard and Zenthra of this process, with the program's own
// timings: killed and restarted, it resumes its stored session and
// publishes what OnGuard logged while it was down.
#include <signal.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "common/run_binary.h"
#include "common/sim_site.h"
#include "daemon_fixture.h"

namespace {

using namespace daemon_test;
using test_support::BinaryProcess;
using test_support::SimSite;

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

TEST(DaemonProcessTest, KilledAndRestartedResumesFromItsState) {
  SimSite site;
  ASSERT_TRUE(site.Start());
  TempDir& dir = site.dir;
  sim::OnGuardSim& onguard = site.onguard;
  sim::ZenthraSim& zenthra = site.zenthra;
  const test_support::RunOptions& run = site.run;
  const std::vector<std::string> args = site.DaemonArgs();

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
        onguard.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t0))});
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
  SimSite site;
  ASSERT_TRUE(site.Start(/*grpc=*/true));
  BinaryProcess daemon(site.DaemonArgs(), site.run);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(site.onguard.bridge().WaitForInvocations("CreateSubscription", 1, 40s));
  const std::int64_t t0 = NowSeconds();
  ASSERT_TRUE(WaitUntil(
      [&] {
        site.onguard.bridge().PushEvents({HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t0))});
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
