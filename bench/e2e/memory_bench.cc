// Where a daemon's resident memory goes: the onguard-bridge program as its
// own process (`daemon -conf`, the program's own timings) between the
// simulated OnGuard hub and the simulated Zenthra of this process, once
// publishing over Thrift (ELog) and once over gRPC (the gateway). For each it
// prints the resident memory idle (subscribed, nothing arriving) and at its
// highest under load, split by what holds it (from /proc/PID/smaps):
//
//   grpc-libs   pages of the gRPC, protobuf, Abseil, re2, c-ares and upb
//               libraries and of the gRPC publisher library
//   other-libs  pages of every other file mapping (the program, libc,
//               libstdc++, OpenSSL, curl, Thrift...)
//   anon        anonymous memory: the heap, malloc's arenas, thread stacks
//
// with the threads (by name where there are several), and the rate that
// reached the platform while offering, so that a change that saves memory
// shows what it costs in throughput. Goal: at most 30 MiB under load.
//
// Flags (--name=value): --rate (events a second offered, 7500), --seconds
// (of load, 8; more than 2, the first 2 s not counted in the rate),
// --only=thrift|grpc, --env=NAME=VALUE (for the program;
// repeatable, e.g. MALLOC_ARENA_MAX=2), --keep (keep the work folder with
// the programs' logs).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "common/hub_event.h"
#include "common/wait.h"
#include "onguard/onguard_sim.h"
#include "zenthra/zenthra_sim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::WaitUntil;

struct Flags {
  int rate = 7500;
  int seconds = 8;
  std::string only;
  std::vector<std::string> env;
  bool keep = false;
};

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    try {
      if (name == "--rate") {
        f.rate = std::stoi(value);
      } else if (name == "--seconds") {
        f.seconds = std::stoi(value);
      } else if (name == "--only") {
        f.only = value;
      } else if (name == "--env") {
        f.env.push_back(value);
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
  return f.rate > 0 && f.seconds > 2 && (f.only.empty() || f.only == "thrift" || f.only == "grpc");
}

using bench::Child;

// One look at the process's memory, in KiB.
struct Memory {
  long grpc_libs = 0, other_libs = 0, anon = 0;
  std::map<std::string, int> threads;  // by name
  long Total() const { return grpc_libs + other_libs + anon; }
};

bool IsGrpcLibrary(const std::string& path) {
  static const std::regex kNames(
      "/(lib(grpc|gpr|protobuf|absl_|re2|cares|upb|address_sorting)[^/]*|"
      "onguard-bridge-grpc\\.so)$");
  return std::regex_search(path, kNames);
}

Memory Measure(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long* bucket = &m.anon;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      *bucket += std::atol(line.c_str() + 4);
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    const auto dash = line.find('-');
    if (dash == std::string::npos || dash == 0 ||
        line.find_first_not_of("0123456789abcdef") != dash) {
      continue;
    }
    const auto slash = line.find('/');
    if (slash == std::string::npos) {
      bucket = &m.anon;  // no path, or [heap], [stack]...
    } else {
      bucket = IsGrpcLibrary(line) ? &m.grpc_libs : &m.other_libs;
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++m.threads[name];
  }
  return m;
}

std::string Threads(const Memory& m) {
  int total = 0;
  std::string names;
  for (const auto& [name, n] : m.threads) {
    total += n;
    names += " " + name + (n > 1 ? "x" + std::to_string(n) : "");
  }
  return std::to_string(total) + " (" + names.substr(names.empty() ? 0 : 1) + ")";
}

void PrintMemory(const char* when, const Memory& m) {
  std::printf("  %-10s %6.1f MiB = grpc-libs %5.1f + other-libs %5.1f + anon %5.1f\n", when,
              m.Total() / 1024.0, m.grpc_libs / 1024.0, m.other_libs / 1024.0, m.anon / 1024.0);
  std::printf("  %-10s threads %s\n", "", Threads(m).c_str());
}

nlohmann::json HubEvent(std::int64_t serial) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return test_support::HubEvent(1, 2, 0, 4, 1, now,
                                {{"device_name", "Front door"},
                                 {"serial_number", serial},
                                 {"business_event_class", "hardware_event"}});
}

struct Run {
  bool ok = false;
  Memory idle, peak;
  double rate = 0;  // arrivals per second while offering, after the first 2 s
  std::size_t pushed = 0, arrived = 0;
};

