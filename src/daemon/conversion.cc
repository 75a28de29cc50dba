// The conversion of alarms into Zenthra events, and UTC times.
#include "daemon/conversion.h"

#include <ctime>

#include <fmt/format.h>

namespace daemons {

// An unknown or differently cased type such as "info" is no failure: LnlAlarmToZenthraEvent stores
// the -1 in EventType and still returns an event.
std::int64_t EventLevel(const std::string& zenthra_event_type) {
  if (zenthra_event_type == "INFO") return 0;
  if (zenthra_event_type == "ALERT") return 1;
  return -1;
}

std::string CardholderSuffix(const types::ParamMap& parameters) {
  // A missing key reads as an empty string, so absent and empty names give the same suffix.
  auto value = [&](const char* key) -> std::string {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
  };
  const std::string name =
      fmt::format("{} {}", value("cardholder_first_name"), value("cardholder_last_name"));
  // The format puts a space between the names even when both are empty, leaving exactly " ". With
  // only the last name "Doe" the suffix is " [Cardholder:  Doe]", two spaces included.
  if (name == " ") return "";
  return fmt::format(" [Cardholder: {}]", name);
}

std::shared_ptr<types::ZenthraEvent> LnlAlarmToZenthraEvent(const types::LnlAlarm& alarm,
                                                            const DeviceTable& devices,
                                                            const EventTable& events) {
  auto m = events.find(alarm.Typeid);
  auto d = devices.find(alarm.Sourceid);
  // The order matters: m is dereferenced only after the end check. A mapped row without LnlEvent
  // also gives null.
  if (m == events.end() || d == devices.end() || !m->second.LnlEvent) return nullptr;
  auto event = std::make_shared<types::ZenthraEvent>();
  event->Msg = m->second.LnlEvent->Name;
  if (alarm.Parameters) event->Msg += CardholderSuffix(*alarm.Parameters);
  event->EventType = EventLevel(m->second.ZenthraEventType);
  event->Objid = d->second.ZenthraId;
  event->LenelEventType = alarm.Typeid;
  event->LenelObjId = alarm.Sourceid;
  event->Properties = alarm.Parameters;  // the same map, not a copy
  event->Timestamp = alarm.Timestamp;
  event->ExternalID = alarm.InternalID;
  return event;
}

std::string FormatUtc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fails when the year does not fit tm's int field; the caller then gets the plain number.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[64];
  // n excludes the terminating null; a four-digit year gives 20 characters.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace daemons
