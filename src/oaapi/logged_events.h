// Helpers of the event log that the commands and tests use beside
// OAApi::FetchEvents and OAApi::GetEvents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "oaapi/live_events.h"
#include "oaapi/request.h"
#include "types/records.h"

namespace oaapi {

// Unix seconds of an RFC 3339 date and time with zone offset (or "Z");
// fractions of a second, of any length, are dropped. Nothing for any other
// text.
std::optional<std::int64_t> ParseRfc3339(std::string_view text);

// One page of the event log as read.
struct LoggedPage {
  struct Item {
    types::LnlAlarm alarm;
    std::int64_t page_last_time = 0;  // the page's last time after this item
  };
  std::vector<Item> items;  // the elements of "item_list", in order
  std::int64_t total = 0;   // "total_items"
  // The JSON reader's error that ended the page; the items read before it
  // stand.
  std::optional<base::Error> error;
};

// Reads the body of one page, converting each element of "item_list" by the
// member walk of the event log. A body that is not well-formed JSON, or
// that nests deeper than kMaxAnswerDepth, gives its error and no items:
// nothing of a malformed page is read. "item_list" missing or not an array
// gives the reader's error and no items; "total_items" missing or not an
// integer gives the items and the error.
LoggedPage ReadLoggedPage(std::string_view body);

// The filter of a logged-events request for the window [from, to], before
// query escaping.
std::string LoggedEventsFilter(std::int64_t from, std::int64_t to);

// A saved alarm record (a JSON object of scalars) as a raw event.
RawEvent RawEventFromJson(const nlohmann::json& record);

// An alarm's default text form: "&{InternalID Typeid Typename Sourceid
// Sourcename map[k:v ...] Timestamp}".
std::string AlarmText(const types::LnlAlarm& alarm);

}  // namespace oaapi
