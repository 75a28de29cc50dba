// OAApi: the client of the OnGuard OpenAccess interface, the only part of
// the bridge that talks to the OnGuard server.
//
// A client is made unlogged (or with a session id the daemon kept), gains a
// session through Login, may listen for events and ends with Destroy, after
// which every refusing operation answers "OAApi is destroyed". Every REST
// operation uses an HTTP client of its own (oaapi/http/http_client.h), so
// operations of different threads share no connection.
//
// Clients live in std::shared_ptr: the daemon, the acknowledge endpoint's
// request threads and the listening threads all hold one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "base/timings.h"
#include "oaapi/eventbridge/task_group.h"
#include "oaapi/live_events.h"
#include "types/records.h"

namespace state {
class StateDB;
}

namespace oaapi {

namespace eventbridge {
class Connection;  // the SignalR connection of the event bridge
struct Message;
}

inline constexpr const char* kDestroyedText = "OAApi is destroyed";

// The client's event counters, read and partly reset by the daemon's
// statistics report.
struct OAApiStat {
  std::chrono::system_clock::time_point StartTime{};  // listening started
  std::int64_t GotEvents = 0;       // accepted events
  std::int64_t FilteredEvents = 0;  // outside the mapped devices/event types
  std::int64_t NonHWEvents = 0;     // no complete hardware address or time
};

// The queue through which alarms reach the daemon.
using AlarmQueue = base::Channel<types::LnlAlarmBlock>;

class OAApi : public std::enable_shared_from_this<OAApi> {
 public:
  ~OAApi();
  OAApi(const OAApi&) = delete;
  OAApi& operator=(const OAApi&) = delete;

  // ---- Session, directories, end of life --------------------------------

  // Loads appID from the ApplicationId setting, stripped of CR, LF, tab and
  // space at both ends. Never fails.
  base::Status InitAppid();
  // Logs in with a user name and password, or (any version but "1.0") with
  // an OIDC token; on success SessionID holds the new token.
  base::Status Login(const types::LnlCredentials& credentials);
  // False without a request when there is no session; 401 is "not valid".
  base::Result<bool> IsSessionValid();
  // Needs no session: sends neither Application-Id nor Session-Token.
  base::Result<std::vector<types::LnlDirectory>> GetDirectories();
  // Stops listening and deletes the event subscription at OnGuard, ignoring
  // the outcome. The client stays usable.
  void Deprovision();
  // Stops listening and marks the client destroyed; a second call does
  // nothing.
  void Destroy();
  bool IsDestroyed() const { return isDestroyed.load(); }

  // ---- Catalogue ---------------------------------------------------------

  // All panels, readers, alarm inputs and alarm outputs, sorted by Id.
  base::Result<std::vector<types::LnlObj>> GetAllDevices();
  // All event subtype definitions, sorted by Id.
  base::Result<std::vector<types::LnlEventType>> GetAllEventTypes();

  // ---- Alarm acknowledgement ---------------------------------------------

  // Calls AcknowledgeAlarm of Lnl_IncomingEvent; gives the whole reply body
  // on status 200.
  base::Result<std::string> GenerateAcknowledge(
      const types::AcknowledgeEvent& event);

  // ---- Live subscription and event log ----------------------------------
  // Defined in subscription.cc and logged_events.cc.

  // Subscribes to hardware events over the event bridge and returns the
  // result queue and the subscription id known at return.
  base::Result<std::pair<std::shared_ptr<AlarmQueue>, std::int64_t>>
  ListenEvents(const std::vector<types::LnlObj>& devices,
               const std::vector<types::LnlEventType>& event_types,
               bool durable);
  // listenEvents with durable false.
  base::Result<std::shared_ptr<AlarmQueue>> TestEvents(
      const std::vector<types::LnlObj>& devices,
      const std::vector<types::LnlEventType>& event_types);
  // Stops both timers and the read loop; the result queue stays open.
  void StopListenEvents();
  base::Result<bool> IsSubscriptionValid();
  // Raw events waiting for dispatch (0 before any listening).
  std::size_t QueueLength();
  // A copy of the counters; GotEvents and FilteredEvents are reset.
  OAApiStat GetStat();
  // Reads the event log of [from, to] (Unix seconds) page by page in a task
  // of its own; the queue is closed after the last block.
  base::Result<std::shared_ptr<AlarmQueue>> FetchEvents(
      const std::vector<types::LnlObj>& devices,
      const std::vector<types::LnlEventType>& event_types, std::int64_t from,
      std::int64_t to);
  // The alarms saved in the state store as one block.
  base::Result<types::LnlAlarmBlock> GetEvents(
      const std::vector<types::LnlObj>& devices,
      const std::vector<types::LnlEventType>& event_types, std::int64_t from,
      std::int64_t to);

  // ---- Fields --------------------------------------------------------------

  std::string SessionID;  // sent as Session-Token; set by Login
  std::string Version;    // sent as the version query parameter
  std::shared_ptr<base::Logger> Logger;
  std::string LnlUrl;     // base URL without a trailing "/"

