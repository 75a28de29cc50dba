// The OpenAccess session of one client and the conventions every REST
// request of OAApi follows: the JSON body form, the headers, the status rule
// and the rules by which answers are read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "oaapi/http/http_client.h"
#include "oaapi/timings.h"

namespace oaapi {

inline constexpr const char* kDestroyedText = "OAApi is destroyed";

inline constexpr const char* kInvalidSessionText = "Invalid Session";

// The one error recognised by its kind: the stored session is no longer
// accepted, so the next connection attempt logs in afresh.
inline base::Error InvalidSessionError() {
  return base::Error(kInvalidSessionText, base::ErrorKind::kInvalidSession);
}

inline constexpr const char* kJsonContentType = "application/json; charset=UTF-8";

// A JSON body: compact, the members of every object in ascending byte order
// of their names (nlohmann::json keeps objects sorted), invalid UTF-8
// replaced by U+FFFD rather than refused.
std::string JsonBody(const nlohmann::json& body);

// Headers of a request: Application-Id and Session-Token when given
// (non-null), Content-Type when the request has a JSON body.
http::Headers RequestHeaders(const std::string* app_id, const std::string* session_token,
                             bool json_body);

// "Reuqest error: [Code %d]. %s" with the status and the whole body.
base::Error StatusError(long status, const std::string& body);

// Only 200 is success; any other status gives StatusError.
base::Status CheckStatus(const http::Response& response);

// The application id as used: CR, LF, tab and space stripped at both ends.
std::string StripAppID(std::string_view setting);

// Unix seconds of an HTTP Date header in its one standard form, such as
// "Sun, 06 Nov 1994 08:49:37 GMT". Nothing for any other text.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// How deep the arrays and objects of an answer may nest. OnGuard's answers
// nest a few levels; a deeper answer is refused before it is built, since
// reading and walking it recurse once per level.
inline constexpr int kMaxAnswerDepth = 128;

// An answer read as one JSON object, members kept in the order sent. A body
// that is not JSON gives the reader's error, one nested deeper than
// kMaxAnswerDepth "nested deeper than 128 levels"; a valid body whose top
// level is not an object reads as an empty object.
using Object = nlohmann::ordered_json;
base::Result<Object> ParseObject(const std::string& body);

// Offers every member of `object` to `on_key`, in order; a member
// "property_value_map" holding an object is walked the same way in its
// place, so a key may stand directly in an item or inside that map.
void WalkKeys(const Object& object,
              const std::function<void(const std::string& key, const Object& value)>& on_key);

// Value setters of the key rules: a value of another JSON kind (null
// included) leaves the field as it was. A number that is not a whole number
// is truncated toward zero; one outside the signed 64-bit range is left out.
void ReadString(const Object& value, std::string& field);
void ReadInt(const Object& value, std::int64_t& field);

// Session: what every request of one client carries (session token,
// application id, base URL, API version, TLS setting, time-outs) and the
// client's end of life.
//
// Destroy is final: operations that refuse a destroyed client ask Begin
// first; requests already in flight are cancelled (they end within about a
// second with an error). Requests begun without Begin (the acknowledgement,
// which has no such check) still run after Destroy.
class Session {
 public:
  struct Params {
    std::string version;
    std::string session_id;
    std::string lnl_url;  // without a trailing "/"
    std::string host;     // host[:port] of lnl_url, for the event bridge
    bool insecure = false;
    std::string application_id;  // the setting, before stripping
    std::shared_ptr<base::Logger> logger;
    oaapi::Timings timings;
  };
  explicit Session(Params params);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Version() const { return version_; }
  const std::string& LnlUrl() const { return lnl_url_; }
  const std::string& Host() const { return host_; }
  bool Insecure() const { return insecure_; }
  base::Logger& Logger() const { return *logger_; }
  const oaapi::Timings& Timings() const { return timings_; }

  std::string SessionID() const EXCLUDES(mu_);
  void SetSessionID(std::string session_id) EXCLUDES(mu_);
  // The application id loaded last (empty before the first reload).
  std::string AppID() const EXCLUDES(mu_);
  // Loads the application id from the setting, stripped; returns it.
  std::string ReloadAppID() EXCLUDES(mu_);

  // A ticket for requests that refuse a destroyed client: "OAApi is
  // destroyed" once Destroy has begun. The ticket is taken before the check,
  // so a Destroy that comes after it cancels the requests made with it.
  base::Result<http::Canceller::Ticket> Begin() const;
  // A ticket for requests without that check.
  http::Canceller::Ticket Ticket() const { return canceller_.Take(); }
  bool Destroyed() const { return destroyed_.load(); }
  // Marks the client destroyed and cancels the requests in flight. True for
  // the first call only.
  bool Destroy();

  // Headers of a request: Application-Id (the loaded id) and Session-Token
  // when asked for, Content-Type for a JSON body.
  http::Headers Headers(bool app_id, bool session_token, bool json_body) const EXCLUDES(mu_);
  // OnGuard's present time as its answers tell it: the Date header of the
  // latest answer that carried one, moved on by the time elapsed since it
  // arrived (on the monotonic clock, so a step of this host's clock does not
  // move it). Nothing before such an answer. Whole seconds: it lags the
  // server's clock by up to a second plus the answer's travel time.
  std::optional<std::chrono::system_clock::time_point> ServerNow() const EXCLUDES(mu_);
  // Takes the server's time from an answer (Request does this for its own).
  void NoteAnswer(const http::Response& response) const EXCLUDES(mu_);

  // One request on an HTTP client of its own, cancelled with `ticket`.
  base::Result<http::Response> Request(http::Canceller::Ticket ticket, const std::string& method,
                                       const std::string& url, const http::Headers& headers,
                                       const std::optional<std::string>& body = std::nullopt) const;

 private:
  // Set at construction.
  const std::string version_;
  const std::string lnl_url_;
  const std::string host_;
  const bool insecure_;
  const std::string application_id_setting_;
  const std::shared_ptr<base::Logger> logger_;
  const oaapi::Timings timings_;
  http::Canceller canceller_;
  std::atomic<bool> destroyed_{false};

  struct ServerDate {
    std::chrono::system_clock::time_point date;
    std::chrono::steady_clock::time_point received;
  };

  mutable base::Mutex mu_;                  // guards the fields below
  std::string session_id_ GUARDED_BY(mu_);  // sent as Session-Token
  std::string app_id_ GUARDED_BY(mu_);      // sent as Application-Id
  // The Date of the latest answer that had one, and when that answer
  // arrived. Written by requests, which are otherwise const.
  mutable std::optional<ServerDate> server_date_ GUARDED_BY(mu_);
};

}  // namespace oaapi
