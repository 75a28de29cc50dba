// Daemon: one bridge between one OnGuard server and the Zenthra platform,
// run from one configuration.
//
// A daemon loads its two mapping files and its state directory, then keeps
// connecting: it obtains its Zenthra and helper clients, resumes the stored
// OpenAccess session (or logs in afresh when OnGuard no longer accepts it),
// subscribes to the hardware events of the mapped devices and event types,
// recovers the events it missed, and publishes live events until something
// fails; then it tears the subscription down and connects again, without
// limit, after the connect wait (5 s).
//
// Threads. One control loop runs the connection loop and the event loop, as
// a sequence of steps on base::WorkPool::Control(), one step at a time:
// each step runs until the loop would wait (the connect wait, or live
// events not yet there), arms what ends that wait (a timer on the shared
// executor, the queue's ready hook, the stop tokens) and returns its
// thread; what ends the wait wakes the loop, which runs its next step. A
// step that calls OnGuard or Zenthra holds its thread for the call, so a
// thousand daemons that wait hold no thread, and one that waits on a slow
// server holds up no other. Start runs the first step in the calling thread
// (the `daemon` command's main thread) and waits for the loop's end;
// StartInBackground returns at once. Nothing else tears down or connects.
// The acknowledge endpoint reports a failed acknowledgement by posting a
// happening and waking the control loop; Destroy wakes every wait of the
// control loop through a stop token. The periodic save and
// the statistics report are tickers on the shared executor; the save's
// store call runs on base::Executor::StateWrites(), one at a time per
// daemon, so a store that does not answer holds no ticker of any daemon.
//
// The state store is opened by the load: a LevelDB directory (StateUrl), or
// the one Options::open_store gives (cluster mode: etcd). A write that the
// store refuses because the site is owned elsewhere (kFenced) stops the
// daemon for good: one ERROR line, no further publish, Destroy, then
// Options::on_fenced.
//
// mu_ guards the state and the persisted DaemonState together with the
// clients the daemon holds; it is never held across a wait, a network call
// or a store call. write_mutex_ is held across each state write, so that
// the writes land in the order their copies of the state were taken.
// stat_mutex_ guards the count of handled events. Clang checks these rules
// (GUARDED_BY, REQUIRES, EXCLUDES below).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "config/records.h"
#include "daemon/conversion.h"
#include "daemon/options.h"
#include "metrics/registry.h"
#include "state/state_store.h"
#include "types/records.h"

namespace oaapi {
class OAApi;
}
namespace zenthra {
class ZenthraClient;
class QorvLenelHelper;
}  // namespace zenthra

namespace ack {
class AcknowledgeEndpoint;
}

namespace daemons {

// The daemon's states; the numbers are those the log and the state table
// of the operators' documentation use.
enum class State {
  kIdle = 1,        // made, not yet started
  kConnecting = 2,  // loading, connecting, or reconnecting after a failure
  kRecieving = 3,   // subscribed; the next batch is published confirmed
  kDestroyed = 4,   // torn down; final
  kRecievingA = 5,  // subscribed, inside the one-way window
};

// "StateIdle", "StateConnecting", "StateRecieving", "StateDestroyed",
// "StateRecievingA".
const char* StateName(State state);
// StateRecieving or StateRecievingA: subscribed.
bool IsReceiving(State state);

// The journal field naming a daemon's configuration file, so that
// `journalctl ONGUARD_BRIDGE_CONF=<path>` shows one site of many.
inline constexpr const char* kConfJournalField = "ONGUARD_BRIDGE_CONF";

// The logger for the daemon of the configuration file `conf_path`: `log`
// itself, or, when `log` writes to standard error and that is the systemd
// journal, one that sends the same lines with kConfJournalField.
std::shared_ptr<base::Logger> DaemonLogger(std::shared_ptr<base::Logger> log,
                                           const std::string& conf_path);

class Daemon {
 public:
  struct Options {
    Timings timings;
    Settings settings;
    std::shared_ptr<base::Logger> log;        // `main`; null: base::MainLogger()
    std::shared_ptr<base::Logger> oaapi_log;  // null: oaapi::QuietLogger()
    // Tell systemd (base/notify.h) READY once first subscribed, the state as
    // STATUS, and feed its watchdog: the daemon that is the whole service.
    bool notify_service = false;
    // Where the daemon registers its metrics and readiness; null: the
    // process's registry. `metrics_conf` labels them: the configuration
    // file's path in directory mode, empty for the daemon of -conf.
    std::shared_ptr<metrics::Registry> metrics;
    std::string metrics_conf;
    // This host's clock; null: std::chrono::system_clock::now. Tests move
    // it to show that nothing the daemon times depends on it stepping.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Opens the state store when the daemon loads (its error fails the
    // load); null: a LevelDB store in the directory of the configuration's
    // StateUrl.
    OpenStoreFn open_store;
    // Called once after a state write was refused because the site is
    // owned elsewhere (kFenced), when the daemon has logged it and destroyed
    // itself. Never on the control thread, and after the daemon's last use
    // of itself on that thread: it may destroy the Daemon object.
    std::function<void()> on_fenced;
    // The first connection attempt starts at once: neither the connect wait
    // before it nor the one before the fresh log-in that follows when no
    // session is stored. For a site taken over from a host that died or
    // left.
    bool connect_at_once = false;
  };

