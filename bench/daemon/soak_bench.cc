// The soak: the onguard-bridge program in directory mode, one process with
// many sites (100 by default), each subscribed to a simulated OnGuard of its
// own and all publishing to one simulated Zenthra (all of them in this
// process), with the program's own timings, live events flowing and faults
// injected all along, for a long time (45 minutes by default). It measures
// what an operator sees: the program's resident and anonymous memory,
// threads and descriptors. Memory is sampled every 5 s; a minute's figure
// is the median of its samples (its highest sample is shown beside it), so
// that a burst under way at the moment of one sample is not taken for
// growth.
//
// Every event is both sent live through the site's event bridge and kept in
// the site's OnGuard event log, so an event the live path missed must come
// back through the recovery after the next reconnection. At the end (after
// a drain of at most --drain-s) it prints how many events that OnGuard
// still holds never reached ELog (lost), how many arrived more than once,
// and how much the memory grew after minute 10; then it stops the program
// with SIGTERM and prints how long the stop took and the exit status.
//
// Faults, one every --fault-every-s, taking turns on a site chosen in turn:
// the event bridge socket dropped (and its reconnect refused, so the daemon
// reconnects in full and recovers), the ELog connection closed, an ELog
// exception, the helper connection closed during a recovery, OnGuard
// answering 500 to a session check, one site's mapping file changed (its
// daemon restarted), and 20 sites' mapping files changed at once.
//
// Flags (--name=value): --minutes (45), --sites (100), --rate (events a
// second over all sites, 30), --fault-every-s (12), --faults=none|restarts
// (all|...: restarts alone is the teardown churn without network faults),
// --drain-s (180), --bridge (the program; default: bin/onguard-bridge of
// this build), --env=NAME=VALUE (for the program; repeatable, e.g.
// MALLOC_ARENA_MAX=2), --wrap (a command the program runs under, e.g.
// "heaptrack -o /tmp/soak"; the figures are then the wrapped program's),
// --keep (keep the work folder, with the program's log, bridge.log).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hub_event.h"
#include "common/sim_reply.h"
#include "onguard/onguard_sim.h"
#include "types/records.h"
#include "zenthra/zenthra_sim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::HubEvent;
using test_support::Reply;

struct Flags {
  double minutes = 45;
  int sites = 100;
  int rate = 30;
  int fault_every_s = 12;
  std::string faults = "all";
  int drain_s = 180;
  std::string bridge;
  std::vector<std::string> env;
  std::string wrap;
  bool keep = false;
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
      } else if (name == "--rate") {
        f.rate = std::stoi(value);
      } else if (name == "--fault-every-s") {
        f.fault_every_s = std::stoi(value);
      } else if (name == "--faults") {
        f.faults = value;
      } else if (name == "--drain-s") {
        f.drain_s = std::stoi(value);
      } else if (name == "--bridge") {
        f.bridge = value;
      } else if (name == "--env") {
        f.env.push_back(value);
      } else if (name == "--wrap") {
        f.wrap = value;
      } else if (name == "--keep") {
        f.keep = true;
      } else {
        std::fprintf(stderr, "unknown flag %s\n", a.c_str());
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value in %s\n", a.c_str());
      return false;
    }
  }
  return f.sites > 0 && f.minutes > 0 && f.fault_every_s > 0;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The program's figures, from /proc ----------------------------------------------

struct Figures {
  double rss_mib = 0, anon_mib = 0;
  long threads = 0, fds = 0;
  double rss_max_mib = 0;  // a minute's highest sample
};

// A minute's figures from its samples: the medians, the highest resident
// sample, the last threads and descriptors.
Figures OfMinute(std::vector<Figures> samples) {
  if (samples.empty()) return {};
  Figures f = samples.back();
  auto median = [&](double Figures::*field) {
    std::sort(samples.begin(), samples.end(),
              [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return samples[samples.size() / 2].*field;
  };
  f.rss_mib = median(&Figures::rss_mib);
  f.anon_mib = median(&Figures::anon_mib);
  f.rss_max_mib = 0;
  for (const auto& s : samples) f.rss_max_mib = std::max(f.rss_max_mib, s.rss_mib);
  return f;
}

Figures Measure(pid_t pid) {
  Figures f;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = value() / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) f.anon_mib = value() / 1024.0;
    if (line.rfind("Threads:", 0) == 0) f.threads = value();
  }
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// The process's name and parent, from /proc/PID/stat.
bool NameAndParent(pid_t pid, std::string& name, pid_t& parent) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state >> parent;
  return true;
}

