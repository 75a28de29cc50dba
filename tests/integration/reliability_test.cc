// The reliability figure: 10,000 live events pushed through the simulated
// OnGuard while faults are injected all along (event bridge socket dropped,
// ELog connection closed, ELog exception, helper down, OnGuard answering
// 500, daemon restarted). Every event must reach ELog at least once; the
// test prints how many were lost and how many arrived more than once.
#include <cstdio>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

using namespace daemon_test;

sim::HttpResponse Reply(int status, std::string body) {
  sim::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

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
      site.LogOnly(s.c, s.d, s.s, s.type, s.subtype, t);
      message.push_back(HubEvent(s.c, s.d, s.s, s.type, s.subtype, t));
    }
    site.onguard().bridge().PushEvents(message);
    if (chunk % kChunksPerFault == kChunksPerFault - 1) inject(chunk / kChunksPerFault);
    std::this_thread::sleep_for(20ms);
  }
  // The last events may have passed during a fault: they reach ELog through
  // the recovery of the reconnection that follows it.
  auto missing = [&] {
    int lost = 0;
    for (const auto& id : ids) lost += !site.zenthra().Elog().HasExternalId(id);
    return lost;
  };
  WaitUntil([&] { return missing() == 0; }, 60s);
  const auto took = std::chrono::steady_clock::now() - started;

  std::map<std::string, int> arrivals;
  for (const auto& id : site.zenthra().Elog().ExternalIds()) arrivals[id]++;
  int lost = 0, duplicates = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    auto it = arrivals.find(id);
    if (it == arrivals.end()) {
      if (++lost <= 5) std::printf("  lost: event %zu, %s\n", i, id.c_str());
    } else {
      duplicates += it->second - 1;
    }
  }
  std::printf("reliability: %d events, %d faults, lost %d, duplicates %d, %.1f s\n", kEvents,
              faults, lost, duplicates, std::chrono::duration<double>(took).count());
  for (const auto& [kind, n] : fault_kinds) std::printf("  %-28s %d\n", kind.c_str(), n);
  std::printf("  connection attempts: %d\n", site.log().Count("Waiting 5s before connect"));
  EXPECT_GE(faults, 10);
  EXPECT_EQ(lost, 0);
  daemon->Destroy();
}

}  // namespace
