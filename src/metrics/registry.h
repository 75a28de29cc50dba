// Registry: the process's counters and gauges for the observability
// endpoint (/healthz, /readyz, /metrics, /status).
//
// Each daemon registers itself while it lives (Daemon's constructor to its
// Destroy) and counts into a DaemonMetrics that the registry keeps under the
// daemon's conf label for the life of the process: a daemon that directory
// mode restarts for the same configuration file counts on from where the
// previous one stopped, so counters never go back to zero.
//
// The event path only ever touches relaxed atomics of a DaemonMetrics it
// holds; the registry's lock is taken by registration, by a scrape and by
// the readiness check, never per event. The same counters, with a few
// times the daemons note, make the rows of the status page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace metrics {

class TextWriter;

// A count that only grows. Relaxed: readers want a recent value, not an
// ordering with other memory.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A Counter that also tells when it last grew (this host's clock, in
// milliseconds since the epoch; 0: never) and how much it grew in the last
// minute, for the status page. The minute is 60 one-second slots on the
// monotonic clock, each packing its second and its count into one atomic
// word, so that adding stays free of locks. Both clocks are the kernel's
// coarse ones (a few milliseconds of resolution, no system call): this is
// on the event path.
class ActivityCounter {
 public:
  void Add(std::uint64_t n = 1);
  std::uint64_t Value() const { return total_.Value(); }
  std::int64_t LastMillis() const { return last_ms_.load(std::memory_order_relaxed); }
  // What was added during the 60 seconds up to now.
  std::uint64_t LastMinute() const;

  // The same at given readings of the two clocks (wall milliseconds,
  // monotonic seconds): what Add and LastMinute do, for tests to step time.
  void AddAt(std::uint64_t n, std::int64_t wall_ms, std::int64_t second);
  std::uint64_t LastMinuteAt(std::int64_t second) const;

 private:
  static constexpr std::size_t kSlots = 60;
  Counter total_;
  std::atomic<std::int64_t> last_ms_{0};
  // Second (upper 32 bits) and count (lower 32 bits) of each slot.
  std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
};

// The live events the OpenAccess client judged, as the STAT lines name them:
// accepted ("Recieved"), outside the mapping ("Filtered"), and without a
// complete hardware address or time ("Non-Hardware"). Unlike those lines,
// never reset.
struct LiveEventCounters {
  ActivityCounter received;
  Counter filtered;
  Counter non_hardware;
};

// How a request to the acknowledge endpoint ended.
enum class AckOutcome {
  kSuccess,           // 200: OnGuard acknowledged
  kBadRequest,        // 400: the request body was rejected
  kUnreadableAnswer,  // 400: OnGuard's answer could not be read
  kNoData,            // 400: "SimultaneousAckStatus" absent or 0
  kCallFailed,        // the call failed: the endpoint closed, the daemon reconnects
  kRefusedByOnGuard,  // 404: OnGuard refused the call (4xx other than 401); no reconnection
  // Refused before anything reached OnGuard:
  kForbiddenSource,  // closed at accept: the source is not in AckAllowFrom
  kBrowserOrigin,    // 403: the request carried an Origin header
  kUnauthorized,     // 401: no or a wrong AckToken
  kConnectionLimit,  // closed at accept: too many connections, in all or from the source
  kTlsHandshake,     // closed: the TLS handshake failed (no or an unknown client certificate)
};
inline constexpr std::size_t kAckOutcomes = 11;
std::string_view AckOutcomeLabel(AckOutcome outcome);

// Why a running subscription was torn down and the daemon reconnected.
enum class ReconnectCause {
  kSubscribeFailed,      // the subscription could not be made
  kSubscriptionError,    // the subscription's queue delivered an error
  kSubscriptionStopped,  // the client ended the subscription by itself
  kRecoveryFailed,       // fetching or de-duplicating missed events failed
  kPublishFailed,        // a publish to Zenthra failed
  kAcknowledgeFailed,    // an acknowledgement call to OnGuard failed
};
inline constexpr std::size_t kReconnectCauses = 6;
std::string_view ReconnectCauseLabel(ReconnectCause cause);

// Why a host of a cluster gave a site up (cluster mode).
enum class HandoverCause {
  kHandover,       // asked for by the host it is now assigned to
  kLeaseLost,      // etcd says this host's lease is gone
  kOwnerLost,      // etcd says the site's owner key is gone or another's
  kFenced,         // the site's state write was refused: owned elsewhere
  kDeprovisioned,  // its configuration was deleted (the daemon deprovisioned it)
  kNotRunnable,    // its configuration here can no longer be read
  kStop,           // the process stops
  kFailed,         // its daemon ended by a fault here (started again later)
};
inline constexpr std::size_t kHandoverCauses = 8;
std::string_view HandoverCauseLabel(HandoverCause cause);

