// The daemon's lifecycle: loading, the connection loop with its resume and
// fresh-login attempts, the teardown of a failed subscription, the periodic
// save, Destroy and Deprovision.
#include "daemon/daemon.h"

#include <utility>

#include <fmt/format.h>

#include "ack/endpoint.h"
#include "base/executor.h"
#include "base/notify.h"
#include "config/config.h"
#include "daemon/memory_release.h"
#include "oaapi/api.h"
#include "oaapi/loggers.h"
#include "state/state_db.h"
#include "state/state_store.h"
#include "zenthra/qorv_lenel_helper.h"
#include "zenthra/zenthra.h"

namespace daemons {

const char* StateName(State state) {
  switch (state) {
    case State::kIdle: return "StateIdle";
    case State::kConnecting: return "StateConnecting";
    case State::kRecieving: return "StateRecieving";
    case State::kDestroyed: return "StateDestroyed";
    case State::kRecievingA: return "StateRecievingA";
  }
  return "State?";
}

bool IsReceiving(State state) { return state == State::kRecieving || state == State::kRecievingA; }

std::shared_ptr<base::Logger> DaemonLogger(std::shared_ptr<base::Logger> log,
                                           const std::string& conf_path) {
  return base::Logger::WithJournalFields(std::move(log), {{kConfJournalField, conf_path}});
}

namespace {

// Releases this daemon's reference of a pooled client, and only that: a
// connection that other daemons share stays theirs (the pool ends it with
// its last reference), and a client that a newer one replaced in the pool
// releases nothing of the newer.
template <typename Client>
void Release(const std::shared_ptr<Client>& client) {
  if (client) client->Destroy();
}

}  // namespace

Daemon::Daemon(config::Config config) : Daemon(std::move(config), Options{}) {}

Daemon::Daemon(config::Config config, Options options)
    : config_(std::move(config)),
      timings_(options.timings),
      settings_(options.settings),
      log_(options.log ? options.log : base::MainLogger()),
      oaapi_log_(options.oaapi_log ? options.oaapi_log : oaapi::QuietLogger()),
      notify_service_(options.notify_service),
      grpc_(config_.ZenthraUrl.rfind("grpc", 0) == 0),
      registry_(options.metrics ? options.metrics : metrics::Registry::Process()),
      wall_clock_(options.wall_clock ? options.wall_clock
                                     : [] { return std::chrono::system_clock::now(); }),
      open_store_(std::move(options.open_store)),
      on_fenced_(std::move(options.on_fenced)),
      connect_at_once_(options.connect_at_once) {
  {
    base::MutexLock lock(&save_link_->mu);
    save_link_->daemon = this;
  }
  registration_ = metrics::Registry::Register(
      registry_, options.metrics_conf, [this] { return QueueLengthNow(); },
      [this] { return StatusDetailsNow(); });
  metrics_ = &registration_->metrics();
}

std::int64_t Daemon::QueueLengthNow() const {
  std::shared_ptr<oaapi::OAApi> api;
  {
    base::MutexLock lock(&mu_);
    if (!IsReceiving(state_)) return 0;
    api = api_;
  }
  return api ? static_cast<std::int64_t>(api->QueueLength()) : 0;
}

metrics::SiteDetails Daemon::StatusDetailsNow() const { return {AckAddress(), AckPort()}; }

std::string Daemon::WithoutSecrets(std::string text) const {
  std::string session;
  {
    base::MutexLock lock(&mu_);
    session = data_.ApiSessionID;
  }
  const std::string* secrets[] = {&session, &config_.AckToken,
                                  config_.Credentials ? &config_.Credentials->Password : nullptr};
  for (const std::string* secret : secrets) {
    if (secret == nullptr || secret->empty()) continue;
    for (std::size_t at = text.find(*secret); at != std::string::npos;
         at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

Daemon::~Daemon() {
  // A daemon whose load failed is given up as it stands, in StateConnecting:
  // its error is the last word (the `daemon` command logs it and exits).
  // It holds nothing but its place in the metrics. Directory mode destroys
  // such a daemon itself.
  bool load_failed;
  {
    base::MutexLock lock(&mu_);
    load_failed = load_failed_ && state_ == State::kConnecting;
  }
  if (load_failed) {
    registration_->Close();
  } else {
    Destroy();
  }
  {
    // A save still queued finds no daemon; one under way has ended.
    base::MutexLock lock(&save_link_->mu);
    save_link_->daemon = nullptr;
  }
  if (control_.joinable()) control_.join();
}

State Daemon::state() const {
  base::MutexLock lock(&mu_);
  return state_;
}

state::DaemonState Daemon::Data() const {
  base::MutexLock lock(&mu_);
  return data_;
}

bool Daemon::IsDestroyed() const { return state() == State::kDestroyed; }

std::optional<base::Error> Daemon::FenceError() const {
  base::MutexLock lock(&mu_);
  return fenced_;
}

void Daemon::SetStateLocked(State state) {
  state_ = state;
  registration_->SetState(static_cast<int>(state));
  log_->Info("State = {}", StateName(state));
  if (notify_service_) base::NotifyStatus(StateName(state));
}

// ---- Start -------------------------------------------------------------------

base::Status Daemon::Start() {
  {
    base::MutexLock lock(&mu_);
    if (state_ != State::kIdle) return base::Ok();
    SetStateLocked(State::kConnecting);
  }
  if (auto st = Load(); !st) {
    base::MutexLock lock(&mu_);
    load_failed_ = true;
    return st;
  }
  RunConnectionLoop();
  return base::Ok();
}

void Daemon::StartInBackground() {
  control_ = std::jthread([this] {
    base::Status st = Start();
    base::MutexLock lock(&run_mutex_);
    run_result_ = std::move(st);
  });
}

base::Status Daemon::Wait() {
  if (control_.joinable()) control_.join();
  base::MutexLock lock(&run_mutex_);
  return run_result_;
}

base::Status Daemon::Load() {
  auto event_maps = config::LoadEvents(config_.AlarmsUrl, log_);
  if (!event_maps) return base::Fail(event_maps.error());
  auto device_maps = config::LoadDevices(config_.DevicesUrl, log_);
  if (!device_maps) return base::Fail(device_maps.error());
  for (const types::DeviceMap& m : *device_maps) {
    if (m.LenelObj) devices_[m.LenelObj->Id] = m;
  }
  for (const types::EventMap& m : *event_maps) {
    if (m.LnlEvent) events_[m.LnlEvent->Id] = m;
  }
  for (const auto& [id, m] : devices_) device_list_.push_back(*m.LenelObj);
  for (const auto& [id, m] : events_) event_type_list_.push_back(*m.LnlEvent);

  base::Result<std::shared_ptr<state::StateStore>> store;
  if (open_store_) {
    store = open_store_(config_);
    if (store && !*store) store = base::Fail("the state store could not be opened");
  } else {
    auto state_dir = config::StateDirectory(config_.StateUrl);
    if (!state_dir) return base::Fail(state_dir.error());
    store = state::NewStateDB(*state_dir, log_);
  }
  if (!store) return base::Fail(store.error());
  auto data = (*store)->GetDaemonState();
  if (!data) {
    // A failed load keeps nothing open.
    (*store)->Destroy();
    return base::Fail(data.error());
  }
  {
    base::MutexLock lock(&mu_);
    if (state_ != State::kDestroyed) {
      store_ = *store;
      data_ = *data;
      metrics_->last_confirmed.store(data_.LastMessageTimestamp, std::memory_order_relaxed);
      store->reset();
    }
  }
  if (*store) (*store)->Destroy();  // destroyed while loading
  return base::Ok();
}

// ---- Connection loop -------------------------------------------------------------

bool Daemon::SleepUnlessDestroyed(std::chrono::milliseconds d) {
  const std::stop_token stop = destroyed_.get_token();
  const auto deadline = std::chrono::steady_clock::now() + d;
  base::MutexLock lock(&sleep_mutex_);
  // Nothing signals sleep_cv_; a spurious wake-up sleeps on.
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (!sleep_cv_.WaitFor(&sleep_mutex_, stop, left)) break;
  }
  return !stop.stop_requested();
}

void Daemon::RunConnectionLoop() {
  bool fresh = false;
  // Until the first attempt that asks OnGuard: a resume attempt that found
  // no stored session hands over to the fresh log-in at once as well.
  bool at_once = connect_at_once_;
  for (;;) {
    // While connecting, each attempt (bounded by its own time limits) feeds
    // the watchdog; while subscribed, the periodic save does.
    if (notify_service_) base::NotifyWatchdog();
    registry_->Beat();
    if (at_once) {
      log_->Info("Connecting at once");
      if (IsDestroyed()) return;
    } else {
      // The line says 5s whatever connect_wait is set to (5 s by default):
      // its text is the one operators know, not a report of the setting.
      log_->Info("Waiting 5s before connect");
      if (!SleepUnlessDestroyed(timings_.connect_wait) || IsDestroyed()) return;
    }
    const AttemptResult r = fresh ? LogInAfresh() : ResumeSession();
    if (r.attempt != Attempt::kNeedFreshLogin) at_once = false;
    switch (r.attempt) {
      case Attempt::kStopped: return;
      case Attempt::kNeedFreshLogin: fresh = true; break;
      case Attempt::kFailed:
        if (!OnConnectError(r.error)) return;
        fresh = r.error.Is(base::ErrorKind::kInvalidSession);
        break;
      case Attempt::kReady:
        if (OnListenEvents() == RunEnd::kEnded) return;
        fresh = false;
        break;
    }
  }
}

base::Status Daemon::InitZenthra() {
  auto client = zenthra::NewZenthraClient(config_.ZenthraUrl, timings_.zenthra);
  if (!client) return base::Fail(client.error());
  if (!InstallClient(&Daemon::zenthra_, *client)) return base::Fail("the daemon is destroyed");
  auto helper = zenthra::NewQorvLenelHelper(
      zenthra::HelperAddress(settings_.helper_host, settings_.helper_port), timings_.zenthra);
  if (!helper) return base::Fail(helper.error());
  if (!InstallClient(&Daemon::helper_, *helper)) return base::Fail("the daemon is destroyed");
  return base::Ok();
}

template <typename Client>
bool Daemon::InstallClient(std::shared_ptr<Client> Daemon::*slot,
                           const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> old;
  bool installed = false;
  {
    base::MutexLock lock(&mu_);
    if (state_ != State::kDestroyed) {
      old = std::exchange(this->*slot, client);
      installed = true;
    }
  }
  // The pool may hand out the same client again, with one more reference.
  Release(old);
  if (!installed) Release(client);
  return installed;
}

bool Daemon::InstallApi(const std::shared_ptr<oaapi::OAApi>& api) {
  api->CountInto(metrics_->live);
  std::shared_ptr<oaapi::OAApi> old;
  bool installed = false;
  {
    base::MutexLock lock(&mu_);
    if (state_ != State::kDestroyed) {
      old = std::exchange(api_, api);
      installed = true;
    }
  }
  // The client of the previous connection: its subscription was stopped by
  // the teardown; destroying it ends its remaining tasks.
  if (old && old != api) old->Destroy();
  if (!installed) api->Destroy();
  return installed;
}

std::optional<Daemon::AttemptResult> Daemon::BeginAttempt(
    state::DaemonState& data, std::shared_ptr<state::StateStore>& store) {
  if (auto st = InitZenthra(); !st) {
    if (IsDestroyed()) return AttemptResult{Attempt::kStopped, {}};
    return AttemptResult{Attempt::kFailed, st.error()};
  }
  base::MutexLock lock(&mu_);
  data = data_;
  store = store_;
  return std::nullopt;
}

Daemon::AttemptResult Daemon::ResumeSession() {
  state::DaemonState data;
  std::shared_ptr<state::StateStore> store;
  if (auto ended = BeginAttempt(data, store)) return *ended;
  if (data.ApiSessionID.empty()) return {Attempt::kNeedFreshLogin, {}};
  auto api = oaapi::NewOAApi(config_.Version, data.ApiSessionID, config_.LnlUrl,
                             config_.LnlInsecure, oaapi_log_, store, data.ApiSubscriptionID,
                             config_.ApplicationId, timings_.oaapi);
  if (!api) return {Attempt::kFailed, api.error()};
  if (!InstallApi(*api)) return {Attempt::kStopped, {}};
  auto valid = (*api)->IsSessionValid();
  if (IsDestroyed()) return {Attempt::kStopped, {}};
  if (!valid) return {Attempt::kFailed, valid.error()};
  if (!*valid) return {Attempt::kFailed, oaapi::InvalidSessionError()};
  return {Attempt::kReady, {}};
}

Daemon::AttemptResult Daemon::LogInAfresh() {
  state::DaemonState data;
  std::shared_ptr<state::StateStore> store;
  if (auto ended = BeginAttempt(data, store)) return *ended;
  // The login routine (a client without session, then Login), with the
  // client installed first so that Destroy can cut a slow log-in.
  auto api = oaapi::NewOAApi(config_.Version, "", config_.LnlUrl, config_.LnlInsecure, oaapi_log_,
                             store, data.ApiSubscriptionID, config_.ApplicationId, timings_.oaapi);
  if (!api) return {Attempt::kFailed, api.error()};
  if (!InstallApi(*api)) return {Attempt::kStopped, {}};
  const config::LnlCredentials none;
  const config::LnlCredentials& credentials = config_.Credentials ? *config_.Credentials : none;
  auto st = (*api)->Login(credentials);
  if (IsDestroyed()) return {Attempt::kStopped, {}};
  if (!st) return {Attempt::kFailed, st.error()};
  {
    base::MutexLock lock(&mu_);
    data_.ApiSessionID = (*api)->SessionID();
  }
  return {Attempt::kReady, {}};
}

bool Daemon::OnConnectError(const base::Error& error) {
  log_->Error("{}", error.message());
  metrics_->connect_failures.Add();
  metrics_->Failed(WithoutSecrets(error.message()));
  return !IsDestroyed();
}

Daemon::RunEnd Daemon::BackToConnecting() {
  base::MutexLock lock(&mu_);
  if (state_ != State::kIdle && state_ != State::kConnecting) return RunEnd::kEnded;
  SetStateLocked(State::kConnecting);
  return RunEnd::kReconnect;
}

Daemon::RunEnd Daemon::TearDown(const base::Error& error, metrics::ReconnectCause cause) {
  if (OnListenEventsError(error)) metrics_->Reconnected(cause);
  return BackToConnecting();
}

bool Daemon::OnListenEventsError(const base::Error& error) {
  Tickers tickers;
  std::shared_ptr<oaapi::OAApi> api;
  std::stop_source subscription;
  {
    base::MutexLock lock(&mu_);
    if (!IsReceiving(state_)) return false;
    log_->Error("{}", error.message());
    SetStateLocked(State::kConnecting);
    tickers = std::exchange(tickers_, {});
    api = api_;
    subscription = subscription_stop_;
  }
  metrics_->Failed(WithoutSecrets(error.message()));
  subscription.request_stop();
  tickers.Stop();
  if (api) api->StopListenEvents();
  NoteTeardown();
  return true;
}

void Daemon::PostError(std::uint64_t generation, const base::Error& error) {
  std::stop_source subscription;
  {
    base::MutexLock lock(&mu_);
    if (generation != generation_ || !IsReceiving(state_)) return;
    subscription = subscription_stop_;
  }
  // One error per burst is enough: when the channel is full, the control
  // thread has plenty to act on already.
  happenings_.TrySend(Happening{generation, error});
  subscription.request_stop();
}

// ---- Periodic save and statistics report ------------------------------------------

void Daemon::Tickers::Stop() {
  if (save) save->Stop();
  if (stat) stat->Stop();
}

void Daemon::StartTickers() {
  Tickers fresh;
  fresh.save = std::make_shared<base::Ticker>(timings_.state_save_period, [this] { SaveTick(); });
  fresh.stat = std::make_shared<base::Ticker>(timings_.stat_period, [this] { StatTick(); });
  Tickers old;
  {
    base::MutexLock lock(&mu_);
    // A destroyed daemon keeps no ticker: the new ones stop at once.
    old =
        state_ == State::kDestroyed ? std::move(fresh) : std::exchange(tickers_, std::move(fresh));
  }
  old.Stop();
}

namespace {

bool SameState(const state::DaemonState& a, const state::DaemonState& b) {
  return a.ApiSessionID == b.ApiSessionID && a.ApiSubscriptionID == b.ApiSubscriptionID &&
         a.LastMessageTimestamp == b.LastMessageTimestamp;
}

}  // namespace

void Daemon::SaveTick() {
  bool post = false;
  {
    base::MutexLock lock(&mu_);
    if (state_ == State::kDestroyed || !store_) return;
    // The store already holds it: a bridge that idles for years does not
    // rewrite the same record every second. A write still queued or under
    // way (a store that does not answer) is not joined by another: the
    // next tick after it tries again.
    post = !save_posted_ && !(saved_ && SameState(*saved_, data_));
    if (post) save_posted_ = true;
  }
  if (post) {
    base::Executor::StateWrites().Post([link = save_link_] {
      std::function<void()> on_fenced;
      {
        base::MutexLock lock(&link->mu);
        if (link->daemon) on_fenced = link->daemon->PeriodicSave();
      }
      // The daemon may be gone by now: on_fenced is a copy.
      if (on_fenced) on_fenced();
    });
  }
  if (notify_service_) base::NotifyWatchdog();
  registry_->Beat();
}

std::function<void()> Daemon::PeriodicSave() {
  const Written w = WriteState();
  {
    base::MutexLock lock(&mu_);
    save_posted_ = false;
    if (w.written && w.status) saved_ = w.data;
  }
  if (!w.written || w.status) return nullptr;
  if (w.status.error().Is(base::ErrorKind::kFenced)) {
    return Fence(w.status.error()) ? on_fenced_ : nullptr;
  }
  if (!IsDestroyed()) log_->Error("Can't save state: {}", w.status.error().message());
  return nullptr;
}

Daemon::Written Daemon::WriteState() {
  base::MutexLock writing(&write_mutex_);
  Written w;
  std::shared_ptr<state::StateStore> store;
  {
    base::MutexLock lock(&mu_);
    if (state_ == State::kDestroyed || !store_) return w;
    store = store_;
    w.data = data_;
  }
  w.written = true;
  w.status = store->PutDaemonState(w.data);
  return w;
}

void Daemon::SaveStateNow() {
  const Written w = WriteState();
  if (w.written && !w.status && w.status.error().Is(base::ErrorKind::kFenced) &&
      Fence(w.status.error()) && on_fenced_) {
    // This is the control thread: on_fenced runs elsewhere.
    base::Executor::Blocking().Post(on_fenced_);
  }
}

bool Daemon::Fence(const base::Error& error) {
  {
    base::MutexLock lock(&mu_);
    if (state_ == State::kDestroyed || fenced_) return false;
    // From here on OnEvent publishes nothing.
    fenced_ = error;
  }
  log_->Error("Ownership lost: {}; stopping the daemon", error.message());
  Destroy();
  return true;
}

// ---- Destroy and Deprovision ----------------------------------------------------------

void Daemon::Destroy() {
  // Out of the readiness and the state gauges; once this returns, the
  // registry no longer asks the daemon for its queue length.
  registration_->Close();
  std::shared_ptr<oaapi::OAApi> api;
  std::shared_ptr<zenthra::ZenthraClient> client;
  std::shared_ptr<zenthra::QorvLenelHelper> helper;
  std::shared_ptr<state::StateStore> store;
  Tickers tickers;
  std::shared_ptr<ack::AcknowledgeEndpoint> endpoint;
  std::stop_source subscription;
  state::DaemonState data;
  bool fenced = false;
  {
    base::MutexLock lock(&mu_);
    if (state_ == State::kDestroyed) return;
    fenced = fenced_.has_value();
    SetStateLocked(State::kDestroyed);
    api = std::exchange(api_, nullptr);
    client = std::exchange(zenthra_, nullptr);
    helper = std::exchange(helper_, nullptr);
    store = std::exchange(store_, nullptr);
    tickers = std::exchange(tickers_, {});
    endpoint = std::exchange(endpoint_, nullptr);
    subscription = subscription_stop_;
    data = data_;
  }
  destroyed_.request_stop();
  subscription.request_stop();
  tickers.Stop();
  if (api) api->Destroy();
  // Only this daemon's references go, also while it publishes or asks the
  // helper: the connections may be shared with other daemons, which must
  // go on using them. A publish under way was cancelled by destroyed_ and
  // ends its batch at the next event (its call in flight within the reply
  // limit); when this was the last reference, the pool closes the
  // connection and that call ends at once.
  Release(client);
  Release(helper);
  if (endpoint) endpoint->Close();
  // The last confirmed time survives a restart: written after any write
  // under way, which no longer overwrites it. A store that refused a write
  // as owned elsewhere would refuse this one too.
  if (store) {
    {
      base::MutexLock writing(&write_mutex_);
      if (!fenced) (void)store->PutDaemonState(data);
    }
    store->Destroy();
  }
  NoteTeardown();
}

void Daemon::Deprovision() {
  std::shared_ptr<oaapi::OAApi> api;
  std::shared_ptr<state::StateStore> store;
  {
    base::MutexLock lock(&mu_);
    api = std::exchange(api_, nullptr);
    store = std::exchange(store_, nullptr);
  }
  if (api) {
    api->Deprovision();
    api->Destroy();
  }
  if (store) store->Deprovision();
  Destroy();
}

}  // namespace daemons
