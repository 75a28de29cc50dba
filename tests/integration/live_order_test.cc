// Live events reach Zenthra in the order OnGuard sent them: a fast stream of
// hub messages, one event each, in bursts sent back to back, through the
// daemon to ELog. The test prints how many arrived after an event sent
// later than them (displaced, and by how many places at most) and how many
// did not arrive.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

using namespace daemon_test;

TEST(LiveOrderTest, BurstsOfEventsReachZenthraInTheOrderSent) {
  constexpr int kEvents = 30000;
  constexpr int kBurst = 20;  // hub messages sent back to back
  Site site;
  site.Start();
  site.SkipMessageSync(true);  // live events only: nothing is recovered
  site.zenthra().Elog().SetRecordActions(false);
  auto daemon = site.MakeDaemon();
  daemon->StartInBackground();
  ASSERT_TRUE(site.WaitSubscribed(*daemon, 1));

  struct Source {
    int c, d, s, type, subtype;
    const char* device;
    const char* type_id;
  };
  const Source sources[] = {{1, 2, 0, 4, 12, "001/002/000", "004/012"},
                            {3, 1, 0, 4, 13, "003/001/000", "004/013"}};
  // One second per event: every event has an id of its own.
  const std::int64_t t0 = NowSeconds() - kEvents - 1000;
  std::vector<std::string> sent;
  sent.reserve(kEvents);
  std::map<std::string, std::size_t> index;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    const Source& s = sources[i % 2];
    const std::int64_t t = t0 + i;
    sent.push_back(types::MakeInternalID(s.device, s.type_id, t));
    index[sent.back()] = sent.size() - 1;
    site.onguard().bridge().PushEvents(
        {HubEvent(s.c, s.d, s.s, s.type, s.subtype, std::chrono::seconds(t))});
    if (i % kBurst == kBurst - 1) std::this_thread::sleep_for(1ms);  // the next burst
  }
  auto arrived = [&] { return site.zenthra().Elog().ExternalIds().size(); };
  WaitUntil([&] { return arrived() >= sent.size(); }, 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  daemon->Destroy();

  const std::vector<std::string> got = site.zenthra().Elog().ExternalIds();
  int out_of_order = 0, unknown = 0;
  std::size_t latest = 0, furthest = 0;
  std::map<std::string, int> copies;
  for (std::size_t k = 0; k < got.size(); ++k) {
    auto it = index.find(got[k]);
    if (it == index.end()) {
      ++unknown;
      continue;
    }
    ++copies[got[k]];
    const std::size_t i = it->second;
    if (k > 0 && i < latest) {
      ++out_of_order;
      furthest = std::max(furthest, latest - i);
    }
    latest = std::max(latest, i);
  }
  int missing = 0, duplicates = 0;
  for (const std::string& id : sent) {
    const int n = copies[id];
    missing += n == 0;
    duplicates += std::max(0, n - 1);
  }
  std::printf(
      "live order: %zu events sent, %zu arrived, %d out of order (displaced by up to %zu), "
      "%d missing, %d duplicates, %.1f s\n",
      sent.size(), got.size(), out_of_order, furthest, missing, duplicates,
      std::chrono::duration<double>(took).count());
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(unknown, 0);
}

}  // namespace
