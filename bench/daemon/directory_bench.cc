// Directory mode with 100 configurations in one process, each daemon
// subscribed to a simulated OnGuard of its own and publishing to one
// simulated Zenthra (all of them in a child process, so that their threads,
// memory and CPU are not counted), with the program's own timings.
//
// Prints: resident memory and threads with 1 and with 100 daemons
// subscribed, the memory per daemon beyond the first (goal at most 2 MiB),
// the idle CPU of all 100 (goal at most 1 % of one core), then a trickle of
// live events to every site and how many arrived; then a flood that a
// slowed Zenthra cannot keep up with (every ELog call delayed) at a few
// sites, with the resident memory each second: the events that wait for
// publishing are bounded per daemon (LiveEventsBound, kFloodBound here), so
// the memory levels off while the daemons give their backlog up and
// reconnect; and the stop.
//
// The daemons log as the program does, to a sink that only counts the
// lines of daemons giving their backlog up.
//
// Run with --no-daemon-tickers to see the idle CPU without the daemons' own
// once-a-second work (what the scan and the checkers cost).
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge_config.h"
#include "base/log.h"
#include "dirmode/directory_mode.h"
#include "onguard/onguard_sim.h"
#include "zenthra/zenthra_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSites = 100;
constexpr int kTrickleRounds = 5;
// The flood: kFloodSites sites get kFloodPerTick events every 100 ms for
// kFloodSeconds while every ELog call waits kElogDelay.
constexpr int kFloodSites = 10;
constexpr int kFloodPerTick = 200;
constexpr int kFloodSeconds = 30;
constexpr auto kElogDelay = std::chrono::milliseconds(2);
constexpr int kFloodBound = 10000;
constexpr const char* kGiveUpLine = "Live events waiting exceed";

const config::PasswordKey kKey = {0x42, 0x17, 0x99, 0x03, 0xe1, 0x5c, 0x70, 0x2b,
                                  0x88, 0x0d, 0xa4, 0x61, 0x3f, 0xc7, 0x12, 0xbe};

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double IdleCpuPercent(std::chrono::seconds span) {
  const double before = CpuSeconds();
  const auto begun = Clock::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  return 100.0 * (CpuSeconds() - before) / wall;
}

// Line-at-a-time reading of a pipe.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; false at the end of input or after `limit`.
  bool Next(std::string& line, int limit_ms = -1) {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, limit_ms) <= 0) return false;
      char b[4096];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The daemons' log: written to nothing, the lines of daemons that gave
// their backlog up counted.
class CountingSink : public std::streambuf {
 public:
  int GaveUp() const { return gave_up_.load(); }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Take(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Take(p[i]);
    return n;
  }

 private:
  void Take(char c) {
    std::lock_guard lock(mu_);
    if (c != '\n') {
      line_.push_back(c);
      return;
    }
    if (line_.find(kGiveUpLine) != std::string::npos) ++gave_up_;
    line_.clear();
  }
  std::mutex mu_;
  std::string line_;  // guarded by mu_
  std::atomic<int> gave_up_{0};
};

