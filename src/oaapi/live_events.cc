#include "oaapi/live_events.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace oaapi {
namespace {

// Whether `name` is the literal `text`: the length first, then a compare of
// a length known here, which the compiler writes out instead of calling
// memcmp (a member's name is compared with a dozen of these).
template <std::size_t N>
bool Is(std::string_view name, const char (&text)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), text, N - 1) == 0;
}

// Members that become ids or the time, and so are no parameters.
bool IsExcluded(std::string_view name) {
  return Is(name, "device_id") || Is(name, "subdevice_id") || Is(name, "event_subtype") ||
         Is(name, "timestamp") || Is(name, "InternalID") || Is(name, "must_acknowledge") ||
         Is(name, "alarm_must_acknowledge");
}

// The integer part of a number; -1 for a value that is no number or lies
// outside the signed 64-bit range.
std::int64_t IntOf(const eventbridge::Value& value) {
  const double* d = value.AsNumber();
  if (d == nullptr) return -1;
  const double whole = std::trunc(*d);
  // 2^63 is exact as a double; anything at or beyond it has no int64 form.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return -1;
  return static_cast<std::int64_t>(whole);
}

// The members that make an event's hardware address, type, time and
// acknowledgement, read in one pass. Of repeated names the last counts.
struct HardwareFields {
  std::int64_t controller = -1, device = -1, subdevice = -1;
  std::int64_t type = -1, subtype = -1, timestamp = -1;
  const eventbridge::Value* must_acknowledge = nullptr;
  const eventbridge::Value* alarm_must_acknowledge = nullptr;
};

HardwareFields ReadHardwareFields(const RawEvent& event) {
  HardwareFields f;
  for (const auto& [name, value] : event) {
    if (Is(name, "controller_id")) {
      f.controller = IntOf(value);
    } else if (Is(name, "device_id")) {
      f.device = IntOf(value);
    } else if (Is(name, "subdevice_id")) {
      f.subdevice = IntOf(value);
    } else if (Is(name, "event_type")) {
      f.type = IntOf(value);
    } else if (Is(name, "event_subtype")) {
      f.subtype = IntOf(value);
    } else if (Is(name, "timestamp")) {
      f.timestamp = IntOf(value);
    } else if (Is(name, "must_acknowledge")) {
      f.must_acknowledge = &value;
    } else if (Is(name, "alarm_must_acknowledge")) {
      f.alarm_must_acknowledge = &value;
    }
  }
  return f;
}

// Byte order, as std::string compares (<0, 0, >0); written out because the
// names are short and a call to memcmp per comparison cost more than the
// comparison.
int NameCompare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::int64_t RawEventInt(const RawEvent& event, std::string_view name) {
  const eventbridge::Value* v = eventbridge::Find(event, name);
  return v ? IntOf(*v) : -1;
}

EventFilterRes IsEventFiltered(const RawEvent& event, const IdSet& devices,
                               const IdSet& event_types) {
  const HardwareFields f = ReadHardwareFields(event);
  if (f.controller == -1 || f.device == -1 || f.subdevice == -1) {
    return EventFilterRes::kNonHardware;
  }
  if (!devices.contains(types::DeviceId(f.controller, f.device, f.subdevice))) {
    return EventFilterRes::kFiltered;
  }
  if (f.type == -1 || f.subtype == -1) return EventFilterRes::kNonHardware;
  if (!event_types.contains(types::EventTypeId(f.type, f.subtype))) {
    return EventFilterRes::kFiltered;
  }
  return f.timestamp != -1 ? EventFilterRes::kAccepted : EventFilterRes::kNonHardware;
}

std::string FormatRounded(double value) {
  // Whole numbers of moderate size (the usual case) print exactly as their
  // integer; everything else goes through printf, which rounds ties to even.
  if (value == std::trunc(value) && std::fabs(value) < 9.0e15 &&
      !(value == 0 && std::signbit(value))) {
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
  const HardwareFields f = ReadHardwareFields(event);
  types::LnlAlarm alarm;
  alarm.Sourceid = types::DeviceId(f.controller, f.device, f.subdevice);
  alarm.Typeid = types::EventTypeId(f.type, f.subtype);
  alarm.Timestamp = f.timestamp / 1000;  // truncates toward zero

  // A member that is not a boolean counts as absent.
  bool must_acknowledge = false;
  if (const bool* b = f.must_acknowledge ? f.must_acknowledge->AsBool() : nullptr) {
    must_acknowledge = *b;
  } else if (const bool* b2 =
                 f.alarm_must_acknowledge ? f.alarm_must_acknowledge->AsBool() : nullptr) {
    must_acknowledge = *b2;
  }
  alarm.InternalID = types::MakeInternalID(alarm.Sourceid, alarm.Typeid, alarm.Timestamp);

  // The parameters are gathered as views, sorted once and written into the
  // map's vector in order: inserting them one by one into the sorted vector
  // moved every entry behind each new one.
  struct Item {
    std::string_view name;
    const eventbridge::Value* value;  // null: must_acknowledge's own entry
    std::size_t index;                // place in the event: the last of a name counts
  };
  constexpr std::size_t kInline = 64;
  std::array<Item, kInline> inline_items;
  std::vector<Item> heap_items;
  Item* items = inline_items.data();
  if (event.size() + 1 > kInline) {
    heap_items.resize(event.size() + 1);
    items = heap_items.data();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < event.size(); ++i) {
    const auto& [name, value] = event[i];
    if (IsExcluded(name)) continue;
    // Null, arrays and objects are left out.
    if (value.AsNumber() == nullptr && value.AsString() == nullptr && value.AsBool() == nullptr) {
      continue;
    }
    items[count++] = Item{name, &value, i};
  }
  items[count++] = Item{"must_acknowledge", nullptr, event.size()};
  std::sort(items, items + count, [](const Item& a, const Item& b) {
    const int order = NameCompare(a.name, b.name);
    return order != 0 ? order < 0 : a.index < b.index;
  });
  std::size_t unique = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A later one of the same name follows.
    if (i + 1 < count && NameCompare(items[i + 1].name, items[i].name) == 0) continue;
    items[unique++] = items[i];
  }

  types::ParamMap::sequence_type entries;
  entries.reserve(unique);
  for (std::size_t i = 0; i < unique; ++i) {
    const Item& item = items[i];
    std::string text;
    if (item.value == nullptr) {
      text = must_acknowledge ? "true" : "false";
    } else if (const double* d = item.value->AsNumber()) {
      text = FormatRounded(*d);
    } else if (const std::string* s = item.value->AsString()) {
      text = *s;
    } else {
      text = *item.value->AsBool() ? "true" : "false";
    }
    entries.emplace_back(std::string(item.name), std::move(text));
  }
  alarm.Parameters->adopt_sequence(boost::container::ordered_unique_range, std::move(entries));
  return alarm;
}

void AppendParametersJson(std::string& out, const types::ParamMap& parameters) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : parameters) {
    if (!first) out.push_back(',');
    first = false;
    eventbridge::AppendJsonString(out, key);
    out.push_back(':');
    eventbridge::AppendJsonString(out, value);
  }
  out.push_back('}');
}

std::string ParametersJson(const types::ParamMap& parameters) {
  std::string out;
  std::size_t size = 2;
  for (const auto& [key, value] : parameters) size += key.size() + value.size() + 6;
  out.reserve(size);
  AppendParametersJson(out, parameters);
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

OAApiStat EventCounters::Take() {
  base::MutexLock lock(&mu_);
  OAApiStat copy = stat_;
  stat_.GotEvents = 0;
  stat_.FilteredEvents = 0;
  return copy;
}

}  // namespace oaapi
