// The cluster soak: onguard-bridge in cluster mode, three bridges sharing
// 100 sites through a real etcd of three members on loopback, each site a
// simulated OnGuard of its own and one simulated Zenthra (all in this
// process, tests/cluster/cluster_bed.h), with the program's own timings
// and a lease of 5 s, for 10 minutes by default. Events flow all along
// (one per site per second, each logged in the site's OnGuard event log
// and pushed live), and every 10 to 20 s a fault drawn from:
//
//   kill -9 a bridge            started again 10 s later (it takes part again);
//                               twice in each round of the faults
//   SIGSTOP a bridge            SIGCONT after three lease times
//   kill -9 the etcd leader     started again 5 s later
//   every etcd member stopped   started again after 30 s
//   a fourth bridge joins       it leaves (SIGTERM) 60 s later
//
// At the end (after a drain of at most --drain-s) it prints what was
// lost (the goal: 0), the duplicates, and for every kill -9 of a bridge
// the time until the last of its sites bridged again on another: the
// median and the maximum over the kills (goals: maximum <= 15 s, median
// <= 8 s), and the same for the stopped bridges.
//
// Not a test, and not run by `make bench` (it is not named *_bench): run
// it by hand, e.g. build/release/bench/cluster/cluster_soak --minutes=10.
// Flags (--name=value): --minutes (10), --sites (100), --bridges (3),
// --lease-ttl (5), --fault-min-s (10), --fault-max-s (20),
// --event-period-ms (1000), --drain-s (180), --seed (1).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cluster_bed.h"

namespace {

using cluster_test::Clock;
using cluster_test::ClusterBed;
using namespace std::chrono_literals;

struct Flags {
  double minutes = 10;
  int sites = 100;
  int bridges = 3;
  int lease_ttl = 5;
  int fault_min_s = 10, fault_max_s = 20;
  int event_period_ms = 1000;
  int drain_s = 180;
  unsigned seed = 1;
};

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    try {
      if (name == "--minutes") {
        f.minutes = std::stod(value);
      } else if (name == "--sites") {
        f.sites = std::stoi(value);
      } else if (name == "--bridges") {
        f.bridges = std::stoi(value);
      } else if (name == "--lease-ttl") {
        f.lease_ttl = std::stoi(value);
      } else if (name == "--fault-min-s") {
        f.fault_min_s = std::stoi(value);
      } else if (name == "--fault-max-s") {
        f.fault_max_s = std::stoi(value);
      } else if (name == "--event-period-ms") {
        f.event_period_ms = std::stoi(value);
      } else if (name == "--drain-s") {
        f.drain_s = std::stoi(value);
      } else if (name == "--seed") {
        f.seed = static_cast<unsigned>(std::stoul(value));
      } else {
        std::fprintf(stderr, "unknown flag %s\n", a.c_str());
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value in %s\n", a.c_str());
      return false;
    }
  }
  return f.sites > 0 && f.bridges >= 2 && f.minutes > 0 && f.fault_min_s > 0 &&
         f.fault_max_s >= f.fault_min_s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A bridge that went away (killed or stopped): when, and its sites, until
// each bridges again elsewhere.
struct Failover {
  std::string what;
  Clock::time_point at;
  std::vector<int> sites;
  std::map<int, double> resumed;
  bool done = false;
  double slowest = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the bed's checks report through gtest
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) return 2;
  if (!getenv("OGB_BINARY_DIR")) {
    const std::string bin =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    setenv("OGB_BINARY_DIR", bin.c_str(), 1);
  }
  ClusterBed bed({.sites = flags.sites,
                  .max_hosts = flags.bridges + 1,
                  .lease_ttl = std::chrono::seconds(flags.lease_ttl),
                  .event_period = std::chrono::milliseconds(flags.event_period_ms),
                  .cluster = "soak"});
  if (auto started = bed.Start(); !started) {
    std::fprintf(stderr, "cluster_soak: %s\n", started.message());
    return 1;
  }
  std::printf(
      "cluster_soak: %d bridges, %d sites, %.0f min, lease %d s, one event per site every %d ms, "
      "a fault every %d-%d s\n",
      flags.bridges, flags.sites, flags.minutes, flags.lease_ttl, flags.event_period_ms,
      flags.fault_min_s, flags.fault_max_s);
  std::fflush(stdout);
  const auto begun = Clock::now();
  for (int h = 0; h < flags.bridges; ++h) bed.StartHost(h);
  if (!test_support::WaitUntil([&] { return bed.AllBridging(); }, 300s)) {
    std::fprintf(stderr, "the sites were not all bridged after 300 s\n");
    return 1;
  }
  std::printf("all %d sites bridged after %.1f s: %s\n", flags.sites, Seconds(Clock::now() - begun),
              [&] {
                std::string loads;
                for (const auto& [n, c] : bed.Loads()) loads += fmt::format("{} {} ", n, c);
                return loads;
              }()
                  .c_str());
  std::fflush(stdout);
  bed.StartEvents();

