// Cluster mode end to end: onguard-bridge processes in directory mode over
// one configuration tree, a real etcd of three members, a simulated OnGuard
// per site and a simulated Zenthra (cluster_bed.h). Each scenario of the
// table starts the hosts, waits until every site is bridged, lets events
// flow, does its fault and its checks, and ends with the count of events
// made, arrived, lost (which must be 0) and duplicated. Leases live 2 s.
// Every scenario is a test of its own, so ctest runs them side by side.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_bed.h"
#include "state/state_db.h"

namespace cluster_test {
namespace {

using test_support::WaitUntil;

struct Scenario {
  const char* name;
  int sites;
  int hosts;  // started at the beginning
  bool per_host_trees;
  bool single_conf;  // -conf of the first site instead of -confdir
  // Before the hosts start (a state to import).
  std::function<void(ClusterBed&)> prepare;
  // The fault and its checks, with the hosts bridging and events flowing.
  std::function<void(ClusterBed&)> run;
};

// ctest names the cases by their parameter: the scenario's name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::set<int> SitesOf(ClusterBed& bed, const std::string& node) {
  std::set<int> out;
  auto owners = bed.Owners();
  if (!owners) return out;
  for (const auto& [site, o] : *owners) {
    if (o.node == node) out.insert(bed.SiteIndex(site));
  }
  return out;
}

// The host that owns the most sites.
int Busiest(ClusterBed& bed, int hosts) {
  const auto loads = bed.Loads();
  int best = 0;
  for (int h = 1; h < hosts; ++h) {
    const std::string node = ClusterBed::Node(h);
    if (loads.contains(node) &&
        loads.at(node) >
            (loads.contains(ClusterBed::Node(best)) ? loads.at(ClusterBed::Node(best)) : 0)) {
      best = h;
    }
  }
  return best;
}

void SameOwners(const std::map<std::string, OwnerInfo>& before,
                const std::map<std::string, OwnerInfo>& after) {
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [site, o] : before) {
    auto a = after.find(site);
    ASSERT_NE(a, after.end()) << site << " lost its owner";
    EXPECT_EQ(a->second.node, o.node) << site;
    EXPECT_EQ(a->second.token, o.token) << site << " was claimed again";
  }
}

// ---- The scenarios -------------------------------------------------------------------

void EverySiteOneOwnerEveryHostItsShare(ClusterBed& bed) {
  std::string shares;
  for (const auto& [node, n] : bed.Loads()) shares += fmt::format(" {} {}", node, n);
  std::printf("30 sites on 3 hosts:%s\n", shares.c_str());
  for (const auto& [node, n] : bed.Loads()) {
    EXPECT_GE(n, 8) << node;
    EXPECT_LE(n, 12) << node;
  }
  EXPECT_EQ(bed.Loads().size(), 3u);
  // Only the owner runs a site's daemon.
  for (int i = 0; i < bed.sites(); ++i) EXPECT_EQ(bed.SubscribedCount(i, 3), 1) << i;
  std::this_thread::sleep_for(3s);  // events flow meanwhile
}

void KillOneBridge(ClusterBed& bed) {
  const int victim = Busiest(bed, 3);
  const std::set<int> moved = SitesOf(bed, ClusterBed::Node(victim));
  ASSERT_FALSE(moved.empty());
  std::this_thread::sleep_for(1s);
  const auto killed = Clock::now();
  bed.KillHost(victim);
  std::map<int, double> resumed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i : moved) {
          if (resumed.contains(i)) continue;
          if (auto d = bed.ResumedAfter(i, killed)) resumed[i] = Seconds(*d);
        }
        return resumed.size() == moved.size();
      },
      40s))
      << resumed.size() << " of " << moved.size() << " sites resumed";
  double slowest = 0;
  for (const auto& [i, s] : resumed) slowest = std::max(slowest, s);
  std::printf("kill -9 %s: its %zu sites resumed on the others, the slowest after %.1f s\n",
              ClusterBed::Node(victim).c_str(), moved.size(), slowest);
  EXPECT_LE(slowest, 15.0);
  for (int i : moved) {
    auto owners = bed.Owners();
    ASSERT_TRUE(owners);
    EXPECT_NE(owners->at(bed.site(i).name).node, ClusterBed::Node(victim));
  }
  std::set<int> survivors = ClusterBed::FirstHosts(3);
  survivors.erase(victim);
  ASSERT_TRUE(WaitUntil([&] { return bed.Settled(survivors); }, 30s));
}

