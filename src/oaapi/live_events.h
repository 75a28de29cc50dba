// Judging and converting the raw events of the event bridge: the filter
// verdict of each event, its conversion into an LnlAlarm, and the one-line
// JSON form of an alarm's parameters that the dispatcher prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "oaapi/eventbridge/message.h"
#include "types/records.h"

namespace oaapi {

// One event object of the event bridge as received: its members in the
// order sent, numbers as doubles.
using RawEvent = eventbridge::Object;

// Device ids ("%03d/%03d/%03d") or event type ids ("%03d/%03d") to keep.
using IdSet = std::unordered_set<std::string>;

// The verdict on one raw event.
using EventFilterRes = int;
inline constexpr EventFilterRes kEventNonHardware = 1;  // address or time incomplete
inline constexpr EventFilterRes kEventFiltered = 2;     // device or type not wanted
inline constexpr EventFilterRes kEventAccepted = 3;

// The integer part of number member `name`; -1 when it is missing, not a
// number, or outside the signed 64-bit range.
std::int64_t rawEventInt(const RawEvent& event, std::string_view name);

EventFilterRes isEventFiltered(const RawEvent& event, const IdSet& objMap,
                               const IdSet& evtTypeMap);

// The alarm of a raw event: ids from its numbers, the time in seconds from
// its milliseconds, and its other scalar members as text parameters, with
// "must_acknowledge" set from "must_acknowledge" or else
// "alarm_must_acknowledge" (a member that is not a boolean counts as
// absent).
types::LnlAlarm mapToAlarm(const RawEvent& event);

// A number as "%.0f" writes it: rounded to an integer, ties to even.
std::string formatRounded(double value);

// The parameters as one compact JSON object, keys in ascending byte order.
std::string parametersJson(const types::ParamMap& parameters);

}  // namespace oaapi