  std::mt19937 rng(flags.seed);
  auto pause = [&] {
    return std::chrono::seconds(
        std::uniform_int_distribution<int>(flags.fault_min_s, flags.fault_max_s)(rng));
  };
  const std::chrono::seconds ttl(flags.lease_ttl);
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(flags.minutes * 60.0));
  const auto started = Clock::now();
  auto next_fault = started + pause();
  struct Later {
    Clock::time_point at;
    std::function<void()> what;
  };
  std::deque<Later> later;
  std::vector<Failover> kills, stops;
  std::map<std::string, int> fault_counts;
  std::vector<bool> up(static_cast<std::size_t>(flags.bridges + 1), false);
  for (int h = 0; h < flags.bridges; ++h) up[static_cast<std::size_t>(h)] = true;
  bool joined = false, etcd_down = false;
  int kind_turn = 0;
  auto t_s = [&] { return Seconds(Clock::now() - started); };
  auto note = [&](const std::string& line) {
    std::printf("  t=%5.0fs  %s\n", t_s(), line.c_str());
    std::fflush(stdout);
  };
  auto sites_of = [&](int h) {
    std::vector<int> out;
    if (auto owners = bed.Owners()) {
      for (const auto& [site, o] : *owners) {
        if (o.node == ClusterBed::Node(h)) out.push_back(bed.SiteIndex(site));
      }
    }
    return out;
  };
  auto pick_bridge = [&] {
    std::vector<int> candidates;
    for (int h = 0; h < flags.bridges; ++h) {
      if (up[static_cast<std::size_t>(h)]) candidates.push_back(h);
    }
    return candidates.empty() ? -1
                              : candidates[std::uniform_int_distribution<std::size_t>(
                                    0, candidates.size() - 1)(rng)];
  };

  while (Clock::now() - started < length || !later.empty()) {
    std::this_thread::sleep_for(200ms);
    const auto now = Clock::now();
    while (!later.empty() && later.front().at <= now) {
      auto what = std::move(later.front().what);
      later.pop_front();
      what();
    }
    for (auto* list : {&kills, &stops}) {
      for (Failover& f : *list) {
        if (f.done) continue;
        for (int i : f.sites) {
          if (f.resumed.contains(i)) continue;
          if (auto d = bed.ResumedAfter(i, f.at)) f.resumed[i] = Seconds(*d);
        }
        if (f.resumed.size() == f.sites.size() || now - f.at > 90s) {
          f.done = true;
          for (const auto& [i, s] : f.resumed) f.slowest = std::max(f.slowest, s);
          if (f.resumed.size() < f.sites.size()) f.slowest = 90;
          note(fmt::format("{}: {} of {} sites bridged again, the last after {:.1f} s", f.what,
                           f.resumed.size(), f.sites.size(), f.slowest));
        }
      }
    }
    if (now < next_fault || Clock::now() - started >= length || etcd_down) continue;
    // The faults in turn; a fourth bridge that is there already is passed
    // over.
    static const std::vector<std::string> kinds = {
        "kill -9 a bridge",      "SIGSTOP a bridge", "kill -9 the etcd leader",
        "a fourth bridge joins", "kill -9 a bridge", "every etcd member stopped"};
    std::string kind = kinds[static_cast<std::size_t>(kind_turn++) % kinds.size()];
    if (kind == "a fourth bridge joins" && joined) {
      kind = kinds[static_cast<std::size_t>(kind_turn++) % kinds.size()];
    }
    fault_counts[kind]++;
    next_fault = now + pause();
    if (kind == "kill -9 a bridge") {
      const int h = pick_bridge();
      if (h < 0) continue;
      Failover f;
      f.what = "kill -9 " + ClusterBed::Node(h);
      f.sites = sites_of(h);
      bed.KillHost(h);
      f.at = Clock::now();
      up[static_cast<std::size_t>(h)] = false;
      note(fmt::format("kill -9 {} ({} sites)", ClusterBed::Node(h), f.sites.size()));
      kills.push_back(std::move(f));
      later.push_back({Clock::now() + 10s, [&, h] {
                         bed.StartHost(h);
                         up[static_cast<std::size_t>(h)] = true;
                         note(ClusterBed::Node(h) + " started again");
                       }});
    } else if (kind == "SIGSTOP a bridge") {
      const int h = pick_bridge();
      if (h < 0) continue;
      Failover f;
      f.what = "SIGSTOP " + ClusterBed::Node(h);
      f.sites = sites_of(h);
      bed.Signal(h, SIGSTOP);
      f.at = Clock::now();
      up[static_cast<std::size_t>(h)] = false;
      note(fmt::format("SIGSTOP {} ({} sites)", ClusterBed::Node(h), f.sites.size()));
      stops.push_back(std::move(f));
      later.push_back({Clock::now() + 3 * ttl, [&, h] {
                         bed.Signal(h, SIGCONT);
                         up[static_cast<std::size_t>(h)] = true;
                         note("SIGCONT " + ClusterBed::Node(h));
                       }});
    } else if (kind == "kill -9 the etcd leader") {
      auto leader = bed.etcd().Leader();
      if (!leader) continue;
      bed.etcd().Kill(*leader);
      note(fmt::format("kill -9 etcd member {} (the leader)", *leader));
      later.push_back({Clock::now() + 5s, [&, m = *leader] {
                         bed.etcd().Restart(m);
                         note(fmt::format("etcd member {} started again", m));
                       }});
    } else if (kind == "every etcd member stopped") {
      bed.etcd().KillAll();
      etcd_down = true;
      note("every etcd member stopped");
      later.push_back({Clock::now() + 30s, [&] {
                         bed.etcd().StartAll();
                         etcd_down = false;
                         next_fault = Clock::now() + pause();
                         note("every etcd member started again");
                       }});
    } else {
      const int h = flags.bridges;
      bed.StartHost(h);
      joined = true;
      up[static_cast<std::size_t>(h)] = false;  // never killed: it leaves by itself
      note(ClusterBed::Node(h) + " joins");
      later.push_back({Clock::now() + 60s, [&, h] {
                         note(fmt::format("{} leaves (SIGTERM; {})", ClusterBed::Node(h),
                                          bed.Owners() ? fmt::format("{} sites", sites_of(h).size())
                                                       : std::string("etcd is down")));
                         bed.StopHost(h);
                         joined = false;
                       }});
    }
    std::sort(later.begin(), later.end(),
              [](const Later& a, const Later& b) { return a.at < b.at; });
  }

  bed.StopEvents();
  const auto drain_start = Clock::now();
  const cluster_test::Tally t = bed.Drain(std::chrono::seconds(flags.drain_s));
  std::printf("faults:\n");
  for (const auto& [kind, n] : fault_counts) std::printf("  %-28s %d\n", kind.c_str(), n);
  std::printf("events: made %zu, arrived %zu, lost %zu (goal 0), duplicates %zu (drain %.0f s)\n",
              t.made, t.arrived, t.lost, t.duplicated, Seconds(Clock::now() - drain_start));
  if (t.lost > 0) std::printf("  missing: %s\n", bed.Missing(10).c_str());
  auto figures = [](const char* what, const std::vector<Failover>& list) {
    std::vector<double> times;
    for (const auto& f : list) {
      // A bridge that held no site (one just started again) moved nothing.
      if (f.done && !f.sites.empty()) times.push_back(f.slowest);
    }
    if (times.empty()) {
      std::printf("%s: none\n", what);
      return;
    }
    std::printf("%s: %zu, the last site bridged again after: median %.1f s, maximum %.1f s\n", what,
                times.size(), Median(times), *std::max_element(times.begin(), times.end()));
  };
  figures("failover per kill -9 of a bridge (goals: maximum <= 15 s, median <= 8 s)", kills);
  figures("failover per SIGSTOP of a bridge", stops);
  std::fflush(stdout);
  return t.lost == 0 ? 0 : 1;
}
