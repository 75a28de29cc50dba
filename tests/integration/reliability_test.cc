// The reliability figure: 10,000 live events pushed through the simulated
// OnGuard while faults are injected all along (event bridge socket dropped,
// ELog connection closed, ELog exception, helper down, OnGuard answering
// 500, daemon restarted); then, with events at OnGuard's present second, a
// wiped state directory with Zenthra refusing every publish at first, events
// sharing their id logged while the daemon is down, and OnGuard's clock
// 30 s ahead. Every event must reach ELog (an id logged twice, twice); the
// test prints how many were lost and how many arrived more than once.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

using namespace daemon_test;

TEST(ReliabilityTest, TenThousandEventsThroughFaults) {
  constexpr int kEvents = 10000;
  constexpr int kChunk = 20;           // events per hub message
  constexpr int kChunksPerFault = 40;  // a fault every 800 events: 12 in all
  Site site;
  site.Start();
  site.SkipMessageSync(false);
  site.zenthra().Elog().SetRecordActions(false);
  // A dropped socket cannot be resumed: the subscription fails and the
  // daemon reconnects (and recovers what passed meanwhile).
  site.onguard().bridge().SetReconnectRefusal(Reply(403, "no"));

  auto daemon = site.MakeDaemon();
  daemon->StartInBackground();
  ASSERT_TRUE(site.WaitSubscribed(*daemon, 1));

  const std::int64_t t0 = NowSeconds() - kEvents - 1000;
  struct Source {
    int c, d, s, type, subtype;
    const char* device;
    const char* type_id;
  };
  const Source sources[] = {{1, 2, 0, 4, 12, "001/002/000", "004/012"},
                            {3, 1, 0, 4, 13, "003/001/000", "004/013"}};
  std::vector<std::string> ids;
  ids.reserve(kEvents);
  // How many copies of each id OnGuard logged.
  std::map<std::string, int> expected;

  int faults = 0;
  std::map<std::string, int> fault_kinds;
  auto hub_error = [&] { site.onguard().bridge().PushRaw(R"({"I":"9","E":"hub failed"})"); };
  auto inject = [&](int n) {
    ++faults;
    switch (n % 6) {
      case 0:
        fault_kinds["event bridge socket dropped"]++;
        site.onguard().bridge().DropSocket();
        break;
      case 1: {
        fault_kinds["ELog connection closed"]++;
        sim::ThriftFault f;
        f.kind = sim::ThriftFault::Kind::kCloseConnection;
        site.zenthra().Elog().FailCall(static_cast<int>(site.zenthra().Elog().CallCount()) + 1, f);
        break;
      }
      case 2: {
        fault_kinds["ELog exception"]++;
        sim::ThriftFault f;
        f.message = "elog refused";
        site.zenthra().Elog().FailCall(static_cast<int>(site.zenthra().Elog().CallCount()) + 1, f);
        break;
      }
      case 3: {
        fault_kinds["helper down"]++;
        sim::ThriftFault f;
        f.kind = sim::ThriftFault::Kind::kCloseConnection;
        site.zenthra().Helper().FailCall(
            static_cast<int>(site.zenthra().Helper().Calls().size()) + 1, f);
        hub_error();
        break;
      }
      case 4:
        fault_kinds["OnGuard answering 500"]++;
        site.onguard().AddFault({"GET", "/session", Reply(500, "busy"), 0, 1});
        hub_error();
        break;
      case 5:
        fault_kinds["daemon restarted"]++;
        daemon->Destroy();
        EXPECT_TRUE(daemon->Wait());
        daemon = site.MakeDaemon();
        daemon->StartInBackground();
        break;
    }
  };

  const auto started = std::chrono::steady_clock::now();
  int chunk = 0;
  for (int i = 0; i < kEvents; ++chunk) {
    std::vector<nlohmann::json> message;
    for (int k = 0; k < kChunk && i < kEvents; ++k, ++i) {
      const Source& s = sources[i % 2];
      const std::int64_t t = t0 + i;
      ids.push_back(types::MakeInternalID(s.device, s.type_id, t));
      expected[ids.back()]++;
      site.LogOnly(s.c, s.d, s.s, s.type, s.subtype, t);
      message.push_back(HubEvent(s.c, s.d, s.s, s.type, s.subtype, std::chrono::seconds(t)));
    }
    site.onguard().bridge().PushEvents(message);
    if (chunk % kChunksPerFault == kChunksPerFault - 1) inject(chunk / kChunksPerFault);
    std::this_thread::sleep_for(20ms);  // the pace of the hub's messages
  }
  // The last events may have passed during a fault: they reach ELog through
  // the recovery of the reconnection that follows it.
  auto missing = [&] {
    int lost = 0;
    for (const auto& id : ids) lost += !site.zenthra().Elog().HasExternalId(id);
    return lost;
  };
  WaitUntil([&] { return missing() == 0; }, 60s);

  // ---- Faults whose events carry OnGuard's present second ----------------
  // Six ids a second: the two mapped devices with the three event types.
  struct NowSource {
    int c, d, s, type, subtype;
    const char* device;
    const char* type_id;
  };
  const NowSource now_sources[] = {
      {1, 2, 0, 4, 12, "001/002/000", "004/012"}, {1, 2, 0, 4, 13, "001/002/000", "004/013"},
      {1, 2, 0, 19, 0, "001/002/000", "019/000"}, {3, 1, 0, 4, 12, "003/001/000", "004/012"},
      {3, 1, 0, 4, 13, "003/001/000", "004/013"}, {3, 1, 0, 19, 0, "003/001/000", "019/000"}};
  auto onguard_now = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               site.onguard().server().Now().time_since_epoch())
        .count();
  };
  std::int64_t last_second = 0;
  // Logs `copies` events of each source at a second of OnGuard's clock not
  // used before (live as well when `live`).
  auto happen_now = [&](bool live, int copies) {
    std::int64_t t = onguard_now();
    if (t <= last_second) {
      WaitUntil([&] { return onguard_now() > last_second; }, 3s);
      t = onguard_now();
    }
    last_second = t;
    std::vector<nlohmann::json> message;
    for (const NowSource& s : now_sources) {
      const std::string id = types::MakeInternalID(s.device, s.type_id, t);
      ids.push_back(id);
      expected[id] += copies;
      for (int k = 0; k < copies; ++k) site.LogOnly(s.c, s.d, s.s, s.type, s.subtype, t);
      message.push_back(HubEvent(s.c, s.d, s.s, s.type, s.subtype, std::chrono::seconds(t)));
    }
    if (live) site.onguard().bridge().PushEvents(message);
  };
  auto subscriptions = [&] {
    std::size_t n = 0;
    for (const auto& inv : site.onguard().bridge().Invocations())
      n += inv.M == "CreateSubscription";
    return n;
  };
  auto restart = [&](const std::function<void()>& while_down) {
    daemon->Destroy();
    EXPECT_TRUE(daemon->Wait());
    while_down();
    const std::size_t n = subscriptions();
    daemon = site.MakeDaemon();
    daemon->StartInBackground();
    ASSERT_TRUE(site.WaitSubscribed(*daemon, n + 1));
  };
  for (int round = 0; round < 2; ++round) {
    // Everything so far has arrived before the state is wiped (a wiped
    // state remembers nothing); what has not by then counts as lost below.
    WaitUntil([&] { return missing() == 0; }, 60s);
    ++faults;
    fault_kinds["fresh state, Zenthra failing"]++;
    restart([&] {
      std::filesystem::remove_all(site.StatePath());
      site.zenthra().Elog().RefuseAll("platform unavailable");
    });
    const std::size_t calls = site.zenthra().Elog().CallCount();
    happen_now(true, 1);
    happen_now(true, 1);
    // Refused live, and again by the recoveries that follow.
    EXPECT_TRUE(site.zenthra().Elog().WaitForCalls(calls + 3, 20s));
    site.zenthra().Elog().RefuseAll(std::nullopt);

    ++faults;
    fault_kinds["shared ids logged while down"]++;
    restart([&] {
      happen_now(false, 2);
      happen_now(false, 1);
    });

    ++faults;
    fault_kinds["OnGuard clock 30 s ahead"]++;
    restart([&] {
      site.onguard().server().SetClockOffset(std::chrono::seconds(30));
      happen_now(false, 1);
    });
    happen_now(true, 1);
  }
  auto short_of = [&] {
    std::map<std::string, int> arrivals;
    for (const auto& id : site.zenthra().Elog().ExternalIds()) arrivals[id]++;
    int n = 0;
    for (const auto& [id, copies] : expected) n += std::max(0, copies - arrivals[id]);
    return n;
  };
  WaitUntil([&] { return short_of() == 0; }, 60s);
  const auto took = std::chrono::steady_clock::now() - started;

  std::map<std::string, int> arrivals;
  for (const auto& id : site.zenthra().Elog().ExternalIds()) arrivals[id]++;
  int lost = 0, duplicates = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const int copies = expected[id];
    const int got = arrivals[id];
    if (got < copies) {
      if (lost < 5) std::printf("  lost: event %zu, %s (%d of %d)\n", i, id.c_str(), got, copies);
      lost += copies - got;
    } else {
      duplicates += got - copies;
    }
    // An id listed once per copy: counted once.
    expected[id] = 0;
    arrivals[id] = 0;
  }
  std::printf("reliability: %zu events, %d faults, lost %d, duplicates %d, %.1f s\n", ids.size(),
              faults, lost, duplicates, std::chrono::duration<double>(took).count());
  for (const auto& [kind, n] : fault_kinds) std::printf("  %-28s %d\n", kind.c_str(), n);
  std::printf("  connection attempts: %d\n", site.log().Count("Waiting 5s before connect"));
  EXPECT_GE(faults, 10);
  EXPECT_EQ(lost, 0);
  daemon->Destroy();
}

}  // namespace
