// Judging, converting and counting the raw events of the event bridge: the
// filter verdict of each event, its conversion into an LnlAlarm, the one-line
// JSON form of an alarm's parameters that the dispatcher prints, and the
// counters that the live subscription and the event log share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/registry.h"
#include "oaapi/eventbridge/message.h"
#include "types/records.h"

namespace oaapi {

// One event object of the event bridge as received: its members in the
// order sent, numbers as doubles.
using RawEvent = eventbridge::Object;

// Device ids ("%03d/%03d/%03d") or event type ids ("%03d/%03d") to keep.
using IdSet = std::unordered_set<std::string>;

// The verdict on one raw event.
enum class EventFilterRes {
  kNonHardware = 1,  // hardware address or time incomplete
  kFiltered = 2,     // device or event type not wanted
  kAccepted = 3,
};

// The integer part of number member `name`; -1 when it is missing, not a
// number, or outside the signed 64-bit range.
std::int64_t RawEventInt(const RawEvent& event, std::string_view name);

EventFilterRes IsEventFiltered(const RawEvent& event, const IdSet& devices,
                               const IdSet& event_types);

// The alarm of a raw event: ids from its numbers, the time in seconds from
// its milliseconds, and its other scalar members as text parameters, with
// "must_acknowledge" set from "must_acknowledge" or else
// "alarm_must_acknowledge" (a member that is not a boolean counts as
// absent).
types::LnlAlarm MapToAlarm(const RawEvent& event);

// A number as "%.0f" writes it: rounded to an integer, ties to even.
std::string FormatRounded(double value);

// The parameters as one compact JSON object, keys in ascending byte order.
std::string ParametersJson(const types::ParamMap& parameters);

// The client's event counters, read and partly reset by the daemon's
// statistics report.
struct OAApiStat {
  std::chrono::system_clock::time_point StartTime{};  // listening started
  std::int64_t GotEvents = 0;                         // accepted events
  std::int64_t FilteredEvents = 0;                    // outside the mapped devices/event types
  std::int64_t NonHWEvents = 0;                       // no complete hardware address or time
};

// The counters of one client, written by the live subscription's handlers
// and the event log's fetch tasks and read by the statistics report.
class EventCounters {
 public:
  // One live event judged.
  void Count(EventFilterRes verdict);
  // One logged event read; `wanted` when it is of the given devices and
  // event types.
  void CountLogged(bool wanted);
  // Listening has begun: GotEvents starts again from 0.
  void StartListening(std::chrono::system_clock::time_point now);
  // Live events are also counted into `totals` (never reset) from now on;
  // null stops that.
  void CountInto(std::shared_ptr<metrics::LiveEventCounters> totals);
  // A copy; GotEvents and FilteredEvents start again from 0, NonHWEvents
  // counts over the client's whole life.
  OAApiStat Take();

 private:
  base::Mutex mu_;  // guards the fields below
  OAApiStat stat_ GUARDED_BY(mu_);
  std::shared_ptr<metrics::LiveEventCounters> totals_ GUARDED_BY(mu_);
};

}  // namespace oaapi