  explicit Daemon(config::Config config);
  Daemon(config::Config config, Options options);
  // Destroys the daemon (unless its load failed: that daemon is left in
  // StateConnecting, holding nothing) and waits for the control loop's end
  // (StartInBackground). Must not run inside a step of the control loop.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs the daemon in the calling thread: loads the mapping files and the
  // state store (their errors are returned) and then connects, again and
  // again, until the subscription's queue closes or the daemon is destroyed.
  // A daemon that is not idle returns at once without error.
  base::Status Start() EXCLUDES(mu_);
  // Start without waiting: the load and the loop run on the control pool.
  // Wait gives Start's result; so does `on_end`, called once on a thread of
  // the pool after the loop's last step (the daemon may be destroyed from
  // inside it). A second call while the loop runs does nothing.
  void StartInBackground(std::function<void(base::Status)> on_end = nullptr) EXCLUDES(control_mu_);
  base::Status Wait() EXCLUDES(run_mutex_, control_mu_);

  // Stops everything and releases the clients; the state is saved one last
  // time before the store closes. Returns promptly also while the control
  // thread waits or publishes. A second call does nothing.
  void Destroy() EXCLUDES(mu_);
  // Deletes the OnGuard subscription and the state directory, then Destroy.
  void Deprovision() EXCLUDES(mu_);

  // The refusal that stopped the daemon, once a state write was refused
  // because its site is owned elsewhere (kFenced).
  std::optional<base::Error> FenceError() const EXCLUDES(mu_);

  State state() const EXCLUDES(mu_);
  state::DaemonState Data() const EXCLUDES(mu_);  // a copy
  // The acknowledge endpoint's bound port; 0 while none is bound.
  std::uint16_t AckPort() const EXCLUDES(mu_);

 private:
  enum class Attempt { kReady, kNeedFreshLogin, kFailed, kStopped };
  struct AttemptResult {
    Attempt attempt;
    base::Error error;
  };
  enum class RunEnd { kReconnect, kEnded };
  // An error reported to the control thread from another thread, for the
  // subscription of one generation.
  struct Happening {
    std::uint64_t generation = 0;
    base::Error error;
  };
  // What the event loop needs of one listening: the subscription, its stop
  // token and generation, and the callbacks that wake the loop.
  struct Listening;

  // ---- Lifecycle (daemon.cc) ----------------------------------------------
  // Start's beginning, in whichever thread starts: StateConnecting and the
  // load. kRun when the control loop is to run.
  enum class Begun { kRun, kNotIdle, kLoadFailed };
  Begun Begin(base::Status& load) EXCLUDES(mu_);
  base::Status Load() EXCLUDES(mu_);
  bool IsDestroyed() const EXCLUDES(mu_);