// What a host of a cluster counts (cluster mode; the families appear once
// `enabled` is set).
struct ClusterMetrics {
  std::atomic<bool> enabled{false};
  // Registered under a live lease: a host running no site is ready.
  std::atomic<bool> registered{false};
  std::atomic<int> etcd_reachable{0};
  std::atomic<std::int64_t> sites_owned{0};
  std::atomic<std::int64_t> hosts_alive{0};
  Counter claims_won;   // a site claimed
  Counter claims_lost;  // another host was first
  Counter registrations;
  Counter keepalive_failures;
  std::array<Counter, kHandoverCauses> handovers;

  void GaveUp(HandoverCause c) { handovers[static_cast<std::size_t>(c)].Add(); }
};

// The daemon states by their numbers (1 StateIdle .. 5 StateRecievingA).
inline constexpr int kStates = 5;
std::string_view StateLabel(int state);
inline bool IsSubscribed(int state) { return state == 3 || state == 5; }

// Everything one configuration's daemons count.
struct DaemonMetrics {
  std::shared_ptr<LiveEventCounters> live = std::make_shared<LiveEventCounters>();
  Counter published_confirmed;  // Thrift "submitAction"
  Counter published_oneway;     // Thrift "submitActionA"
  Counter published_grpc;       // gRPC "SendEvents"
  Counter publish_failures;     // batches
  Counter events_recovered;     // published by the recovery
  Counter events_present;       // skipped: the helper reported them present
  std::array<Counter, kAckOutcomes> acknowledgements;
  std::array<Counter, kReconnectCauses> reconnections;
  Counter connect_failures;  // failed connection attempts
  Counter recoveries;        // recoveries that ran to their end
  std::atomic<std::uint64_t> recovery_micros_sum{0};
  std::atomic<std::uint64_t> last_recovery_micros{0};
  std::atomic<std::int64_t> last_confirmed{0};  // seconds since the epoch

  void Acknowledged(AckOutcome o) { acknowledgements[static_cast<std::size_t>(o)].Add(); }
  void Reconnected(ReconnectCause c) {
    reconnections[static_cast<std::size_t>(c)].Add();
    last_cause_.store(static_cast<int>(c), std::memory_order_relaxed);
  }
  void Recovered(std::chrono::microseconds took);

  // For the status page: the events published to Zenthra by every way
  // (live and recovered), and the last failure of the daemon.
  ActivityCounter published;
  struct Failure {
    std::string text;        // the error as the log has it, secrets left out
    std::int64_t at_ms = 0;  // this host's clock; 0: none yet
  };
  // A failed connection attempt or the teardown of a subscription.
  void Failed(std::string text) EXCLUDES(failure_mu_);
  Failure LastFailure() const EXCLUDES(failure_mu_);
  // The cause of the last reconnection; nullopt before the first.
  std::optional<ReconnectCause> LastReconnectCause() const;

 private:
  std::atomic<int> last_cause_{-1};  // a ReconnectCause, -1: none
  mutable base::Mutex failure_mu_;
  Failure failure_ GUARDED_BY(failure_mu_);
};

// What only a running daemon can tell the status page: asked at each look.
struct SiteDetails {
  std::string ack_address;     // host:port as configured
  std::uint16_t ack_port = 0;  // the port the acknowledge endpoint holds; 0: none
};

// One row of the status page (/status, /status.json).
struct SiteStatus {
  std::string conf;  // the configuration file; empty: the daemon of -conf
  std::string state;
  bool subscribed = false;
  std::int64_t subscribed_since_ms = 0;  // this host's clock; 0: not subscribed
  std::int64_t last_received_ms = 0;     // the last live event from OnGuard
  std::int64_t last_published_ms = 0;    // the last event published to Zenthra
  std::uint64_t received_last_minute = 0;
  std::uint64_t published_last_minute = 0;
  std::uint64_t reconnections = 0;
  std::string last_cause;  // of the last reconnection (a cause label); empty: none
  std::string last_error;  // the last failure
  std::int64_t last_error_ms = 0;
  std::string ack_address;
  bool ack_listening = false;
  std::uint16_t ack_port = 0;  // the bound port while it listens
  std::string owner;           // cluster mode: the host that runs it
  // What is wrong, in words; empty: nothing. Rows with problems come first.
  std::vector<std::string> problems;
};

// The status page's content: every row, problems first.
struct StatusReport {
  std::int64_t now_ms = 0;
  std::string cluster_host;  // cluster mode: this host's name
  std::vector<SiteStatus> sites;
};

