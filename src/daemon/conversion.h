// The conversion of an OnGuard alarm into a Zenthra event with the two
// mappings, and the UTC times of the daemon's log lines. Pure functions of
// their arguments: the daemon's event loop and recovery call them, and they
// know nothing of the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "types/records.h"

namespace daemons {

// The two mappings by id: of several rows with one id the last counts.
using DeviceTable = std::unordered_map<std::string, types::DeviceMap>;
using EventTable = std::unordered_map<std::string, types::EventMap>;

// The level of a mapping row: "INFO" 0, "ALERT" 1, anything else -1
// (compared exactly).
std::int64_t EventLevel(const std::string& zenthra_event_type);

// " [Cardholder: <first> <last>]", or nothing when both names are empty.
std::string CardholderSuffix(const types::ParamMap& parameters);

// The Zenthra event of `alarm`; its Properties is the alarm's Parameters
// map itself. Null when the alarm's device or event type is not mapped.
std::shared_ptr<types::ZenthraEvent> LnlAlarmToZenthraEvent(const types::LnlAlarm& alarm,
                                                            const DeviceTable& devices,
                                                            const EventTable& events);

// Unix seconds as UTC RFC 3339 with "Z": 1000 -> "1970-01-01T00:16:40Z".
std::string FormatUtc(std::int64_t seconds);

}  // namespace daemons
