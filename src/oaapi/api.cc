#include "oaapi/api.h"

#include <fmt/format.h>

#include "oaapi/http/http_client.h"
#include "oaapi/loggers.h"
#include "state/state_store.h"

namespace oaapi {
namespace {

// Goes between LnlUrl(), which is kept without its trailing slash, and the endpoint name, whose
// leading slash is in each format string.
constexpr const char* kOpenAccess = "/api/access/onguard/openaccess";

}  // namespace

base::Result<std::shared_ptr<OAApi>> NewOAApi(std::string version, std::string session_id,
                                              std::string base_url, bool insecure,
                                              std::shared_ptr<base::Logger> logger,
                                              std::shared_ptr<state::StateStore> state_db,
                                              std::int64_t sub_id, std::string application_id,
                                              Timings timings) {
  if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  // The host (and port) the event bridge connects to. Without one there is
  // nothing to talk to, so such a URL is refused here rather than failing
  // later with an empty host.
  if (base_url.empty()) return base::Fail("LnlUrl is empty");
  std::optional<std::string> host = http::UrlHostPort(base_url);
  if (!host) return base::Fail(fmt::format("LnlUrl \"{}\" has no host", base_url));

  Session::Params params;
  params.version = std::move(version);
  params.session_id = std::move(session_id);
  params.lnl_url = std::move(base_url);
  params.host = std::move(*host);
  params.insecure = insecure;
  params.application_id = std::move(application_id);
  params.logger = logger ? std::move(logger) : QuietLogger();
  params.timings = timings;
  return std::shared_ptr<OAApi>(new OAApi(std::move(params), std::move(state_db), sub_id));
}

LoginResult Login(const config::Config& config, std::shared_ptr<base::Logger> logger,
                  std::shared_ptr<state::StateStore> state_db, std::int64_t sub_id,
                  Timings timings) {
  LoginResult result;
  auto api = NewOAApi(config.Version, "", config.LnlUrl, config.LnlInsecure, std::move(logger),
                      std::move(state_db), sub_id, config.ApplicationId, timings);
  if (!api) {
    result.error = api.error();
    return result;
  }
  result.api = *api;
  // A configuration without credentials logs in with empty ones (an OIDC
  // log-in without token, refused on version "1.0").
  const config::LnlCredentials none;
  const config::LnlCredentials& credentials = config.Credentials ? *config.Credentials : none;
  if (auto st = result.api->Login(credentials); !st) result.error = st.error();
  return result;
}

OAApi::OAApi(Session::Params params, std::shared_ptr<state::StateStore> state_db,
             std::int64_t sub_id)
    : session_(std::move(params)),
      event_log_(session_, counters_, std::move(state_db)),
      subscription_(session_, counters_, sub_id) {}

// After an earlier Destroy() the session call has nothing left to do, and its result is ignored
// because the member destructors run in either case.
OAApi::~OAApi() {
  // Requests in flight end; the subscription and the event log, declared
  // last, stop next and wait for their tasks.
  session_.Destroy();
}

// The pointer is kept twice, here for GetEvents and in the subscription for its own traces. The
// stream is not owned, so it must outlive its use by both.
void OAApi::SetOutput(std::ostream* out) {
  out_.store(out);
  subscription_.SetOutput(out);
}

base::Status OAApi::InitAppid() {
  session_.ReloadAppID();
  return base::Ok();
}

base::Status OAApi::Login(const config::LnlCredentials& credentials) {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  session_.ReloadAppID();

  nlohmann::json body;
  if (!credentials.Name.empty()) {
    body["user_name"] = credentials.Name;
    body["password"] = credentials.Password;
    body["directory_id"] = credentials.Directory_id;
  } else if (session_.Version() == "1.0") {
    return base::Fail("oidc_token does not work with v1.0");
  } else {
    body["directory_id"] = credentials.Directory_id;
    body["oidc_token"] = credentials.Oidc;
  }

  const std::string url = fmt::format("{}{}/authentication?version={}", session_.LnlUrl(),
                                      kOpenAccess, session_.Version());
  auto response =
      session_.Request(*ticket, "POST", url, session_.Headers(true, false, true), JsonBody(body));
  if (!response) return base::Fail(response.error());
  if (auto st = CheckStatus(*response); !st) return st;

  auto object = ParseObject(response->body);
  if (!object) return base::Fail(object.error());
  std::string token;
  if (auto it = object->find("session_token"); it != object->end()) {
    ReadString(*it, token);
  }
  session_.SetSessionID(std::move(token));
  session_.Logger().Debug("Logged in ok");
  return base::Ok();
}

base::Result<bool> OAApi::IsSessionValid() {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  session_.ReloadAppID();
  if (session_.SessionID().empty()) return false;

  const std::string url =
      fmt::format("{}{}/session?version={}", session_.LnlUrl(), kOpenAccess, session_.Version());
  auto response = session_.Request(*ticket, "GET", url, session_.Headers(true, true, false));
  if (!response) return base::Fail(response.error());
  if (response->status == 200) return true;
  if (response->status == 401) return false;
  return base::Fail(StatusError(response->status, response->body));
}

base::Result<std::vector<types::LnlDirectory>> OAApi::GetDirectories() {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  session_.ReloadAppID();

  const std::string url = fmt::format("{}{}/directories?version={}", session_.LnlUrl(), kOpenAccess,
                                      session_.Version());
  auto response = session_.Request(*ticket, "GET", url, session_.Headers(false, false, false));
  if (!response) return base::Fail(response.error());
  if (auto st = CheckStatus(*response); !st) return base::Fail(st.error());
  auto object = ParseObject(response->body);
  if (!object) return base::Fail(object.error());

  std::vector<types::LnlDirectory> directories;
  auto list = object->find("item_list");
  if (list == object->end() || !list->is_array()) return directories;
  for (const Object& item : *list) {
    types::LnlDirectory directory;
    WalkKeys(item, [&](const std::string& key, const Object& value) {
      if (key == "ID")
        ReadString(value, directory.Id);
      else if (key == "Name")
        ReadString(value, directory.Name);
    });
    directories.push_back(std::move(directory));
  }
  return directories;
}

// Listening ends before the DELETE, so the client no longer works with the subscription it
// removes. The application id is not reloaded here: the request carries the one loaded last.
void OAApi::Deprovision() {
  auto ticket = session_.Begin();
  if (!ticket) return;
  subscription_.Stop();
  const std::string url = fmt::format("{}{}/event_subscriptions/{}?version=1.0", session_.LnlUrl(),
                                      kOpenAccess, subscription_.SubId());
  // The outcome does not matter: a subscription OnGuard no longer has is as
  // good as a deleted one.
  (void)session_.Request(*ticket, "DELETE", url, session_.Headers(true, true, false));
}

// Only the first caller gets true from the session and does the stopping. A concurrent second
// caller returns at once, without waiting for the first to finish.
void OAApi::Destroy() {
  // Marked first: a listening being set up on another thread checks the
  // mark when it installs itself, so the stop below either finds it or it
  // refuses to start.
  if (!session_.Destroy()) return;
  subscription_.Stop();
  event_log_.StopAll();
}

base::Result<std::vector<types::LnlObj>> OAApi::GetAllDevices() {
  return catalogue_.GetAllDevices();
}

base::Result<std::vector<types::LnlEventType>> OAApi::GetAllEventTypes() {
  return catalogue_.GetAllEventTypes();
}

base::Result<std::string> OAApi::GenerateAcknowledge(const AcknowledgeEvent& event) {
  return acknowledger_.Acknowledge(event);
}

base::Result<Listening> OAApi::ListenEvents(const std::vector<types::LnlObj>& devices,
                                            const std::vector<types::LnlEventType>& event_types,
                                            bool durable, std::size_t waiting_bound) {
  return subscription_.Listen(devices, event_types, durable, waiting_bound);
}

base::Result<std::shared_ptr<AlarmQueue>> OAApi::TestEvents(
    const std::vector<types::LnlObj>& devices,
    const std::vector<types::LnlEventType>& event_types) {
  auto listening = subscription_.Listen(devices, event_types, false);
  if (!listening) return base::Fail(listening.error());
  return listening->queue;
}

void OAApi::StopListenEvents() { subscription_.Stop(); }

base::Result<bool> OAApi::IsSubscriptionValid() { return subscription_.IsValid(); }

std::size_t OAApi::QueueLength() const { return subscription_.QueueLength(); }

std::optional<std::int64_t> OAApi::OldestLiveEvent() const {
  return subscription_.OldestLiveEvent();
}

// Reading consumes the two reset counters: after 5 events one call reports GotEvents 5 and the
// next reports 0, so two periodic readers would each see only part.
OAApiStat OAApi::GetStat() { return counters_.Take(); }

void OAApi::CountInto(std::shared_ptr<metrics::LiveEventCounters> totals) {
  counters_.CountInto(std::move(totals));
}

base::Result<std::shared_ptr<AlarmQueue>> OAApi::FetchEvents(
    const std::vector<types::LnlObj>& devices, const std::vector<types::LnlEventType>& event_types,
    std::int64_t from, std::int64_t to) {
  return event_log_.Fetch(devices, event_types, from, to);
}

base::Result<types::LnlAlarmBlock> OAApi::GetEvents(const std::vector<types::LnlObj>&,
                                                    const std::vector<types::LnlEventType>&,
                                                    std::int64_t, std::int64_t) {
  // Loaded once, so that the null check and the use see the same pointer even if SetOutput runs in
  // between.
  std::ostream* out = out_.load();
  if (out != nullptr) return event_log_.SavedAlarms(*out);
  std::ostream discard(nullptr);  // a stream without a buffer writes nothing
  return event_log_.SavedAlarms(discard);
}

}  // namespace oaapi
