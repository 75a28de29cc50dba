// OnGuardSim: a simulated OnGuard OpenAccess server for tests and the demo,
// real HTTPS on loopback (HttpsServer, self-signed certificate made at
// start). It answers the REST requests the bridge sends: log-in and session
// check, directories, paged instances of the five catalogue types, event
// subscription check and deletion, and method execution (alarm
// acknowledgement). Every request is recorded for tests to inspect.
//
// Its data (accounts, sessions, directories, instances, subscriptions, the
// acknowledgement reply) may be set at any time, also while it runs. Faults
// make chosen requests fail: any status with any body, a body that is not
// JSON, a slow answer or a closed connection. Its clock (the Date header of
// every answer) may run ahead or behind: server().SetClockOffset. The event bridge and the event
// log register their own routes on server() before Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "onguard/event_bridge_sim.h"
#include "onguard/event_log_sim.h"
#include "onguard/https_server.h"

namespace sim {

// A fault: the next `times` requests (after `skip` matching ones) whose
// method matches and whose target (path and query) contains `target_part`
// get `response` instead of their normal answer. times < 0: for ever.
struct OnGuardFault {
  std::string method = "*";
  std::string target_part;
  HttpResponse response;
  int skip = 0;
  int times = 1;
};

class OnGuardSim {
 public:
  // The paths the bridge uses, below the OpenAccess root.
  static constexpr const char* kRoot = "/api/access/onguard/openaccess";

  OnGuardSim();
  ~OnGuardSim();
  OnGuardSim(const OnGuardSim&) = delete;
  OnGuardSim& operator=(const OnGuardSim&) = delete;

  // For the event bridge and the event log: register routes before Start.
  HttpsServer& server() { return server_; }
  // The event bridge hub and the event log (their routes are registered).
  EventBridgeSim& bridge() { return bridge_; }
  EventLogSim& event_log() { return event_log_; }

  base::Status Start(std::uint16_t port = 0);
  void Stop();
  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::string HostPort() const { return server_.HostPort(); }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  void ClearRequests() { server_.ClearRequests(); }

  // ---- Accounts and sessions -------------------------------------------
  // A user that may log in with this password (and directory id, when not
  // empty). Logging in gives a new session token.
  void AddUser(const std::string& name, const std::string& password,
               const std::string& directory_id = "");
  // An OIDC token that may log in (version other than "1.0").
  void AddOidcToken(const std::string& token);
  // When set, every request but the directory list must carry this
  // Application-Id; others get 401.
  void RequireApplicationId(const std::string& app_id);
  // A valid session without a log-in.
  std::string IssueSession();
  bool HasSession(const std::string& token) const;
  void EndAllSessions();

  // ---- Catalogue --------------------------------------------------------
  // Directory objects as OnGuard lists them ("property_value_map" with "ID"
  // and "Name").
  void SetDirectories(std::vector<nlohmann::json> items);
  // The items of an instance type ("Lnl_Panel", ...) as they are sent.
  void SetInstances(const std::string& type_name, std::vector<nlohmann::json> items);
  // One page as the server sends it ("total_items", "item_list").
  nlohmann::json InstancesPage(const std::string& type_name, std::int64_t page,
                               std::int64_t page_size) const;
  // Items in OnGuard's form, the values inside "property_value_map".
  static nlohmann::json Directory(const std::string& id, const std::string& name);
  static nlohmann::json Panel(std::int64_t id, const std::string& name);
  static nlohmann::json Reader(std::int64_t panel, std::int64_t reader, const std::string& name);
  static nlohmann::json AlarmInput(std::int64_t panel, std::int64_t alarm_panel, std::int64_t input,
                                   const std::string& name);
  static nlohmann::json AlarmOutput(std::int64_t panel, std::int64_t alarm_panel,
                                    std::int64_t output, const std::string& name);
  static nlohmann::json EventSubtype(std::int64_t type, std::int64_t subtype,
                                     const std::string& description);

  // ---- Event subscriptions ------------------------------------------------
  std::int64_t AddSubscription();  // a new id
  void AddSubscription(std::int64_t id);
  bool HasSubscription(std::int64_t id) const;
  std::set<std::int64_t> Subscriptions() const;

  // ---- Method execution (alarm acknowledgement) -----------------------
  // The answer to execute_method; by default 200 with
  // {"out_parameter_value_map":{"SimultaneousAckStatus":1}}.
  void SetExecuteMethodReply(int status, std::string body);

  // ---- Faults and overrides --------------------------------------------
  void AddFault(OnGuardFault fault);
  void ClearFaults();
  // Called first for every REST request of this sim; an answer given
  // replaces the normal one.
  using Override = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  void SetOverride(Override override_fn);

 private:
  HttpResponse Handle(const HttpRequest& request);
  std::optional<HttpResponse> TakeFault(const HttpRequest& request);
  // Unless the request carries a valid session and Application-Id, the 401
  // answer.
  std::optional<HttpResponse> CheckAccess(const HttpRequest& request, bool needs_session);
  HttpResponse Authenticate(const HttpRequest& request);
  HttpResponse Session(const HttpRequest& request);
  HttpResponse Directories(const HttpRequest& request);
  HttpResponse Instances(const HttpRequest& request);
  HttpResponse EventSubscription(const HttpRequest& request);
  HttpResponse ExecuteMethod(const HttpRequest& request);

  // First, so it is destroyed last: members added beside it may hold its
  // WebSocket handles. The destructor stops it before any data goes.
  HttpsServer server_;
  EventBridgeSim bridge_{server_};
  EventLogSim event_log_{server_};

  mutable std::mutex data_mutex_;  // guards every field below
  struct User {
    std::string password;
    std::string directory_id;
  };
  std::map<std::string, User> users_;
  std::set<std::string> oidc_tokens_;
  std::string required_app_id_;
  std::set<std::string> sessions_;
  std::uint64_t next_session_ = 1;
  std::vector<nlohmann::json> directories_;
  std::map<std::string, std::vector<nlohmann::json>> instances_;
  std::set<std::int64_t> subscriptions_;
  std::int64_t next_subscription_ = 100;
  int execute_status_ = 200;
  std::string execute_body_ = R"({"out_parameter_value_map":{"SimultaneousAckStatus":1}})";
  std::vector<OnGuardFault> faults_;
  Override override_;
};

}  // namespace sim
