// OAApi: the client of the OnGuard OpenAccess interface, the only part of
// the bridge that talks to the OnGuard server. It is a small facade over the
// pieces that do the work, each with its own header: the Session (session
// token, application id, request conventions, end of life; request.h), the
// Catalogue (catalogue.h), the LiveSubscription (subscription.h), the
// EventLog (logged_events.h) and the Acknowledger (acknowledge.h).
//
// A client is made unlogged (or with a session id the daemon kept), gains a
// session through Login, may listen for events and ends with Destroy, after
// which every refusing operation answers "OAApi is destroyed". Destroy
// returns within about a second whatever the client has in flight: once it
// returns nothing of the client listens, refreshes or fetches, and REST
// requests still running on other threads end with an error. Every REST
// operation uses an HTTP client of its own (oaapi/http/http_client.h), so
// operations of different threads share no connection.
//
// Clients live in std::shared_ptr: the daemon, the acknowledge endpoint's
// request tasks and the commands all hold one. Destroy, Deprovision and
// StopListenEvents must not be called from the client's own handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "config/records.h"
#include "oaapi/acknowledge.h"
#include "oaapi/catalogue.h"
#include "oaapi/live_events.h"
#include "oaapi/logged_events.h"
#include "oaapi/request.h"
#include "oaapi/subscription.h"
#include "oaapi/timings.h"
#include "types/records.h"

namespace state {
class StateStore;
}

namespace oaapi {

class OAApi {
 public:
  ~OAApi();  // ends listening and fetches, as Destroy does
  OAApi(const OAApi&) = delete;
  OAApi& operator=(const OAApi&) = delete;

  // ---- Session, directories, end of life --------------------------------

  // Loads the application id from the ApplicationId setting, stripped of
  // CR, LF, tab and space at both ends. Never fails.
  base::Status InitAppid();
  // Logs in with a user name and password, or (any version but "1.0") with
  // an OIDC token; on success SessionID() holds the new token.
  base::Status Login(const config::LnlCredentials& credentials);
  // False without a request when there is no session; 401 is "not valid".
  base::Result<bool> IsSessionValid();
  // Needs no session: sends neither Application-Id nor Session-Token.
  base::Result<std::vector<types::LnlDirectory>> GetDirectories();
  // Stops listening and deletes the event subscription at OnGuard, ignoring
  // the outcome. The client stays usable. Nothing on a destroyed client.
  void Deprovision();
  // Stops listening, ends the fetches and cancels the requests in flight;
  // marks the client destroyed. A second call does nothing.
  void Destroy();
  bool IsDestroyed() const { return session_.Destroyed(); }

  // ---- Catalogue ---------------------------------------------------------

  // All panels, readers, alarm inputs and alarm outputs, sorted by Id.
  base::Result<std::vector<types::LnlObj>> GetAllDevices();
  // All event subtype definitions, sorted by Id.
  base::Result<std::vector<types::LnlEventType>> GetAllEventTypes();

  // ---- Alarm acknowledgement ---------------------------------------------

  // Calls AcknowledgeAlarm of Lnl_IncomingEvent; gives the whole reply body
  // on status 200.
  base::Result<std::string> GenerateAcknowledge(const AcknowledgeEvent& event);

  // ---- Live subscription -------------------------------------------------

  // Subscribes to hardware events over the event bridge; see Listening.
  // At most `waiting_bound` accepted events wait inside the client for the
  // reader; past it the listening ends (LiveSubscription::Listen).
  base::Result<Listening> ListenEvents(const std::vector<types::LnlObj>& devices,
                                       const std::vector<types::LnlEventType>& event_types,
                                       bool durable,
                                       std::size_t waiting_bound = kDefaultLiveEventsBound);
  // ListenEvents with durable false; only the queue.
  base::Result<std::shared_ptr<AlarmQueue>> TestEvents(
      const std::vector<types::LnlObj>& devices,
      const std::vector<types::LnlEventType>& event_types);
  // Stops both timers and the read loop; the result queue stays open and
  // the listening's stop token is requested.
  void StopListenEvents();
  base::Result<bool> IsSubscriptionValid();
  // Raw events waiting for dispatch (0 before any listening).
  std::size_t QueueLength() const;
  // The time of the oldest live event still on its way to the reader or
  // held by it (LiveSubscription::OldestLiveEvent).
  std::optional<std::int64_t> OldestLiveEvent() const;
  // A copy of the counters; GotEvents and FilteredEvents are reset.
  OAApiStat GetStat();
  // Live events are also counted into `totals`, which is never reset (the
  // daemon's metrics; see EventCounters::CountInto).
  void CountInto(std::shared_ptr<metrics::LiveEventCounters> totals);

