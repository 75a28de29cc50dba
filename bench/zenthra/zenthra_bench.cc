// Publishing throughput against the simulated Zenthra platform on loopback:
//
//   one-way   100,000 events through PublishEventsA, until ELog has them all
//   confirmed PublishEvents against a bare loop of the generated Thrift
//             client sending the same Actions to the same server, measured
//             side by side (alternating rounds, best round of each)
//   gRPC      batches of 1,000 events through PublishEvents
//
// Prints one line per figure with its goal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "ELog.h"
#include "zenthra/zenthra.h"
#include "zenthra/zenthra_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using zenthra::EventBatch;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (client and simulated server), which says
// more than the wall clock on a busy machine.
double ProcessCpuSeconds() {
  // The clock covers every thread of the process, so on several cores it can run faster than the
  // wall clock.
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

void ReportCpu(const char* what, double cpu_seconds, int events) {
  // The total is scaled to microseconds before the division: 0.5 s of CPU over 100,000 events
  // prints as 5.00 us.
  std::printf("%-44s %12.2f us CPU/event (client + server)\n", what, cpu_seconds * 1e6 / events);
}

// Timestamps run upward one second at a time from `first_ts`, and ExternalID is derived from them,
// so the events of one call differ in time, id and serial number. Each event gets a Properties map
// of its own.
EventBatch MakeEvents(int n, int first_ts) {
  EventBatch events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<types::ZenthraEvent>();
    e->Msg = "Access Granted [Cardholder: Ann Lee]";
    // The type cycles through -1, 0 and 1, so a third of the events take the branch in ActionOf
    // that leaves "eventtype" out.
    e->EventType = i % 3 - 1;
    e->Objid = "camera-0017";
    e->LenelEventType = "019/000";
    e->LenelObjId = "005/002/000";
    e->Timestamp = first_ts + i;
    e->ExternalID = types::MakeInternalID("005/002/000", "019/000", e->Timestamp);
    // ActionOf reads four of these keys with at(), which throws when one is missing, so a key
    // removed here must be removed there as well.
    e->Properties = std::make_shared<types::ParamMap>(
        types::ParamMap{{"serial_number", std::to_string(100000 + i)},
                        {"controller_id", "5"},
                        {"event_type", "4"},
                        {"must_acknowledge", "0"},
                        {"cardholder_first_name", "Ann"},
                        {"cardholder_last_name", "Lee"}});
    events.push_back(std::move(e));
  }
  return events;
}

// The Action that publishing sends for `e` (after "ack_status" is added).
fw::Action ActionOf(const types::ZenthraEvent& e) {
  const auto& p = *e.Properties;
  fw::Action a;
  a.name = "create";
  // The search window is five seconds to either side: a Timestamp of 1700000000 gives "from"
  // 1699999995 and "to" 1700000005. ConfirmedBench builds its Actions before anything is
  // published, which is when the "0" fallback for "ack_status" applies.
  a.parameters = {{"source", "5"},
                  {"property.acg_name", "Lenel"},
                  {"objid", e.Objid},
                  {"msg", e.Msg},
                  {"when", std::to_string(e.Timestamp)},
                  {"from", std::to_string(e.Timestamp - 5)},
                  {"to", std::to_string(e.Timestamp + 5)},
                  {"externalid", e.ExternalID},
                  {"property.ack_status", p.count("ack_status") ? p.at("ack_status") : "0"},
                  {"property.serial_number", p.at("serial_number")},
                  {"property.controller_id", p.at("controller_id")},
                  {"property.event_type", p.at("event_type")},
                  {"property.must_acknowledge", p.at("must_acknowledge")}};
  if (e.EventType >= 0) a.parameters["eventtype"] = std::to_string(e.EventType);
  return a;
}

void Report(const char* what, double rate, const std::string& goal, bool met) {
  std::printf("%-44s %12.0f events/s   goal %s: %s\n", what, rate, goal.c_str(),
              met ? "met" : "NOT MET");
}

