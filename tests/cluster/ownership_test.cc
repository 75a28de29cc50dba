// Site ownership in process, against a real etcd cluster on loopback: a few
// Ownerships (one per simulated host) share one set of sites; each host's
// runner records what it is told to start and stop and reports the ends
// back as directory mode does. The daemons themselves are the scenario
// tests' (cluster_scenario_test); here the rules meet etcd: claims,
// losing a lease, a host joining, a host that flaps, etcd going away.
#include "cluster/ownership.h"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "cluster/rendezvous.h"
#include "common/etcd_cluster.h"
#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "common/wait.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;
using test_support::EtcdCluster;
using test_support::WaitUntil;

// What one host's daemons would be: started and stopped when told, the
// end reported at once.
class Runner : public SiteRunner {
 public:
  void StartSite(const Start& start) override {
    base::MutexLock lock(&mu_);
    starts_.push_back(start);
    running_[start.site] = start.token;
  }
  void StopSite(const std::string& site) override {
    std::int64_t token = 0;
    {
      base::MutexLock lock(&mu_);
      auto it = running_.find(site);
      if (it == running_.end()) return;
      token = it->second;
      running_.erase(it);
      stops_.push_back(site);
    }
    owner_->SiteEnded(site, SiteEnd::kStopped, token);
  }
  std::map<std::string, std::int64_t> Running() const {
    base::MutexLock lock(&mu_);
    return running_;
  }
  std::vector<Start> Starts() const {
    base::MutexLock lock(&mu_);
    return starts_;
  }
  std::vector<std::string> Stops() const {
    base::MutexLock lock(&mu_);
    return stops_;
  }
  Ownership* owner_ = nullptr;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::int64_t> running_ GUARDED_BY(mu_);
  std::vector<Start> starts_ GUARDED_BY(mu_);
  std::vector<std::string> stops_ GUARDED_BY(mu_);
};

std::vector<std::string> SiteNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("north/site-{:02}.json", i));
  return out;
}

std::map<std::string, LocalSite> LocalOf(const std::vector<std::string>& sites,
                                         const std::string& hash = "hash-1") {
  std::map<std::string, LocalSite> out;
  for (const auto& s : sites) out[s] = LocalSite{"/conf/" + s, hash, ""};
  return out;
}

class OwnershipTest : public testing::Test {
 protected:
  struct Host {
    std::string node;
    Runner runner;
    std::unique_ptr<Ownership> own;
    std::string log_path;
    std::shared_ptr<metrics::Registry> metrics = std::make_shared<metrics::Registry>();
  };

  void SetUp() override {
    ASSERT_TRUE(etcd_.ok());
    EtcdOptions eo;
    eo.endpoints = etcd_.Endpoints();
    eo.connect_limit = 600ms;
    auto c = EtcdClient::Connect(eo);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }

  OwnershipTimings Timings() const {
    OwnershipTimings t = TimingsFor(std::chrono::seconds(2));
    t.hold_down = 3s;
    t.claim_fallback = 1s;
    t.startup_settle = 300ms;
    return t;
  }

  Host& AddHost(const std::string& node, std::map<std::string, LocalSite> local,
                OwnershipTimings timings) {
    auto h = std::make_unique<Host>();
    h->node = node;
    h->log_path = dir_.path() + "/" + node + ".log";
    auto log = base::Logger::ToStream(node, std::make_shared<std::ofstream>(h->log_path));
    Ownership::Options o;
    o.cluster = "test";
    o.node = node;
    o.timings = timings;
    o.log = log;
    o.metrics = h->metrics;
    EtcdOptions eo;
    eo.endpoints = etcd_.Endpoints();
    eo.connect_limit = 600ms;
    auto client = EtcdClient::Connect(eo);
    EXPECT_TRUE(client);
    h->own = std::make_unique<Ownership>(*client, o, &h->runner);
    h->runner.owner_ = h->own.get();
    h->own->SetLocalSites(std::move(local));
    h->own->Start();
    hosts_.push_back(std::move(h));
    return *hosts_.back();
  }
  Host& AddHost(const std::string& node, std::map<std::string, LocalSite> local) {
    return AddHost(node, std::move(local), Timings());
  }

