// Registry: the process's counters and gauges for the observability
// endpoint (/healthz, /readyz, /metrics).
//
// Each daemon registers itself while it lives (Daemon's constructor to its
// Destroy) and counts into a DaemonMetrics that the registry keeps under the
// daemon's conf label for the life of the process: a daemon that directory
// mode restarts for the same configuration file counts on from where the
// previous one stopped, so counters never go back to zero.
//
// The event path only ever touches relaxed atomics of a DaemonMetrics it
// holds; the registry's lock is taken by registration, by a scrape and by
// the readiness check, never per event.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The live events the OpenAccess client judged, as the STAT lines name them:
// accepted ("Recieved"), outside the mapping ("Filtered"), and without a
// complete hardware address or time ("Non-Hardware"). Unlike those lines,
// never reset.
struct LiveEventCounters {
  Counter received;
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
  void Reconnected(ReconnectCause c) { reconnections[static_cast<std::size_t>(c)].Add(); }
  void Recovered(std::chrono::microseconds took);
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
    // The daemon's state by its number; a new registration is idle.
    void SetState(int state) { state_->store(state, std::memory_order_relaxed); }
    void Close();

   private:
    friend class Registry;
    Registration(std::shared_ptr<Registry> registry, std::uint64_t id,
                 std::shared_ptr<DaemonMetrics> metrics, std::shared_ptr<std::atomic<int>> state);
    const std::shared_ptr<Registry> registry_;
    const std::uint64_t id_;
    const std::shared_ptr<DaemonMetrics> metrics_;
    const std::shared_ptr<std::atomic<int>> state_;
  };

  // `conf` is the configuration file's path in directory mode, empty for the
  // single daemon of -conf. `queue_length` gives the number of events
  // waiting inside the current OpenAccess client; it is called from the
  // endpoint's threads and must be quick.
  static std::unique_ptr<Registration> Register(const std::shared_ptr<Registry>& registry,
                                                const std::string& conf,
                                                std::function<std::int64_t()> queue_length)
      EXCLUDES(registry->mu_);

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
    std::shared_ptr<std::atomic<int>> state;
    std::function<std::int64_t()> queue_length;
  };
  void Unregister(std::uint64_t id) EXCLUDES(mu_);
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
};

}  // namespace metrics