void StopOneBridge(ClusterBed& bed) {
  const int victim = Busiest(bed, 3);
  const std::string node = ClusterBed::Node(victim);
  const std::set<int> moved = SitesOf(bed, node);
  ASSERT_FALSE(moved.empty());
  bed.Signal(victim, SIGSTOP);
  // Three lease times: the scenario's length, not a wait for something.
  std::this_thread::sleep_for(3 * 2s);
  for (int i : moved) {
    auto owners = bed.Owners();
    ASSERT_TRUE(owners);
    auto o = owners->find(bed.site(i).name);
    ASSERT_NE(o, owners->end()) << i << " has no owner while its host is stopped";
    EXPECT_NE(o->second.node, node) << i;
  }
  bed.Signal(victim, SIGCONT);
  // It hears that it lost its lease (or the keys) and gives every site up;
  // a daemon that tries to save its state first is refused.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i : moved) {
          if (bed.Subscribed(victim, i)) return false;
        }
        return bed.CountInLog(victim, "giving") + bed.CountInLog(victim, "owns it now") >=
               static_cast<int>(moved.size());
      },
      20s))
      << bed.HostLog(victim);
  EXPECT_GE(bed.CountInLog(victim, "lease"), 1) << bed.HostLog(victim);
  // Every state write of those sites since is refused: none of its daemons
  // runs, and it publishes nothing of them, until a site is legitimately
  // its own again (a hand-over, not before its hold-down of 6 s).
  std::map<int, double> published;
  for (int i : moved) published[i] = bed.Published(victim, i).value_or(-1);
  std::this_thread::sleep_for(2s);
  for (int i : moved) {
    EXPECT_EQ(bed.Published(victim, i).value_or(-2), published[i]) << i;
    EXPECT_FALSE(bed.Subscribed(victim, i)) << i;
    EXPECT_EQ(bed.SubscribedCount(i, 3), 1) << i;
  }
  // Its state writes after the stop were refused, as fenced, or it gave
  // the site up before writing.
  for (int i : moved) {
    auto state = bed.client()->Get(bed.keys().State(bed.site(i).name));
    ASSERT_TRUE(state);
    ASSERT_EQ(state->kvs.size(), 1u);
    auto owners = bed.Owners();
    ASSERT_TRUE(owners);
    // The state was last written under the new owner's token (after it).
    EXPECT_GE(state->kvs[0].mod_revision, owners->at(bed.site(i).name).token) << i;
  }
}

void KillTheEtcdLeader(ClusterBed& bed) {
  const auto before = bed.Owners();
  ASSERT_TRUE(before);
  auto leader = bed.etcd().WaitLeader();
  ASSERT_TRUE(leader);
  bed.etcd().Kill(*leader);
  std::printf("kill -9 etcd member %d (the leader)\n", *leader);
  // Three lease times with a new leader: no site changes owner.
  std::this_thread::sleep_for(6s);
  std::optional<std::map<std::string, OwnerInfo>> after;
  ASSERT_TRUE(WaitUntil([&] { return (after = bed.Owners()).has_value(); }, 20s));
  SameOwners(*before, *after);
  ASSERT_TRUE(bed.etcd().Restart(*leader));
}

void StopEveryEtcdMember(ClusterBed& bed) {
  const auto before = bed.Owners();
  ASSERT_TRUE(before);
  bed.etcd().KillAll();
  const auto down = Clock::now();
  std::printf("every etcd member stopped for 30 s\n");
  // Every site keeps bridging meanwhile: what OnGuard sends in the outage
  // reaches Zenthra in the outage.
  std::this_thread::sleep_for(30s);
  const auto up = Clock::now();
  for (int i = 0; i < bed.sites(); ++i) {
    const auto [arrived, made] = bed.ArrivedBy(i, down + 1s, up - 3s, up);
    EXPECT_GT(made, 0) << i;
    EXPECT_EQ(arrived, made) << "site " << i << ": " << arrived << " of " << made
                             << " events of the outage arrived during it";
  }
  ASSERT_TRUE(bed.etcd().StartAll());
  // The leases are renewed by the new leader: no site changes owner.
  std::this_thread::sleep_for(4s);
  std::optional<std::map<std::string, OwnerInfo>> after;
  ASSERT_TRUE(WaitUntil([&] { return (after = bed.Owners()).has_value(); }, 20s));
  SameOwners(*before, *after);
}

