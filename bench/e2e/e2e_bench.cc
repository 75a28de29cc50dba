// End to end: the onguard-bridge program as its own process (`daemon -conf`,
// the program's own timings) between the simulated OnGuard hub and the
// simulated Zenthra of this process, measured in one run:
//
//   - sustained events per second from the hub to ELog (Thrift, with the
//     daemon's one-way windows; goal 20,000) and to the gateway (gRPC, where
//     every batch is confirmed; goal 5,000): offered at 1.5 times the goal
//     for 8 s, counted as arrivals per second from the third second to the
//     last push, with the backlog left 5 s later; and the Thrift rate's
//     ratio to a bare loop of the generated Thrift client (confirmed
//     submitAction calls) against the same ELog;
//   - hub-to-platform latency p50 and p99 at 500 events/s (goal p99 at most
//     1.2 s, the dispatch tick being 1 s);
//   - the daemon's CPU seconds per 1,000 events, its resident memory idle
//     (subscribed, nothing arriving) and the most it held under load (goal
//     at most 30 MiB).
//
// The pipeline keeps the hub's order, so the k-th event to reach the
// platform is the k-th pushed: its latency is when the platform's count
// passed k (polled every millisecond) minus when it was pushed. The daemon's
// log and files stay in /tmp/ogb-e2e-bench-* when a goal is not met.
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "ELog.h"
#include "common/hub_event.h"
#include "common/wait.h"
#include "onguard/onguard_sim.h"
#include "zenthra/zenthra_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::WaitUntil;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ProgramPath() { return std::string(OGB_BINARY_DIR) + "/bin/onguard-bridge"; }

// The daemon as a child process; killed and reaped when this goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
        const std::string& log_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Resident memory in KiB (VmRSS), or 0.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }
  // User and system CPU seconds so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {  // field 3 is the state
      if (i == 14) utime = std::atof(f.c_str());
      if (i == 15) {
        stime = std::atof(f.c_str());
        break;
      }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

// An event of this moment with the members a production hub adds.
nlohmann::json HubEvent(std::int64_t serial) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return test_support::HubEvent(1, 2, 0, 4, 1, now,
                                {{"device_name", "Front door"},
                                 {"serial_number", serial},
                                 {"business_event_class", "hardware_event"}});
}

struct Load {
  int offered_rate = 0;
  std::size_t pushed = 0;
  std::size_t arrived = 0;        // within the drain limit
  double steady_rate = 0;         // arrivals per second while offering, after the first 2 s
  std::vector<double> latencies;  // seconds, of the arrived events, sorted
  double cpu_seconds = 0;         // of the daemon, until the last arrival or the limit
  long max_rss_kib = 0;
};

