#include "oaapi/api.h"

#include <regex>

#include <fmt/format.h>

#include "oaapi/http/http_client.h"
#include "oaapi/request.h"
#include "state/state_db.h"

namespace oaapi {
namespace {

constexpr const char* kOpenAccess = "/api/access/onguard/openaccess";

}  // namespace

base::Result<std::shared_ptr<OAApi>> NewOAApi(
    std::string version, std::string session_id, std::string base_url,
    bool insecure, std::shared_ptr<base::Logger> logger,
    std::shared_ptr<state::StateDB> state_db, std::int64_t sub_id,
    std::string application_id, base::Timings timings) {
  if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  // The host (and port) the event bridge connects to. Without one there is
  // nothing to talk to, so such a URL is refused here rather than failing
  // later with an empty host.
  static const std::regex kHostPattern("https*://([^/]+)");
  std::smatch match;
  if (!std::regex_search(base_url, match, kHostPattern)) {
    if (base_url.empty()) return base::Fail("LnlUrl is empty");
    return base::Fail(fmt::format("LnlUrl \"{}\" has no host", base_url));
  }

  std::shared_ptr<OAApi> api(new OAApi());
  api->SessionID = std::move(session_id);
  api->Version = std::move(version);
  api->Logger = logger ? std::move(logger) : base::QuietOAApiLogger();
  api->LnlUrl = std::move(base_url);
  api->host = match[1].str();
  api->insecure = insecure;
  api->stateDB = std::move(state_db);
  api->subId = sub_id;
  api->applicationIdSetting_ = std::move(application_id);
  api->timings_ = timings;
  return api;
}

LoginResult login(const types::Config& config,
                  std::shared_ptr<base::Logger> logger,
                  std::shared_ptr<state::StateDB> state_db, std::int64_t sub_id,
                  base::Timings timings) {
  LoginResult result;
  auto api = NewOAApi(config.Version, "", config.LnlUrl, config.LnlInsecure,
                      std::move(logger), std::move(state_db), sub_id,
                      config.ApplicationId, timings);
  if (!api) {
    result.error = api.error();
    return result;
  }
  result.api = *api;
  // A configuration without credentials logs in with empty ones (an OIDC
  // log-in without token, refused on version "1.0").
  const types::LnlCredentials none;
  const types::LnlCredentials& credentials =
      config.Credentials ? *config.Credentials : none;
  if (auto st = result.api->Login(credentials); !st) result.error = st.error();
  return result;
}

OAApi::~OAApi() = default;

std::string OAApi::AppID() const {
  std::lock_guard lock(appid_mutex_);
  return appID;
}

void OAApi::reloadAppID() {
  std::lock_guard lock(appid_mutex_);
  appID = StripAppID(applicationIdSetting_);
}

base::Status OAApi::InitAppid() {
  reloadAppID();
  return base::Ok();
}

base::Status OAApi::Login(const types::LnlCredentials& credentials) {
  if (IsDestroyed()) return base::Fail(kDestroyedText);
  reloadAppID();

  nlohmann::json body;
  if (!credentials.Name.empty()) {
    body["user_name"] = credentials.Name;
    body["password"] = credentials.Password;
    body["directory_id"] = credentials.Directory_id;
  } else if (Version == "1.0") {
    return base::Fail("oidc_token does not work with v1.0");
  } else {
    body["directory_id"] = credentials.Directory_id;
    body["oidc_token"] = credentials.Oidc;
  }

  const std::string url = fmt::format(
      "{}{}/authentication?version={}", LnlUrl, kOpenAccess, Version);
  const std::string app_id = AppID();
  auto response = http::Request(timings_, insecure, "POST", url,
                                RequestHeaders(&app_id, nullptr, true),
                                JsonBody(body));
  if (!response) return tl::unexpected(response.error());
  if (auto st = CheckStatus(*response); !st) return st;

  auto object = ParseObject(response->body);
  if (!object) return tl::unexpected(object.error());
  std::string token;
  if (auto it = object->find("session_token"); it != object->end()) {
    ReadString(*it, token);
  }
  SessionID = std::move(token);
  Logger->Debug("Logged in ok");
  return base::Ok();
}

base::Result<bool> OAApi::IsSessionValid() {
  if (IsDestroyed()) return base::Fail(kDestroyedText);
  reloadAppID();
  if (SessionID.empty()) return false;

  const std::string url =
      fmt::format("{}{}/session?version={}", LnlUrl, kOpenAccess, Version);
  const std::string app_id = AppID();
  auto response = http::Request(timings_, insecure, "GET", url,
                                RequestHeaders(&app_id, &SessionID, false));
  if (!response) return tl::unexpected(response.error());
  if (response->status == 200) return true;
  if (response->status == 401) return false;
  return tl::unexpected(StatusError(response->status, response->body));
}

base::Result<std::vector<types::LnlDirectory>> OAApi::GetDirectories() {
  if (IsDestroyed()) return base::Fail(kDestroyedText);
  reloadAppID();

  const std::string url =
      fmt::format("{}{}/directories?version={}", LnlUrl, kOpenAccess, Version);
  auto response = http::Request(timings_, insecure, "GET", url,
                                RequestHeaders(nullptr, nullptr, false));
  if (!response) return tl::unexpected(response.error());
  if (auto st = CheckStatus(*response); !st) return tl::unexpected(st.error());
  auto object = ParseObject(response->body);
  if (!object) return tl::unexpected(object.error());

  std::vector<types::LnlDirectory> directories;
  auto list = object->find("item_list");
  if (list == object->end() || !list->is_array()) return directories;
  for (const Object& item : *list) {
    types::LnlDirectory directory;
    WalkKeys(item, [&](const std::string& key, const Object& value) {
      if (key == "ID") ReadString(value, directory.Id);
      else if (key == "Name") ReadString(value, directory.Name);
    });
    directories.push_back(std::move(directory));
  }
  return directories;
}

void OAApi::Deprovision() {
  if (IsDestroyed()) return;
  StopListenEvents();
  const std::string url =
      fmt::format("{}{}/event_subscriptions/{}?version=1.0", LnlUrl,
                  kOpenAccess, subId.load());
  const std::string app_id = AppID();
  // The outcome does not matter: a subscription OnGuard no longer has is as
  // good as a deleted one.
  (void)http::Request(timings_, insecure, "DELETE", url,
                      RequestHeaders(&app_id, &SessionID, false));
}

void OAApi::Destroy() {
  if (isDestroyed.exchange(true)) return;
  StopListenEvents();
}

}  // namespace oaapi
