// End to end: a daemon between the simulated OnGuard hub and the simulated
// Zenthra of this process, in three modes:
//
//   thrift     the onguard-bridge program as its own process (`daemon
//              -conf`, the program's own timings) publishing to ELog with
//              its one-way windows;
//   confirmed  the daemon in this process, the program's timings but for a
//              short connect wait and no one-way window: every batch goes
//              to ELog confirmed;
//   grpc       the program as its own process publishing to the gateway,
//              where every batch is confirmed.
//
// For each mode the offered rate is raised step by step until the backlog
// (events pushed to the hub and not yet at the platform) grows. Each step
// offers one rate for a few seconds; the backlog's low point (it falls after
// every dispatch tick) is taken over the step's last two stretches of a
// little more than a tick each, and the step is kept up when the later low
// point is higher by no more than 5 % of the rate a second, nothing is left
// 2.5 s after the step, and this process pushed on time; a step ends early,
// not kept up, once more than 1.5 s of its events are on their way (so that
// no backlog of millions has to clear before the next). The rate doubles,
// from a sixteenth of the bare client loop's (stopping once at four fifths
// of it), until a step is not kept up;
// then the range between the last step kept up and the first not is halved
// a few times. The highest rate kept up is printed with its ratio to the
// bare client loop: the publisher's client alone (zenthra::ZenthraClient,
// the mode's publish call, one event per call as the daemon publishes a live
// stream) against the same simulated Zenthra, in the same run, so that runs
// on a busy machine compare. The rate delivered while overloaded (the
// lowest step not kept up) is printed too.
//
// The program modes also print, as before, hub-to-platform latency p50/p99
// at 500 events/s (goal p99 <= 1.2 s, the dispatch tick being 1 s), and at
// a fixed load (30,000/s Thrift, 7,500/s gRPC) the daemon's CPU per 1,000
// events and its resident memory idle and under load (goal <= 30 MiB).
//
// Options: --modes thrift,confirmed,grpc (all)  --step-seconds S (3)
//          --start-rate R (a sixteenth of the bare loop's)
//          --max-rate R (2,000,000)  --refine N (2)
//          --long (steps of 10 s, 4 refinements)
// The default run takes about two minutes. The daemons' logs and files stay
// in $TMPDIR (or /tmp) /ogb-e2e-bench-* when a goal is not met.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "child_process.h"
#include "common/wait.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "onguard/onguard_sim.h"
#include "zenthra/zenthra.h"
#include "zenthra/zenthra_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::WaitUntil;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ProgramPath() { return std::string(OGB_BINARY_DIR) + "/bin/onguard-bridge"; }
// This benchmark's own program, which also runs the bare client loop.
constexpr const char* kSelfPath = "/proc/self/exe";

using bench::Child;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One hub message "OnBusinessEventReceived" of `count` events of this
// moment, serials from `first`, with the members a production hub adds.
// Written as text: building it as JSON would cost this process more than
// the daemon spends on it, and the offer must not be what limits a step.
std::string HubMessage(std::uint64_t message_id, std::uint64_t first, int count) {
  std::string text = fmt::format(R"({{"C":"b-{},0|Q,1","M":[{{"H":"Outbound",)"
                                 R"("M":"OnBusinessEventReceived","A":[)",
                                 message_id);
  text.reserve(text.size() + static_cast<std::size_t>(count) * 240 + 8);
  const std::int64_t now = NowMs();
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    fmt::format_to(std::back_inserter(text),
                   R"({{"controller_id":1,"device_id":2,"subdevice_id":0,"event_type":4,)"
                   R"("event_subtype":1,"timestamp":{},"description":"Access Granted",)"
                   R"("device_name":"Front door","serial_number":{},)"
                   R"("business_event_class":"hardware_event"}})",
                   now, first + static_cast<std::uint64_t>(i));
  }
  text += "]}]}";
  return text;
}

// A simulated site: an OnGuard (hub, REST, event log) and a Zenthra
// (ELog, helper, gateway) of its own, so that each daemon's arrivals are
// counted apart and each hub has one subscriber.
struct Bed {
  sim::OnGuardSim onguard;
  sim::ZenthraSim zenthra;
  std::uint64_t message_id = 0;
  bool grpc = false;

