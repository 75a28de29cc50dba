/*
 * Answers paged queries over an in-memory list of events and lets tests bend the answers. Handle
 * runs on the server's thread, reads window and paging from the query, and cuts the page out of
 * events_, which AddEvent keeps sorted by time because the binary searches depend on that order.
 * The setters may run on other threads and change the same state under the mutex, so a change
 * counts from the next request that takes the lock.
 */
#include "onguard/event_log_sim.h"

#include <algorithm>
#include <ctime>
#include <regex>

#include <fmt/format.h>

namespace sim {
namespace {

// "YYYY-MM-DDTHH:MM:SS" as UTC seconds.
std::optional<std::int64_t> ParseUtc(const std::string& text) {
  std::tm tm{};
  char tail = 0;
  // The seventh conversion is there to fail: exactly 6 means the text ended after the seconds,
  // while a trailing "Z" or fraction makes it 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2; timegm reads the
  // fields as UTC whatever the host's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string FormatUtc(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  return out;
}

}  // namespace

EventLogSim::EventLogSim(HttpsServer& server) {
  server.Route("GET", kPath, [this](const HttpRequest& r) { return Handle(r); });
}

void EventLogSim::AddEvent(std::string json_text, std::int64_t time) {
  std::lock_guard lock(mutex_);
  // Kept in time order, events of one second in the order added: a page is
  // then a slice of the window, found by two binary searches (a log of
  // 100,000 events was scanned and sorted whole for each of its pages).
  const auto at = std::upper_bound(events_.begin(), events_.end(), time,
                                   [](std::int64_t t, const Logged& e) { return t < e.time; });
  events_.insert(at, Logged{time, std::move(json_text)});
}

void EventLogSim::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string EventLogSim::Event(std::int64_t controller, std::int64_t device, std::int64_t subdevice,
                               std::int64_t type, std::int64_t subtype, std::int64_t time,
                               const std::string& description) {
  // The description goes in as it stands, so characters that JSON must escape have to arrive
  // escaped. Time 1700000123 gives serial number 123; events of one second share theirs.
  return fmt::format(
      R"({{"controller_id":{},"device_id":{},"subdevice_id":{},"event_type":{},)"
      R"("event_subtype":{},"timestamp":"{}+00:00","description":"{}","serial_number":{}}})",
      controller, device, subdevice, type, subtype, FormatUtc(time), description, time % 100000);
}

void EventLogSim::SetPageReply(std::int64_t page, HttpResponse reply) {
  std::lock_guard lock(mutex_);
  page_replies_[page] = std::move(reply);
}

void EventLogSim::ClearPageReplies() {
  std::lock_guard lock(mutex_);
  page_replies_.clear();
}

void EventLogSim::SetTotalText(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  total_text_ = std::move(text);
}

void EventLogSim::SetMalformedItem(std::optional<std::size_t> index) {
  std::lock_guard lock(mutex_);
  malformed_item_ = index;
}

std::optional<std::pair<std::int64_t, std::int64_t>> EventLogSim::LastWindow() const {
  std::lock_guard lock(mutex_);
  return last_window_;
}

HttpResponse EventLogSim::Handle(const HttpRequest& request) {
  HttpResponse bad;
  bad.status = 400;
  static const std::regex kFilter(
      R"re(timestamp >= "([^"]+)\+00:00" AND timestamp <= "([^"]+)\+00:00")re");
  // Query has turned a bare "+" into a space, so a client must send the offset's plus sign as %2B
  // or the filter does not match.
  const std::string filter = request.Query("filter").value_or("");
  std::smatch m;
  std::optional<std::int64_t> from, to;
  if (std::regex_match(filter, m, kFilter)) {
    from = ParseUtc(m[1].str());
    to = ParseUtc(m[2].str());
  }
  if (!from || !to) {
    bad.body = R"({"error":"bad filter"})";
    return bad;
  }
  std::int64_t page = 0, page_size = 0;
  try {
    page = std::stoll(request.Query("page_number").value_or(""));
    page_size = std::stoll(request.Query("page_size").value_or(""));
  } catch (const std::exception&) {
    bad.body = R"({"error":"bad paging"})";
    return bad;
  }
  if (page < 1 || page_size < 1) {
    bad.body = R"({"error":"bad paging"})";
    return bad;
  }

  std::lock_guard lock(mutex_);
  // Noted before the canned replies are looked up, so LastWindow also covers a request answered by
  // one; a request refused with 400 leaves it unchanged.
  last_window_ = {*from, *to};
  if (auto it = page_replies_.find(page); it != page_replies_.end()) return it->second;
  const auto window_begin =
      std::lower_bound(events_.begin(), events_.end(), *from,
                       [](const Logged& e, std::int64_t t) { return e.time < t; });
  const auto window_end = std::upper_bound(
      window_begin, events_.end(), *to, [](std::int64_t t, const Logged& e) { return t < e.time; });
  const std::size_t window_size =
      static_cast<std::size_t>(*to < *from ? 0 : std::distance(window_begin, window_end));
  std::string items;
  // With 25 events, page 3 of size 10 starts at 20 and sends items 20 to 24; page 4 starts at 30
  // and sends an empty list.
  const std::size_t first = static_cast<std::size_t>((page - 1) * page_size);
  for (std::size_t i = first; i < window_size && i < first + page_size; ++i) {
    if (!items.empty()) items += ",";
    std::string text = window_begin[static_cast<std::ptrdiff_t>(i)].text;
    if (malformed_item_ && *malformed_item_ == i - first) {
      // The first comma outside a text: the one between the first two
      // members of an object written without spaces.
      bool in_text = false;
      for (std::size_t c = 0; c < text.size(); ++c) {
        // An escaped quote must not end the text, so the character after a backslash is passed
        // over.
        if (text[c] == '\\' && in_text) {
          ++c;
        } else if (text[c] == '"') {
          in_text = !in_text;
        } else if (text[c] == ',' && !in_text) {
          text.erase(c, 1);
          break;
        }
      }
    }
    items += text;
  }
  HttpResponse response;
  // For 25 events and size 10 the pages round up to (25 + 9) / 10 = 3. The count is worked out
  // signed, so on page 4 the -5 becomes 0 instead of wrapping. total_text_ changes total_items
  // alone.
  response.body = fmt::format(
      R"({{"page_number":{},"page_size":{},"total_pages":{},"total_items":{},"count":{},"item_list":[{}]}})",
      page, page_size, (static_cast<std::int64_t>(window_size) + page_size - 1) / page_size,
      total_text_ ? *total_text_ : std::to_string(window_size),
      std::min<std::int64_t>(page_size,
                             std::max<std::int64_t>(0, static_cast<std::int64_t>(window_size) -
                                                           static_cast<std::int64_t>(first))),
      items);
  return response;
}

}  // namespace sim
