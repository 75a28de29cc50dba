/*
 * Builds request headers and bodies, checks and parses answers, and keeps the state that a
 * client's requests share. Begin yields the ticket that Request needs; each response then passes
 * through NoteAnswer, which records the server's date for ServerNow to reckon from. One mutex
 * guards the application id, session id and server date, while the destroyed flag is atomic.
 * ReloadAppID has to run before Headers can carry the configured application id.
 */
#include "oaapi/request.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "base/nesting.h"
#include "base/text.h"

namespace oaapi {

std::string JsonBody(const nlohmann::json& body) {
  // Compact output with non-ASCII text left as it is; invalid UTF-8 becomes U+FFFD, where the
  // default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A null pointer leaves its header out, whereas an empty string still sends the header with an
// empty value.
http::Headers RequestHeaders(const std::string* app_id, const std::string* session_token,
                             bool json_body) {
  http::Headers headers;
  if (app_id != nullptr) headers.emplace_back("Application-Id", *app_id);
  if (session_token != nullptr) {
    headers.emplace_back("Session-Token", *session_token);
  }
  if (json_body) headers.emplace_back("Content-Type", kJsonContentType);
  return headers;
}

// "Reuqest" stays misspelt on purpose: operators and peers match the text
// exactly as the bridge has always written it.
base::Error StatusError(long status, const std::string& body) {
  return base::Error(fmt::format("Reuqest error: [Code {}]. {}", status, body));
}

// Only 200 passes; other 2xx codes such as 204 are errors too.
base::Status CheckStatus(const http::Response& response) {
  if (response.status != 200) {
    return base::Fail(StatusError(response.status, response.body));
  }
  return base::Ok();
}

std::string StripAppID(std::string_view setting) {
  return std::string(base::Trim(setting, "\r\n\t "));
}

// The length test comes first because the fixed offsets after it index without bounds checks. The
// weekday is not compared with the date. "Thu, 01 Jan 1970 00:01:00 GMT" gives 0 days and 1
// minute, so 60.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // IMF-fixdate, the form every server must send: fixed width, GMT.
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m]) month = m + 1;
  }
  const int day = number(5, 2), year = number(12, 4);
  const int hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
  // An unreadable day is -1, which would wrap to a huge unsigned value; it is clamped to 0 here
  // and refused below.
  const date::year_month_day ymd{date::year(year), date::month(month),
                                 date::day(static_cast<unsigned>(std::max(day, 0)))};
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month == 0 || day < 1 || year < 0 || !ymd.ok() || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Nesting is checked before any tree is built. Valid JSON that is not an object, such as an array,
// gives an empty object and no error.
base::Result<Object> ParseObject(const std::string& body) {
  if (auto st = base::CheckNesting(body, base::DocumentFormat::kJson, kMaxAnswerDepth); !st) {
    return base::Fail(st.error());
  }
  try {
    Object parsed = Object::parse(body);
    if (!parsed.is_object()) return Object::object();
    return parsed;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

// Members of a nested "property_value_map" are reported as if they stood beside it, so a key
// present in both places is reported twice. A map that is not an object is reported like any other
// key.
void WalkKeys(const Object& object,
              const std::function<void(const std::string& key, const Object& value)>& on_key) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == "property_value_map" && it.value().is_object()) {
      WalkKeys(it.value(), on_key);
      continue;
    }
    on_key(it.key(), it.value());
  }
}

// Any other type leaves the field as it was, so the caller's default stands.
void ReadString(const Object& value, std::string& field) {
  if (value.is_string()) field = value.get<std::string>();
}

// The library counts unsigned numbers as integers too, hence the explicit exclusion in the first
// branch. Values beyond the signed range leave the field unchanged.
void ReadInt(const Object& value, std::int64_t& field) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    field = value.get<std::int64_t>();
  } else if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      field = static_cast<std::int64_t>(u);
    }
  } else if (value.is_number_float()) {
    // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities fail the
    // range test, which keeps the cast defined.
    const double d = std::trunc(value.get<double>());
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      field = static_cast<std::int64_t>(d);
    }
  }
}

Session::Session(Params params)
    : version_(std::move(params.version)),
      lnl_url_(std::move(params.lnl_url)),
      host_(std::move(params.host)),
      insecure_(params.insecure),
      application_id_setting_(std::move(params.application_id)),
      logger_(std::move(params.logger)),
      timings_(params.timings),
      session_id_(std::move(params.session_id)) {}

std::string Session::SessionID() const {
  base::MutexLock lock(&mu_);
  return session_id_;
}

void Session::SetSessionID(std::string session_id) {
  base::MutexLock lock(&mu_);
  session_id_ = std::move(session_id);
}

std::string Session::AppID() const {
  base::MutexLock lock(&mu_);
  return app_id_;
}

std::string Session::ReloadAppID() {
  std::string app_id = StripAppID(application_id_setting_);
  base::MutexLock lock(&mu_);
  app_id_ = app_id;
  return app_id;
}

base::Result<http::Canceller::Ticket> Session::Begin() const {
  // The ticket is taken before the flag is read: a Destroy that falls between the two is then seen
  // by the check, whereas the reverse order could hand out a ticket taken after the cancel.
  const http::Canceller::Ticket ticket = canceller_.Take();
  if (destroyed_.load()) return base::Fail(kDestroyedText);
  return ticket;
}

bool Session::Destroy() {
  // The exchange lets just one caller through to cancel, and sets the flag first so that Begin
  // already refuses new work.
  if (destroyed_.exchange(true)) return false;
  canceller_.Cancel();
  return true;
}

http::Headers Session::Headers(bool app_id, bool session_token, bool json_body) const {
  std::string id, token;
  {
    // Both values are copied under one lock, so the headers never point at strings that another
    // thread is replacing.
    base::MutexLock lock(&mu_);
    id = app_id_;
    token = session_id_;
  }
  return RequestHeaders(app_id ? &id : nullptr, session_token ? &token : nullptr, json_body);
}

std::optional<std::chrono::system_clock::time_point> Session::ServerNow() const {
  std::optional<ServerDate> known;
  {
    base::MutexLock lock(&mu_);
    known = server_date_;
  }
  if (!known) return std::nullopt;
  // Elapsed time comes from the steady clock, so changes to the local wall clock have no effect: a
  // date of 10:00:00 received 5 seconds ago gives 10:00:05.
  const auto elapsed = std::chrono::steady_clock::now() - known->received;
  return known->date + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
}

void Session::NoteAnswer(const http::Response& response) const {
  const std::optional<std::int64_t> date = ParseHttpDate(response.date);
  // A missing or unreadable date keeps the last one known.
  if (!date) return;
  base::MutexLock lock(&mu_);
  server_date_ = ServerDate{std::chrono::system_clock::time_point(std::chrono::seconds(*date)),
                            response.received};
}

base::Result<http::Response> Session::Request(http::Canceller::Ticket ticket,
                                              const std::string& method, const std::string& url,
                                              const http::Headers& headers,
                                              const std::optional<std::string>& body) const {
  auto response = http::Request(timings_, insecure_, method, url, headers, body, ticket);
  // Error statuses count here as well, since they are still responses; judging the status is left
  // to the caller.
  if (response) NoteAnswer(*response);
  return response;
}

}  // namespace oaapi