  bool Start(bool use_grpc) {
    grpc = use_grpc;
    if (!onguard.Start()) return false;
    onguard.AddUser("bridge", "", "");
    if (!zenthra.Start()) return false;
    zenthra.Elog().SetRecordActions(false);
    zenthra.Gateway().SetRecordBlocks(false);
    return true;
  }
  std::size_t Arrived() {
    return grpc ? zenthra.Gateway().EventCount() : zenthra.Elog().CallCount();
  }
  std::string Url() const { return grpc ? zenthra.GatewayUrl() : zenthra.ElogUrl(); }
  void Push(std::uint64_t first, int count) {
    onguard.bridge().PushRaw(HubMessage(++message_id, first, count));
  }
};

// Writes the mapping files and the configuration of a daemon of `bed`;
// returns the configuration's path.
std::string WriteSite(const std::string& dir, const std::string& name, Bed& bed) {
  const std::string devices = dir + "/" + name + "-devices.tsv";
  const std::string events = dir + "/" + name + "-events.tsv";
  std::ofstream(devices) << "ID\tNAME\tZENTHRA\n001/002/000\tFront door\tcamera-1\n";
  std::ofstream(events) << "ID\tNAME\tLEVEL\n004/001\tAccess Granted\tINFO\n";
  const nlohmann::json conf = {
      {"Credentials", {{"Name", "bridge"}, {"Password", ""}, {"Directory_id", ""}}},
      {"Version", "1.0"},
      {"LnlUrl", bed.onguard.BaseUrl()},
      {"LnlInsecure", true},
      {"ApplicationId", "app-1"},
      {"ZenthraUrl", bed.Url()},
      {"DevicesUrl", "file:" + devices},
      {"AlarmsUrl", "file:" + events},
      {"StateUrl", "file:" + dir + "/" + name + "-state"},
      {"AckAddress", "127.0.0.1:0"},
      // A step that overloads the daemon holds more than the default bound
      // (100,000 live events) for a moment; past the bound the daemon would
      // reconnect, which measures the recovery instead.
      {"LiveEventsBound", 20000000},
  };
  const std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << conf.dump();
  return path;
}

// Offers `rate` events a second for `duration` in hub messages of 1/100 s
// each, and samples arrivals every millisecond.
struct Sample {
  double t;  // seconds since the offer began
  std::size_t pushed, arrived;
};
struct Offered {
  int rate = 0;
  std::size_t base = 0;     // the platform's count when the offer began
  std::size_t total = 0;    // pushed
  bool gave_up = false;     // ended early: too many events on their way
  double push_seconds = 0;  // until the last message was pushed
  std::vector<Sample> samples;
  std::vector<Clock::time_point> pushed_at, reached_at;  // per event, when asked
};

