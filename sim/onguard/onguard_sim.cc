/*
 * Answers the simulated OpenAccess requests from data that the setters keep in memory. The
 * registered endpoints all lead to Handle, which tries the override first, then the faults, and
 * last the endpoint's own method. Each of those methods but Directories passes CheckAccess before
 * it does its work. A log-in through Authenticate yields the session token that later requests
 * must carry. Requests and setters may run on different threads, so data_mutex_ is held around
 * each access to the data; it is not recursive, so code that holds it must not call another method
 * that locks it.
 */
#include "onguard/onguard_sim.h"

#include <random>

#include <fmt/format.h>

namespace sim {
namespace {

using nlohmann::json;

// dump() throws on text that is not valid UTF-8, so names and descriptions put into the catalogue
// must be valid UTF-8.
HttpResponse Json(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Wraps the code and message in one "error" object: code "a" and message "b" give
// {"error":{"code":"a","message":"b"}}.
HttpResponse ErrorReply(int status, const std::string& code, const std::string& message) {
  return Json(status, {{"error", {{"code", code}, {"message", message}}}});
}

bool MethodMatches(const std::string& want, const std::string& got) {
  return want == "*" || want == got;
}

// A missing, non-numeric or out-of-range value gives `def`. stoll stops at the first character
// that is no digit, so "7x" gives 7.
std::int64_t ToInt(const std::optional<std::string>& text, std::int64_t def) {
  if (!text) return def;
  try {
    return std::stoll(*text);
  } catch (...) {
    return def;
  }
}

}  // namespace

// Each route goes to the same Handle, so overrides and faults apply to all endpoints alike. The
// lambdas hold `this`, so the object must stay at its address while the server runs.
OnGuardSim::OnGuardSim() {
  server_.Route("*", std::string(kRoot) + "/authentication",
                [this](const HttpRequest& r) { return Handle(r); });
  server_.Route("*", std::string(kRoot) + "/session",
                [this](const HttpRequest& r) { return Handle(r); });
  server_.Route("*", std::string(kRoot) + "/directories",
                [this](const HttpRequest& r) { return Handle(r); });
  server_.Route("*", std::string(kRoot) + "/instances",
                [this](const HttpRequest& r) { return Handle(r); });
  server_.Route("*", std::string(kRoot) + "/event_subscriptions",
                [this](const HttpRequest& r) { return Handle(r); });
  server_.Route("*", std::string(kRoot) + "/execute_method",
                [this](const HttpRequest& r) { return Handle(r); });
}

OnGuardSim::~OnGuardSim() { server_.Stop(); }

base::Status OnGuardSim::Start(std::uint16_t port) { return server_.Start(port); }
void OnGuardSim::Stop() { server_.Stop(); }

// ---- Data -------------------------------------------------------------------

void OnGuardSim::AddUser(const std::string& name, const std::string& password,
                         const std::string& directory_id) {
  // A name that exists already gets the new password and directory id. Sessions issued before stay
  // valid, since they are not tied to a user.
  std::lock_guard lock(data_mutex_);
  users_[name] = User{password, directory_id};
}

void OnGuardSim::AddOidcToken(const std::string& token) {
  std::lock_guard lock(data_mutex_);
  oidc_tokens_.insert(token);
}

void OnGuardSim::RequireApplicationId(const std::string& app_id) {
  // An empty id turns the check in CheckAccess off again.
  std::lock_guard lock(data_mutex_);
  required_app_id_ = app_id;
}

std::string OnGuardSim::IssueSession() {
  // One generator per thread: several simulated servers of one process
  // issue sessions at the same time.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(data_mutex_);
  // The counter alone makes each token of this object unique; the random part, padded to 16 hex
  // digits, differs between servers. The first token looks like sim-session-1- followed by those
  // digits.
  std::string token = fmt::format("sim-session-{}-{:016x}", next_session_++, random());
  sessions_.insert(token);
  return token;
}

bool OnGuardSim::HasSession(const std::string& token) const {
  std::lock_guard lock(data_mutex_);
  return sessions_.count(token) > 0;
}

// Requests that need a session get 401 from now on, until a new log-in or IssueSession.
// next_session_ is not reset, so an ended token is not issued again.
void OnGuardSim::EndAllSessions() {
  std::lock_guard lock(data_mutex_);
  sessions_.clear();
}

void OnGuardSim::SetDirectories(std::vector<json> items) {
  std::lock_guard lock(data_mutex_);
  directories_ = std::move(items);
}

void OnGuardSim::SetInstances(const std::string& type_name, std::vector<json> items) {
  std::lock_guard lock(data_mutex_);
  instances_[type_name] = std::move(items);
}

// Pages count from 1. An unknown type gives an empty list and a total of 0. A page below 1 or a
// page size of 0 or less also gives an empty list, but the true total is still reported.
json OnGuardSim::InstancesPage(const std::string& type_name, std::int64_t page,
                               std::int64_t page_size) const {
  std::lock_guard lock(data_mutex_);
  json list = json::array();
  std::int64_t total = 0;
  if (auto it = instances_.find(type_name); it != instances_.end()) {
    const auto& items = it->second;
    total = static_cast<std::int64_t>(items.size());
    if (page >= 1 && page_size > 0) {
      // With 5 items and a page size of 2, page 3 starts at index (3 - 1) * 2 = 4 and ends at the
      // total, so it holds one item. Page 4 would start at 6 and stays empty.
      for (std::int64_t i = (page - 1) * page_size; i < page * page_size && i < total; ++i) {
        list.push_back(items[static_cast<size_t>(i)]);
      }
    }
  }
  // total_pages rounds up: 5 items by 2 give (5 + 2 - 1) / 2 = 3; the test for a positive size
  // avoids a division by zero. Braced initialisers are evaluated from left to right, so "count"
  // must stay before "item_list", which moves the list away.
  return json{{"page_number", page},
              {"page_size", page_size},
              {"total_pages", page_size > 0 ? (total + page_size - 1) / page_size : 0},
              {"total_items", total},
              {"count", list.size()},
              {"item_list", std::move(list)},
              {"type_name", type_name}};
}

// The id is text here, while the other item builders below send their ids as numbers.
json OnGuardSim::Directory(const std::string& id, const std::string& name) {
  return {{"property_value_map", {{"ID", id}, {"Name", name}}}, {"type_name", "Lnl_Directory"}};
}
json OnGuardSim::Panel(std::int64_t id, const std::string& name) {
  return {{"property_value_map", {{"ID", id}, {"Name", name}}}, {"type_name", "Lnl_Panel"}};
}
json OnGuardSim::Reader(std::int64_t panel, std::int64_t reader, const std::string& name) {
  return {{"property_value_map", {{"PanelID", panel}, {"ReaderID", reader}, {"Name", name}}},
          {"type_name", "Lnl_Reader"}};
}
json OnGuardSim::AlarmInput(std::int64_t panel, std::int64_t alarm_panel, std::int64_t input,
                            const std::string& name) {
  return {{"property_value_map",
           {{"PanelID", panel}, {"AlarmPanelID", alarm_panel}, {"InputID", input}, {"Name", name}}},
          {"type_name", "Lnl_AlarmInput"}};
}
json OnGuardSim::AlarmOutput(std::int64_t panel, std::int64_t alarm_panel, std::int64_t output,
                             const std::string& name) {
  return {
      {"property_value_map",
       {{"PanelID", panel}, {"AlarmPanelID", alarm_panel}, {"OutputID", output}, {"Name", name}}},
      {"type_name", "Lnl_AlarmOutput"}};
}
json OnGuardSim::EventSubtype(std::int64_t type, std::int64_t subtype,
                              const std::string& description) {
  return {{"property_value_map",
           {{"TypeID", type}, {"SubtypeID", subtype}, {"Description", description}}},
          {"type_name", "Lnl_EventSubtypeDefinition"}};
}

std::int64_t OnGuardSim::AddSubscription() {
  std::lock_guard lock(data_mutex_);
  const std::int64_t id = next_subscription_++;
  subscriptions_.insert(id);
  return id;
}
// Adds an id chosen by the caller, such as one a test expects in a request. The set ignores an id
// it already holds, and next_subscription_ does not move.
void OnGuardSim::AddSubscription(std::int64_t id) {
  std::lock_guard lock(data_mutex_);
  subscriptions_.insert(id);
}
bool OnGuardSim::HasSubscription(std::int64_t id) const {
  std::lock_guard lock(data_mutex_);
  return subscriptions_.count(id) > 0;
}
std::set<std::int64_t> OnGuardSim::Subscriptions() const {
  std::lock_guard lock(data_mutex_);
  return subscriptions_;
}

// The body is kept as plain text and sent as it is, without parsing, so it may also be something
// that is not JSON.
void OnGuardSim::SetExecuteMethodReply(int status, std::string body) {
  std::lock_guard lock(data_mutex_);
  execute_status_ = status;
  execute_body_ = std::move(body);
}

void OnGuardSim::AddFault(OnGuardFault fault) {
  std::lock_guard lock(data_mutex_);
  faults_.push_back(std::move(fault));
}
void OnGuardSim::ClearFaults() {
  std::lock_guard lock(data_mutex_);
  faults_.clear();
}
// An empty function removes the override, because Handle calls it only when it is set.
void OnGuardSim::SetOverride(Override override_fn) {
  std::lock_guard lock(data_mutex_);
  override_ = std::move(override_fn);
}

// ---- Requests -----------------------------------------------------------------

std::optional<HttpResponse> OnGuardSim::TakeFault(const HttpRequest& request) {
  // Faults are tried in the order they were added, and the first one that matches and has no skips
  // left answers. Finding it and counting it down happen under one lock, so two requests at once
  // cannot both use up the same last turn.
  std::lock_guard lock(data_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!MethodMatches(it->method, request.method) ||
        request.target.find(it->target_part) == std::string::npos) {
      continue;
    }
    // A skipped request still goes on to the later faults. With skip 1 and times 1, the first
    // matching request passes this fault, the second gets its response, and the third finds it
    // gone.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied before the erase below, which destroys the fault and its response. Only a positive
    // `times` is counted down, so a negative one stays until ClearFaults.
    HttpResponse response = it->response;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return response;
  }
  return std::nullopt;
}

HttpResponse OnGuardSim::Handle(const HttpRequest& request) {
  // The override is copied and then called without the lock, so it may itself call methods of this
  // object, such as IssueSession, without a deadlock.
  Override override_fn;
  {
    std::lock_guard lock(data_mutex_);
    override_fn = override_;
  }
  if (override_fn) {
    if (auto answer = override_fn(request)) return *answer;
  }
  // Faults come before the access checks, so they also hit requests without a valid session, and
  // such requests count towards `skip` and `times`.
  if (auto fault = TakeFault(request)) return *fault;

  const std::string root = kRoot;
  const std::string& path = request.path;
  auto is = [&](const char* tail) { return path == root + tail; };
  if (is("/authentication") && request.method == "POST") return Authenticate(request);
  if (is("/session") && request.method == "GET") return Session(request);
  if (is("/directories") && request.method == "GET") return Directories(request);
  if (is("/instances") && request.method == "GET") return Instances(request);
  // rfind with position 0 tests for a prefix. The slash is part of it, so a path without an id
  // after it falls through to the 404 below, as does a known path with another method.
  if (path.rfind(root + "/event_subscriptions/", 0) == 0 &&
      (request.method == "GET" || request.method == "DELETE")) {
    return EventSubscription(request);
  }
  if (is("/execute_method") && request.method == "POST") return ExecuteMethod(request);
  return ErrorReply(404, "openaccess.general.notfound", "no such endpoint");
}

std::optional<HttpResponse> OnGuardSim::CheckAccess(const HttpRequest& request,
                                                    bool needs_session) {
  // The application id is checked first, so a request that lacks both gets the application id
  // error. The lock is released on return, which lets callers take it again.
  std::lock_guard lock(data_mutex_);
  if (!required_app_id_.empty() && request.Header("Application-Id") != required_app_id_) {
    return ErrorReply(401, "openaccess.general.invalidapplicationid",
                      "You are not licensed for OpenAccess.");
  }
  if (needs_session && sessions_.count(request.Header("Session-Token")) == 0) {
    return ErrorReply(401, "openaccess.general.invalidsession", "The session is not valid.");
  }
  return std::nullopt;
}

HttpResponse OnGuardSim::Authenticate(const HttpRequest& request) {
  if (auto refused = CheckAccess(request, false)) return *refused;
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception&) {
    return ErrorReply(400, "openaccess.general.invalidrequest", "bad body");
  }
  // A missing key or a value that is not a string reads as empty text instead of throwing.
  auto text = [&](const char* key) -> std::string {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
  };
  bool ok = false;
  {
    std::lock_guard lock(data_mutex_);
    // The presence of "user_name" alone selects the password log-in; otherwise the OIDC token
    // decides. A user stored without a directory id may log in with any directory.
    if (body.contains("user_name")) {
      auto user = users_.find(text("user_name"));
      ok = user != users_.end() && user->second.password == text("password") &&
           (user->second.directory_id.empty() || user->second.directory_id == text("directory_id"));
    } else {
      ok = oidc_tokens_.count(text("oidc_token")) > 0;
    }
  }
  if (!ok) {
    return ErrorReply(401, "openaccess.general.invalidcredentials",
                      "The user name or password is not valid.");
  }
  // Called after the block above has released data_mutex_, because IssueSession locks it again.
  const std::string token = IssueSession();
  // The expiry time is a fixed text that nothing here enforces: the session lasts until
  // EndAllSessions. The version from the query is echoed back.
  return Json(200, {{"session_token", token},
                    {"token_expiration_time", "2030-01-01T00:00:00+00:00"},
                    {"version", request.Query("version").value_or("")}});
}