// The onguard-bridge process: `child` itself, or (under --wrap) the one
// below it.
pid_t FindBridge(pid_t child) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> bridges;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name;
    pid_t parent = 0;
    const pid_t pid = std::stoi(n);
    if (!NameAndParent(pid, name, parent)) continue;
    parents[pid] = parent;
    if (name == "onguard-bridge") bridges.push_back(pid);
  }
  for (pid_t b : bridges) {
    for (pid_t p = b; p > 1; p = parents.count(p) ? parents[p] : 0) {
      if (p == child) return b;
    }
  }
  return 0;
}

// ---- The sites ---------------------------------------------------------------------

struct SimSite {
  std::unique_ptr<sim::OnGuardSim> onguard;
  std::string devices_file;
  std::string device_id;  // "CCC/001/000": site i's controller is i + 1
  int controller = 0;
  std::int64_t next_time = 0;  // each event its own second
  bool subscribed = false;
};

void Touch(const std::string& path, int& bump) {
  // Whole seconds away from every earlier time of the file: the check sees
  // a change even within the same second.
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++bump));
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) return 2;
  if (flags.bridge.empty()) {
    flags.bridge =
        (fs::read_symlink("/proc/self/exe").parent_path() / "../../bin/onguard-bridge").string();
  }
  if (!fs::exists(flags.bridge)) {
    std::fprintf(stderr, "no program at %s (give --bridge)\n", flags.bridge.c_str());
    return 2;
  }
  const bool network_faults = flags.faults == "all";
  const bool restarts = flags.faults == "all" || flags.faults == "restarts";

  sim::ZenthraSim zenthra;
  auto ports = zenthra.Start();
  if (!ports) {
    std::fprintf(stderr, "zenthra: %s\n", ports.error().message().c_str());
    return 1;
  }
  zenthra.Elog().SetRecordActions(false);

  const fs::path work = fs::temp_directory_path() / fmt::format("ogb-soak-{}", getpid());
  fs::create_directories(work / "conf");
  fs::create_directories(work / "maps");
  std::ofstream(work / "maps/events.tsv") << "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n";

  const std::int64_t t0 = NowSeconds() - 2'000'000;
  std::vector<SimSite> sites(static_cast<std::size_t>(flags.sites));
  for (int i = 0; i < flags.sites; ++i) {
    SimSite& s = sites[static_cast<std::size_t>(i)];
    s.onguard = std::make_unique<sim::OnGuardSim>();
    if (!s.onguard->Start()) {
      std::fprintf(stderr, "OnGuard simulator %d did not start\n", i);
      return 1;
    }
    s.onguard->AddUser("bridge", "", "");
    // A dropped socket cannot be resumed: the daemon reconnects in full.
    s.onguard->bridge().SetReconnectRefusal(Reply(403, "no"));
    s.controller = i + 1;
    s.device_id = fmt::format("{:03}/001/000", s.controller);
    s.next_time = t0 + static_cast<std::int64_t>(i) * 10'000;
    s.devices_file = (work / fmt::format("maps/devices-{:03}.tsv", i)).string();
    std::ofstream(s.devices_file) << "ID\tNAME\tZENTHRA\n"
                                  << s.device_id << "\tDoor\tcam-" << i << "\n";
    const nlohmann::json conf = {
        {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
        {"Version", "1.0"},
        {"LnlUrl", s.onguard->BaseUrl()},
        {"LnlInsecure", true},
        {"ApplicationId", "app-1"},
        {"ZenthraUrl", zenthra.ElogUrl()},
        {"DevicesUrl", "file:" + s.devices_file},
        {"AlarmsUrl", "file:" + (work / "maps/events.tsv").string()},
        {"StateUrl", "file:" + (work / fmt::format("state/site-{:03}", i)).string()},
        {"AckAddress", "127.0.0.1:0"},
    };
    std::ofstream(work / fmt::format("conf/site-{:03}.json", i)) << conf.dump(1);
  }

  // The program, its log in the work folder.
  std::vector<std::string> args;
  if (!flags.wrap.empty()) {
    std::istringstream words(flags.wrap);
    for (std::string w; words >> w;) args.push_back(w);
  }
  for (const std::string& a : {flags.bridge, std::string("-cmd"), std::string("daemon"),
                               std::string("-confdir"), (work / "conf").string()}) {
    args.push_back(a);
  }
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.push_back(fmt::format("ONGUARD_BRIDGE_HELPER_ADDRESS=127.0.0.1:{}", ports->helper));
  for (const auto& e : flags.env) env_s.push_back(e);
  std::vector<char*> argv_c, envp_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env_s) envp_c.push_back(e.data());
  envp_c.push_back(nullptr);
  const std::string log_path = (work / "bridge.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, argv_c[0], &fa, nullptr, argv_c.data(), envp_c.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", argv_c[0], std::strerror(rc));
    return 1;
  }
  auto end_child = [&] {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      child = -1;
    }
  };
  pid_t bridge = 0;
  for (auto deadline = Clock::now() + 30s; bridge == 0 && Clock::now() < deadline;) {
    bridge = FindBridge(child);
    if (bridge == 0) std::this_thread::sleep_for(100ms);
  }
  if (bridge == 0) {
    std::fprintf(stderr, "the program did not start\n");
    end_child();
    return 1;
  }

  // Notes the subscriptions and forgets what the simulators recorded (a
  // hundred refreshes a second would otherwise pile up here).
  auto note_and_clear = [&] {
    int n = 0;
    for (auto& s : sites) {
      for (const auto& inv : s.onguard->bridge().Invocations()) {
        if (inv.M == "CreateSubscription") s.subscribed = true;
      }
      s.onguard->bridge().ClearInvocations();
      s.onguard->ClearRequests();
      n += s.subscribed;
    }
    zenthra.Helper().Clear();
    return n;
  };

  std::printf(
      "soak_bench: %d sites in one onguard-bridge process (pid %d), %.0f min, %d events/s, "
      "a fault every %d s (%s)\n",
      flags.sites, bridge, flags.minutes, flags.rate, flags.fault_every_s, flags.faults.c_str());
  std::fflush(stdout);
  const auto started = Clock::now();
  while (note_and_clear() < flags.sites) {
    if (Clock::now() - started > 300s) {
      std::fprintf(stderr, "only %d of %d sites subscribed after 300 s\n", note_and_clear(),
                   flags.sites);
      end_child();
      return 1;
    }
    std::this_thread::sleep_for(500ms);
  }
  std::printf("all %d sites subscribed after %.1f s\n", flags.sites,
              std::chrono::duration<double>(Clock::now() - started).count());
  std::printf("%6s %8s %8s %9s %8s %5s %8s %9s %7s\n", "minute", "rss_MiB", "rss_max", "anon_MiB",
              "threads", "fds", "sent", "received", "faults");
  std::fflush(stdout);

  std::vector<std::string> sent_ids;
  sent_ids.reserve(static_cast<std::size_t>(flags.rate * flags.minutes * 60 + 1000));
  std::map<std::string, int> fault_kinds;
  int faults = 0, bump = 0;
  std::size_t next_site = 0, fault_site = 0;
  std::vector<Figures> minutes, samples;

  auto row = [&](int minute) {
    const Figures f = OfMinute(std::move(samples));
    samples.clear();
    minutes.push_back(f);
    const auto ids = zenthra.Elog().ExternalIds();
    const std::size_t received = std::unordered_set<std::string>(ids.begin(), ids.end()).size();
    std::printf("%6d %8.1f %8.1f %9.1f %8ld %5ld %8zu %9zu %7d\n", minute, f.rss_mib, f.rss_max_mib,
                f.anon_mib, f.threads, f.fds, sent_ids.size(), received, faults);
    std::fflush(stdout);
  };
  auto hub_error = [](SimSite& s) { s.onguard->bridge().PushRaw(R"({"I":"9","E":"hub failed"})"); };
  auto inject = [&] {
    const int kinds = network_faults ? 7 : 2;
    const int k = faults % kinds;
    SimSite& s = sites[fault_site++ % sites.size()];
    ++faults;
    const int kind = network_faults ? k : 5 + k;
    switch (kind) {
      case 0:
        fault_kinds["event bridge socket dropped"]++;
        s.onguard->bridge().DropSocket();
        break;
      case 1: {
        fault_kinds["ELog connection closed"]++;
        sim::ThriftFault f;
        f.kind = sim::ThriftFault::Kind::kCloseConnection;
        zenthra.Elog().FailCall(static_cast<int>(zenthra.Elog().CallCount()) + 1, f);
        break;
      }
      case 2: {
        fault_kinds["ELog exception"]++;
        sim::ThriftFault f;
        f.message = "elog refused";
        zenthra.Elog().FailCall(static_cast<int>(zenthra.Elog().CallCount()) + 1, f);
        break;
      }
      case 3: {
        fault_kinds["helper connection closed"]++;
        sim::ThriftFault f;
        f.kind = sim::ThriftFault::Kind::kCloseConnection;
        zenthra.Helper().FailCall(static_cast<int>(zenthra.Helper().Calls().size()) + 1, f);
        hub_error(s);
        break;
      }
      case 4:
        fault_kinds["OnGuard answering 500"]++;
        s.onguard->AddFault({"GET", "/session", Reply(500, "busy"), 0, 1});
        hub_error(s);
        break;
      case 5:
        fault_kinds["mapping file changed (1 site)"]++;
        Touch(s.devices_file, bump);
        break;
      case 6:
        fault_kinds["mapping files changed (20 sites)"]++;
        for (int j = 0; j < 20 && j < flags.sites; ++j) {
          Touch(sites[(fault_site + static_cast<std::size_t>(j)) % sites.size()].devices_file,
                bump);
        }
        fault_site += 20;
        break;
    }
  };

  const auto begun = Clock::now();
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(flags.minutes * 60.0));
  int second = 0;
  for (auto tick = begun; tick - begun < length;) {
    tick += 1s;
    std::this_thread::sleep_until(tick);
    ++second;
    // This second's events, one per site in turn.
    std::map<std::size_t, std::vector<nlohmann::json>> messages;
    for (int k = 0; k < flags.rate; ++k) {
      const std::size_t i = next_site++ % sites.size();
      SimSite& s = sites[i];
      const std::int64_t t = s.next_time++;
      s.onguard->event_log().AddEvent(sim::EventLogSim::Event(s.controller, 1, 0, 4, 12, t), t);
      messages[i].push_back(HubEvent(s.controller, 1, 0, 4, 12, std::chrono::seconds(t)));
      sent_ids.push_back(types::MakeInternalID(s.device_id, "004/012", t));
    }
    for (auto& [i, m] : messages) sites[i].onguard->bridge().PushEvents(m);
    if ((network_faults || restarts) && second % flags.fault_every_s == 0) inject();
    if (second % 5 == 0) samples.push_back(Measure(bridge));
    if (second % 60 == 0) {
      note_and_clear();
      row(second / 60);
    }
  }

  // The drain: what a fault held back comes through the recovery of the
  // reconnection after it.
  const auto drain_start = Clock::now();
  auto missing = [&] {
    const auto ids = zenthra.Elog().ExternalIds();
    const std::unordered_set<std::string> got(ids.begin(), ids.end());
    std::size_t lost = 0;
    for (const auto& id : sent_ids) lost += got.count(id) == 0;
    return lost;
  };
  while (missing() > 0 && Clock::now() - drain_start < std::chrono::seconds(flags.drain_s)) {
    std::this_thread::sleep_for(2s);
  }
  const double drained = std::chrono::duration<double>(Clock::now() - drain_start).count();
  const Figures last = Measure(bridge);

  std::map<std::string, int> arrivals;
  for (const auto& id : zenthra.Elog().ExternalIds()) arrivals[id]++;
  std::size_t lost = 0, duplicates = 0;
  for (const auto& id : sent_ids) {
    auto it = arrivals.find(id);
    if (it == arrivals.end()) {
      if (++lost <= 5) std::printf("  lost: %s\n", id.c_str());
    } else {
      duplicates += static_cast<std::size_t>(it->second - 1);
    }
  }
  std::printf("events: %zu sent, lost %zu, duplicates %zu (drain %.0f s)\n", sent_ids.size(), lost,
              duplicates, drained);
  std::printf("faults: %d\n", faults);
  for (const auto& [kind, n] : fault_kinds) std::printf("  %-34s %d\n", kind.c_str(), n);
  if (minutes.size() > 10) {
    // Minute 10's figure against every later one: the mean and the highest
    // of the later minutes, and the last.
    const Figures& base = minutes[9];
    double rss_max = 0, anon_max = 0, rss_sum = 0, anon_sum = 0, sample_max = 0;
    for (std::size_t m = 10; m < minutes.size(); ++m) {
      rss_max = std::max(rss_max, minutes[m].rss_mib);
      anon_max = std::max(anon_max, minutes[m].anon_mib);
      sample_max = std::max(sample_max, minutes[m].rss_max_mib);
      rss_sum += minutes[m].rss_mib;
      anon_sum += minutes[m].anon_mib;
    }
    const double later = static_cast<double>(minutes.size() - 10);
    auto pct = [](double v, double b) { return 100.0 * (v - b) / b; };
    std::printf(
        "memory after minute 10 (goal within 5 %%):\n"
        "  rss  %.1f MiB at minute 10; later minutes: mean %.1f (%+.1f %%), at most %.1f "
        "(%+.1f %%), last %.1f (%+.1f %%); highest sample %.1f\n"
        "  anon %.1f MiB at minute 10; later minutes: mean %.1f (%+.1f %%), at most %.1f "
        "(%+.1f %%), last %.1f (%+.1f %%)\n",
        base.rss_mib, rss_sum / later, pct(rss_sum / later, base.rss_mib), rss_max,
        pct(rss_max, base.rss_mib), minutes.back().rss_mib,
        pct(minutes.back().rss_mib, base.rss_mib), sample_max, base.anon_mib, anon_sum / later,
        pct(anon_sum / later, base.anon_mib), anon_max, pct(anon_max, base.anon_mib),
        minutes.back().anon_mib, pct(minutes.back().anon_mib, base.anon_mib));
  } else if (!minutes.empty()) {
    std::printf(
        "memory: rss %.1f -> %.1f MiB, anon %.1f -> %.1f MiB from minute 1 to the end "
        "(a run of 11 minutes or more gives the figure after minute 10)\n",
        minutes.front().rss_mib, minutes.back().rss_mib, minutes.front().anon_mib,
        minutes.back().anon_mib);
  }
  std::printf("after the drain: rss %.1f MiB, anon %.1f MiB, threads %ld, fds %ld\n", last.rss_mib,
              last.anon_mib, last.threads, last.fds);
  std::fflush(stdout);

  // The orderly stop.
  const auto stopping = Clock::now();
  kill(bridge, SIGTERM);
  int wstatus = 0;
  bool ended = false;
  while (Clock::now() - stopping < 60s) {
    if (waitpid(child, &wstatus, WNOHANG) == child) {
      ended = true;
      child = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (ended) {
    std::printf("stop (SIGTERM): %.2f s, %s %d\n",
                std::chrono::duration<double>(Clock::now() - stopping).count(),
                WIFEXITED(wstatus) ? "exit status" : "killed by signal",
                WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus));
  } else {
    std::printf("stop (SIGTERM): still running after 60 s, killed\n");
    end_child();
  }
  std::fflush(stdout);

  for (auto& s : sites) s.onguard->Stop();
  zenthra.Stop();
  if (flags.keep) {
    std::printf("work folder kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return lost == 0 ? 0 : 1;
}