// One daemon publishing to `zenthra_url`: idle, then `flags.rate` events a
// second in hub messages of 1/100 s each for `flags.seconds`, sampling its
// memory every 100 ms until all arrived or 5 s after the last push.
Run RunDaemon(const std::string& name, const std::string& zenthra_url, sim::OnGuardSim& onguard,
              sim::ZenthraSim& zenthra, const std::function<std::size_t()>& arrived,
              const Flags& flags, const std::string& dir) {
  Run r;
  const std::string devices = dir + "/" + name + "-devices.tsv";
  const std::string events = dir + "/" + name + "-events.tsv";
  std::ofstream(devices) << "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcamera-1\n";
  std::ofstream(events) << "ID\tNAME\tLEVEL\n004/001\tAccess Granted\tINFO\n";
  const nlohmann::json conf = {
      {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
      {"Version", "1.0"},
      {"LnlUrl", onguard.BaseUrl()},
      {"LnlInsecure", true},
      {"ApplicationId", "app-1"},
      {"ZenthraUrl", zenthra_url},
      {"DevicesUrl", "file:" + devices},
      {"AlarmsUrl", "file:" + events},
      {"StateUrl", "file:" + dir + "/" + name + "-state"},
      {"AckAddress", "127.0.0.1:0"},
  };
  const std::string conf_path = dir + "/" + name + ".json";
  std::ofstream(conf_path) << conf.dump();
  std::size_t creates_before = 0;
  for (const auto& i : onguard.bridge().Invocations())
    creates_before += i.M == "CreateSubscription";
  std::vector<std::string> env = {"ONGUARD_BRIDGE_HELPER_ADDRESS=" + zenthra.HelperAddress()};
  env.insert(env.end(), flags.env.begin(), flags.env.end());
  Child daemon({std::string(OGB_BINARY_DIR) + "/bin/onguard-bridge", "-cmd", "daemon", "-conf",
                "file:" + conf_path},
               env, dir + "/" + name + "-daemon.log");
  if (daemon.pid() <= 0) return r;
  if (!onguard.bridge().WaitForInvocations("CreateSubscription", creates_before + 1, 60s)) {
    std::printf("%s: the daemon did not subscribe (log: %s-daemon.log)\n", name.c_str(),
                name.c_str());
    return r;
  }
  const std::size_t before = arrived();
  if (!WaitUntil(
          [&] {
            onguard.bridge().PushEvents({HubEvent(0)});
            return WaitUntil([&] { return arrived() > before; }, 1500ms);
          },
          30s)) {
    std::printf("%s: no event reached the platform\n", name.c_str());
    return r;
  }
  std::this_thread::sleep_for(3s);  // late copies of the probes pass
  r.idle = Measure(daemon.pid());
  r.peak = r.idle;

  const std::size_t base = arrived();
  const int per_message = std::max(1, flags.rate / 100);
  const std::size_t total = static_cast<std::size_t>(flags.rate) * flags.seconds;
  const auto start = Clock::now();
  std::thread watcher([&] {
    const auto give_up = start + std::chrono::seconds(flags.seconds) + 5s;
    while (arrived() - base < total && Clock::now() < give_up) {
      const Memory m = Measure(daemon.pid());
      if (m.Total() > r.peak.Total()) r.peak = m;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::size_t n = 0, at_window = 0;
  bool window_open = false;
  for (int slot = 0; n < total; ++slot) {
    std::this_thread::sleep_until(start + slot * 10ms);
    if (!window_open && Clock::now() >= start + 2s) {
      at_window = arrived();
      window_open = true;
    }
    std::vector<nlohmann::json> message;
    message.reserve(static_cast<std::size_t>(per_message));
    for (int i = 0; i < per_message && n < total; ++i, ++n) {
      message.push_back(HubEvent(static_cast<std::int64_t>(n + 1)));
    }
    onguard.bridge().PushEvents(message);
  }
  const auto push_end = Clock::now();
  const std::size_t in_window = arrived() - at_window;
  watcher.join();
  r.pushed = total;
  r.arrived = std::min(arrived() - base, total);
  r.rate =
      static_cast<double>(in_window) / std::chrono::duration<double>(push_end - start - 2s).count();
  r.ok = daemon.Running();
  if (!r.ok) std::printf("%s: the daemon ended (log: %s-daemon.log)\n", name.c_str(), name.c_str());
  return r;
}

bool Print(const char* what, const Run& r, int offered) {
  std::printf("%s\n", what);
  PrintMemory("idle", r.idle);
  PrintMemory("under load", r.peak);
  std::printf("  offered %d/s, arrived %.0f events/s; %zu of %zu arrived\n", offered, r.rate,
              r.arrived, r.pushed);
  const bool met = r.peak.Total() <= 30 * 1024;
  std::printf("  under load %.1f MiB   goal <= 30 MiB: %s\n", r.peak.Total() / 1024.0,
              met ? "met" : "NOT MET");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) return 2;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("memory_bench: onguard-bridge as its own process, %d events/s for %d s (load %.2f)\n",
              flags.rate, flags.seconds, load[0]);
  for (const auto& e : flags.env) std::printf("  program environment %s\n", e.c_str());
  char tmpl[] = "/tmp/ogb-memory-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  sim::OnGuardSim onguard;
  if (!onguard.Start()) return 1;
  onguard.AddUser("bridge", "", "");
  sim::ZenthraSim zenthra;
  if (!zenthra.Start()) return 1;
  zenthra.Elog().SetRecordActions(false);
  zenthra.Gateway().SetRecordBlocks(false);

  int failures = 0;
  // One daemon after the other, on the same hub and platform.
  if (flags.only != "grpc") {
    const Run thrift = RunDaemon(
        "thrift", zenthra.ElogUrl(), onguard, zenthra, [&] { return zenthra.Elog().CallCount(); },
        flags, dir);
    failures += !thrift.ok || !Print("Thrift ELog", thrift, flags.rate);
  }
  if (flags.only != "thrift") {
    const Run grpc = RunDaemon(
        "grpc", zenthra.GatewayUrl(), onguard, zenthra,
        [&] { return zenthra.Gateway().EventCount(); }, flags, dir);
    failures += !grpc.ok || !Print("gRPC gateway", grpc, flags.rate);
  }
  onguard.Stop();
  zenthra.Stop();
  std::error_code ec;
  if (flags.keep || failures > 0) {
    std::printf("logs kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir, ec);
  }
  return failures == 0 ? 0 : 1;
}