// `give_up`, when not 0: the offer ends early once that many events are
// on their way (a step that cannot be kept up need not build a backlog of
// millions, which would take long to clear).
Offered Offer(Bed& bed, std::uint64_t& serial, int rate, Clock::duration duration,
              Clock::duration drain, bool per_event,
              const std::function<void()>& on_sample = nullptr, std::size_t give_up = 0) {
  Offered o;
  o.rate = rate;
  const std::size_t base = bed.Arrived();
  o.base = base;
  const int slots = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 10);
  o.total = static_cast<std::size_t>(static_cast<double>(rate) * slots / 100.0);
  if (per_event) {
    o.pushed_at.resize(o.total);
    o.reached_at.resize(o.total);
  }
  std::atomic<std::size_t> pushed_count{0};
  std::atomic<bool> pushing{true};
  const auto start = Clock::now();

  std::thread watcher([&] {
    std::size_t seen = 0;
    const auto give_up = start + duration + drain;
    for (;;) {
      const auto t = Clock::now();
      const std::size_t pushed = pushed_count.load();
      const std::size_t arrived = std::min(bed.Arrived() - base, pushed);
      o.samples.push_back({Seconds(t - start), pushed, arrived});
      if (per_event) {
        for (; seen < arrived; ++seen) o.reached_at[seen] = t;
      }
      if (on_sample) on_sample();
      if (!pushing.load() && arrived >= pushed) break;
      if (t >= give_up) break;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::size_t n = 0;
  for (int slot = 0; slot < slots; ++slot) {
    std::this_thread::sleep_until(start + slot * 10ms);
    // Each slot brings the total to its share, so a slot that came late is
    // made up by the next.
    const auto target = static_cast<std::size_t>(static_cast<double>(rate) * (slot + 1) / 100.0);
    if (target > n) {
      const int count = static_cast<int>(target - n);
      bed.Push(serial, count);
      if (per_event) {
        const auto t = Clock::now();
        for (std::size_t i = n; i < target; ++i) o.pushed_at[i] = t;
      }
      serial += static_cast<std::uint64_t>(count);
      n = target;
      pushed_count = n;
    }
    if (give_up > 0 && n - std::min(n, bed.Arrived() - base) > give_up) {
      o.gave_up = true;
      break;
    }
  }
  o.push_seconds = Seconds(Clock::now() - start);
  pushing = false;
  watcher.join();
  o.total = n;
  return o;
}

std::size_t ArrivedAtEnd(const Offered& o) {
  return o.samples.empty() ? 0 : o.samples.back().arrived;
}

// The lowest backlog of the samples within [from, to).
std::optional<std::size_t> LowestBacklog(const Offered& o, double from, double to) {
  std::optional<std::size_t> low;
  for (const auto& s : o.samples) {
    if (s.t < from || s.t >= to) continue;
    const std::size_t b = s.pushed - s.arrived;
    if (!low || b < *low) low = b;
  }
  return low;
}

// Arrivals per second within [from, to).
double ArrivalRate(const Offered& o, double from, double to) {
  std::optional<Sample> first, last;
  for (const auto& s : o.samples) {
    if (s.t < from) continue;
    if (s.t >= to) break;
    if (!first) first = s;
    last = s;
  }
  if (!first || last->t <= first->t) return 0;
  return static_cast<double>(last->arrived - first->arrived) / (last->t - first->t);
}

struct Options {
  std::set<std::string> modes = {"thrift", "confirmed", "grpc"};
  double step_seconds = 3;
  int start_rate = 0;  // 0: a sixteenth of the bare client loop's
  int max_rate = 2000000;
  int refine = 2;
};

// The backlog's low points are taken over stretches of this length: a
// little more than the program's dispatch tick (1 s), so each holds one
// low point after a tick's batch is out.
constexpr double kStretch = 1.25;
// What may still be on its way once a step's offer ends, for the step to
// count as kept up: the dispatch tick and a little.
constexpr auto kStepDrain = 2500ms;

struct Step {
  int rate = 0;
  bool kept_up = false;
  bool offer_late = false;  // this process did not push on time
  double delivered = 0;     // arrivals per second after the first second
  double growth = 0;        // of the backlog's low point, events per second
  std::size_t left = 0;     // not arrived kStepDrain after the last push
};

Step RunStep(Bed& bed, std::uint64_t& serial, int rate, const Options& opt) {
  const auto duration = std::chrono::milliseconds(static_cast<int>(opt.step_seconds * 1000));
  // More on its way than the dispatch tick and the step's drain allow: the
  // step is not kept up, whatever follows.
  const auto give_up = static_cast<std::size_t>(rate * 1.5);
  const Offered o = Offer(bed, serial, rate, duration, kStepDrain, false, nullptr, give_up);
  Step s;
  s.rate = rate;
  const double end = o.gave_up ? o.push_seconds : opt.step_seconds;
  s.offer_late = !o.gave_up && o.push_seconds > end + 0.05;
  s.delivered = ArrivalRate(o, end > 1.5 ? 1.0 : 0.0, end);
  const auto low1 = LowestBacklog(o, end - 2 * kStretch, end - kStretch);
  const auto low2 = LowestBacklog(o, end - kStretch, end);
  if (low1 && low2) {
    s.growth = (static_cast<double>(*low2) - static_cast<double>(*low1)) / kStretch;
  }
  s.left = o.total - ArrivedAtEnd(o);
  s.kept_up = !o.gave_up && !s.offer_late && s.left == 0 && s.growth <= 0.05 * rate;
  const std::string verdict =
      o.gave_up      ? fmt::format("over {} on their way after {:.1f} s: ended", give_up, end)
      : s.offer_late ? std::string("offer late (this process)")
      : s.kept_up    ? std::string("kept up")
      : s.left > 0   ? fmt::format("{} left after the step", s.left)
                     : std::string("backlog grew");
  std::printf("    step %8d/s: delivered %8.0f/s, backlog low point %+9.0f/s, %s\n", rate,
              s.delivered, s.growth, verdict.c_str());
  std::fflush(stdout);
  // An overloaded step's backlog clears before the next step.
  if (s.left > 0) WaitUntil([&] { return bed.Arrived() >= o.base + o.total; }, 60s);
  return s;
}

struct Ceiling {
  std::optional<Step> best;        // the highest step kept up
  std::optional<Step> overloaded;  // the lowest step not kept up
  bool offer_limited = false;
};

Ceiling FindCeiling(Bed& bed, std::uint64_t& serial, const Options& opt, double bare) {
  Ceiling c;
  int rate = opt.start_rate > 0 ? opt.start_rate : std::max(1000, static_cast<int>(bare / 16));
  while (rate <= opt.max_rate) {
    Step s = RunStep(bed, serial, rate, opt);
    if (s.offer_late) {
      c.offer_limited = true;
      return c;
    }
    if (!s.kept_up) {
      c.overloaded = s;
      break;
    }
    c.best = s;
    // Once, the doubling stops short at four fifths of the bare loop's rate,
    // which a daemon hardly passes: a step far beyond the ceiling costs long
    // to clear and tells nothing more.
    const int cap = static_cast<int>(0.8 * bare);
    rate = (rate < cap && rate * 2 > cap) ? cap : rate * 2;
  }
  if (!c.overloaded) return c;
  for (int i = 0; i < opt.refine; ++i) {
    const int low = c.best ? c.best->rate : 0;
    const int mid = (low + c.overloaded->rate) / 2;
    if (mid <= low || mid <= 0) break;
    Step s = RunStep(bed, serial, mid, opt);
    if (s.offer_late) {
      c.offer_limited = true;
      break;
    }
    if (s.kept_up) {
      c.best = s;
    } else {
      c.overloaded = s;
    }
  }
  return c;
}

// ---- The bare client loops ----------------------------------------------------------

constexpr int kBareEvents = 1000;  // made once, sent again and again

zenthra::EventBatch BareEvents(int n) {
  zenthra::EventBatch events;
  const std::int64_t now = NowMs() / 1000;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<types::ZenthraEvent>();
    e->Msg = "Access Granted";
    e->EventType = 0;
    e->Objid = "camera-1";
    e->LenelEventType = "004/001";
    e->LenelObjId = "001/002/000";
    e->Timestamp = now;
    e->ExternalID = types::MakeInternalID("001/002/000", "004/001", now);
    e->Properties = std::make_shared<types::ParamMap>(
        types::ParamMap{{"serial_number", std::to_string(i + 1)},
                        {"controller_id", "1"},
                        {"event_type", "4"},
                        {"event_subtype", "1"},
                        {"description", "Access Granted"},
                        {"device_name", "Front door"},
                        {"business_event_class", "hardware_event"}});
    events.push_back(std::move(e));
  }
  return events;
}

// The publisher's client alone, in a process of its own as the daemon is
// (the simulated platform's threads in this process would otherwise share
// its work): it publishes what a live stream hands the daemon, one event
// per call (the subscription's blocks hold one alarm each), one-way ones
// leaving the run open for the next as the daemon's event loop does while
// blocks wait, for about a second, and writes to `result` how many it sent
// and in how many seconds. Status 0 when all went.
int RunBareClient(const std::string& url, bool oneway, const std::string& result) {
  auto client = zenthra::NewZenthraClient(url);
  if (!client) {
    std::fprintf(stderr, "bare client: %s\n", client.error().message().c_str());
    return 1;
  }
  const zenthra::EventBatch events = BareEvents(kBareEvents);
  std::vector<zenthra::EventBatch> singles;
  for (const auto& e : events) singles.push_back(zenthra::EventBatch{e});
  std::size_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 1s) {
    for (const auto& one : singles) {
      auto st = oneway ? (*client)->PublishEventsA(one, {}, /*more_follows=*/true)
                       : (*client)->PublishEvents(one);
      if (!st) {
        std::fprintf(stderr, "bare client: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    sent += singles.size();
  }
  (*client)->PushRun();
  const double seconds = Seconds(Clock::now() - start);
  (*client)->Destroy();
  std::ofstream(result) << sent << " " << seconds << "\n";
  return 0;
}

// The bare client loop's rate against `bed`: events per second from the
// loop's start until the platform has them all; 0 on a failure.
double BareClientRate(Bed& bed, bool oneway, const std::string& dir) {
  const std::string result = dir + "/bare-client-result";
  std::filesystem::remove(result);
  const std::size_t base = bed.Arrived();
  std::size_t sent = 0;
  double seconds = 0;
  {
    Child child({kSelfPath, "--bare-client", bed.Url(), oneway ? "oneway" : "confirmed", result},
                {}, dir + "/bare-client.log");
    if (child.pid() <= 0 || !WaitUntil([&] { return !child.Running(); }, 60s)) return 0;
    std::ifstream in(result);
    if (!(in >> sent >> seconds) || sent == 0) {
      std::printf("  bare client failed (log: bare-client.log)\n");
      return 0;
    }
  }
  const auto ended = Clock::now();
  if (!WaitUntil([&] { return bed.Arrived() - base >= sent; }, 30s)) return 0;
  // What the platform still had to take in after the loop counts too.
  return static_cast<double>(sent) / (seconds + Seconds(Clock::now() - ended));
}

// ---- Reporting ----------------------------------------------------------------------------

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return sorted[i];
}

struct Verdicts {
  int failures = 0;
  const char* operator()(bool ok) {
    failures += !ok;
    return ok ? "met" : "NOT MET";
  }
};

// Prints the ceiling; false when the goal (if any) is not met.
void PrintCeiling(const Ceiling& c, double bare, int goal, Verdicts& verdict) {
  if (c.offer_limited) {
    std::printf("  this process could not offer the next rate on time: no ceiling found\n");
  }
  const double best = c.best ? c.best->rate : 0;
  std::printf("  highest rate kept up                   %10.0f events/s", best);
  if (bare > 0) std::printf("   ratio to the bare client %.2f", best / bare);
  if (goal > 0) std::printf("   goal >= %d: %s", goal, verdict(best >= goal));
  std::printf("\n");
  if (c.overloaded) {
    std::printf("  overloaded at %8d/s: delivered    %10.0f events/s", c.overloaded->rate,
                c.overloaded->delivered);
    if (bare > 0) std::printf("   ratio to the bare client %.2f", c.overloaded->delivered / bare);
    std::printf("\n");
  } else if (!c.offer_limited) {
    std::printf("  no step was overloaded up to the highest rate offered\n");
  }
  std::printf("  bare client loop                       %10.0f events/s\n", bare);
}

// ---- The modes --------------------------------------------------------------------------

// Waits until the daemon of `bed` has subscribed and an event goes through.
bool WaitThrough(Bed& bed, std::size_t creates_before, std::uint64_t& serial,
                 std::chrono::seconds limit, const std::string& name) {
  // As its own process the daemon waits 5 s twice (no session yet, then
  // the log-in) before it subscribes.
  if (!bed.onguard.bridge().WaitForInvocations("CreateSubscription", creates_before + 1, limit)) {
    std::printf("%s: the daemon did not subscribe (log: %s-daemon.log)\n", name.c_str(),
                name.c_str());
    return false;
  }
  const std::size_t before = bed.Arrived();
  if (!WaitUntil(
          [&] {
            bed.Push(serial++, 1);
            return WaitUntil([&] { return bed.Arrived() > before; }, 1500ms);
          },
          30s)) {
    std::printf("%s: no event reached the platform\n", name.c_str());
    return false;
  }
  // The probes' late copies pass before anything is measured.
  std::this_thread::sleep_for(1500ms);
  return true;
}

struct ProgramMode {
  std::string name;
  const char* title;
  bool grpc;
  int fixed_rate;  // for the CPU and memory figures
  int fixed_goal;
  int ceiling_goal;
};

int RunProgramMode(const ProgramMode& m, Bed& bed, Child& daemon, std::uint64_t& serial,
                   const Options& opt, long idle_rss, const std::string& dir) {
  Verdicts verdict;
  std::printf("%s\n", m.title);
  std::fflush(stdout);

  // Latency, below what the dispatch path sustains.
  const int latency_rate = 500;
  Offered l = Offer(bed, serial, latency_rate, 4s, 30s, true);
  std::vector<double> latencies;
  const std::size_t l_arrived = ArrivedAtEnd(l);
  for (std::size_t i = 0; i < l_arrived; ++i) {
    latencies.push_back(Seconds(l.reached_at[i] - l.pushed_at[i]));
  }
  std::sort(latencies.begin(), latencies.end());
  const double p99 = Percentile(latencies, 0.99);
  std::printf(
      "  latency at %d events/s               p50 %.3f s, p99 %.3f s   goal p99 <= 1.2 s: %s\n",
      latency_rate, Percentile(latencies, 0.50), p99, verdict(l_arrived == l.total && p99 <= 1.2));

  // CPU and memory at the fixed load.
  long max_rss = daemon.RssKiB();
  auto next_rss = Clock::now();
  const double cpu_start = daemon.CpuSeconds();
  Offered f = Offer(bed, serial, m.fixed_rate, 5s, 5s, false, [&] {
    if (Clock::now() < next_rss) return;
    max_rss = std::max(max_rss, daemon.RssKiB());
    next_rss = Clock::now() + 100ms;
  });
  const double cpu = daemon.CpuSeconds() - cpu_start;
  const std::size_t f_arrived = ArrivedAtEnd(f);
  std::printf("  at %6d/s: delivered                %10.0f events/s   goal >= %d: %s\n",
              m.fixed_rate, ArrivalRate(f, 1.0, 5.0), m.fixed_goal,
              verdict(f_arrived == f.total && ArrivalRate(f, 1.0, 5.0) >= m.fixed_goal));
  if (f_arrived > 0) {
    std::printf("  daemon CPU                             %.3f s per 1,000 events\n",
                cpu * 1000.0 / static_cast<double>(f_arrived));
  }
  std::printf(
      "  daemon resident memory                 idle %.1f MiB, under load %.1f MiB   goal <= 30 "
      "MiB: %s\n",
      idle_rss / 1024.0, max_rss / 1024.0, verdict(max_rss <= 30 * 1024));
  std::fflush(stdout);

  const auto bare_start = Clock::now();
  const double bare = BareClientRate(bed, !m.grpc, dir);
  std::printf("  (bare loop %.1f s)\n", Seconds(Clock::now() - bare_start));
  std::printf("  the ceiling (steps of %.1f s):\n", opt.step_seconds);
  const Ceiling c = FindCeiling(bed, serial, opt, bare);
  PrintCeiling(c, bare, m.ceiling_goal, verdict);
  if (!daemon.Running()) {
    std::printf("  the daemon ended (log: %s-daemon.log)\n", m.name.c_str());
    ++verdict.failures;
  }
  return verdict.failures;
}

int RunConfirmedMode(Bed& bed, std::uint64_t& serial, const Options& opt, const std::string& dir) {
  Verdicts verdict;
  std::printf("Thrift ELog, every batch confirmed (the daemon in this process)\n");
  std::fflush(stdout);
  auto config = config::LoadConfig("file:" + WriteSite(dir, "confirmed", bed), std::nullopt);
  if (!config) {
    std::printf("  the configuration: %s\n", config.error().message().c_str());
    return 1;
  }
  daemons::Daemon::Options options;
  options.timings.connect_wait = 100ms;
  options.timings.oneway_windows = false;
  options.settings.global_conf_path = dir + "/global-conf.json";  // absent: recovery runs
  const std::string helper = bed.zenthra.HelperAddress();
  options.settings.helper_host = helper.substr(0, helper.rfind(':'));
  options.settings.helper_port =
      static_cast<std::uint16_t>(std::stoi(helper.substr(helper.rfind(':') + 1)));
  options.log = base::Logger::Discard("main");
  options.metrics = std::make_shared<metrics::Registry>();
  daemons::Daemon daemon(*config, options);
  daemon.StartInBackground();
  if (!WaitThrough(bed, 0, serial, 30s, "confirmed")) return 1;
  const double bare = BareClientRate(bed, false, dir);
  std::printf("  the ceiling (steps of %.1f s):\n", opt.step_seconds);
  const Ceiling c = FindCeiling(bed, serial, opt, bare);
  PrintCeiling(c, bare, 0, verdict);
  daemon.Destroy();
  if (auto st = daemon.Wait(); !st) {
    std::printf("  the daemon: %s\n", st.error().message().c_str());
    ++verdict.failures;
  }
  return verdict.failures;
}

bool ParseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--long") {
      opt.step_seconds = 10;
      opt.refine = 4;
    } else if (a == "--modes" && (v = value())) {
      opt.modes.clear();
      std::stringstream list(v);
      for (std::string m; std::getline(list, m, ',');) {
        if (m != "thrift" && m != "confirmed" && m != "grpc") return false;
        opt.modes.insert(m);
      }
    } else if (a == "--step-seconds" && (v = value())) {
      opt.step_seconds = std::atof(v);
      if (opt.step_seconds < 2 * kStretch + 0.5) return false;
    } else if (a == "--start-rate" && (v = value())) {
      opt.start_rate = std::atoi(v);
      if (opt.start_rate < 100) return false;
    } else if (a == "--max-rate" && (v = value())) {
      opt.max_rate = std::atoi(v);
    } else if (a == "--refine" && (v = value())) {
      opt.refine = std::atoi(v);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare-client") {
    return RunBareClient(argv[2], std::string(argv[3]) == "oneway", argv[4]);
  }
  Options opt;
  if (!ParseOptions(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: e2e_bench [--modes thrift,confirmed,grpc] [--step-seconds S (>= 3)] "
                 "[--start-rate R] [--max-rate R] [--refine N] [--long]\n");
    return 2;
  }
  const auto run_start = Clock::now();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) {
    std::printf(
        "e2e_bench: a daemon between the simulated hub and platform (load average %.2f, "
        "%ld cores)\n",
        load[0], sysconf(_SC_NPROCESSORS_ONLN));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ogb-e2e-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  const std::vector<ProgramMode> program_modes = {
      {"thrift", "Thrift ELog, one-way windows (the program)", false, 30000, 20000, 100000},
      {"grpc", "gRPC gateway, every batch confirmed (the program)", true, 7500, 5000, 0},
  };
  // Every bed is started first and the programs with them, so that their
  // connect waits pass together; each is measured alone.
  std::vector<std::unique_ptr<Bed>> beds;
  std::vector<std::unique_ptr<Child>> daemons;
  int failures = 0;
  for (const auto& m : program_modes) {
    beds.push_back(std::make_unique<Bed>());
    daemons.push_back(nullptr);
    if (opt.modes.count(m.name) == 0) continue;
    if (!beds.back()->Start(m.grpc)) return 1;
    const std::string conf = WriteSite(dir, m.name, *beds.back());
    daemons.back() = std::make_unique<Child>(
        std::vector<std::string>{ProgramPath(), "-cmd", "daemon", "-conf", "file:" + conf},
        std::vector<std::string>{"ONGUARD_BRIDGE_HELPER_ADDRESS=" +
                                 beds.back()->zenthra.HelperAddress()},
        dir + "/" + m.name + "-daemon.log");
    if (daemons.back()->pid() <= 0) {
      std::printf("%s: cannot start %s\n", m.name.c_str(), ProgramPath().c_str());
      return 1;
    }
  }
  std::uint64_t serial = 1;
  std::vector<long> idle_rss(program_modes.size(), 0);
  for (std::size_t i = 0; i < program_modes.size(); ++i) {
    if (!daemons[i]) continue;
    if (!WaitThrough(*beds[i], 0, serial, 60s, program_modes[i].name)) return 1;
    idle_rss[i] = daemons[i]->RssKiB();
  }
  for (std::size_t i = 0; i < program_modes.size(); ++i) {
    if (!daemons[i]) continue;
    const auto began = Clock::now();
    failures +=
        RunProgramMode(program_modes[i], *beds[i], *daemons[i], serial, opt, idle_rss[i], dir);
    daemons[i].reset();  // its CPU is not the next mode's
    beds[i]->onguard.Stop();
    beds[i]->zenthra.Stop();
    std::printf("  (%.0f s)\n", Seconds(Clock::now() - began));
  }
  if (opt.modes.count("confirmed") != 0) {
    Bed bed;
    if (!bed.Start(false)) return 1;
    const auto began = Clock::now();
    failures += RunConfirmedMode(bed, serial, opt, dir);
    std::printf("  (%.0f s)\n", Seconds(Clock::now() - began));
    bed.onguard.Stop();
    bed.zenthra.Stop();
  }
  if (getloadavg(load, 3) > 0) {
    std::printf("load average at the end %.2f; the run took %.0f s\n", load[0],
                Seconds(Clock::now() - run_start));
  }
  std::error_code ec;
  if (failures == 0) {
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("logs kept in %s\n", dir.c_str());
  }
  return failures == 0 ? 0 : 1;
}