HttpResponse OnGuardSim::Session(const HttpRequest& request) {
  if (auto refused = CheckAccess(request, true)) return *refused;
  return Json(200, {{"version", request.Query("version").value_or("")}});
}

// Needs neither session nor application id, so a client can list the directories before it logs
// in.
HttpResponse OnGuardSim::Directories(const HttpRequest& request) {
  std::lock_guard lock(data_mutex_);
  json list = json::array();
  for (const json& d : directories_) list.push_back(d);
  return Json(200, {{"total_items", list.size()},
                    {"item_list", std::move(list)},
                    {"version", request.Query("version").value_or("")}});
}

// Without usable paging values the reply is page 1 with up to 100 items. The lock is taken inside
// InstancesPage, so it must not be held here.
HttpResponse OnGuardSim::Instances(const HttpRequest& request) {
  if (auto refused = CheckAccess(request, true)) return *refused;
  const std::string type = request.Query("type_name").value_or("");
  const std::int64_t size = ToInt(request.Query("page_size"), 100);
  const std::int64_t page = ToInt(request.Query("page_number"), 1);
  return Json(200, InstancesPage(type, page, size));
}

HttpResponse OnGuardSim::EventSubscription(const HttpRequest& request) {
  if (auto refused = CheckAccess(request, true)) return *refused;
  const std::string prefix = std::string(kRoot) + "/event_subscriptions/";
  std::int64_t id = 0;
  try {
    // An empty, non-numeric or too large id throws and becomes a 400.
    id = std::stoll(request.path.substr(prefix.size()));
  } catch (...) {
    return ErrorReply(400, "openaccess.general.invalidrequest", "bad id");
  }
  // One lock covers both the lookup and the removal, so of two DELETE requests for the same id at
  // once, one gets 200 and the other 404.
  std::lock_guard lock(data_mutex_);
  if (subscriptions_.count(id) == 0) {
    return ErrorReply(404, "openaccess.general.notfound", "No such subscription");
  }
  if (request.method == "DELETE") {
    subscriptions_.erase(id);
    return Json(200, json::object());
  }
  return Json(200, {{"id", id}, {"is_durable", false}});
}

// The request body is not looked at: each call that passes the access check gets the reply stored
// by SetExecuteMethodReply.
HttpResponse OnGuardSim::ExecuteMethod(const HttpRequest& request) {
  if (auto refused = CheckAccess(request, true)) return *refused;
  std::lock_guard lock(data_mutex_);
  HttpResponse r;
  r.status = execute_status_;
  r.body = execute_body_;
  return r;
}

}  // namespace sim