  // ---- Event log ------------------------------------------------------------

  // Reads the event log of [from, to] (Unix seconds) page by page in a task
  // of its own; the queue is closed after the last block.
  base::Result<std::shared_ptr<AlarmQueue>> FetchEvents(
      const std::vector<types::LnlObj>& devices,
      const std::vector<types::LnlEventType>& event_types, std::int64_t from, std::int64_t to);
  // The alarms saved in the state store as one block; the arguments are not
  // used.
  base::Result<types::LnlAlarmBlock> GetEvents(const std::vector<types::LnlObj>& devices,
                                               const std::vector<types::LnlEventType>& event_types,
                                               std::int64_t from, std::int64_t to);

  // ---- Settings and state -----------------------------------------------

  // Where the client's few traces go (the dispatcher's line per alarm, the
  // stop traces, the state store's scan): the commands pass standard output.
  // Null (the default) discards them. Set before listening.
  void SetOutput(std::ostream* out);

  std::string SessionID() const { return session_.SessionID(); }
  std::int64_t SubId() const { return subscription_.SubId(); }
  const std::string& Version() const { return session_.Version(); }
  // Base URL without a trailing "/".
  const std::string& LnlUrl() const { return session_.LnlUrl(); }
  // host[:port] of the base URL, for the event bridge.
  const std::string& Host() const { return session_.Host(); }
  bool Insecure() const { return session_.Insecure(); }
  // The application id currently loaded (empty before the first reload).
  std::string AppID() const { return session_.AppID(); }
  const oaapi::Timings& Timings() const { return session_.Timings(); }
  // OnGuard's present time by the Date of its latest answer; nothing before
  // an answer that carried one (see Session::ServerNow).
  std::optional<std::chrono::system_clock::time_point> ServerNow() const {
    return session_.ServerNow();
  }

 private:
  friend base::Result<std::shared_ptr<OAApi>> NewOAApi(
      std::string version, std::string session_id, std::string base_url, bool insecure,
      std::shared_ptr<base::Logger> logger, std::shared_ptr<state::StateStore> state_db,
      std::int64_t sub_id, std::string application_id, oaapi::Timings timings);
  OAApi(Session::Params params, std::shared_ptr<state::StateStore> state_db, std::int64_t sub_id);

  // Set at construction. Declared in the order they depend on each other:
  // the later ones use the earlier ones and go first at destruction.
  Session session_;
  EventCounters counters_;
  Catalogue catalogue_{session_};
  Acknowledger acknowledger_{session_};
  EventLog event_log_;
  LiveSubscription subscription_;

  std::atomic<std::ostream*> out_{nullptr};  // traces; null discards
};

// Makes a client; nothing is sent. One trailing "/" of `base_url` is
// dropped and the host (with its port, when one is written) is read from
// the http or https URL. A base URL that is empty ("LnlUrl is empty") or
// has no host ("LnlUrl \"<url>\" has no host") is refused, so no client ever
// runs without a host.
base::Result<std::shared_ptr<OAApi>> NewOAApi(std::string version, std::string session_id,
                                              std::string base_url, bool insecure,
                                              std::shared_ptr<base::Logger> logger,
                                              std::shared_ptr<state::StateStore> state_db,
                                              std::int64_t sub_id, std::string application_id = "",
                                              oaapi::Timings timings = oaapi::Timings{});

// The `login` routine of the commands and the daemon: a client made from the
// configuration (Version, LnlUrl, LnlInsecure, ApplicationId), logged in
// with its Credentials. On a failed log-in the client is returned together
// with the error; when no client could be made, only the error.
struct LoginResult {
  std::shared_ptr<OAApi> api;  // null when the client could not be made
  std::optional<base::Error> error;
};
LoginResult Login(const config::Config& config, std::shared_ptr<base::Logger> logger,
                  std::shared_ptr<state::StateStore> state_db, std::int64_t sub_id,
                  oaapi::Timings timings = oaapi::Timings{});

}  // namespace oaapi