  // ---- Control loop (daemon.cc) -------------------------------------------
  // Where the connection loop stands between two steps.
  enum class Phase {
    kBeforeWait,  // the watchdog, then the connect wait or "Connecting at once"
    kWaiting,     // the connect wait, until wait_until
    kAttempt,     // a resume or fresh-login attempt, and on success the subscription step
    kListening,   // the event loop of `listening`
  };
  // The loop's own variables. Only the running step touches them; the
  // hand-over from one step to the next goes through control_mu_.
  struct Loop {
    Phase phase = Phase::kBeforeWait;
    bool fresh = false;    // the next attempt logs in afresh
    bool at_once = false;  // no connect wait before the next attempt
    std::chrono::steady_clock::time_point wait_until{};
    std::chrono::steady_clock::time_point timer_until{};  // of the timer armed last
    std::shared_ptr<Listening> listening;                 // kListening
  };
  // How timers and queue hooks reach the daemon: the destructor clears
  // `daemon` once the loop has ended, so a late wake finds nothing.
  struct ControlLink {
    base::Mutex mu;
    Daemon* daemon GUARDED_BY(mu) = nullptr;
    void Wake() EXCLUDES(mu);
  };
  // Marks the loop running with its first step under way, and hooks the
  // destroyed_ token to Wake.
  void BeginLoop() EXCLUDES(control_mu_);
  // Has the loop's next step run: at once on the pool, or after the step
  // under way when one is.
  void Wake() EXCLUDES(control_mu_);
  // Runs steps until the loop waits (the thread goes back to the pool) or
  // ends.
  void RunSteps() EXCLUDES(control_mu_);
  // One pass of the loop; true when the loop has ended.
  bool Step() EXCLUDES(mu_, control_mu_);
  // The connect wait's timer: a wake at `until`.
  void ArmTimer(std::chrono::steady_clock::time_point until);
  // The loop has ended: the waits are released and on_end_ called.
  void EndLoop() EXCLUDES(control_mu_, run_mutex_);
  base::Status InitZenthra() EXCLUDES(mu_);
  // The resume attempt: a client with the stored session, which OnGuard
  // must still accept. kNeedFreshLogin when no session is stored.
  AttemptResult ResumeSession() EXCLUDES(mu_);
  // The fresh-login attempt: a client without session, then Login.
  AttemptResult LogInAfresh() EXCLUDES(mu_);
  // What both attempts begin with: the Zenthra clients, then a snapshot of
  // the state and the store. An AttemptResult when that already ends the
  // attempt.
  std::optional<AttemptResult> BeginAttempt(state::DaemonState& data,
                                            std::shared_ptr<state::StateStore>& store)
      EXCLUDES(mu_);
  // Logs the failed attempt; false when the loop must end (destroyed).
  bool OnConnectError(const base::Error& error) EXCLUDES(mu_);
  // After a teardown: StateConnecting again and kReconnect, so that the
  // connection loop makes a resume attempt; kEnded once destroyed.
  RunEnd BackToConnecting() EXCLUDES(mu_);
  // Tears the running subscription down; false (nothing done) unless the
  // daemon is receiving.
  bool OnListenEventsError(const base::Error& error) EXCLUDES(mu_);
  // How every failure of a running subscription ends: the teardown (which
  // logs `error`), the reconnection counted under `cause` when there was
  // something to tear down, and the way back to connecting.
  RunEnd TearDown(const base::Error& error, metrics::ReconnectCause cause) EXCLUDES(mu_);
  // Posted by other threads (the acknowledge endpoint).
  void PostError(std::uint64_t generation, const base::Error& error) EXCLUDES(mu_);
  // Stores, logs and publishes (metrics, systemd) the new state.
  void SetStateLocked(State state) REQUIRES(mu_);
  // For the metrics: the events waiting inside the current client.
  std::int64_t QueueLengthNow() const EXCLUDES(mu_);
  // For the status page: the acknowledge address and whether it listens.
  metrics::SiteDetails StatusDetailsNow() const EXCLUDES(mu_);
  // An error's text as the status page shows it: the session id, the
  // password and the acknowledge token, should a peer's text carry one,
  // replaced by "***".
  std::string WithoutSecrets(std::string text) const EXCLUDES(mu_);
  // The periodic save and the statistics report of a subscription. Both
  // are started by its subscription step, replacing any left over, and
  // stopped together by its teardown or by Destroy.
  struct Tickers {
    std::shared_ptr<base::Ticker> save;
    std::shared_ptr<base::Ticker> stat;
    void Stop();  // no tick starts once it returns
  };
  void StartTickers() EXCLUDES(mu_);
  // Hands a changed state to the state writes pool, unless a write of this
  // daemon is queued or under way there.
  void SaveTick() EXCLUDES(mu_);
  // That write, on the pool: on_fenced_ when it learnt that the site is
  // owned elsewhere (the caller runs it once it is done with the daemon).
  std::function<void()> PeriodicSave() EXCLUDES(mu_, write_mutex_);
  // Writes the state now (end of the run); nothing once the store closed.
  void SaveStateNow() EXCLUDES(mu_, write_mutex_);
  // A copy of the state written to the store, after every write taken
  // before it; nothing (written false) once destroyed.
  struct Written {
    bool written = false;
    state::DaemonState data;
    base::Status status;
  };
  Written WriteState() EXCLUDES(mu_, write_mutex_);
  // A write was refused: the site is owned elsewhere. The first refusal of
  // a daemon not yet destroyed logs it, stops publishing, destroys the
  // daemon and gives true.
  bool Fence(const base::Error& error) EXCLUDES(mu_, write_mutex_);
  // Replaces the api, releasing the one it replaces. False when destroyed.
  bool InstallApi(const std::shared_ptr<oaapi::OAApi>& api) EXCLUDES(mu_);
  // Puts a pooled client into the field `slot` (one guarded by mu_) and
  // releases the one it replaces; false, with `client` released, once
  // destroyed.
  template <typename Client>
  bool InstallClient(std::shared_ptr<Client> Daemon::*slot, const std::shared_ptr<Client>& client)
      EXCLUDES(mu_);