// Returns 0 when the goal is met and 1 on an error or a missed goal, so main can add the results
// up. Events and client are made before the clocks start; cutting the batches is part of the
// measured time.
int OnewayBench(sim::ZenthraSim& sim) {
  constexpr int kEvents = 100000;
  constexpr int kBatch = 1000;
  sim.Elog().Clear();
  sim.Elog().SetRecordActions(false);
  auto events = MakeEvents(kEvents, 1700000000);
  auto client = zenthra::NewZenthraClient(sim.ElogUrl());
  if (!client) {
    std::printf("one-way: %s\n", client.error().message().c_str());
    return 1;
  }
  const auto start = Clock::now();
  const double cpu_start = ProcessCpuSeconds();
  for (int i = 0; i < kEvents; i += kBatch) {
    // `kBatch` must divide `kEvents`, or the last range would run past the end of `events`; here
    // it gives 100 batches.
    EventBatch batch(events.begin() + i, events.begin() + i + kBatch);
    if (auto st = (*client)->PublishEventsA(batch); !st) {
      std::printf("one-way: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  // A one-way call returns without an answer, so the end of the publishing loop says nothing about
  // delivery. The clock therefore runs on until the server has counted all events, for at most 60
  // seconds.
  if (!sim.Elog().WaitForCalls(kEvents, std::chrono::seconds(60))) {
    std::printf("one-way: ELog did not receive every event\n");
    return 1;
  }
  // Both clocks are read before Destroy, which keeps the client's teardown out of the figures. To
  // reach 150,000 events/s the whole run has to finish in about 0.67 s.
  const double rate = kEvents / Seconds(Clock::now() - start);
  const double cpu = ProcessCpuSeconds() - cpu_start;
  (*client)->Destroy();
  Report("one-way PublishEventsA, 100,000 events", rate, ">= 150000", rate >= 150000);
  ReportCpu("  one-way", cpu, kEvents);
  return rate >= 150000 ? 0 : 1;
}

int ConfirmedBench(sim::ZenthraSim& sim) {
  constexpr int kEvents = 20000;
  constexpr int kBatch = 100;
  constexpr int kRounds = 3;
  sim.Elog().Clear();
  sim.Elog().SetRecordActions(false);
  auto events = MakeEvents(kEvents, 1700000000);
  std::vector<fw::Action> actions;
  actions.reserve(kEvents);
  // The Actions are ready before timing starts, so the bare loop pays for the calls alone, while
  // PublishEvents is also charged for whatever it does to turn events into Actions.
  for (const auto& e : events) actions.push_back(ActionOf(*e));

  auto client = zenthra::NewZenthraClient(sim.ElogUrl());
  if (!client) {
    std::printf("confirmed: %s\n", client.error().message().c_str());
    return 1;
  }
  using namespace apache::thrift;
  const std::string url = sim.ElogUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
  // The binary protocol writes field by field; buffering gathers these small writes until the
  // flush at the end of a call. Without it the bare client would make many more system calls and
  // be too easy a rival.
  auto buffered = std::make_shared<transport::TBufferedTransport>(socket);
  auto protocol = std::make_shared<protocol::TBinaryProtocol>(buffered);
  elog::ELogClient bare(protocol);
  buffered->open();

  // Each side keeps its fastest round, since a disturbance from elsewhere on the machine can spoil
  // one round without deciding the result. Alternating the two exposes both to much the same load.
  double best_ours = 0, best_bare = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kEvents; i += kBatch) {
      EventBatch batch(events.begin() + i, events.begin() + i + kBatch);
      if (auto st = (*client)->PublishEvents(batch); !st) {
        std::printf("confirmed: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    best_ours = std::max(best_ours, kEvents / Seconds(Clock::now() - start));

    start = Clock::now();
    fw::ActionResponse response;
    // Every submitAction waits for its reply before the next is sent, so this loop has one call
    // under way at a time.
    for (const auto& action : actions) bare.submitAction(response, action);
    best_bare = std::max(best_bare, kEvents / Seconds(Clock::now() - start));
  }
  buffered->close();
  (*client)->Destroy();
  std::printf("%-44s %12.0f events/s\n", "bare generated-client loop, same Actions", best_bare);
  // With a bare rate of 50,000 events/s, ours has to reach 45,000.
  const bool met = best_ours >= 0.9 * best_bare;
  // The printed ratio is cut to two decimals, not rounded: 0.8999 shows as 0.89. The verdict uses
  // the full value.
  Report("confirmed PublishEvents", best_ours,
         ">= 0.9 x bare (ratio " + std::to_string(best_ours / best_bare).substr(0, 4) + ")", met);
  return met ? 0 : 1;
}

// One batch of 1,000 events is built and sent again in every call, so the making of events stays
// outside the measured time.
int GatewayBench(sim::ZenthraSim& sim) {
  constexpr int kBatch = 1000;
  constexpr int kBatches = 200;
  sim.Gateway().Clear();
  sim.Gateway().SetRecordBlocks(false);
  auto events = MakeEvents(kBatch, 1700000000);
  auto client = zenthra::NewZenthraClient(sim.GatewayUrl());
  if (!client) {
    std::printf("gRPC: %s\n", client.error().message().c_str());
    return 1;
  }
  // One warm-up call opens the connection.
  if (auto st = (*client)->PublishEvents(events); !st) {
    std::printf("gRPC: %s\n", st.error().message().c_str());
    return 1;
  }
  const auto start = Clock::now();
  const double cpu_start = ProcessCpuSeconds();
  for (int i = 0; i < kBatches; ++i) {
    if (auto st = (*client)->PublishEvents(events); !st) {
      std::printf("gRPC: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  // The timed calls carry 200 x 1,000 = 200,000 events, so the goal is met when they take no more
  // than one second. The warm-up batch is not counted.
  const double rate = kBatch * kBatches / Seconds(Clock::now() - start);
  const double cpu = ProcessCpuSeconds() - cpu_start;
  Report("gRPC PublishEvents, batches of 1,000", rate, ">= 200000", rate >= 200000);
  ReportCpu("  gRPC", cpu, kBatch * kBatches);
  return rate >= 200000 ? 0 : 1;
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  // getloadavg returns the number of samples it filled in, or -1 when it has none, in which case
  // the heading is left out.
  if (getloadavg(load, 3) > 0) {
    std::printf("zenthra_bench (load average %.2f on this machine)\n", load[0]);
  }
  sim::ZenthraSim sim;
  auto ports = sim.Start();
  if (!ports) {
    std::printf("sim: %s\n", ports.error().message().c_str());
    return 1;
  }
  // A benchmark that fails does not stop the ones after it; one failure among the three is enough
  // for exit status 1.
  int failures = 0;
  failures += OnewayBench(sim);
  failures += ConfirmedBench(sim);
  failures += GatewayBench(sim);
  sim.Stop();
  return failures == 0 ? 0 : 1;
}