  const base::Timings& timings() const { return timings_; }
  const std::string& Host() const { return host; }
  bool Insecure() const { return insecure; }
  std::int64_t SubId() const { return subId.load(); }
  // The application id currently loaded (empty before the first reload).
  std::string AppID() const;

 private:
  friend base::Result<std::shared_ptr<OAApi>> NewOAApi(
      std::string version, std::string session_id, std::string base_url,
      bool insecure, std::shared_ptr<base::Logger> logger,
      std::shared_ptr<state::StateDB> state_db, std::int64_t sub_id,
      std::string application_id, base::Timings timings);
  OAApi() = default;

  // Reloads appID from the setting (done at the start of most operations).
  void reloadAppID();

  // ---- Live subscription and event log (private part) --------------------
  // Defined in subscription.cc and logged_events.cc. The filter and the
  // conversion (isEventFiltered, mapToAlarm) are free functions of
  // oaapi/live_events.h.
  struct ListenSession;  // one listening: result queue, filter sets, guard
  base::Result<std::pair<std::shared_ptr<AlarmQueue>, std::int64_t>>
  listenEvents(const std::vector<types::LnlObj>& devices,
               const std::vector<types::LnlEventType>& event_types,
               bool durable);
  void onBridgeMessage(const std::shared_ptr<ListenSession>& session,
                       eventbridge::Message&& message);
  void onBridgeError(const std::shared_ptr<ListenSession>& session,
                     const base::Error& error);
  void dispatch(const std::shared_ptr<ListenSession>& session);
  void refresh(const std::shared_ptr<ListenSession>& session);
  base::Status sendSubscriptionCall(eventbridge::Connection& connection,
                                    std::int64_t invocation,
                                    const std::string& method, std::int64_t id,
                                    bool durable);
  // Stops the dispatch timer and sets it aside (joined at the end).
  void forgetDispatchTimer();
  void fetchEvents(std::shared_ptr<AlarmQueue> queue, IdSet devices,
                   IdSet event_types, std::int64_t from, std::int64_t to,
                   std::stop_token stop);
  // Stops every listening and fetch task and joins them (destruction).
  void shutdownTasks();

 public:
  // Fields in the order the client is described in; those written from
  // several threads are atomic or guarded by the mutex named beside them.
  std::string host;  // host[:port] of LnlUrl, for the event bridge
  std::shared_ptr<base::Ticker> ticker;  // subscription refresh timer
  std::atomic<bool> isDestroyed{false};
  bool insecure = false;  // no certificate verification when true
 private:
  mutable std::mutex appid_mutex_;  // guards appID
  std::string appID;
 public:
  std::shared_ptr<eventbridge::Connection> signalClient;
  std::atomic<std::int64_t> subId{0};  // 0: no subscription
  OAApiStat stat;                      // guarded by statMutex
  std::mutex statMutex;
  std::shared_ptr<base::Ticker> internalEventChanTick;  // dispatch timer
  std::shared_ptr<state::StateDB> stateDB;  // only the event log reads it
  std::vector<RawEvent> internalEventChan;  // guarded by internalEventChanMtx
  std::mutex internalEventChanMtx;

 private:
  std::string applicationIdSetting_;  // ApplicationId as configured
  base::Timings timings_;

  // ---- Live subscription and event log: state -----------------------------
  // Declared last so that they go first: the tasks they own use the fields
  // above.
  std::mutex listen_mutex_;  // guards listen_, retired_, signalClient, ticker,
                             // internalEventChanTick
  std::shared_ptr<ListenSession> listen_;
  // Timers and connections stopped and forgotten, joined at the end (never
  // by the task that stopped them, which may be one of theirs).
  std::vector<std::shared_ptr<void>> retired_;
  eventbridge::TaskGroup fetch_tasks_;  // one task per FetchEvents
  struct TaskShutdown {
    OAApi* api;
    ~TaskShutdown() { api->shutdownTasks(); }
  };
  TaskShutdown task_shutdown_{this};  // last: runs first at destruction
};

// Makes a client; nothing is sent. One trailing "/" of `base_url` is
// dropped and the host is taken from "https*://([^/]+)". A base URL that is
// empty or has no host is refused, so no client ever runs without a host.
base::Result<std::shared_ptr<OAApi>> NewOAApi(
    std::string version, std::string session_id, std::string base_url,
    bool insecure, std::shared_ptr<base::Logger> logger,
    std::shared_ptr<state::StateDB> state_db, std::int64_t sub_id,
    std::string application_id = "",
    base::Timings timings = base::Timings::Defaults());

// The `login` routine of the commands and the daemon: a client made from the
// configuration (Version, LnlUrl, LnlInsecure, ApplicationId), logged in
// with its Credentials. On a failed log-in the client is returned together
// with the error; when no client could be made, only the error.
struct LoginResult {
  std::shared_ptr<OAApi> api;    // null when the client could not be made
  std::optional<base::Error> error;
};
LoginResult login(const types::Config& config,
                  std::shared_ptr<base::Logger> logger,
                  std::shared_ptr<state::StateDB> state_db,
                  std::int64_t sub_id,
                  base::Timings timings = base::Timings::Defaults());

}  // namespace oaapi