  // The owner keys in etcd: site -> (node, create revision, lease).
  struct Owner {
    std::string node;
    std::int64_t token = 0, lease = 0;
  };
  std::map<std::string, Owner> Owners() {
    std::map<std::string, Owner> out;
    const Keys keys("test");
    auto r = client_->Get(keys.OwnersPrefix(), true);
    if (!r) return out;
    for (const KeyValue& kv : r->kvs) {
      auto rec = DecodeOwner(kv.value);
      out[*Keys::Below(kv.key, keys.OwnersPrefix())] =
          Owner{rec ? rec->node : "?", kv.create_revision, kv.lease};
    }
    return out;
  }

  // Every site has exactly one owner in etcd, which runs it (with that
  // owner key's token) and is the only host that runs it.
  testing::AssertionResult Settled(const std::vector<std::string>& sites) {
    const auto owners = Owners();
    std::map<std::string, int> runs;
    for (const auto& h : hosts_) {
      if (!h->own) continue;
      for (const auto& [site, token] : h->runner.Running()) {
        runs[site]++;
        auto o = owners.find(site);
        if (o == owners.end() || o->second.node != h->node || o->second.token != token) {
          return testing::AssertionFailure() << h->node << " runs " << site << " without its key";
        }
      }
    }
    for (const auto& s : sites) {
      if (!owners.contains(s)) return testing::AssertionFailure() << s << " has no owner";
      if (runs[s] != 1) return testing::AssertionFailure() << s << " runs " << runs[s] << " times";
    }
    return testing::AssertionSuccess();
  }

  std::map<std::string, int> Loads() {
    std::map<std::string, int> loads;
    for (const auto& [site, o] : Owners()) loads[o.node]++;
    return loads;
  }

  std::string Log(const Host& h) const { return test_support::ReadFile(h.log_path); }

  EtcdCluster etcd_{EtcdCluster::Options{.members = 3}};
  std::shared_ptr<EtcdClient> client_;
  TempDir dir_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(OwnershipTest, EverySiteGetsOneOwnerAndEveryHostItsShare) {
  const auto sites = SiteNames(30);
  for (const char* node : {"host-1", "host-2", "host-3"}) AddHost(node, LocalOf(sites));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  for (const auto& [node, n] : Loads()) {
    EXPECT_GE(n, 8) << node;
    EXPECT_LE(n, 12) << node;
  }
  // Nothing was claimed twice or handed back and forth: hosts started
  // together see each other before they claim.
  for (const auto& h : hosts_) EXPECT_TRUE(h->runner.Stops().empty()) << h->node;
  // A first start: no site ran before, so none connects at once.
  for (const auto& h : hosts_) {
    for (const auto& s : h->runner.Starts()) EXPECT_FALSE(s.connect_at_once) << s.site;
  }
  // Each host's status page names it as the owner of what it runs.
  for (const auto& h : hosts_) EXPECT_EQ(h->metrics->Status().cluster_host, h->node);
}

TEST_F(OwnershipTest, ASiteItsAssignedHostCannotRunIsClaimedByTheNextAfterItsDelay) {
  // host-b lacks a site that ranks host-a first, and host-a lacks one
  // that ranks host-b first.
  const std::vector<std::string> hosts = {"host-a", "host-b"};
  std::string a_first, b_first;
  for (const auto& s : SiteNames(40)) {
    const auto r = Ranking(s, hosts);
    if (r[0] == "host-a" && a_first.empty()) a_first = s;
    if (r[0] == "host-b" && b_first.empty()) b_first = s;
  }
  const auto started = std::chrono::steady_clock::now();
  Host& a = AddHost("host-a", LocalOf({b_first}));
  Host& b = AddHost("host-b", LocalOf({a_first}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Settled({a_first, b_first});
      },
      20s))
      << Settled({a_first, b_first});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.runner.Running().count(b_first), 1u);
  EXPECT_EQ(b.runner.Running().count(a_first), 1u);
  // Claimed by a fallback: after one fallback delay, not at once.
  EXPECT_GE(took, Timings().claim_fallback);
}