// Sites each host has given up so far, by cause ("handover", "failed" ...).
std::map<std::string, double> GivenUp(ClusterBed& bed, int host) {
  std::map<std::string, double> out;
  if (auto e = bed.Scrape(host)) {
    for (const auto& s : e->All("onguard_bridge_cluster_handovers_total")) {
      out[s.labels.at("cause")] = s.value;
    }
  }
  return out;
}

void AFourthHostJoins(ClusterBed& bed) {
  // What the first three gave up before (a site whose start failed while the
  // hosts settled, on a busy machine) is not the join's doing.
  std::map<int, std::map<std::string, double>> before;
  for (int h = 0; h < 3; ++h) before[h] = GivenUp(bed, h);
  const auto joined = Clock::now();
  bed.StartHost(3);
  const int share = bed.sites() / 4;  // 12 sites: 3 each
  ASSERT_TRUE(WaitUntil([&] { return bed.Settled(ClusterBed::FirstHosts(4)); }, 30s))
      << "host-4 holds " << bed.Loads()["host-4"];
  EXPECT_GE(bed.Loads()["host-4"], share);
  std::printf("host-4 took its share of %d sites in %.1f s\n", bed.Loads()["host-4"],
              Seconds(Clock::now() - joined));
  // By orderly hand-overs, and nothing else moved a site.
  double handovers = 0;
  for (int h = 0; h < 4; ++h) {
    auto e = bed.Scrape(h);
    ASSERT_TRUE(e) << h;
    for (const auto& s : e->All("onguard_bridge_cluster_handovers_total")) {
      const double since = s.value - before[h][s.labels.at("cause")];
      if (s.labels.at("cause") == "handover") {
        handovers += since;
      } else {
        EXPECT_EQ(since, 0) << ClusterBed::Node(h) << " " << s.labels.at("cause");
      }
    }
  }
  EXPECT_GE(handovers, share);
}

// Before the hosts start: each site ran on one host, its state in the
// LevelDB directory of StateUrl, and OnGuard logged events after that
// state's time.
void LevelDbStates(ClusterBed& bed) {
  const std::int64_t away = ClusterBed::NowSeconds() - 600;
  for (int i = 0; i < bed.sites(); ++i) {
    auto& s = bed.site(i);
    auto db = state::NewStateDB(s.state_dir);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->PutDaemonState({s.onguard->IssueSession(), 0, away - 1}));
    (*db)->Destroy();
  }
  bed.LogWhileAway(20, away);
}

void ImportedStateRecovers(ClusterBed& bed) {
  // The recovery after the import fetched what OnGuard logged since the
  // imported state: every event logged before the start has arrived (a
  // fresh state would have recovered nothing).
  const auto started = bed.started();
  ASSERT_TRUE(WaitUntil([&] { return bed.Count(started).lost == 0; }, 30s)) << bed.Missing();
  EXPECT_EQ(bed.Count(started).made, static_cast<std::size_t>(20 * bed.sites()));
  for (int h = 0; h < 2; ++h) EXPECT_LE(bed.CountInLog(h, "Imported the state of site"), 6);
  EXPECT_EQ(bed.CountInLog(0, "Imported the state of site") +
                bed.CountInLog(1, "Imported the state of site"),
            bed.sites());
  for (int i = 0; i < bed.sites(); ++i) {
    auto state = bed.client()->Get(bed.keys().State(bed.site(i).name));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kvs.size(), 1u) << i;
  }
}

void TheAcknowledgeEndpointMovesWithTheSite(ClusterBed& bed) {
  const std::string body =
      R"({"serial_number":12,"ack_status":1,"controller_id":1,"event_type":4,"timestamp":1557822600})";
  const int site = 0;
  auto owners = bed.Owners();
  ASSERT_TRUE(owners);
  const int owner = bed.HostIndex(owners->at(bed.site(site).name).node);
  ASSERT_GE(owner, 0);
  EXPECT_EQ(
      test_support::HttpExchange(bed.AckPort(owner, site), "POST", "/acknowledge", body).status,
      200);
  for (int h = 0; h < 3; ++h) {
    if (h == owner) continue;
    EXPECT_EQ(test_support::HttpExchange(bed.AckPort(h, site), "POST", "/acknowledge", body).status,
              -1)
        << "host " << h << " serves a site it does not own";
  }
  // The trees differ in the acknowledge ports: each host says so once for
  // each site another host owns (or owned: while the hosts settled, a host
  // may have seen a site of its own run elsewhere), never twice.
  for (int h = 0; h < 3; ++h) {
    const int others = static_cast<int>(bed.sites() - SitesOf(bed, ClusterBed::Node(h)).size());
    const int said = bed.CountInLog(h, "differs between this host and its owner");
    EXPECT_GE(said, others) << bed.HostLog(h);
    EXPECT_LE(said, bed.sites()) << bed.HostLog(h);
    for (int i = 0; i < bed.sites(); ++i) {
      EXPECT_LE(bed.CountInLog(h, "configuration of " + bed.site(i).name + " differs"), 1) << h;
    }
  }
  bed.KillHost(owner);
  int next = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto o = bed.Owners();
        if (!o || !o->contains(bed.site(site).name)) return false;
        next = bed.HostIndex(o->at(bed.site(site).name).node);
        return next != owner && next >= 0 && bed.Subscribed(next, site);
      },
      30s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return test_support::HttpExchange(bed.AckPort(next, site), "POST", "/acknowledge", body)
                   .status == 200;
      },
      10s));
  EXPECT_EQ(
      test_support::HttpExchange(bed.AckPort(owner, site), "POST", "/acknowledge", body).status,
      -1);
}

