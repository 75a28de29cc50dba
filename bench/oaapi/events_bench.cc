// The live event path for one hub message of 100 typical events (about 400
// bytes each): the read loop's parse, the handler's filter and append to the
// pending list, the dispatcher's conversion (and printed line, where there is
// an output), and the hand over through the result queue. Prints events per
// second, bytes allocated per event (all of them, and the parse's share), a
// yardstick measured in the same run (the bare parse of the same text), and
// the memory a pending event holds while the consumer falls behind.
//
// The first argument says what is counted per event: 0 nothing, 1 the
// client's STAT counters (oaapi::EventCounters, as before the metrics), 2
// those and the never-reset metrics counters the daemon registers (plus one
// addition per delivered block, as the daemon counts published events). The
// second says whether the dispatcher prints each alarm's line: the commands
// give it an output (1), the daemon gives none (0).
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "base/channel.h"
#include "metrics/registry.h"
#include "oaapi/eventbridge/message.h"
#include "oaapi/live_events.h"
#include "types/records.h"

// Counts the bytes every allocation of this program asks for. (g++ cannot
// see that the pointer freed is the one malloc gave, shifted back.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::int64_t> g_allocated{0};  // bytes asked for, ever
std::atomic<std::int64_t> g_live{0};       // bytes asked for and not freed
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_allocated.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)),
                   std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kEvents = 100;

std::string TypicalEvent(int i) {
  return fmt::format(
      R"({{"business_event_class":"hardware_event","controller_id":{},"device_id":{},)"
      R"("subdevice_id":0,"event_type":4,"event_subtype":12,"timestamp":{},)"
      R"("serial_number":{},"description":"Access Granted","event_text":"Granted Access at Front Door",)"
      R"("cardholder_first_name":"Alexandra","cardholder_last_name":"Johnson-Smith","badge_id":{},)"
      R"("segment_id":-1,"alarm_priority":10,"must_acknowledge":false,"access_result":1,)"
      R"("area_entered_id":5,"area_exited_id":0,"panel_name":"Main Building Panel 1"}})",
      1 + i % 4, 1 + i % 8, 1700000000000LL + i * 37, 100000 + i, 2000000 + i);
}

std::string HubMessageText() {
  std::string args;
  for (int i = 0; i < kEvents; ++i) {
    if (i > 0) args += ",";
    args += TypicalEvent(i);
  }
  return R"({"C":"d-1A2B3C,0|Q,1","M":[{"H":"Outbound","M":"OnBusinessEventReceived","A":[)" +
         args + "]}]}";
}

oaapi::IdSet Devices() {
  oaapi::IdSet s;
  for (int c = 1; c <= 4; ++c)
    for (int d = 1; d <= 8; ++d) s.insert(types::DeviceId(c, d, 0));
  return s;
}

void BM_HubMessageToQueue(benchmark::State& state) {
  const std::string text = HubMessageText();
  const oaapi::IdSet devices = Devices();
  const oaapi::IdSet event_types = {"004/012"};
  oaapi::eventbridge::MessageReader reader;
  std::mutex pending_mutex;
  std::vector<oaapi::RawEvent> pending;
  base::Channel<types::LnlAlarmBlock> queue(1000);
  std::string printed;
  std::int64_t accepted = 0;
  const std::int64_t counting = state.range(0);
  const bool printing = state.range(1) != 0;
  std::int64_t parse_allocated = 0;
  oaapi::EventCounters counters;
  metrics::DaemonMetrics daemon_metrics;
  if (counting == 2) counters.CountInto(daemon_metrics.live);
  const std::int64_t allocated_before = g_allocated.load();
  for (auto _ : state) {
    // Read loop.
    const std::int64_t before_parse = g_allocated.load(std::memory_order_relaxed);
    auto message = reader.Read(text);
    parse_allocated += g_allocated.load(std::memory_order_relaxed) - before_parse;
    // Handler: judge and append.
    for (auto& hub_message : message->M) {
      for (auto& argument : hub_message.A) {
        auto* event = std::get_if<oaapi::eventbridge::Object>(&argument.v);
        if (event == nullptr) continue;
        const oaapi::EventFilterRes verdict = oaapi::IsEventFiltered(*event, devices, event_types);
        if (counting > 0) counters.Count(verdict);
        if (verdict == oaapi::EventFilterRes::kAccepted) {
          std::lock_guard lock(pending_mutex);
          pending.push_back(std::move(*event));
        }
      }
    }
    // Dispatcher: convert, print, deliver; the consumer takes each block.
    std::vector<oaapi::RawEvent> taken;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    printed.clear();
    for (const auto& event : taken) {
      types::LnlAlarmBlock block;
      block.Alarms.push_back(std::make_shared<types::LnlAlarm>(oaapi::MapToAlarm(event)));
      if (printing) {
        oaapi::AppendParametersJson(printed, *block.Alarms.front()->Parameters);
        printed += '\n';
      }
      queue.Send(std::move(block));
      benchmark::DoNotOptimize(queue.Receive());
      if (counting == 2) daemon_metrics.published_confirmed.Add(1);
      ++accepted;
    }
    benchmark::DoNotOptimize(printed);
  }
  const double events = static_cast<double>(state.iterations()) * kEvents;
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["accepted"] = static_cast<double>(accepted);
  state.counters["bytes_alloc/event"] =
      static_cast<double>(g_allocated.load() - allocated_before) / events;
  state.counters["parse_bytes/event"] = static_cast<double>(parse_allocated) / events;
  state.counters["ns/event"] =
      benchmark::Counter(events, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HubMessageToQueue)
    ->ArgNames({"counting", "printing"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);

// The yardstick for the figures above on a shared machine: simdjson's parse
// of the same text alone, the floor of any reading of it, measured in the
// same run. Its ns/event against the path's gives a ratio that load does not
// change much.
void BM_ParseOnly(benchmark::State& state) {
  const std::string text = HubMessageText();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.counters["ns/event"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

// A consumer that falls behind: events stay in the pending list. What one
// pending event holds, measured over 10000 of them.
void BM_PendingEventMemory(benchmark::State& state) {
  const std::string text = HubMessageText();
  oaapi::eventbridge::MessageReader reader;
  double per_event = 0;
  for (auto _ : state) {
    const std::int64_t live_before = g_live.load();
    std::vector<oaapi::RawEvent> pending;
    pending.reserve(10000);  // the pending list's initial room
    const std::int64_t after_reserve = g_live.load();
    for (int m = 0; m < 10000 / kEvents; ++m) {
      auto message = reader.Read(text);
      for (auto& argument : message->M[0].A) {
        pending.push_back(std::move(std::get<oaapi::eventbridge::Object>(argument.v)));
      }
    }
    per_event = static_cast<double>(g_live.load() - after_reserve) / pending.size();
    state.counters["list_room_bytes/event"] =
        static_cast<double>(after_reserve - live_before) / 10000;
    benchmark::DoNotOptimize(pending);
  }
  state.counters["held_bytes/pending_event"] = per_event;
}
BENCHMARK(BM_PendingEventMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
