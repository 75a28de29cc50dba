// EventLog: OnGuard's log of past events, read for a time window page by
// page, and the alarms saved in the state store; with the helpers that the
// commands and tests use beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/task_group.h"
#include "oaapi/live_events.h"
#include "oaapi/request.h"
#include "oaapi/subscription.h"
#include "types/records.h"

namespace state {
class StateStore;
}

namespace oaapi {

class EventLog {
 public:
  EventLog(Session& session, EventCounters& counters, std::shared_ptr<state::StateStore> state_db);
  // Ends every fetch (StopAll).
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // FetchEvents: reads the events of [from, to] (Unix seconds) in a task of
  // its own, one block per alarm of the given devices and event types,
  // handed over one at a time; the queue is closed after the last block or
  // an error block. A reader that lets go of the queue early ends the task.
  // "OAApi is destroyed" on a destroyed client.
  base::Result<std::shared_ptr<AlarmQueue>> Fetch(
      const std::vector<types::LnlObj>& devices,
      const std::vector<types::LnlEventType>& event_types, std::int64_t from, std::int64_t to);
  // GetEvents: the alarms saved in the state store as one block; the
  // store's scan writes its traces to `out`.
  base::Result<types::LnlAlarmBlock> SavedAlarms(std::ostream& out);
  // Ends every fetch: its request in flight is cancelled by the session's
  // Destroy, its hand-over gives up, and the task is joined. Later fetches
  // are refused. Not from a fetch task.
  void StopAll();

 private:
  void FetchPages(http::Canceller::Ticket ticket, std::shared_ptr<AlarmQueue> queue, IdSet devices,
                  IdSet event_types, std::int64_t from, std::int64_t to, std::stop_token stop);

  // Set at construction.
  Session& session_;                                   // outlives this
  EventCounters& counters_;                            // outlives this
  const std::shared_ptr<state::StateStore> state_db_;  // may be null

  base::TaskGroup fetch_tasks_;  // one task per fetch
};

// Unix seconds of an RFC 3339 date and time with zone offset (or "Z"),
// such as "2019-06-07T10:00:00.1234567+02:00"; fractions of a second, of
// any length, are dropped. Nothing for any other text.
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
