// Service notifications against a datagram socket standing in for systemd.
#include "base/notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/notify_socket.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::NotifySocket;

// Sets the notification variables for one test and clears them after it.
class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
};

TEST_F(NotifyTest, ReadyAndStatusReachTheManager) {
  NotifySocket manager;
  setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  NotifyStatus("StateConnecting");
  NotifyReady();
  NotifyStatus("two\nlines\r\n");
  EXPECT_EQ(manager.Next(5s), "STATUS=StateConnecting");
  EXPECT_EQ(manager.Next(5s), "READY=1");
  EXPECT_EQ(manager.Next(5s), "STATUS=two lines  ");  // one line, as systemctl shows it
  // The variable stays for later calls (and for the watchdog).
  EXPECT_STREQ(getenv("NOTIFY_SOCKET"), manager.path().c_str());
}

TEST_F(NotifyTest, NothingIsSentWithoutTheSocketVariable) {
  NotifySocket manager;
  setenv("WATCHDOG_USEC", "1000000", 1);
  NotifyReady();
  NotifyStatus("x");
  NotifyWatchdog();
  EXPECT_EQ(manager.Next(200ms), "");
  setenv("NOTIFY_SOCKET", "", 1);  // empty counts as absent
  NotifyReady();
  EXPECT_EQ(manager.Next(200ms), "");
}

// The watchdog is fed only when the manager set one for this very process.
TEST_F(NotifyTest, WatchdogOnlyWhenSetForThisProcess) {
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    bool fed;
    long long interval_us;
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {nullptr, "", false, 0},
      {"30000000", "", true, 30000000},
      {"30000000", self, true, 30000000},
      {"30000000", std::to_string(getpid() + 1), false, 0},  // a parent's watchdog
      {"0", "", false, 0},
      {"soon", "", false, 0},
  };
  NotifySocket manager;
  setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " pid " + c.pid);
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      unsetenv("WATCHDOG_PID");
    } else {
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(WatchdogInterval().count(), c.interval_us);
    NotifyWatchdog();
    NotifyStatus("mark");  // what follows a feed, or comes first without one
    if (c.fed) {
      EXPECT_EQ(manager.Next(5s), "WATCHDOG=1");
    }
    EXPECT_EQ(manager.Next(5s), "STATUS=mark");
  }
}

}  // namespace
}  // namespace base
