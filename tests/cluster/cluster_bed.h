// ClusterBed: a cluster of onguard-bridge processes on one machine, for the
// scenario tests and the cluster benchmark. A real etcd of three members on
// loopback (tests/common/etcd_cluster.h), a simulated OnGuard per site and
// one simulated Zenthra (all in this process), one configuration tree that
// every bridge runs in directory mode (or one copy per host that differs
// only in the acknowledge ports, where the endpoints must not collide),
// and the bridges as subprocesses, each with its observability endpoint.
//
// Events. StartEvents makes one event per site every `event_period`, each
// kept in the site's OnGuard event log and pushed live. Their times are
// the present (as OnGuard's would be: a fresh site's daemon recovers
// nothing older than its first subscription), each site's events taking
// its kDevices devices in turn, so that a device's events are whole
// seconds apart and every event has an id of its own.
// A poller notes when each id first reaches ELog. Count() gives what was
// made, what arrived, what is missing (lost) and how many arrivals were
// more than one per id (duplicated).
//
// Every bridge is killed and reaped when the bed goes, and every etcd
// member with it (also when the test fails half-way; and, as both run
// under setpriv --pdeathsig, when the test's process dies): nothing is
// left behind. Bridges and members are started from the thread that made
// the bed, which must outlive them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster/etcd_client.h"
#include "cluster/keys.h"
#include "common/etcd_cluster.h"
#include "common/held_port.h"
#include "common/http_exchange.h"
#include "common/hub_event.h"
#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "exposition_reader.h"
#include "onguard/onguard_sim.h"
#include "types/records.h"
#include "zenthra/zenthra_sim.h"

namespace cluster_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Tally {
  std::size_t made = 0, arrived = 0, lost = 0, duplicated = 0;
};

// The devices of each site's controller (001..kDevices).
inline constexpr int kDevices = 4;

struct OwnerInfo {
  std::string node;
  std::int64_t token = 0;
};

class ClusterBed {
 public:
  struct Options {
    int sites = 12;
    int max_hosts = 4;
    std::chrono::seconds lease_ttl{2};
    // Each host its own copy of the tree, alike but for the acknowledge
    // ports (one per site and host).
    bool per_host_trees = false;
    std::chrono::milliseconds event_period{250};
    std::string cluster = "scenario";
    // Given to every bridge (e.g. -lease-ttl of its own).
    std::vector<std::string> extra_args = {};
    // The bridges run the first site's file alone (-conf), active on one
    // host and standing by on the others, instead of the tree.
    bool single_conf = false;
  };

  struct Site {
    std::unique_ptr<sim::OnGuardSim> onguard;
    int controller = 0;
    std::string name;                      // the site id: "site-07.json"
    std::string state_dir;                 // StateUrl's directory (used only to import)
    std::int64_t made = 0;                 // events made live
    std::vector<std::uint16_t> ack_ports;  // per host (per_host_trees)
  };

  struct Host {
    std::unique_ptr<test_support::BinaryProcess> process;
    std::uint16_t metrics_port = 0;
    std::string tree;
  };

  // The cluster's name is the bed's own (the options' name, this process
  // and a count), so that beds never share keys, even in one etcd.
  explicit ClusterBed(Options options)
      : options_(std::move(options)),
        cluster_(fmt::format("{}-{}-{}", options_.cluster, getpid(), ++Count_())) {}
  ~ClusterBed() {
    StopEvents();
    poll_stop_ = true;
    if (poller_.joinable()) poller_.join();
    for (auto& h : hosts_) h.process.reset();  // SIGKILL, reaped
  }
  ClusterBed(const ClusterBed&) = delete;
  ClusterBed& operator=(const ClusterBed&) = delete;

