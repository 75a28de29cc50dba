// Directory mode at rest: a daemon that waits for live events holds no
// thread of the program, so the program's threads do not grow with the
// number of its sites. The program runs as a subprocess, so that only its
// own threads are counted (the simulated peers are this process's).
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hub_event.h"
#include "common/run_binary.h"
#include "common/sim_site.h"
#include "common/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::BinaryProcess;
using test_support::SimSite;
using test_support::WaitUntil;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t Threads(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// More sites than the program has threads of its own (its pools and main
// thread): were a waiting daemon to hold a thread, the count could not stay
// below the number of sites.
TEST(DirectoryModeThreads, WaitingDaemonsHoldNoThread) {
  constexpr int kSites = 32;
  SimSite site;  // site 0, and the Zenthra every site publishes to
  ASSERT_TRUE(site.Start(/*grpc=*/false, "conf/site-00.json"));
  const nlohmann::json base = nlohmann::json::parse(test_support::ReadFile(site.conf_path));
  std::vector<sim::OnGuardSim*> onguards{&site.onguard};
  std::vector<std::unique_ptr<sim::OnGuardSim>> more;
  for (int i = 1; i < kSites; ++i) {
    more.push_back(std::make_unique<sim::OnGuardSim>());
    ASSERT_TRUE(more.back()->Start());
    more.back()->AddUser("bridge", "", "");
    onguards.push_back(more.back().get());
    nlohmann::json conf = base;
    conf["LnlUrl"] = more.back()->BaseUrl();
    conf["StateUrl"] = fmt::format("file:{}/state-{:02}", site.dir.path(), i);
    std::ofstream(fmt::format("{}/conf/site-{:02}.json", site.dir.path(), i)) << conf.dump();
  }

  BinaryProcess mode({"-cmd", "daemon", "-confdir", site.dir.path() + "/conf"}, site.run);
  ASSERT_TRUE(mode.started());
  // The first scan (5 s), then each daemon's two connect waits.
  for (sim::OnGuardSim* onguard : onguards) {
    ASSERT_TRUE(onguard->bridge().WaitForInvocations("CreateSubscription", 1, 90s)) << mode.Err();
  }
  std::size_t threads = 0;
  // The threads that ran the connection steps let go of them once idle.
  EXPECT_TRUE(WaitUntil([&] { return (threads = Threads(mode.pid())) < kSites; }, 30s))
      << threads << " threads with " << kSites << " sites subscribed";

  // Waiting, each daemon still takes its live events at once.
  const std::int64_t t = NowSeconds() - 100;
  for (int i = 0; i < kSites; ++i) {
    onguards[static_cast<std::size_t>(i)]->bridge().PushEvents(
        {test_support::HubEvent(1, 2, 0, 4, 12, std::chrono::seconds(t + i))});
  }
  EXPECT_TRUE(WaitUntil([&] { return site.zenthra.Elog().ExternalIds().size() >= kSites; }, 30s))
      << site.zenthra.Elog().ExternalIds().size() << " of " << kSites << " events arrived";
  EXPECT_EQ(mode.Stop(SIGTERM), 0) << mode.Err();
}

}  // namespace