// -conf in cluster mode: one host runs the site, the other stands by and
// takes over when the first dies.
void AConfDaemonRunsActiveStandby(ClusterBed& bed) {
  auto owners = bed.Owners();
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 1u);
  const int active = bed.HostIndex(owners->begin()->second.node);
  const int standby = 1 - active;
  EXPECT_TRUE(bed.Subscribed(active, 0));
  EXPECT_FALSE(bed.Subscribed(standby, 0));
  const auto killed = Clock::now();
  bed.KillHost(active);
  ASSERT_TRUE(WaitUntil([&] { return bed.ResumedAfter(0, killed).has_value(); }, 30s));
  std::printf("-conf active/standby: the standby resumed the site after %.1f s\n",
              Seconds(*bed.ResumedAfter(0, killed)));
  EXPECT_TRUE(bed.Subscribed(standby, 0));
}

const Scenario kScenarios[] = {
    {"three_hosts_thirty_sites", 30, 3, false, false, nullptr, EverySiteOneOwnerEveryHostItsShare},
    {"kill_one_bridge", 12, 3, false, false, nullptr, KillOneBridge},
    {"stop_one_bridge_for_three_lease_times", 12, 3, false, false, nullptr, StopOneBridge},
    {"kill_the_etcd_leader", 12, 3, false, false, nullptr, KillTheEtcdLeader},
    {"every_etcd_member_stopped_for_30_s", 12, 3, false, false, nullptr, StopEveryEtcdMember},
    {"a_fourth_host_joins", 12, 3, false, false, nullptr, AFourthHostJoins},
    {"leveldb_state_imported_at_first_claim", 6, 2, false, false, LevelDbStates,
     ImportedStateRecovers},
    {"acknowledge_endpoint_moves_with_the_site", 6, 3, true, false, nullptr,
     TheAcknowledgeEndpointMovesWithTheSite},
    {"a_conf_daemon_runs_active_standby", 1, 2, false, true, nullptr, AConfDaemonRunsActiveStandby},
};

class ClusterScenario : public testing::TestWithParam<Scenario> {};

TEST_P(ClusterScenario, LosesNothing) {
  const Scenario& sc = GetParam();
  ClusterBed bed({.sites = sc.sites,
                  .max_hosts = 4,
                  .per_host_trees = sc.per_host_trees,
                  .single_conf = sc.single_conf});
  ASSERT_TRUE(bed.Start());
  if (sc.prepare) {
    sc.prepare(bed);
    if (HasFatalFailure()) return;
  }
  for (int h = 0; h < sc.hosts; ++h) bed.StartHost(h);
  // Hosts that start on a loaded machine may register seconds apart: the
  // first then claims more than its share and hands the rest over.
  if (!WaitUntil([&] { return bed.Settled(ClusterBed::FirstHosts(sc.hosts)); }, 90s)) {
    bed.KeepLogs(sc.name);
    FAIL() << "the cluster did not settle: " << bed.Loads().size() << " hosts own sites";
  }
  bed.StartEvents();
  std::this_thread::sleep_for(2s);
  sc.run(bed);
  std::this_thread::sleep_for(2s);
  bed.StopEvents();
  const Tally t = bed.Drain(60s);
  ClusterBed::Print(sc.name, t);
  EXPECT_GT(t.made, 0u);
  EXPECT_EQ(t.lost, 0u) << bed.Missing();
  if (HasFailure()) bed.KeepLogs(sc.name);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ClusterScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

}  // namespace
}  // namespace cluster_test