TEST_F(OwnershipTest, ALostLeaseMovesItsSitesAndTheHostTakesPartAgain) {
  const auto sites = SiteNames(12);
  Host& a = AddHost("host-a", LocalOf(sites));
  AddHost("host-b", LocalOf(sites));
  AddHost("host-c", LocalOf(sites));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  const auto before = Owners();
  std::set<std::string> of_a;
  for (const auto& [site, o] : before) {
    if (o.node == "host-a") of_a.insert(site);
  }
  ASSERT_FALSE(of_a.empty());
  const std::int64_t old_lease = a.own->Lease();
  // etcd ends the lease, as it does when a host stops answering.
  ASSERT_TRUE(client_->RevokeLease(old_lease));
  // host-a gives its sites up as soon as it hears, registers again under
  // a new lease; the others take the sites over.
  ASSERT_TRUE(WaitUntil([&] { return a.own->Lease() != 0 && a.own->Lease() != old_lease; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  for (const std::string& site : of_a) {
    const auto stops = a.runner.Stops();
    EXPECT_NE(std::find(stops.begin(), stops.end(), site), stops.end()) << site;
  }
  // After its hold-down host-a is given its share back, by hand-overs.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto loads = Loads();
        return loads.contains("host-a") && loads.at("host-a") == 4 && Settled(sites);
      },
      30s))
      << Settled(sites);
  EXPECT_NE(Log(a).find("lease"), std::string::npos) << Log(a);
}

TEST_F(OwnershipTest, AJoiningHostTakesItsShareByHandoversAndAFlappingOneNothing) {
  const auto sites = SiteNames(12);
  Host& a = AddHost("host-a", LocalOf(sites));
  Host& b = AddHost("host-b", LocalOf(sites));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);

  // A host that comes and goes within the hold-down gets nothing.
  Host& flap = AddHost("host-flap", LocalOf(sites));
  ASSERT_TRUE(WaitUntil([&] { return flap.own->Lease() != 0; }, 10s));
  std::this_thread::sleep_for(Timings().hold_down / 2);
  flap.own->Stop();
  EXPECT_TRUE(flap.runner.Starts().empty());
  EXPECT_TRUE(a.runner.Stops().empty());
  EXPECT_TRUE(b.runner.Stops().empty());

  // One that stays takes its share after the hold-down: the sites now
  // assigned to it, each handed over (stopped, then claimed at once).
  Host& c = AddHost("host-c", LocalOf(sites));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto loads = Loads();
        return loads.contains("host-c") && loads.at("host-c") == 4 && Settled(sites);
      },
      30s))
      << Settled(sites);
  const auto handed = a.runner.Stops().size() + b.runner.Stops().size();
  EXPECT_GE(handed, 4u);
  for (const auto& s : c.runner.Starts()) {
    const auto& stops_a = a.runner.Stops();
    const auto& stops_b = b.runner.Stops();
    const bool handed_over = std::find(stops_a.begin(), stops_a.end(), s.site) != stops_a.end() ||
                             std::find(stops_b.begin(), stops_b.end(), s.site) != stops_b.end();
    EXPECT_TRUE(handed_over) << s.site;
  }
}

TEST_F(OwnershipTest, OwnersKeepTheirSitesWhileEtcdIsAwayAndAfter) {
  const auto sites = SiteNames(6);
  Host& a = AddHost("host-a", LocalOf(sites));
  Host& b = AddHost("host-b", LocalOf(sites));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  const auto before = Owners();
  const auto ran_a = a.runner.Running(), ran_b = b.runner.Running();
  etcd_.KillAll();
  // Three lease times without etcd: nothing a host runs stops.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(a.runner.Running(), ran_a);
  EXPECT_EQ(b.runner.Running(), ran_b);
  ASSERT_TRUE(etcd_.StartAll());
  // The new leader renews every lease: the keys stay, the hosts keep them.
  ASSERT_TRUE(WaitUntil([&] { return Owners().size() == sites.size(); }, 20s));
  std::this_thread::sleep_for(3s);  // two keep-alive rounds and a watch
  const auto after = Owners();
  for (const auto& [site, o] : before) {
    ASSERT_TRUE(after.contains(site)) << site;
    EXPECT_EQ(after.at(site).token, o.token) << site;
  }
  EXPECT_TRUE(a.runner.Stops().empty());
  EXPECT_TRUE(b.runner.Stops().empty());
  EXPECT_TRUE(Settled(sites));
}