bool WriteAll(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The child: the simulated peers, answering the parent's commands one line
// each: "subs" (how many sites have been subscribed to), "push T" (one live
// event to every site, site i's at time T - i), "arrived" (distinct events
// at Zenthra), "slow MS" (every ELog call waits MS), "flood N T" (N events
// to each of the first kFloodSites sites, times from T on), "stop".
[[noreturn]] void RunPeers(int report_fd, int cmd_fd, int answer_fd) {
  sim::ZenthraSim zenthra;
  auto ports = zenthra.Start();
  if (!ports) std::_Exit(3);
  std::string report = zenthra.ElogUrl() + "\n" + std::to_string(ports->helper) + "\n";
  std::vector<std::unique_ptr<sim::OnGuardSim>> sims;
  for (int i = 0; i < kSites; ++i) {
    auto s = std::make_unique<sim::OnGuardSim>();
    if (!s->Start()) std::_Exit(3);
    s->AddUser("bridge", "secret", "dir-1");
    report += s->BaseUrl() + "\n";
    sims.push_back(std::move(s));
  }
  if (!WriteAll(report_fd, report)) std::_Exit(4);
  close(report_fd);

  std::vector<bool> subscribed(sims.size());
  LineReader commands(cmd_fd);
  for (;;) {
    std::string cmd;
    const bool got = commands.Next(cmd, 500);
    // Forget what is recorded (a hundred refreshes a second), noting the
    // subscriptions first.
    for (std::size_t i = 0; i < sims.size(); ++i) {
      for (const auto& inv : sims[i]->bridge().Invocations()) {
        if (inv.M == "CreateSubscription") subscribed[i] = true;
      }
      sims[i]->bridge().ClearInvocations();
      sims[i]->ClearRequests();
    }
    if (!got) {
      pollfd p{cmd_fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) break;
      continue;
    }
    std::string answer;
    if (cmd == "subs") {
      int n = 0;
      for (bool b : subscribed) n += b;
      answer = std::to_string(n);
    } else if (cmd.rfind("push ", 0) == 0) {
      const std::int64_t t = std::stoll(cmd.substr(5));
      for (std::size_t i = 0; i < sims.size(); ++i) {
        const nlohmann::json e = {{"controller_id", 1},
                                  {"device_id", 2},
                                  {"subdevice_id", 0},
                                  {"event_type", 4},
                                  {"event_subtype", 12},
                                  {"timestamp", (t - static_cast<std::int64_t>(i)) * 1000},
                                  {"description", "Access Granted"}};
        sims[i]->bridge().PushEvents({e});
      }
      answer = "ok";
    } else if (cmd.rfind("slow ", 0) == 0) {
      zenthra.Elog().SetRecordActions(false);
      zenthra.Elog().SetDelay(std::chrono::milliseconds(std::stoll(cmd.substr(5))));
      answer = "ok";
    } else if (cmd.rfind("flood ", 0) == 0) {
      std::istringstream args(cmd.substr(6));
      std::int64_t n = 0, t = 0;
      args >> n >> t;
      for (int i = 0; i < kFloodSites && i < static_cast<int>(sims.size()); ++i) {
        std::vector<nlohmann::json> events;
        events.reserve(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) {
          events.push_back({{"controller_id", 1},
                            {"device_id", 2},
                            {"subdevice_id", 0},
                            {"event_type", 4},
                            {"event_subtype", 12},
                            {"timestamp", (t + k) * 1000},
                            {"description", "Access Granted"}});
        }
        sims[static_cast<std::size_t>(i)]->bridge().PushEvents(events);
      }
      answer = "ok";
    } else if (cmd == "calls") {
      answer = std::to_string(zenthra.Elog().CallCount());
    } else if (cmd == "arrived") {
      const auto ids = zenthra.Elog().ExternalIds();
      answer = std::to_string(std::set<std::string>(ids.begin(), ids.end()).size());
    } else {
      break;
    }
    if (!WriteAll(answer_fd, answer + "\n")) break;
  }
  for (auto& s : sims) s->Stop();
  zenthra.Stop();
  std::_Exit(0);
}

std::string ConfJson(const std::string& lnl_url, const std::string& elog_url,
                     const std::string& dir, int i) {
  nlohmann::json j = {
      {"Credentials",
       {{"Name", "bridge"},
        {"Password", simapp::EncipherPassword("secret", kKey)},
        {"Directory_id", "dir-1"}}},
      {"Version", "1.0"},
      {"LnlUrl", lnl_url},
      {"ZenthraUrl", elog_url},
      {"DevicesUrl", "file:" + dir + "/devices.tsv"},
      {"AlarmsUrl", "file:" + dir + "/events.tsv"},
      {"StateUrl", fmt::format("file:{}/state/site-{:03}", dir, i)},
      {"LnlInsecure", true},
      {"ApplicationId", "app-1"},
      {"AckAddress", "127.0.0.1:0"},
      {"LiveEventsBound", kFloodBound},
  };
  return j.dump(1);
}

}  // namespace