class Registry {
 public:
  // The process's registry, made on first use and never destroyed.
  static std::shared_ptr<Registry> Process();

  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One daemon's place in the registry: its metrics, and the source of the
  // values only the daemon can tell at scrape time. Close (or the
  // destructor) unregisters; once it returns, the source is never called
  // again.
  class Registration {
   public:
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    DaemonMetrics& metrics() const { return *metrics_; }
    const std::shared_ptr<DaemonMetrics>& shared_metrics() const { return metrics_; }
    // The daemon's state by its number; a new registration is idle. The
    // time it becomes subscribed is kept for the status page.
    void SetState(int state);
    void Close();

   private:
    friend class Registry;
    struct Live;
    Registration(std::shared_ptr<Registry> registry, std::uint64_t id,
                 std::shared_ptr<DaemonMetrics> metrics, std::shared_ptr<Live> live);
    const std::shared_ptr<Registry> registry_;
    const std::uint64_t id_;
    const std::shared_ptr<DaemonMetrics> metrics_;
    const std::shared_ptr<Live> live_;
  };

  // `conf` is the configuration file's path in directory mode, empty for the
  // single daemon of -conf. `queue_length` gives the number of events
  // waiting inside the current OpenAccess client; it is called from the
  // endpoint's threads and must be quick.
  // `details` (may be null) gives what the status page asks of the daemon;
  // it is called the same way.
  static std::unique_ptr<Registration> Register(const std::shared_ptr<Registry>& registry,
                                                const std::string& conf,
                                                std::function<std::int64_t()> queue_length,
                                                std::function<SiteDetails()> details = nullptr)
      EXCLUDES(registry->mu_);

  // Rows of the status page for configurations that have no daemon
  // registered (directory mode: a file that cannot be run). Called at each
  // look, under the registry's lock like the daemons' sources; must be
  // quick. The returned handle removes the source when it goes, and waits
  // for a call in progress.
  using RowSource = std::function<std::vector<SiteStatus>()>;
  class RowSourceHandle;
  static std::unique_ptr<RowSourceHandle> AddRowSource(const std::shared_ptr<Registry>& registry,
                                                       RowSource source) EXCLUDES(registry->mu_);

  // Cluster mode: this host's name, shown as every row's owner.
  void SetClusterHost(std::string host) EXCLUDES(mu_);

  // The status page's rows: the running daemons and the row sources', the
  // ones with problems first, then by configuration file.
  StatusReport Status() const EXCLUDES(mu_);

  // The loops of the process are alive (the watchdog's notion): the
  // daemons' connection loops and periodic saves and directory mode's scan
  // call it. A new registry counts as just beaten.
  void Beat();
  std::chrono::steady_clock::duration SinceBeat() const;

  struct Readiness {
    bool ready = false;
    std::string text;  // one line per daemon that is not subscribed
  };
  // Ready when at least one daemon is registered and every one is
  // subscribed; in cluster mode, when the host is registered in the
  // cluster and every daemon it runs (none, on a host standing by) is
  // subscribed.
  Readiness Ready() const EXCLUDES(mu_);

  // The Prometheus text (format 0.0.4) of every metric.
  std::string Exposition() const EXCLUDES(mu_);

  // Connections the observability endpoint closed at accept (too many, in
  // all or from one source).
  void ObservabilityRefused() { observability_refused_.Add(); }

  // This host's part in a cluster (cluster mode).
  ClusterMetrics& Cluster() { return cluster_; }

 private:
  struct Active {
    std::string conf;
    std::shared_ptr<DaemonMetrics> metrics;
    std::shared_ptr<Registration::Live> live;
    std::function<std::int64_t()> queue_length;
    std::function<SiteDetails()> details;
  };
  void Unregister(std::uint64_t id) EXCLUDES(mu_);
  void RemoveRowSource(std::uint64_t id) EXCLUDES(mu_);
  void ClusterExposition(TextWriter& w) const;

  std::atomic<std::int64_t> last_beat_;  // steady clock, nanoseconds
  Counter observability_refused_;
  ClusterMetrics cluster_;

  // Held through a scrape's calls of the sources, so that Unregister waits
  // for a call in progress.
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<DaemonMetrics>> by_conf_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Active> active_ GUARDED_BY(mu_);  // in registration order
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, RowSource> row_sources_ GUARDED_BY(mu_);
  std::string cluster_host_ GUARDED_BY(mu_);
};

class Registry::RowSourceHandle {
 public:
  ~RowSourceHandle() { registry_->RemoveRowSource(id_); }
  RowSourceHandle(const RowSourceHandle&) = delete;
  RowSourceHandle& operator=(const RowSourceHandle&) = delete;

 private:
  friend class Registry;
  RowSourceHandle(std::shared_ptr<Registry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  const std::shared_ptr<Registry> registry_;
  const std::uint64_t id_;
};

}  // namespace metrics