TEST_F(OwnershipTest, ADifferentConfigurationIsReportedOncePerSite) {
  const auto sites = SiteNames(4);
  Host& a = AddHost("host-a", LocalOf(sites, "hash-a"));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  Host& b = AddHost("host-b", LocalOf(sites, "hash-b"));
  auto differs = [&] {
    const std::string log = Log(b);
    int n = 0;
    for (auto at = log.find("differs between"); at != std::string::npos;
         at = log.find("differs between", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return differs() == 4; }, 10s)) << Log(b);
  for (int i = 0; i < 5; ++i) b.own->SetLocalSites(LocalOf(sites, "hash-b"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(differs(), 4) << Log(b);
  EXPECT_EQ(Log(a).find("differs between"), std::string::npos);
}

// A site that ran here and then moved to a host with another copy was
// reported while another host first owned it: its owner's copy was this
// host's own meanwhile, which says nothing of the other copies.
TEST_F(OwnershipTest, ASiteThatRanHereAndMovedOnIsNotReportedAgain) {
  const auto sites = SiteNames(4);
  AddHost("host-a", LocalOf(sites, "hash-a"));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  Host& b = AddHost("host-b", LocalOf(sites, "hash-b"));
  const auto of_b = [](const std::map<std::string, std::string>& assigned) {
    std::set<std::string> out;
    for (const auto& [site, node] : assigned) {
      if (node == "host-b") out.insert(site);
    }
    return out;
  };
  const std::set<std::string> to_b = of_b(Assign(sites, {"host-a", "host-b"}));
  ASSERT_FALSE(to_b.empty());
  ASSERT_TRUE(WaitUntil(
      [&] { return Settled(sites) && Loads()["host-b"] == static_cast<int>(to_b.size()); }, 20s))
      << Settled(sites);
  // A third host (with host-a's copy) that takes a site host-b runs.
  std::string third;
  for (int i = 0; i < 50 && third.empty(); ++i) {
    const std::string name = fmt::format("host-c{}", i);
    const std::set<std::string> left = of_b(Assign(sites, {"host-a", "host-b", name}));
    if (left.size() < to_b.size()) third = name;
  }
  ASSERT_FALSE(third.empty());
  std::set<std::string> moved;
  for (const auto& [site, node] : Assign(sites, {"host-a", "host-b", third})) {
    if (node == third && to_b.contains(site)) moved.insert(site);
  }
  AddHost(third, LocalOf(sites, "hash-a"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto owners = Owners();
        for (const auto& s : moved) {
          if (!owners.contains(s) || owners.at(s).node != third) return false;
        }
        return static_cast<bool>(Settled(sites));
      },
      20s))
      << Settled(sites);
  std::this_thread::sleep_for(500ms);  // host-b's passes over the new owners
  const std::string log = Log(b);
  for (const auto& s : sites) {
    int n = 0;
    const std::string line = "configuration of " + s + " differs";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1) << s << (moved.contains(s) ? " (moved from host-b)" : "") << "\n" << log;
  }
}

TEST_F(OwnershipTest, StopHandsEverySiteToTheOthersAtOnce) {
  const auto sites = SiteNames(8);
  Host& a = AddHost("host-a", LocalOf(sites));
  Host& b = AddHost("host-b", LocalOf(sites));
  ASSERT_TRUE(WaitUntil([&] { return Settled(sites); }, 20s)) << Settled(sites);
  // Each site ran and left a state: its next owner connects at once.
  const Keys keys("test");
  for (const auto& s : sites) ASSERT_TRUE(client_->Put(keys.State(s), "{}"));
  const auto of_a = a.runner.Running();
  ASSERT_FALSE(of_a.empty());
  const auto stopping = std::chrono::steady_clock::now();
  a.own->Stop();
  ASSERT_TRUE(WaitUntil([&] { return b.runner.Running().size() == sites.size(); }, 10s));
  // Well before a lease would have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, Timings().lease_ttl);
  for (const auto& s : b.runner.Starts()) {
    if (of_a.contains(s.site)) {
      EXPECT_TRUE(s.connect_at_once) << s.site;
    }
  }
  // host-a's registration went with its lease.
  auto host = client_->Get(keys.Host("host-a"));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->kvs.empty());
}

}  // namespace
}  // namespace cluster
