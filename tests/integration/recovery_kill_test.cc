// The onguard-bridge binary killed (SIGKILL) in the middle of a recovery of
// missed events, some of them sharing their id, and started again: every
// logged event reaches ELog, as many times as OnGuard logged it. Prints the
// figure: events, lost, duplicates.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "common/run_binary.h"
#include "common/sim_site.h"
#include "daemon_fixture.h"

namespace {

using namespace daemon_test;
using test_support::BinaryProcess;
using test_support::SimSite;

TEST(RecoveryKillTest, KilledInTheMiddleOfARecoveryLosesNothing) {
  SimSite site;
  ASSERT_TRUE(site.Start());
  sim::OnGuardSim& onguard = site.onguard;
  sim::ZenthraSim& zenthra = site.zenthra;

  // A daemon that had confirmed everything up to t0 and was then away while
  // OnGuard logged 300 events, every tenth second twice.
  constexpr int kSeconds = 300;
  const std::int64_t t0 = NowSeconds() - 1000;
  {
    auto db = state::NewStateDB(site.dir.path() + "/state");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->PutDaemonState({onguard.IssueSession(), 0, t0}));
    (*db)->Destroy();
  }
  std::map<std::string, int> expected;
  int events = 0;
  for (int i = 1; i <= kSeconds; ++i) {
    const int copies = i % 10 == 0 ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      onguard.event_log().AddEvent(sim::EventLogSim::Event(1, 2, 0, 4, 12, t0 + i), t0 + i);
    }
    expected[types::MakeInternalID("001/002/000", "004/012", t0 + i)] = copies;
    events += copies;
  }
  // One helper call per event: slow enough to kill the program halfway.
  zenthra.Helper().SetDelay(std::chrono::milliseconds(20));
  auto arrived = [&] { return zenthra.Elog().ExternalIds().size(); };

  auto first = std::make_unique<BinaryProcess>(site.DaemonArgs(), site.run);
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(WaitUntil([&] { return arrived() >= static_cast<std::size_t>(events / 3); }, 60s));
  first.reset();  // SIGKILL
  const std::size_t at_kill = arrived();
  EXPECT_LT(at_kill, static_cast<std::size_t>(events));

  BinaryProcess second(site.DaemonArgs(), site.run);
  ASSERT_TRUE(second.started());
  auto short_of = [&] {
    std::map<std::string, int> got;
    for (const auto& id : zenthra.Elog().ExternalIds()) got[id]++;
    int n = 0;
    for (const auto& [id, copies] : expected) n += std::max(0, copies - got[id]);
    return n;
  };
  WaitUntil([&] { return short_of() == 0; }, 60s);

  std::map<std::string, int> got;
  for (const auto& id : zenthra.Elog().ExternalIds()) got[id]++;
  int lost = 0, duplicates = 0;
  for (const auto& [id, copies] : expected) {
    lost += std::max(0, copies - got[id]);
    duplicates += std::max(0, got[id] - copies);
  }
  std::printf("recovery killed after %zu of %d events: lost %d, duplicates %d\n", at_kill, events,
              lost, duplicates);
  EXPECT_EQ(lost, 0);
  // The second run recovered from the time the first had confirmed and
  // saved, not from the start again.
  const auto calls = zenthra.Helper().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_GT(calls.back().fromMS, t0 * 1000);
}

}  // namespace
