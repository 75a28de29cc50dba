// Helpers of the event log that the commands and tests use beside
// OAApi::FetchEvents and OAApi::GetEvents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oaapi/live_events.h"
#include "types/records.h"

namespace oaapi {

// Unix seconds of an RFC 3339 date and time with zone offset (or "Z");
// fractions of a second are dropped. Nothing for any other text.
std::optional<std::int64_t> ParseRfc3339(std::string_view text);

// The filter of a logged-events request for the window [from, to], before
// query escaping.
std::string LoggedEventsFilter(std::int64_t from, std::int64_t to);

// A saved alarm record (a JSON object of scalars) as a raw event.
RawEvent RawEventFromJson(const nlohmann::json& record);

// An alarm's default text form: "&{InternalID Typeid Typename Sourceid
// Sourcename map[k:v ...] Timestamp}".
std::string AlarmText(const types::LnlAlarm& alarm);

}  // namespace oaapi
