// The onguard-bridge binary as a systemd Type=notify service would run it:
// $NOTIFY_SOCKET names a datagram socket of this test, $WATCHDOG_USEC asks
// for the watchdog. The daemon reports its state, READY once subscribed,
// and feeds the watchdog while connecting and while subscribed.
#include <gtest/gtest.h>

#include "common/notify_socket.h"
#include "common/run_binary.h"
#include "common/sim_site.h"
#include "daemon_fixture.h"

namespace {

using namespace daemon_test;
using test_support::BinaryProcess;
using test_support::NotifySocket;

bool Subscribed(sim::OnGuardSim& onguard) {
  for (const auto& i : onguard.bridge().Invocations()) {
    if (i.M == "CreateSubscription") return true;
  }
  return false;
}

TEST(ServiceNotifyTest, ReadyOnceSubscribedStatusAndWatchdog) {
  test_support::SimSite site;
  ASSERT_TRUE(site.Start());
  NotifySocket manager;
  site.run.env["NOTIFY_SOCKET"] = manager.path();
  site.run.env["WATCHDOG_USEC"] = "60000000";
  BinaryProcess daemon(site.DaemonArgs(), site.run);
  ASSERT_TRUE(daemon.started());

  // Two connect waits of 5 s (no session yet, then the log-in) come first.
  std::vector<std::string> before;
  ASSERT_TRUE(manager.WaitFor("READY=1", 40s, &before)) << daemon.Err();
  EXPECT_TRUE(Subscribed(site.onguard));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front(), "STATUS=StateConnecting");
  // Each connection attempt fed the watchdog; the state reached StateRecieving
  // before READY.
  int feeds = 0;
  for (const auto& m : before) feeds += m == "WATCHDOG=1";
  EXPECT_GE(feeds, 2);
  std::string last_status;
  for (const auto& m : before) {
    if (m.rfind("STATUS=", 0) == 0) last_status = m;
  }
  EXPECT_EQ(last_status, "STATUS=StateRecieving");
  // Subscribed, the periodic save (1 s) feeds it.
  std::vector<std::string> after;
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 10s, &after));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 10s, &after));
  for (const auto& m : after) EXPECT_NE(m, "READY=1");
}

// Directory mode is the service as a whole: READY after its first scan
// (5 s at the program's own timings) with the number of configurations,
// whatever those daemons are doing.
TEST(ServiceNotifyTest, DirectoryModeIsReadyAfterItsFirstScan) {
  TempDir dir;
  dir.Write("site.json", "{not json");  // a configuration that cannot run
  NotifySocket manager;
  test_support::RunOptions run;
  run.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "60000000"}};
  BinaryProcess daemon({"-cmd", "daemon", "-confdir", dir.path()}, run);
  ASSERT_TRUE(daemon.started());
  std::vector<std::string> before;
  ASSERT_TRUE(manager.WaitFor("READY=1", 30s, &before)) << daemon.Err();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front().rfind("STATUS=", 0), 0u) << before.front();
  EXPECT_NE(before.front().find("configurations"), std::string::npos) << before.front();
  // Every scan feeds the watchdog.
  std::vector<std::string> after;
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 20s, &after));
}

}  // namespace