  // ---- Event pipeline (pipeline.cc) -----------------------------------------
  // The subscription step and the recovery. Nothing when the event loop is
  // to follow (loop_.listening is set); otherwise how the run goes on.
  std::optional<RunEnd> OnListenEvents() EXCLUDES(mu_);
  // The event loop: publishes what the subscription's queue holds. Nothing
  // when the queue is empty and the loop is to wait (a wake is armed).
  std::optional<RunEnd> EventLoop(Listening& listening) EXCLUDES(mu_, stat_mutex_);
  // After the subscription's stop token fired: a posted error tears down.
  RunEnd OnInterrupted(std::uint64_t generation) EXCLUDES(mu_);
  // `more_follows`: another batch is at hand and goes out right after this
  // one (the recovery's next logged event), so a one-way batch need not
  // push its messages out on its own.
  base::Status OnEvent(const std::vector<std::shared_ptr<types::LnlAlarm>>& alarms,
                       bool more_follows = false) EXCLUDES(mu_);
  void StatTick() EXCLUDES(mu_, stat_mutex_);
  void StartAckEndpoint(std::uint64_t generation) EXCLUDES(mu_);
  std::string AckAddress() const;

  // ---- Recovery (recovery.cc) -------------------------------------------------
  // Fetches, de-duplicates and publishes the events logged since `start`.
  // true: done; false: interrupted by the subscription's stop token.
  base::Result<bool> GetMissedEvents(std::int64_t start, std::stop_token stop)
      EXCLUDES(mu_, stat_mutex_);
  base::Result<std::vector<std::string>> GetPresentExternalIDs(
      std::int64_t from_ms, const std::vector<std::shared_ptr<types::LnlAlarm>>& alarms)
      EXCLUDES(mu_);
  // OnGuard's present second as the daemon can tell it, with how far off
  // that may be: by the Date of `api`'s latest answer (the margin), or by
  // this host's clock when OnGuard told no time (the allowance).
  struct ServerSecond {
    std::int64_t now = 0;
    std::int64_t error = 0;
  };
  ServerSecond ServerPresent(const oaapi::OAApi* api) const;

  // Set at construction.
  const config::Config config_;
  const Timings timings_;
  const Settings settings_;
  const std::shared_ptr<base::Logger> log_;
  const std::shared_ptr<base::Logger> oaapi_log_;
  const bool notify_service_;
  const bool grpc_;  // ZenthraUrl names the gRPC gateway (for the metrics)
  const std::shared_ptr<metrics::Registry> registry_;
  // Registered at the end of the constructor (its source reads the fields
  // below), unregistered by Destroy; the counters outlive both.
  std::unique_ptr<metrics::Registry::Registration> registration_;
  metrics::DaemonMetrics* metrics_ = nullptr;  // registration_'s

