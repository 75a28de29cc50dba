// EventLogSim: the logged-events interface of the simulated OnGuard.
//
// GET .../logged_events answers pages of the events whose time lies in the
// window of the request's filter ("timestamp >= \"...+00:00\" AND timestamp
// <= \"...+00:00\""), ordered by time, with "total_items" and "item_list".
// Events are kept as their JSON text, so tests control member order, escapes
// and odd values exactly. A filter it cannot read gets 400.
//
// Register it on the server before the server starts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "onguard/https_server.h"

namespace sim {

class EventLogSim {
 public:
  static constexpr const char* kPath = "/api/access/onguard/openaccess/logged_events";

  explicit EventLogSim(HttpsServer& server);
  EventLogSim(const EventLogSim&) = delete;
  EventLogSim& operator=(const EventLogSim&) = delete;

  // An event object as JSON text, at `time` (Unix seconds) for the window.
  void AddEvent(std::string json_text, std::int64_t time);
  void ClearEvents();
  // A typical hardware event as OnGuard logs it, at `time`.
  static std::string Event(std::int64_t controller, std::int64_t device, std::int64_t subdevice,
                           std::int64_t type, std::int64_t subtype, std::int64_t time,
                           const std::string& description = "Access Granted");

  // The answer for page `page` (1-based) instead of the normal one.
  void SetPageReply(std::int64_t page, HttpResponse reply);
  // Back to the normal answers for every page.
  void ClearPageReplies();
  // Raw text for "total_items" on every page instead of the real count
  // (e.g. "\"many\"" or a number that changes nothing but the paging).
  void SetTotalText(std::optional<std::string> text);

  // A fault: item `index` (0-based) of every page sent loses the comma
  // between its first two members, so the page is no longer JSON.
  // Nothing: pages as they should be.
  void SetMalformedItem(std::optional<std::size_t> index);

  // The window of the last request, as read from its filter.
  std::optional<std::pair<std::int64_t, std::int64_t>> LastWindow() const;

 private:
  HttpResponse Handle(const HttpRequest& request);

  mutable std::mutex mutex_;  // guards every field below
  struct Logged {
    std::int64_t time;
    std::string text;
  };
  std::vector<Logged> events_;  // in time order; one second's in the order added
  std::map<std::int64_t, HttpResponse> page_replies_;
  std::optional<std::string> total_text_;
  std::optional<std::size_t> malformed_item_;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_window_;
};

}  // namespace sim
