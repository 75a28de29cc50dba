/*
 * Turns raw bridge events into alarms and keeps the counts of what was seen. An event is first
 * judged against the wanted devices and event types; one that is accepted can then be mapped to an
 * alarm, whose parameters can be written out as JSON. Judging and mapping read numbers through the
 * same helper, where -1 stands for "no usable value", so mapping relies on the verdict having
 * ruled that out. The counters are shared state behind one mutex.
 */
#include "oaapi/live_events.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace oaapi {
namespace {

// Members that become ids or the time, and so are no parameters.
bool IsExcluded(std::string_view name) {
  // controller_id and event_type are not listed, so they also appear among the parameters.
  return name == "device_id" || name == "subdevice_id" || name == "event_subtype" ||
         name == "timestamp" || name == "InternalID" || name == "must_acknowledge" ||
         name == "alarm_must_acknowledge";
}

// Null both for an absent member and for one of another kind: a 1 or "true" does not count as a
// boolean.
const bool* BoolMember(const RawEvent& event, std::string_view name) {
  const eventbridge::Value* v = eventbridge::Find(event, name);
  return v ? v->AsBool() : nullptr;
}

}  // namespace

// Fractions are cut, so 12.9 gives 12 and -0.5 gives 0. A member that really holds -1 looks the
// same as a missing one.
std::int64_t RawEventInt(const RawEvent& event, std::string_view name) {
  const eventbridge::Value* v = eventbridge::Find(event, name);
  const double* d = v ? v->AsNumber() : nullptr;
  if (d == nullptr) return -1;
  const double whole = std::trunc(*d);
  // 2^63 is exact as a double; anything at or beyond it has no int64 form.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return -1;
  return static_cast<std::int64_t>(whole);
}

EventFilterRes IsEventFiltered(const RawEvent& event, const IdSet& devices,
                               const IdSet& event_types) {
  const std::int64_t controller = RawEventInt(event, "controller_id");
  const std::int64_t device = RawEventInt(event, "device_id");
  const std::int64_t subdevice = RawEventInt(event, "subdevice_id");
  if (controller == -1 || device == -1 || subdevice == -1) return EventFilterRes::kNonHardware;
  // Devices are judged before the type is read: an event of an unwanted device is kFiltered even
  // when its type or timestamp is missing.
  if (!devices.contains(types::DeviceId(controller, device, subdevice))) {
    return EventFilterRes::kFiltered;
  }
  const std::int64_t type = RawEventInt(event, "event_type");
  const std::int64_t subtype = RawEventInt(event, "event_subtype");
  if (type == -1 || subtype == -1) return EventFilterRes::kNonHardware;
  if (!event_types.contains(types::EventTypeId(type, subtype))) return EventFilterRes::kFiltered;
  return RawEventInt(event, "timestamp") != -1 ? EventFilterRes::kAccepted
                                               : EventFilterRes::kNonHardware;
}

// Ties show the rounding: 2.5 gives "2" and 3.5 gives "4". Negative zero is kept off the integer
// path, which would lose its sign.
std::string FormatRounded(double value) {
  // Whole numbers of moderate size (the usual case) print exactly as their
  // integer; everything else goes through printf, which rounds ties to even.
  if (value == std::trunc(value) && std::fabs(value) < 9.0e15 &&
      !(value == 0 && std::signbit(value))) {
    // Below 9.0e15 there are at most 16 digits and a sign, so to_chars cannot run out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    (void)ec;
    return std::string(buf, end);
  }
  char buf[400];  // the largest double has 309 digits
  const int n = std::snprintf(buf, sizeof buf, "%.0f", value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

types::LnlAlarm MapToAlarm(const RawEvent& event) {
  types::LnlAlarm alarm;
  alarm.Sourceid =
      types::DeviceId(RawEventInt(event, "controller_id"), RawEventInt(event, "device_id"),
                      RawEventInt(event, "subdevice_id"));
  alarm.Typeid =
      types::EventTypeId(RawEventInt(event, "event_type"), RawEventInt(event, "event_subtype"));
  alarm.Timestamp = RawEventInt(event, "timestamp") / 1000;  // truncates toward zero

  bool must_acknowledge = false;
  // The first name wins whenever it holds a boolean, even false; the second is consulted only
  // otherwise.
  if (const bool* b = BoolMember(event, "must_acknowledge")) {
    must_acknowledge = *b;
  } else if (const bool* b2 = BoolMember(event, "alarm_must_acknowledge")) {
    must_acknowledge = *b2;
  }
  // Needs the three fields set above, with the timestamp already divided.
  alarm.InternalID = types::MakeInternalID(alarm.Sourceid, alarm.Typeid, alarm.Timestamp);

  types::ParamMap& params = *alarm.Parameters;
  params.reserve(event.size() + 1);
  for (const auto& [name, value] : event) {
    if (IsExcluded(name)) continue;
    if (const double* d = value.AsNumber()) {
      params[name] = FormatRounded(*d);
    } else if (const std::string* s = value.AsString()) {
      params[name] = *s;
    } else if (const bool* b = value.AsBool()) {
      params[name] = *b ? "true" : "false";
    }  // null, arrays and objects are left out
  }
  // Written even when the event has neither flag, hence the extra place reserved.
  params["must_acknowledge"] = must_acknowledge ? "true" : "false";
  return alarm;
}

// Every value is quoted, numbers and booleans too, as in {"a":"5"}; an empty map gives {}.
std::string ParametersJson(const types::ParamMap& parameters) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : parameters) {
    if (!first) out.push_back(',');
    first = false;
    eventbridge::AppendJsonString(out, key);
    out.push_back(':');
    eventbridge::AppendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

void EventCounters::Count(EventFilterRes verdict) {
  base::MutexLock lock(&mu_);
  switch (verdict) {
    case EventFilterRes::kNonHardware: ++stat_.NonHWEvents; break;
    case EventFilterRes::kFiltered: ++stat_.FilteredEvents; break;
    case EventFilterRes::kAccepted: ++stat_.GotEvents; break;
  }
  if (!totals_) return;
  switch (verdict) {
    case EventFilterRes::kNonHardware: totals_->non_hardware.Add(); break;
    case EventFilterRes::kFiltered: totals_->filtered.Add(); break;
    case EventFilterRes::kAccepted: totals_->received.Add(); break;
  }
}

void EventCounters::CountInto(std::shared_ptr<metrics::LiveEventCounters> totals) {
  base::MutexLock lock(&mu_);
  totals_ = std::move(totals);
}

// Unlike Count, an unwanted event raises both counters here, and the shared totals stay untouched.
void EventCounters::CountLogged(bool wanted) {
  base::MutexLock lock(&mu_);
  ++stat_.GotEvents;
  if (!wanted) ++stat_.FilteredEvents;
}

void EventCounters::StartListening(std::chrono::system_clock::time_point now) {
  base::MutexLock lock(&mu_);
  stat_.GotEvents = 0;
  stat_.StartTime = now;
}

// Copying and resetting under one lock keeps an event from being lost between the two. NonHWEvents
// and StartTime carry on.
OAApiStat EventCounters::Take() {
  base::MutexLock lock(&mu_);
  OAApiStat copy = stat_;
  stat_.GotEvents = 0;
  stat_.FilteredEvents = 0;
  return copy;
}

}  // namespace oaapi