// Pushes `rate` events per second for `duration` in hub messages of 1/100 s
// each, and times each event's arrival by the platform's count; gives up
// `drain` after the last push.
Load Offer(sim::OnGuardSim& onguard, const std::function<std::size_t()>& arrived,
           const Child& daemon, int rate, Clock::duration duration, Clock::duration drain) {
  Load load;
  load.offered_rate = rate;
  const std::size_t base = arrived();
  const int per_message = std::max(1, rate / 100);
  const std::size_t total =
      static_cast<std::size_t>(rate * std::chrono::duration<double>(duration).count());
  std::vector<Clock::time_point> pushed(total), reached(total);
  std::atomic<std::size_t> pushed_count{0};
  std::size_t seen = 0;
  long max_rss = daemon.RssKiB();
  const auto start = Clock::now();
  const double cpu_start = daemon.CpuSeconds();

  // The watcher stamps arrivals and samples the daemon's memory.
  std::thread watcher([&] {
    auto next_rss = Clock::now();
    const auto give_up = start + duration + drain;
    while (seen < total && Clock::now() < give_up) {
      const std::size_t now_count = std::min(arrived() - base, pushed_count.load());
      const auto t = Clock::now();
      for (; seen < now_count; ++seen) reached[seen] = t;
      if (t >= next_rss) {
        max_rss = std::max(max_rss, daemon.RssKiB());
        next_rss = t + 100ms;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  std::size_t n = 0;
  for (int slot = 0; n < total; ++slot) {
    std::this_thread::sleep_until(start + slot * 10ms);
    std::vector<nlohmann::json> message;
    message.reserve(per_message);
    const auto t = Clock::now();
    for (int i = 0; i < per_message && n < total; ++i, ++n) {
      message.push_back(HubEvent(static_cast<std::int64_t>(n + 1)));
      pushed[n] = t;
    }
    onguard.bridge().PushEvents(message);
    pushed_count = n;
  }
  const auto push_end = Clock::now();
  watcher.join();
  load.cpu_seconds = daemon.CpuSeconds() - cpu_start;
  load.max_rss_kib = max_rss;
  load.pushed = total;
  load.arrived = seen;
  const auto window_start = start + 2s;
  std::size_t in_window = 0;
  for (std::size_t i = 0; i < seen; ++i) {
    in_window += reached[i] >= window_start && reached[i] <= push_end;
    load.latencies.push_back(Seconds(reached[i] - pushed[i]));
  }
  if (push_end > window_start) load.steady_rate = in_window / Seconds(push_end - window_start);
  std::sort(load.latencies.begin(), load.latencies.end());
  return load;
}

// Below what the dispatch path sustains, so the latency is the pipeline's.
constexpr int kLatencyRate = 500;

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return sorted[i];
}

// The bare generated client: confirmed submitAction calls of one Action,
// as fast as they go, for a second.
double BareThriftRate(sim::ZenthraSim& zenthra) {
  using namespace apache::thrift;
  const std::string url = zenthra.ElogUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
  auto buffered = std::make_shared<transport::TBufferedTransport>(socket);
  auto protocol = std::make_shared<protocol::TBinaryProtocol>(buffered);
  elog::ELogClient client(protocol);
  buffered->open();
  fw::Action action;
  action.name = "create";
  action.parameters = {{"source", "5"},
                       {"property.acg_name", "Lenel"},
                       {"objid", "camera-1"},
                       {"msg", "Access Granted"},
                       {"when", "1700000000"},
                       {"from", "1699999995"},
                       {"to", "1700000005"},
                       {"externalid", "001/002/000004/0011700000000"},
                       {"eventtype", "0"},
                       {"property.ack_status", "0"},
                       {"property.serial_number", "1"},
                       {"property.controller_id", "1"},
                       {"property.event_type", "4"},
                       {"property.must_acknowledge", "false"}};
  fw::ActionResponse response;
  const auto start = Clock::now();
  int n = 0;
  while (Clock::now() - start < 1s) {
    for (int i = 0; i < 100; ++i, ++n) client.submitAction(response, action);
  }
  const double rate = n / Seconds(Clock::now() - start);
  buffered->close();
  return rate;
}

struct RunResult {
  bool ok = false;
  long idle_rss_kib = 0;
  Load latency, throughput;
};

// One daemon process publishing to `zenthra_url`; `arrived` counts what the
// platform received.
RunResult RunDaemon(const std::string& name, const std::string& zenthra_url,
                    sim::OnGuardSim& onguard, sim::ZenthraSim& zenthra,
                    const std::function<std::size_t()>& arrived, int throughput_rate,
                    const std::string& dir) {
  RunResult r;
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
  const std::size_t creates_before = [&] {
    std::size_t n = 0;
    for (const auto& i : onguard.bridge().Invocations()) n += i.M == "CreateSubscription";
    return n;
  }();
  Child daemon({ProgramPath(), "-cmd", "daemon", "-conf", "file:" + conf_path},
               {"ONGUARD_BRIDGE_HELPER_ADDRESS=" + zenthra.HelperAddress()},
               dir + "/" + name + "-daemon.log");
  if (daemon.pid() <= 0) {
    std::printf("%s: cannot start %s\n", name.c_str(), ProgramPath().c_str());
    return r;
  }
  // Two connect waits of 5 s (no session yet, then the log-in) come first;
  // an event that arrives shows the subscription confirmed.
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
  // Late copies of the probes pass before the measurement starts.
  std::this_thread::sleep_for(3s);
  r.idle_rss_kib = daemon.RssKiB();

  r.latency = Offer(onguard, arrived, daemon, kLatencyRate, 5s, 30s);
  r.throughput = Offer(onguard, arrived, daemon, throughput_rate, 8s, 5s);
  r.ok = daemon.Running();
  if (!r.ok) std::printf("%s: the daemon ended (log: %s-daemon.log)\n", name.c_str(), name.c_str());
  return r;
}

// Prints the run's figures; false when a goal is not met.
bool Print(const char* what, const RunResult& r, int goal_rate) {
  const Load& t = r.throughput;
  const Load& l = r.latency;
  bool met = true;
  auto verdict = [&](bool ok) {
    met = met && ok;
    return ok ? "met" : "NOT MET";
  };
  std::printf("%s\n", what);
  std::printf("  sustained, offered %6d/s            %10.0f events/s   goal >= %d: %s\n",
              t.offered_rate, t.steady_rate, goal_rate, verdict(t.steady_rate >= goal_rate));
  if (t.arrived < t.pushed) {
    std::printf("  backlog 5 s after the last push        %zu of %zu events not yet arrived\n",
                t.pushed - t.arrived, t.pushed);
  }
  const double p99 = Percentile(l.latencies, 0.99);
  std::printf(
      "  latency at %d events/s               p50 %.3f s, p99 %.3f s   goal p99 <= 1.2 s: %s\n",
      l.offered_rate, Percentile(l.latencies, 0.50), p99,
      verdict(l.arrived == l.pushed && p99 <= 1.2));
  if (l.arrived < l.pushed) {
    std::printf("  latency run: %zu of %zu events did not arrive within 30 s\n",
                l.pushed - l.arrived, l.pushed);
  }
  const std::size_t events = l.arrived + t.arrived;
  if (events > 0) {
    std::printf("  daemon CPU                             %.3f s per 1,000 events\n",
                (l.cpu_seconds + t.cpu_seconds) * 1000.0 / static_cast<double>(events));
  }
  const long max_rss = std::max(l.max_rss_kib, t.max_rss_kib);
  std::printf(
      "  daemon resident memory                 idle %.1f MiB, under load %.1f MiB   goal <= 30 "
      "MiB: %s\n",
      r.idle_rss_kib / 1024.0, max_rss / 1024.0, verdict(max_rss <= 30 * 1024));
  return met;
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) {
    std::printf(
        "e2e_bench: onguard-bridge as its own process, hub to platform (load average %.2f)\n",
        load[0]);
  }
  char tmpl[] = "/tmp/ogb-e2e-bench-XXXXXX";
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
  const double bare = BareThriftRate(zenthra);
  RunResult thrift = RunDaemon(
      "thrift", zenthra.ElogUrl(), onguard, zenthra, [&] { return zenthra.Elog().CallCount(); },
      30000, dir);
  if (thrift.ok) {
    failures += !Print("Thrift ELog, one-way windows", thrift, 20000);
    std::printf("  bare generated Thrift client loop      %10.0f events/s confirmed (ratio %.2f)\n",
                bare, thrift.throughput.steady_rate / bare);
  } else {
    ++failures;
  }
  RunResult grpc = RunDaemon(
      "grpc", zenthra.GatewayUrl(), onguard, zenthra,
      [&] { return zenthra.Gateway().EventCount(); }, 7500, dir);
  if (grpc.ok) {
    failures += !Print("gRPC gateway, every batch confirmed", grpc, 5000);
  } else {
    ++failures;
  }
  onguard.Stop();
  zenthra.Stop();
  std::error_code ec;
  if (failures == 0)
    std::filesystem::remove_all(dir, ec);
  else
    std::printf("logs kept in %s\n", dir.c_str());
  return failures == 0 ? 0 : 1;
}