  // Set at construction: this host's clock (Options::wall_clock).
  const std::function<std::chrono::system_clock::time_point()> wall_clock_;
  // Set at construction: the hooks of Options.
  const OpenStoreFn open_store_;
  const std::function<void()> on_fenced_;
  const bool connect_at_once_;

  // How a save queued on the state writes pool reaches the daemon: the
  // destructor clears `daemon`, so a save still queued then does nothing,
  // and waits for one under way (mu is held across it).
  struct SaveLink {
    base::Mutex mu;
    Daemon* daemon GUARDED_BY(mu) = nullptr;
  };
  const std::shared_ptr<SaveLink> save_link_ = std::make_shared<SaveLink>();
  // Held across each state write (WriteState, Destroy's last one). Taken
  // after SaveLink::mu and before mu_.
  base::Mutex write_mutex_;

  // Filled by Load before the connection loop starts; read-only afterwards.
  DeviceTable devices_;
  EventTable events_;
  std::vector<types::LnlObj> device_list_;
  std::vector<types::LnlEventType> event_type_list_;

  // Requested by Destroy: ends every wait of the control loop.
  std::stop_source destroyed_;

  // Errors other threads report; the control loop takes them.
  base::Channel<Happening> happenings_{16};

  mutable base::Mutex mu_;  // guards every field below
  State state_ GUARDED_BY(mu_) = State::kIdle;
  // Start's load failed (the daemon stays StateConnecting and its
  // destructor leaves it so).
  bool load_failed_ GUARDED_BY(mu_) = false;
  state::DaemonState data_ GUARDED_BY(mu_);
  std::shared_ptr<oaapi::OAApi> api_ GUARDED_BY(mu_);
  std::shared_ptr<zenthra::ZenthraClient> zenthra_ GUARDED_BY(mu_);
  std::shared_ptr<zenthra::QorvLenelHelper> helper_ GUARDED_BY(mu_);
  std::shared_ptr<state::StateStore> store_ GUARDED_BY(mu_);
  // Written by the last periodic save.
  std::optional<state::DaemonState> saved_ GUARDED_BY(mu_);
  // A periodic save is queued or under way on the state writes pool.
  bool save_posted_ GUARDED_BY(mu_) = false;
  // Set by Fence: nothing is published from then on.
  std::optional<base::Error> fenced_ GUARDED_BY(mu_);
  Tickers tickers_ GUARDED_BY(mu_);
  std::shared_ptr<ack::AcknowledgeEndpoint> endpoint_ GUARDED_BY(mu_);
  std::stop_source subscription_stop_ GUARDED_BY(mu_);  // of the current subscription
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;        // counts subscription steps
  // When the current one-way window began: this host's clock as read then,
  // and the monotonic clock, which moves that reading on. So a step of this
  // host's clock neither stretches nor freezes the window.
  struct Instant {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
  };
  Instant start_recieving_a_ GUARDED_BY(mu_){};

  // The count of the statistics report.
  struct DaemonStat {
    std::int64_t HandledEvents = 0;
  };
  base::Mutex stat_mutex_;
  DaemonStat stat_ GUARDED_BY(stat_mutex_);

  base::Mutex run_mutex_;
  base::Status run_result_ GUARDED_BY(run_mutex_);

  const std::shared_ptr<ControlLink> control_link_ = std::make_shared<ControlLink>();
  Loop loop_;  // the running step's (see Loop)
  base::Mutex control_mu_;
  base::CondVar loop_ended_;                         // running_ became false
  bool running_ GUARDED_BY(control_mu_) = false;     // begun and not yet ended
  bool scheduled_ GUARDED_BY(control_mu_) = false;   // a step is posted or under way
  bool woken_ GUARDED_BY(control_mu_) = false;       // woken while a step was under way
  bool background_ GUARDED_BY(control_mu_) = false;  // StartInBackground was called
  std::function<void(base::Status)> on_end_ GUARDED_BY(control_mu_);
  // Wakes the loop when Destroy requests destroyed_; set by BeginLoop,
  // dropped by the destructor once the loop has ended.
  std::optional<std::stop_callback<std::function<void()>>> on_destroyed_;
};

}  // namespace daemons