int main(int argc, char** argv) {
  // --no-daemon-tickers: the daemons' save, statistics, dispatch and refresh
  // tickers made hourly, to tell their share of the idle CPU from the rest
  // (events then arrive only once the dispatcher ticks: no trickle figure).
  const bool no_daemon_tickers = argc > 1 && std::string(argv[1]) == "--no-daemon-tickers";
  // Fork before this process starts any thread.
  int report[2], cmd[2], answer[2];
  if (pipe(report) != 0 || pipe(cmd) != 0 || pipe(answer) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(report[0]);
    close(cmd[1]);
    close(answer[0]);
    RunPeers(report[1], cmd[0], answer[1]);
  }
  close(report[1]);
  close(cmd[0]);
  close(answer[1]);

  LineReader reported(report[0]);
  std::string elog_url, helper_port;
  std::vector<std::string> lnl_urls;
  if (!reported.Next(elog_url, 60000) || !reported.Next(helper_port, 60000)) {
    std::fprintf(stderr, "the simulated peers did not start\n");
    return 1;
  }
  for (std::string url; static_cast<int>(lnl_urls.size()) < kSites && reported.Next(url, 60000);) {
    lnl_urls.push_back(url);
  }
  if (static_cast<int>(lnl_urls.size()) != kSites) {
    std::fprintf(stderr, "the simulated peers did not start\n");
    return 1;
  }
  LineReader answers(answer[0]);
  auto ask = [&](const std::string& command) {
    std::string line;
    if (!WriteAll(cmd[1], command + "\n") || !answers.Next(line, 60000)) return std::string();
    return line;
  };
  auto subscribed = [&] { return std::stoi("0" + ask("subs")); };

  // The directory: shared mapping files, one configuration per site.
  const fs::path work = fs::temp_directory_path() / fmt::format("ogb-dirbench-{}", getpid());
  fs::create_directories(work / "conf");
  const std::string dir = work.string();
  std::ofstream(dir + "/devices.tsv") << "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcam-1\n";
  std::ofstream(dir + "/events.tsv") << "ID\tNAME\tLEVEL\n004/012\tGranted\tINFO\n";
  std::ofstream(dir + "/global-conf.json") << R"({"SkipMessageSync":true})";
  auto write_conf = [&](int i) {
    std::ofstream(fmt::format("{}/conf/site-{:03}.json", dir, i))
        << ConfJson(lnl_urls[static_cast<std::size_t>(i)], elog_url, dir, i);
  };

  CountingSink log_sink;
  std::ostream daemon_log(&log_sink);
  dirmode::WatchOptions options;
  options.settings.global_conf_path = dir + "/global-conf.json";
  options.settings.helper_host = "127.0.0.1";
  options.settings.helper_port = static_cast<std::uint16_t>(std::stoi(helper_port));
  options.log = base::Logger::ToStream("main", daemon_log);
  options.oaapi_log = base::Logger::Discard("oaapi");
  options.password_key = kKey;
  if (no_daemon_tickers) {
    // What is left without the daemons' own periodic work: the scan, the
    // checkers and the idle connections.
    options.timings.state_save_period = 3600s;
    options.timings.stat_period = 3600s;
    options.timings.oaapi.refresh_period = 3600s;
    options.timings.oaapi.dispatch_period = 3600s;
  }

  std::printf("directory_bench: %d configurations in one process, program timings\n", kSites);
  std::printf("%10s %8s %10s\n", "daemons", "threads", "rss_MiB");
  std::printf("%10d %8zu %10.1f\n", 0, Threads(), ResidentKiB() / 1024.0);
  std::fflush(stdout);

  auto wait_subscribed = [&](int n, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (subscribed() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(500ms);
    }
    return true;
  };

  dirmode::DirectoryMode mode(dir + "/conf", options);
  write_conf(0);
  const auto started = Clock::now();
  mode.Start();
  if (!wait_subscribed(1, 120s)) {
    std::fprintf(stderr, "the first daemon did not subscribe\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);  // a few saves, reports and refreshes
  const long rss_one = ResidentKiB();
  std::printf("%10d %8zu %10.1f   (subscribed %.1f s after start)\n", 1, Threads(),
              rss_one / 1024.0, std::chrono::duration<double>(Clock::now() - started).count() - 5);
  std::fflush(stdout);

  for (int i = 1; i < kSites; ++i) write_conf(i);
  const auto more = Clock::now();
  if (!wait_subscribed(kSites, 300s)) {
    std::fprintf(stderr, "only %d of %d daemons subscribed\n", subscribed(), kSites);
    return 1;
  }
  const double all_in = std::chrono::duration<double>(Clock::now() - more).count();
  std::this_thread::sleep_for(5s);
  const long rss_all = ResidentKiB();
  const std::size_t threads_all = Threads();
  std::printf("%10d %8zu %10.1f   (all subscribed %.1f s after the files appeared)\n", kSites,
              threads_all, rss_all / 1024.0, all_in);
  std::printf("resident per daemon beyond the first: %.0f KiB (goal <= 2048)\n",
              static_cast<double>(rss_all - rss_one) / (kSites - 1));
  std::fflush(stdout);
  const double idle = IdleCpuPercent(10s);
  std::printf("idle CPU of all %d daemons: %.2f %% of one core (goal <= 1)\n", kSites, idle);
  std::fflush(stdout);

  // The trickle: one event per site a second.
  const std::int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          10 * kSites;
  if (no_daemon_tickers) {
    mode.Stop();
    ask("stop");
    close(cmd[1]);
    int status = 0;
    waitpid(child, &status, 0);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }
  const auto trickle = Clock::now();
  for (int round = 0; round < kTrickleRounds; ++round) {
    ask(fmt::format("push {}", t0 + round * 2 * kSites));
    std::this_thread::sleep_for(1s);
  }
  const int expected = kSites * kTrickleRounds;
  int arrived = 0;
  const auto deadline = Clock::now() + 60s;
  while ((arrived = std::stoi("0" + ask("arrived"))) < expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  std::printf("trickle: %d of %d events arrived, %.1f s after the first was sent\n", arrived,
              expected, std::chrono::duration<double>(Clock::now() - trickle).count());
  std::fflush(stdout);

  // The flood against a slowed Zenthra.
  ask(fmt::format("slow {}", kElogDelay.count()));
  std::printf(
      "flood: %d sites x %d events/s for %d s, every ELog call delayed %lld ms, bound %d "
      "events per daemon\n",
      kFloodSites, kFloodPerTick * 10, kFloodSeconds, static_cast<long long>(kElogDelay.count()),
      kFloodBound);
  std::printf("%8s %10s %12s %10s\n", "second", "rss_MiB", "elog_calls", "gave_up");
  const long rss_before_flood = ResidentKiB();
  long rss_peak = rss_before_flood;
  const std::int64_t flood_t0 = t0 - 100000;  // distinct past times
  std::int64_t flood_next = flood_t0;
  const auto flood = Clock::now();
  for (int tick = 0; tick < kFloodSeconds * 10; ++tick) {
    ask(fmt::format("flood {} {}", kFloodPerTick, flood_next));
    flood_next += kFloodPerTick;
    std::this_thread::sleep_until(flood + (tick + 1) * 100ms);
    rss_peak = std::max(rss_peak, ResidentKiB());
    if ((tick + 1) % 10 == 0) {
      std::printf("%8d %10.1f %12s %10d\n", (tick + 1) / 10, ResidentKiB() / 1024.0,
                  ask("calls").c_str(), log_sink.GaveUp());
      std::fflush(stdout);
    }
  }
  std::printf(
      "flood: rss before %.1f MiB, peak %.1f MiB, after %.1f MiB; %d give-ups by the %d "
      "flooded daemons\n",
      rss_before_flood / 1024.0, rss_peak / 1024.0, ResidentKiB() / 1024.0, log_sink.GaveUp(),
      kFloodSites);
  std::fflush(stdout);
  ask("slow 0");

  const auto stopping = Clock::now();
  mode.Stop();
  std::printf("stopped in %.2f s: threads %zu, rss %.1f MiB\n",
              std::chrono::duration<double>(Clock::now() - stopping).count(), Threads(),
              ResidentKiB() / 1024.0);

  ask("stop");
  close(cmd[1]);
  int status = 0;
  waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return arrived == expected ? 0 : 1;
}