  // The etcd cluster, the simulators and the trees.
  testing::AssertionResult Start() {
    etcd_ = std::make_unique<test_support::EtcdCluster>(
        test_support::EtcdCluster::Options{.members = 3});
    if (!etcd_->ok()) return testing::AssertionFailure() << "etcd did not start";
    cluster::EtcdOptions eo;
    eo.endpoints = etcd_->Endpoints();
    eo.connect_limit = 500ms;
    auto client = cluster::EtcdClient::Connect(eo);
    if (!client) return testing::AssertionFailure() << client.error().message();
    client_ = *client;
    auto ports = zenthra_.Start();
    if (!ports) return testing::AssertionFailure() << ports.error().message();
    helper_port_ = ports->helper;
    zenthra_.Elog().SetRecordActions(false);
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() + "/maps");
    events_file_ = dir_.Write("maps/events.tsv", "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n");
    sites_.resize(static_cast<std::size_t>(options_.sites));
    by_site_.resize(sites_.size());
    for (int i = 0; i < options_.sites; ++i) {
      Site& s = sites_[static_cast<std::size_t>(i)];
      s.onguard = std::make_unique<sim::OnGuardSim>();
      if (!s.onguard->Start()) return testing::AssertionFailure() << "OnGuard simulator " << i;
      s.onguard->AddUser("bridge", "", "");
      s.controller = i + 1;
      // The catalogue as OnGuard lists it (-cmd check compares the mapping
      // files with it).
      std::vector<nlohmann::json> readers;
      for (int d = 1; d <= kDevices; ++d) {
        readers.push_back(sim::OnGuardSim::Reader(s.controller, d, fmt::format("Door {}", d)));
      }
      s.onguard->SetInstances("Lnl_Panel", {sim::OnGuardSim::Panel(s.controller, "Panel")});
      s.onguard->SetInstances("Lnl_Reader", readers);
      s.onguard->SetInstances("Lnl_EventSubtypeDefinition",
                              {sim::OnGuardSim::EventSubtype(4, 12, "Granted")});
      s.name = fmt::format("site-{:02}.json", i);
      s.state_dir = dir_.path() + fmt::format("/state/site-{:02}", i);
      std::string devices = "ID\tNAME\tZENTHRA\n";
      for (int d = 1; d <= kDevices; ++d) {
        devices += fmt::format("{}\tDoor {}\tcam-{}-{}\n", DeviceId(s, d), d, i, d);
      }
      dir_.Write(fmt::format("maps/devices-{:02}.tsv", i), devices);
      for (int h = 0; h < options_.max_hosts && options_.per_host_trees; ++h) {
        test_support::HeldPort port;
        s.ack_ports.push_back(port.port());
      }
    }
    hosts_.resize(static_cast<std::size_t>(options_.max_hosts));
    for (int h = 0; h < options_.max_hosts; ++h) {
      Host& host = hosts_[static_cast<std::size_t>(h)];
      host.tree = options_.per_host_trees ? dir_.path() + fmt::format("/tree-{}", h + 1)
                                          : dir_.path() + "/tree";
      fs::create_directories(host.tree);
      for (int i = 0; i < options_.sites; ++i) WriteConf(h, i);
    }
    poller_ = std::thread([this] { Poll(); });
    return testing::AssertionSuccess();
  }

  // ---- The bridges ----------------------------------------------------------------

  static std::string Node(int h) { return fmt::format("host-{}", h + 1); }

  // When the first host was started.
  Clock::time_point started() const { return first_start_; }

  void StartHost(int h) {
    if (first_start_ == Clock::time_point{}) first_start_ = Clock::now();
    Host& host = hosts_.at(static_cast<std::size_t>(h));
    test_support::HeldPort metrics;
    host.metrics_port = metrics.port();
    std::string endpoints;
    for (const auto& e : etcd_->Endpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    std::vector<std::string> args = {"-cmd",
                                     "daemon",
                                     options_.single_conf ? "-conf" : "-confdir",
                                     options_.single_conf ? "file:" + ConfPath(h, 0) : host.tree,
                                     "-etcd-endpoints",
                                     endpoints,
                                     "-cluster",
                                     cluster_,
                                     "-node",
                                     Node(h),
                                     "-lease-ttl",
                                     std::to_string(options_.lease_ttl.count())};
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    // Under setpriv --pdeathsig, as the etcd members are: a bridge dies with
    // the thread that started it, also when this process dies unclean.
    args.insert(args.begin(), {"--pdeathsig", "KILL", "--", test_support::BinaryPath()});
    test_support::RunOptions run;
    run.program = "/usr/bin/setpriv";
    run.env = {{"ONGUARD_BRIDGE_HELPER_ADDRESS", "127.0.0.1:" + std::to_string(helper_port_)},
               {"ONGUARD_BRIDGE_METRICS_ADDR", "127.0.0.1:" + std::to_string(host.metrics_port)}};
    host.process = std::make_unique<test_support::BinaryProcess>(args, run);
    EXPECT_TRUE(host.process->started()) << Node(h);
  }
  void KillHost(int h) {
    auto& p = hosts_.at(static_cast<std::size_t>(h)).process;
    if (p) p->Stop(SIGKILL);
  }
  void Signal(int h, int sig) {
    auto& p = hosts_.at(static_cast<std::size_t>(h)).process;
    ASSERT_TRUE(p && p->started());
    ASSERT_EQ(kill(p->pid(), sig), 0);
  }
  // SIGTERM and the exit status.
  std::optional<int> StopHost(int h) {
    auto& p = hosts_.at(static_cast<std::size_t>(h)).process;
    return p ? p->Stop(SIGTERM) : std::nullopt;
  }
  std::string HostLog(int h) const {
    const auto& p = hosts_.at(static_cast<std::size_t>(h)).process;
    return p ? p->Err() : std::string();
  }
  std::vector<std::string> HostMessages(int h) const {
    return test_support::LogMessages(HostLog(h));
  }
  // How many of the host's log messages contain `part`.
  int CountInLog(int h, const std::string& part) const {
    int n = 0;
    for (const auto& m : HostMessages(h)) n += m.find(part) != std::string::npos;
    return n;
  }
  std::optional<metrics_test::Exposition> Scrape(int h) const {
    const Host& host = hosts_.at(static_cast<std::size_t>(h));
    const auto a = test_support::HttpExchange(host.metrics_port, "GET", "/metrics");
    if (a.status != 200) return std::nullopt;
    metrics_test::Reader reader;
    return reader.Read(a.body);
  }
  // The configuration file of site i as host h runs it.
  std::string ConfPath(int h, int i) const {
    return hosts_.at(static_cast<std::size_t>(h)).tree + "/" + site(i).name;
  }
  // Events host h has published for site i (every way), by its metrics.
  std::optional<double> Published(int h, int i) const {
    auto e = Scrape(h);
    if (!e) return std::nullopt;
    double n = 0;
    for (const auto& s : e->All("onguard_bridge_events_published_total")) {
      if (s.labels.count("conf") && s.labels.at("conf") == ConfPath(h, i)) n += s.value;
    }
    return n;
  }
  // Whether host h's daemon of site i is subscribed, by its metrics.
  bool Subscribed(int h, int i) const {
    auto e = Scrape(h);
    if (!e) return false;
    auto v = e->Value("onguard_bridge_subscribed", {{"conf", ConfPath(h, i)}});
    return v && *v == 1;
  }
  // After a failure: every host's log (as far as it got) in a folder
  // that outlives the bed, named on standard output.
  void KeepLogs(const std::string& name) const {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("ogb-cluster-" + name)).string();
    std::filesystem::create_directories(dir);
    for (int h = 0; h < options_.max_hosts; ++h) {
      std::ofstream(dir + "/" + Node(h) + ".log") << HostLog(h);
    }
    std::printf("%s: the hosts' logs are in %s\n", name.c_str(), dir.c_str());
  }
  std::uint16_t AckPort(int h, int i) const {
    return site(i).ack_ports.at(static_cast<std::size_t>(h));
  }

  // ---- etcd ---------------------------------------------------------------------

  test_support::EtcdCluster& etcd() { return *etcd_; }
  const test_support::EtcdCluster& etcd() const { return *etcd_; }
  const std::shared_ptr<cluster::EtcdClient>& client() const { return client_; }
  cluster::Keys keys() const { return cluster::Keys(cluster_); }
  const std::string& cluster_name() const { return cluster_; }

  // The owner of each site that has one, from etcd; nothing when etcd
  // cannot be read.
  std::optional<std::map<std::string, OwnerInfo>> Owners() const {
    const cluster::Keys k = keys();
    auto r = client_->Get(k.OwnersPrefix(), true);
    if (!r) return std::nullopt;
    std::map<std::string, OwnerInfo> out;
    for (const auto& kv : r->kvs) {
      auto rec = cluster::DecodeOwner(kv.value);
      out[*cluster::Keys::Below(kv.key, k.OwnersPrefix())] =
          OwnerInfo{rec ? rec->node : "?", kv.create_revision};
    }
    return out;
  }
  std::map<std::string, int> Loads() const {
    std::map<std::string, int> loads;
    if (auto owners = Owners()) {
      for (const auto& [s, o] : *owners) loads[o.node]++;
    }
    return loads;
  }
  int HostIndex(const std::string& node) const {
    for (int h = 0; h < options_.max_hosts; ++h) {
      if (Node(h) == node) return h;
    }
    return -1;
  }

  // Every site has an owner, and that owner's daemon of the site is
  // subscribed (its metrics say so): the cluster bridges every site.
  bool AllBridging() const {
    auto owners = Owners();
    if (!owners || owners->size() != sites_.size()) return false;
    std::map<int, metrics_test::Exposition> scraped;
    for (int i = 0; i < sites(); ++i) {
      auto o = owners->find(site(i).name);
      if (o == owners->end()) return false;
      const int h = HostIndex(o->second.node);
      if (h < 0) return false;
      if (!scraped.contains(h)) {
        auto e = Scrape(h);
        if (!e) return false;
        scraped[h] = std::move(*e);
      }
      auto v = scraped[h].Value("onguard_bridge_subscribed", {{"conf", ConfPath(h, i)}});
      if (!v || *v != 1) return false;
    }
    return true;
  }
  // The cluster has settled on the hosts `live`: every site bridged, no
  // hand-over asked for, and the hosts' shares within one site of each
  // other.
  bool Settled(const std::set<int>& live) const {
    if (!AllBridging()) return false;
    auto requests = client_->Get(keys().HandoversPrefix(), true);
    if (!requests || !requests->kvs.empty()) return false;
    const auto loads = Loads();
    int most = 0, least = sites();
    for (int h : live) {
      const auto it = loads.find(Node(h));
      const int n = it == loads.end() ? 0 : it->second;
      most = std::max(most, n);
      least = std::min(least, n);
    }
    return most - least <= 1;
  }
  static std::set<int> FirstHosts(int n) {
    std::set<int> out;
    for (int h = 0; h < n; ++h) out.insert(h);
    return out;
  }
  // How many hosts' daemons of site i are subscribed (a double owner
  // shows as 2).
  int SubscribedCount(int i, int hosts) const {
    int n = 0;
    for (int h = 0; h < hosts; ++h) n += Subscribed(h, i);
    return n;
  }

  // ---- Sites and events ---------------------------------------------------------

  int sites() const { return static_cast<int>(sites_.size()); }
  const Site& site(int i) const { return sites_.at(static_cast<std::size_t>(i)); }
  Site& site(int i) { return sites_.at(static_cast<std::size_t>(i)); }
  sim::ZenthraSim& zenthra() { return zenthra_; }
  std::uint16_t helper_port() const { return helper_port_; }
  const std::string& dir() const { return dir_.path(); }
  int SiteIndex(const std::string& id) const {
    for (int i = 0; i < sites(); ++i) {
      if (site(i).name == id) return i;
    }
    return -1;
  }

  void StartEvents() {
    if (maker_.joinable()) return;
    make_stop_ = false;
    if (base_ == 0) base_ = NowSeconds();  // a second start goes on from the first
    maker_ = std::thread([this] { Make(); });
  }
  void StopEvents() {
    make_stop_ = true;
    if (maker_.joinable()) maker_.join();
  }
  // `n` events per site that OnGuard logged while no bridge ran it, at
  // the seconds from `first` on: only a recovery brings them to Zenthra.
  void LogWhileAway(int n, std::int64_t first) {
    for (int i = 0; i < sites(); ++i) {
      Site& s = site(i);
      for (int k = 0; k < n; ++k) {
        const std::int64_t t = first + k;
        s.onguard->event_log().AddEvent(sim::EventLogSim::Event(s.controller, 1, 0, 4, 12, t), t);
        Note(i, types::MakeInternalID(DeviceId(s, 1), "004/012", t));
      }
    }
  }

  static std::string DeviceId(const Site& s, int device) {
    return fmt::format("{:03}/{:03}/000", s.controller, device);
  }

  // Of the events made before `before` (every event, by default).
  Tally Count(Clock::time_point before = Clock::time_point::max()) const {
    std::lock_guard lock(mu_);
    Tally t;
    for (const auto& [id, m] : made_) {
      if (m.at >= before) continue;
      ++t.made;
      auto a = arrivals_.find(id);
      if (a == arrivals_.end()) {
        ++t.lost;
      } else {
        ++t.arrived;
        t.duplicated += static_cast<std::size_t>(a->second.count - 1);
      }
    }
    return t;
  }
  // Waits until nothing made is missing; the tally then.
  Tally Drain(std::chrono::milliseconds limit = 60s) {
    test_support::WaitUntil([&] { return Count().lost == 0; }, limit);
    return Count();
  }
  static void Print(const std::string& scenario, const Tally& t) {
    std::printf("%s: events made %zu, arrived %zu, lost %zu, duplicated %zu\n", scenario.c_str(),
                t.made, t.arrived, t.lost, t.duplicated);
    std::fflush(stdout);
  }
  // The ids still missing, the first few (for a failure's message).
  std::string Missing(std::size_t most = 5) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [id, m] : made_) {
      if (arrivals_.contains(id)) continue;
      out += id + " (site " + std::to_string(m.site) + ") ";
      if (--most == 0) break;
    }
    return out;
  }

  // For site i: how long after `since` the first event of the site made
  // after `since` reached ELog (live or by the recovery); nothing while
  // none has.
  std::optional<Clock::duration> ResumedAfter(int i, Clock::time_point since) const {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> first;
    const auto& list = by_site_.at(static_cast<std::size_t>(i));
    for (auto it = list.rbegin(); it != list.rend() && it->second >= since; ++it) {
      auto a = arrivals_.find(it->first);
      if (a == arrivals_.end()) continue;
      if (!first || a->second.first < *first) first = a->second.first;
    }
    if (!first) return std::nullopt;
    return *first - since;
  }
  // Events of site i made in [from, to) that arrived before `by`, and all
  // made in that window.
  std::pair<int, int> ArrivedBy(int i, Clock::time_point from, Clock::time_point to,
                                Clock::time_point by) const {
    std::lock_guard lock(mu_);
    int arrived = 0, all = 0;
    for (const auto& [id, at] : by_site_.at(static_cast<std::size_t>(i))) {
      if (at < from || at >= to) continue;
      ++all;
      auto a = arrivals_.find(id);
      arrived += a != arrivals_.end() && a->second.first < by;
    }
    return {arrived, all};
  }

  static std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  struct Made {
    int site = 0;
    Clock::time_point at;
  };
  struct Arrival {
    Clock::time_point first;
    int count = 0;
  };

  void WriteConf(int h, int i) {
    const Site& s = site(i);
    const std::string ack =
        options_.per_host_trees
            ? "127.0.0.1:" + std::to_string(s.ack_ports.at(static_cast<std::size_t>(h)))
            : "127.0.0.1:0";
    const nlohmann::json conf = {
        {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
        {"Version", "1.0"},
        {"LnlUrl", s.onguard->BaseUrl()},
        {"LnlInsecure", true},
        {"ApplicationId", "app-1"},
        {"ZenthraUrl", zenthra_.ElogUrl()},
        {"DevicesUrl", "file:" + dir_.path() + fmt::format("/maps/devices-{:02}.tsv", i)},
        {"AlarmsUrl", "file:" + events_file_},
        {"StateUrl", "file:" + s.state_dir},
        {"AckAddress", ack},
    };
    std::ofstream(hosts_.at(static_cast<std::size_t>(h)).tree + "/" + s.name) << conf.dump(1);
  }

  void Note(int i, std::string id) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    made_[id] = Made{i, now};
    by_site_[static_cast<std::size_t>(i)].emplace_back(std::move(id), now);
  }

  void Make() {
    // Each device's events a second apart, from the present on; a maker
    // that falls behind makes them a little in the past.
    const std::int64_t base = base_;
    const std::int64_t period_ms = std::max<std::int64_t>(options_.event_period.count(), 1);
    auto tick = Clock::now();
    while (!make_stop_) {
      tick += options_.event_period;
      std::this_thread::sleep_until(tick);
      for (int i = 0; i < sites(); ++i) {
        Site& s = site(i);
        const std::int64_t k = s.made++;
        const int device = static_cast<int>(k % kDevices) + 1;
        // Within one device, event k is (kDevices * period) later than the
        // one before: at least a second for a period of 250 ms or more.
        const std::int64_t t =
            base + (k / kDevices) * std::max<std::int64_t>(1, kDevices * period_ms / 1000);
        s.onguard->event_log().AddEvent(sim::EventLogSim::Event(s.controller, device, 0, 4, 12, t),
                                        t);
        Note(i, types::MakeInternalID(DeviceId(s, device), "004/012", t));
        s.onguard->bridge().PushEvents(
            {test_support::HubEvent(s.controller, device, 0, 4, 12, std::chrono::seconds(t))});
      }
    }
  }

  void Poll() {
    std::size_t seen = 0;
    while (!poll_stop_) {
      const auto ids = zenthra_.Elog().ExternalIds();
      const auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        for (; seen < ids.size(); ++seen) {
          Arrival& a = arrivals_[ids[seen]];
          if (a.count++ == 0) a.first = now;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  static int& Count_() {
    static int n = 0;
    return n;
  }

  const Options options_;
  const std::string cluster_;
  TempDir dir_;
  std::unique_ptr<test_support::EtcdCluster> etcd_;
  std::shared_ptr<cluster::EtcdClient> client_;
  sim::ZenthraSim zenthra_;
  std::uint16_t helper_port_ = 0;
  std::string events_file_;
  std::vector<Site> sites_;
  std::vector<Host> hosts_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Made> made_;
  std::unordered_map<std::string, Arrival> arrivals_;
  // Each site's events in the order made.
  std::vector<std::vector<std::pair<std::string, Clock::time_point>>> by_site_;
  std::atomic<bool> make_stop_{false}, poll_stop_{false};
  std::int64_t base_ = 0;  // the second of the first live event
  Clock::time_point first_start_{};
  std::thread maker_, poller_;
};

}  // namespace cluster_test
