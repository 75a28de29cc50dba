/*
 * Keeps a process's counts and states and turns them into a readiness answer, status rows and
 * Prometheus text. A daemon's activity goes straight into atomics it shares with the registry,
 * while one mutex guards the maps that say which daemons and row sources exist. Register hands out
 * an object that reports state changes and, when closed, removes the daemon's entry but leaves its
 * counters. The three reports walk those maps under the mutex, calling the daemons' callbacks
 * there where they need them; the metrics text is then formatted after the mutex is released.
 */
#include "metrics/registry.h"

#include <time.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "metrics/exposition.h"

namespace metrics {

namespace {

// Heartbeat ages are taken on the steady clock, so setting the host's time cannot make a live
// process look stalled or a stalled one look alive.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The kernel's coarse clocks: read without a system call, a few
// milliseconds of resolution.
std::int64_t CoarseMillis(clockid_t clock) {
  // Zeroed first, so that a failing clock_gettime yields 0 rather than garbage.
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // Seconds are widened before the multiplication so that it is done in 64 bits whatever the size
  // of tv_sec. Nanoseconds are truncated: 12 s and 345678901 ns give 12345.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wall time, for moments that are shown to people. It can jump when the host's clock is set, so it
// is not used to measure heartbeat ages or the one-minute window.
std::int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- ActivityCounter ---------------------------------------------------------------

void ActivityCounter::Add(std::uint64_t n) {
  // The wall clock only dates the last addition; the slots run on monotonic seconds, so a change
  // of the host's time neither empties nor inflates the last minute.
  AddAt(n, CoarseMillis(CLOCK_REALTIME_COARSE), CoarseMillis(CLOCK_MONOTONIC_COARSE) / 1000);
}

std::uint64_t ActivityCounter::LastMinute() const {
  return LastMinuteAt(CoarseMillis(CLOCK_MONOTONIC_COARSE) / 1000);
}

// Second 125 falls in slot 125 % 60 = 5. If that slot still holds second 65 with a count of 7,
// adding 3 finds a different stamp and leaves second 125 with count 3; a further 2 in the same
// second makes it 5. Nothing has to clear old slots in the background.
void ActivityCounter::AddAt(std::uint64_t n, std::int64_t wall_ms, std::int64_t at) {
  total_.Add(n);
  // A plain store: when threads add at the same moment, the last one to write sets the time.
  last_ms_.store(wall_ms, std::memory_order_relaxed);
  const auto second = static_cast<std::uint64_t>(at);
  std::atomic<std::uint64_t>& slot = slots_[second % kSlots];
  const std::uint64_t stamp = (second & 0xffffffffu) << 32;
  std::uint64_t old = slot.load(std::memory_order_relaxed);
  for (;;) {
    // A slot of an older second starts again from this addition; a count
    // saturates rather than spill into the second.
    const std::uint64_t count = (old & ~0xffffffffull) == stamp
                                    ? std::min<std::uint64_t>((old & 0xffffffffu) + n, 0xffffffffu)
                                    : std::min<std::uint64_t>(n, 0xffffffffu);
    // Second and count change together in one word, so no reader sees a new second with an old
    // count. When the exchange fails, spuriously or because another thread got in first, `old`
    // holds the slot's current word and the count is worked out again, so concurrent additions to
    // one second are not lost.
    if (slot.compare_exchange_weak(old, stamp | count, std::memory_order_relaxed)) return;
  }
}

// Slots left over from an earlier minute are recognised by age, not erased. At second 125 a slot
// stamped 66 has age 59 and counts, while one stamped 65 has age 60 and does not. The current,
// unfinished second is one of the 60.
std::uint64_t ActivityCounter::LastMinuteAt(std::int64_t at) const {
  const auto now = static_cast<std::uint64_t>(at);
  std::uint64_t sum = 0;
  for (const auto& slot : slots_) {
    const std::uint64_t v = slot.load(std::memory_order_relaxed);
    // A zero word is a slot not yet used; it would add nothing whatever its age.
    if (v == 0) continue;
    // The slot's second, by its low 32 bits (136 years of seconds apart).
    const std::uint64_t age = ((now & 0xffffffffu) - (v >> 32)) & 0xffffffffu;
    // The masked subtraction survives the wrap of the 32-bit second: with now at 2 and a stamp of
    // 0xffffffff the age is 3. A stamp slightly ahead of `at` wraps to a huge age and is left out.
    if (age < kSlots) sum += v & 0xffffffffu;
  }
  return sum;
}

// These strings are label values in the scrape, so changing one starts a new time series.
// Exposition casts the indexes 0 to kAckOutcomes - 1 to the enum: a new outcome needs a case here
// and a larger kAckOutcomes, or its counter falls outside the array.
std::string_view AckOutcomeLabel(AckOutcome outcome) {
  switch (outcome) {
    case AckOutcome::kSuccess: return "success";
    case AckOutcome::kBadRequest: return "bad_request";
    case AckOutcome::kUnreadableAnswer: return "unreadable_answer";
    case AckOutcome::kNoData: return "no_data";
    case AckOutcome::kCallFailed: return "call_failed";
    case AckOutcome::kRefusedByOnGuard: return "refused_by_onguard";
    case AckOutcome::kForbiddenSource: return "forbidden_source";
    case AckOutcome::kBrowserOrigin: return "browser_origin";
    case AckOutcome::kUnauthorized: return "unauthorized";
    case AckOutcome::kConnectionLimit: return "connection_limit";
    case AckOutcome::kTlsHandshake: return "tls_handshake";
  }
  return "unknown";
}

// Used both as a scrape label and as the status row's last cause. The enumerators must stay
// contiguous from 0 and in step with kReconnectCauses, since they index the array of counters.
std::string_view ReconnectCauseLabel(ReconnectCause cause) {
  switch (cause) {
    case ReconnectCause::kSubscribeFailed: return "subscribe_failed";
    case ReconnectCause::kSubscriptionError: return "subscription_error";
    case ReconnectCause::kSubscriptionStopped: return "subscription_stopped";
    case ReconnectCause::kRecoveryFailed: return "recovery_failed";
    case ReconnectCause::kPublishFailed: return "publish_failed";
    case ReconnectCause::kAcknowledgeFailed: return "acknowledge_failed";
  }
  return "unknown";
}

// Same contract as the other labels, with kHandoverCauses as the bound; GaveUp indexes the array
// by the enumerator's value without a check.
std::string_view HandoverCauseLabel(HandoverCause cause) {
  switch (cause) {
    case HandoverCause::kHandover: return "handover";
    case HandoverCause::kLeaseLost: return "lease_lost";
    case HandoverCause::kOwnerLost: return "owner_lost";
    case HandoverCause::kFenced: return "fenced";
    case HandoverCause::kDeprovisioned: return "deprovisioned";
    case HandoverCause::kNotRunnable: return "not_runnable";
    case HandoverCause::kStop: return "stop";
    case HandoverCause::kFailed: return "failed";
  }
  return "unknown";
}

// The numbers must agree with kStates, which bounds the scrape's loop over states, and with
// IsSubscribed, which picks out 3 and 5. Any other number gets the fallback text.
std::string_view StateLabel(int state) {
  switch (state) {
    case 1: return "StateIdle";
    case 2: return "StateConnecting";
    case 3: return "StateRecieving";
    case 4: return "StateDestroyed";
    case 5: return "StateRecievingA";
  }
  return "State?";
}

// A negative duration counts as 0, since the cast to unsigned would otherwise add an enormous
// number to the sum. The three updates are separate relaxed operations, so a scrape in between can
// see the new sum with the old count.
void DaemonMetrics::Recovered(std::chrono::microseconds took) {
  const auto micros = static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count());
  recovery_micros_sum.fetch_add(micros, std::memory_order_relaxed);
  last_recovery_micros.store(micros, std::memory_order_relaxed);
  recoveries.Add();
}

// Replaces the previous failure; there is no history. Text and time change under one lock so that
// a reader gets a matching pair.
void DaemonMetrics::Failed(std::string text) {
  base::MutexLock lock(&failure_mu_);
  failure_.text = std::move(text);
  failure_.at_ms = WallMillis();
}

// Returns a copy, because the text may be replaced as soon as the lock is released.
DaemonMetrics::Failure DaemonMetrics::LastFailure() const {
  base::MutexLock lock(&failure_mu_);
  return failure_;
}

// Reconnected stores only enumerator values, so anything not negative casts back to a valid cause.
std::optional<ReconnectCause> DaemonMetrics::LastReconnectCause() const {
  const int c = last_cause_.load(std::memory_order_relaxed);
  if (c < 0) return std::nullopt;
  return static_cast<ReconnectCause>(c);
}

// ---- Registration -----------------------------------------------------------------

// A running daemon's state and when it last became subscribed.
struct Registry::Registration::Live {
  // Shared by the Registration, which writes it, and the registry's Active entry, which the
  // reports read. Atomics, because SetState does not take the registry's lock.
  std::atomic<int> state{1};  // StateIdle
  std::atomic<std::int64_t> subscribed_since_ms{0};
};

// Initialisation of a function-local static is thread-safe, so simultaneous first calls still get
// one registry. Callers receive their own shared reference.
std::shared_ptr<Registry> Registry::Process() {
  static const std::shared_ptr<Registry>* registry = new std::shared_ptr<Registry>(
      std::make_shared<Registry>());  // never destroyed: daemons may outlive statics
  return *registry;
}

// Starting from 0 would make the first heartbeat age the whole span since the steady clock's
// epoch, and /healthz could fail before any loop had run.
Registry::Registry() : last_beat_(SteadyNanos()) {}

// Holding the registry by shared_ptr keeps it alive until the last Registration is gone, so Close
// can always reach it.
Registry::Registration::Registration(std::shared_ptr<Registry> registry, std::uint64_t id,
                                     std::shared_ptr<DaemonMetrics> metrics,
                                     std::shared_ptr<Live> live)
    : registry_(std::move(registry)),
      id_(id),
      metrics_(std::move(metrics)),
      live_(std::move(live)) {}

Registry::Registration::~Registration() { Close(); }

void Registry::Registration::SetState(int state) {
  // The daemon changes its state under its own lock: one writer at a time.
  const int before = live_->state.exchange(state, std::memory_order_relaxed);
  // The time marks the start of an unbroken subscription. Going 2 to 3 sets it, 3 to 5 keeps it
  // because both are subscribed, and 5 to 2 clears it.
  if (!IsSubscribed(state)) {
    live_->subscribed_since_ms.store(0, std::memory_order_relaxed);
  } else if (!IsSubscribed(before)) {
    live_->subscribed_since_ms.store(WallMillis(), std::memory_order_relaxed);
  }
}

// May be called repeatedly, as the destructor does after an explicit Close: ids are not reused,
// and an unknown one is ignored. It waits for the registry's lock, which reports hold while they
// call the sources, so a caller must not hold a lock that its own source needs, or the two block
// each other.
void Registry::Registration::Close() { registry_->Unregister(id_); }

std::unique_ptr<Registry::Registration> Registry::Register(
    const std::shared_ptr<Registry>& registry, const std::string& conf,
    std::function<std::int64_t()> queue_length, std::function<SiteDetails()> details) {
  base::MutexLock lock(&registry->mu_);
  // On a configuration's first registration operator[] inserts a null pointer, which the next line
  // fills. Later registrations find the existing metrics, which is how counts carry on over a
  // restart.
  std::shared_ptr<DaemonMetrics>& metrics = registry->by_conf_[conf];
  if (!metrics) metrics = std::make_shared<DaemonMetrics>();
  // Fresh for each registration, unlike the metrics: a restarted daemon begins idle and cannot be
  // confused with a predecessor that is still closing.
  auto live = std::make_shared<Registration::Live>();
  // Ids only rise, so walking active_ meets the oldest registration first. Status and Exposition
  // rely on that order to choose between two daemons of one configuration.
  const std::uint64_t id = registry->next_id_++;
  registry->active_.emplace(
      id, Active{conf, metrics, live, std::move(queue_length), std::move(details)});
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<Registration>(new Registration(registry, id, metrics, live));
}

void Registry::Unregister(std::uint64_t id) {
  // Declared outside the block so that they are destroyed after the lock is released.
  std::function<std::int64_t()> source;
  std::function<SiteDetails()> details;
  {
    base::MutexLock lock(&mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    source = std::move(it->second.queue_length);
    details = std::move(it->second.details);
    active_.erase(it);
  }
  // The sources may hold the last reference to something of the daemon's:
  // they go outside the lock.
}

// Draws ids from the same counter as the daemons but keeps them in a map of its own, so the two
// kinds cannot collide.
std::unique_ptr<Registry::RowSourceHandle> Registry::AddRowSource(
    const std::shared_ptr<Registry>& registry, RowSource source) {
  base::MutexLock lock(&registry->mu_);
  const std::uint64_t id = registry->next_id_++;
  registry->row_sources_.emplace(id, std::move(source));
  return std::unique_ptr<RowSourceHandle>(new RowSourceHandle(registry, id));
}

void Registry::RemoveRowSource(std::uint64_t id) {
  // Outlives the lock, as in Unregister: whatever the callback captured is destroyed with the
  // mutex free.
  RowSource source;
  {
    base::MutexLock lock(&mu_);
    auto it = row_sources_.find(id);
    if (it == row_sources_.end()) return;
    source = std::move(it->second);
    row_sources_.erase(it);
  }
}

void Registry::SetClusterHost(std::string host) {
  base::MutexLock lock(&mu_);
  cluster_host_ = std::move(host);
}

// A lone atomic store, cheap enough to be called from every turn of a loop.
void Registry::Beat() { last_beat_.store(SteadyNanos(), std::memory_order_relaxed); }

std::chrono::steady_clock::duration Registry::SinceBeat() const {
  return std::chrono::nanoseconds(SteadyNanos() - last_beat_.load(std::memory_order_relaxed));
}

// ---- Readiness ----------------------------------------------------------------------

Registry::Readiness Registry::Ready() const {
  Readiness out;
  base::MutexLock lock(&mu_);
  const bool cluster = cluster_.enabled.load(std::memory_order_relaxed);
  // Checked before the daemons: without a live lease the host is not ready, even if everything it
  // runs is subscribed.
  if (cluster && !cluster_.registered.load(std::memory_order_relaxed)) {
    out.text = "not registered in the cluster\n";
    return out;
  }
  // Only outside cluster mode does an empty registry mean not ready. A registered host on standby
  // passes on, finds nothing to object to in the loop and answers ok.
  if (active_.empty() && !cluster) {
    out.text = "no daemon is running\n";
    return out;
  }
  out.ready = true;
  // Goes on after the first failure so that the text names every unsubscribed daemon, for example
  // "a.conf StateConnecting". Two daemons of one configuration are not merged here, unlike in the
  // other reports: while they overlap, both must be subscribed.
  for (const auto& [id, a] : active_) {
    const int state = a.live->state.load(std::memory_order_relaxed);
    if (IsSubscribed(state)) continue;
    out.ready = false;
    out.text += a.conf.empty() ? std::string("daemon") : a.conf;
    out.text += ' ';
    out.text += StateLabel(state);
    out.text += '\n';
  }
  if (out.ready) out.text = "ok\n";
  return out;
}

// ---- Status -------------------------------------------------------------------------

StatusReport Registry::Status() const {
  StatusReport report;
  report.now_ms = WallMillis();
  {
    base::MutexLock lock(&mu_);
    report.cluster_host = cluster_host_;
    // Configurations already given a row by a daemon; used again below to drop the row sources'
    // rows for them.
    std::set<std::string> seen;
    for (const auto& [id, a] : active_) {
      // Of two daemons of one configuration (a restart under way) the
      // earlier one speaks for it, as in a scrape.
      if (!seen.insert(a.conf).second) continue;
      SiteStatus row;
      row.conf = a.conf;
      // Read once, so that the label, the flag and the problem text of a row describe the same
      // state.
      const int state = a.live->state.load(std::memory_order_relaxed);
      row.state = std::string(StateLabel(state));
      row.subscribed = IsSubscribed(state);
      row.subscribed_since_ms = a.live->subscribed_since_ms.load(std::memory_order_relaxed);
      // These belong to the configuration, not to this run, so a daemon that has just restarted
      // can show event times and failures from before.
      const DaemonMetrics& m = *a.metrics;
      row.last_received_ms = m.live->received.LastMillis();
      row.received_last_minute = m.live->received.LastMinute();
      row.last_published_ms = m.published.LastMillis();
      row.published_last_minute = m.published.LastMinute();
      for (const Counter& c : m.reconnections) row.reconnections += c.Value();
      if (auto cause = m.LastReconnectCause())
        row.last_cause = std::string(ReconnectCauseLabel(*cause));
      // Takes the metrics' own failure lock while the registry's is held. Code holding the failure
      // lock must therefore not call into the registry.
      DaemonMetrics::Failure failure = m.LastFailure();
      row.last_error = std::move(failure.text);
      row.last_error_ms = failure.at_ms;
      if (a.details) {
        // Runs under the registry's lock: the callback must be quick and must not register,
        // unregister or ask for a report, all of which take the same lock.
        SiteDetails details = a.details();
        row.ack_address = std::move(details.ack_address);
        row.ack_port = details.ack_port;
        row.ack_listening = details.ack_port != 0;
      }
      // At most one problem per daemon. A missing subscription hides a silent acknowledge
      // endpoint, and a daemon registered without `details` is not blamed for a port nobody could
      // ask about.
      if (!row.subscribed) {
        row.problems.push_back(fmt::format("not subscribed ({})", row.state));
      } else if (a.details && !row.ack_listening) {
        row.problems.push_back("the acknowledge endpoint does not listen");
      }
      report.sites.push_back(std::move(row));
    }
    for (const auto& [id, source] : row_sources_) {
      // The returned vector is a temporary that lives until the loop ends, so its rows can be
      // moved out.
      for (SiteStatus& row : source()) {
        // `seen` is not extended here, so two sources that give the same configuration both keep
        // their rows.
        if (seen.count(row.conf) != 0) continue;  // its daemon tells more
        report.sites.push_back(std::move(row));
      }
    }
  }
  // The report is local by now, so this and the sort need no lock. An owner named by a row source
  // stays; outside cluster mode the host name is normally unset and the column stays empty.
  for (SiteStatus& row : report.sites) {
    if (row.owner.empty()) row.owner = report.cluster_host;
  }
  std::stable_sort(report.sites.begin(), report.sites.end(),
                   [](const SiteStatus& a, const SiteStatus& b) {
                     // Rows that differ in having problems are settled here, the others by name: a
                     // troubled z.conf comes before a healthy a.conf. The empty name of the single
                     // daemon sorts first within its group.
                     if (a.problems.empty() != b.problems.empty()) return !a.problems.empty();
                     return a.conf < b.conf;
                   });
  return report;
}

// ---- Exposition ---------------------------------------------------------------------

namespace {

// What one conf label shows in a scrape, read once so that every family of
// the scrape agrees.
struct Row {
  std::string conf;
  // A shared reference, so the counters can be read after the registry's lock is released.
  std::shared_ptr<DaemonMetrics> metrics;
  bool active = false;
  // Not a real state; it stays 0 only in rows without a running daemon, which the state families
  // skip.
  int state = 0;
  std::int64_t queue_length = 0;
};

// TextWriter leaves out labels with an empty name, so the single daemon's samples carry no conf
// label instead of an empty one.
std::string_view ConfKey(const Row& row) { return row.conf.empty() ? "" : "conf"; }

// Durations are summed as whole microseconds and divided only here: 2500000 becomes 2.5.
double Seconds(std::uint64_t micros) { return static_cast<double>(micros) / 1e6; }

}  // namespace

std::string Registry::Exposition() const {
  std::vector<Row> rows;
  {
    base::MutexLock lock(&mu_);
    // One row for each configuration registered since the process began, running or not, so a
    // counter does not vanish from the scrape when its daemon ends.
    for (const auto& [conf, m] : by_conf_) rows.push_back(Row{conf, m});
    std::set<std::string> seen;
    for (const auto& [id, a] : active_) {
      // Of two daemons of one configuration (a restart under way) the
      // earlier one speaks for it.
      if (!seen.insert(a.conf).second) continue;
      // Register creates the by_conf_ entry before the active one, and entries are not removed, so
      // exactly one row matches.
      for (Row& row : rows) {
        if (row.conf != a.conf) continue;
        row.active = true;
        row.state = a.live->state.load(std::memory_order_relaxed);
        // Called with the lock held, which is what lets Unregister promise that the source is not
        // running once it returns.
        row.queue_length = a.queue_length ? a.queue_length() : 0;
      }
    }
  }

  // From here on the lock is free. State and queue length are fixed for the scrape, but counters
  // are read as their lines are written, so related families can differ by events counted
  // meanwhile.
  TextWriter w;
  // Writes one family header and then a sample per row, as the format wants a family's samples
  // together. That is why the loops run over rows inside each family, not the other way round.
  auto counter = [&](std::string_view name, std::string_view help, auto value_of) {
    w.Family(name, "counter", help);
    for (const Row& r : rows) w.Sample(name, {{ConfKey(r), r.conf}}, value_of(*r.metrics));
  };
  counter("onguard_bridge_events_received_total",
          "Live events of the mapped devices and event types received from OnGuard.",
          [](const DaemonMetrics& m) { return m.live->received.Value(); });
  counter("onguard_bridge_events_filtered_total",
          "Live hardware events left out because their device or event type is not mapped.",
          [](const DaemonMetrics& m) { return m.live->filtered.Value(); });
  counter("onguard_bridge_events_non_hardware_total",
          "Live events without a complete hardware address or time.",
          [](const DaemonMetrics& m) { return m.live->non_hardware.Value(); });

  w.Family("onguard_bridge_events_published_total", "counter",
           "Events published to Zenthra, by way: confirmed and one-way Thrift, or gRPC.");
  for (const Row& r : rows) {
    const std::pair<std::string_view, const Counter*> modes[] = {
        {"confirmed", &r.metrics->published_confirmed},
        {"oneway", &r.metrics->published_oneway},
        {"grpc", &r.metrics->published_grpc}};
    for (const auto& [mode, c] : modes) {
      w.Sample("onguard_bridge_events_published_total", {{ConfKey(r), r.conf}, {"mode", mode}},
               c->Value());
    }
  }
  counter("onguard_bridge_publish_failures_total", "Batches whose publish to Zenthra failed.",
          [](const DaemonMetrics& m) { return m.publish_failures.Value(); });
  counter("onguard_bridge_events_recovered_total",
          "Missed events fetched from OnGuard's event log and published by the recovery.",
          [](const DaemonMetrics& m) { return m.events_recovered.Value(); });
  counter("onguard_bridge_events_present_total",
          "Missed events skipped because the helper reported Zenthra already holds them.",
          [](const DaemonMetrics& m) { return m.events_present.Value(); });

  w.Family("onguard_bridge_acknowledgements_total", "counter",
           "Requests to the acknowledge endpoint, by outcome.");
  for (const Row& r : rows) {
    // Outcomes that have not occurred are written as 0, so their series exist before the first one
    // and a rate over it can be computed.
    for (std::size_t i = 0; i < kAckOutcomes; ++i) {
      w.Sample("onguard_bridge_acknowledgements_total",
               {{ConfKey(r), r.conf}, {"outcome", AckOutcomeLabel(static_cast<AckOutcome>(i))}},
               r.metrics->acknowledgements[i].Value());
    }
  }
  w.Family("onguard_bridge_reconnections_total", "counter",
           "Subscriptions torn down followed by a reconnection, by cause.");
  for (const Row& r : rows) {
    for (std::size_t i = 0; i < kReconnectCauses; ++i) {
      w.Sample(
          "onguard_bridge_reconnections_total",
          {{ConfKey(r), r.conf}, {"cause", ReconnectCauseLabel(static_cast<ReconnectCause>(i))}},
          r.metrics->reconnections[i].Value());
    }
  }
  w.Family("onguard_bridge_observability_refusals_total", "counter",
           "Connections the observability endpoint refused, by outcome.");
  // Counted for the process as a whole, hence no conf label.
  w.Sample("onguard_bridge_observability_refusals_total", {{"outcome", "connection_limit"}},
           observability_refused_.Value());
  counter("onguard_bridge_connect_failures_total",
          "Connection attempts that failed (Zenthra clients, session check, log-in).",
          [](const DaemonMetrics& m) { return m.connect_failures.Value(); });

  w.Family("onguard_bridge_recovery_duration_seconds", "summary",
           "Time taken by the recoveries of missed events that ran to their end.");
  for (const Row& r : rows) {
    // A summary without quantiles: the mean is sum over count. Recoveries of 1.5 s and 2.5 s give
    // a sum of 4 and a count of 2.
    w.Sample("onguard_bridge_recovery_duration_seconds_sum", {{ConfKey(r), r.conf}},
             Seconds(r.metrics->recovery_micros_sum.load(std::memory_order_relaxed)));
    w.Sample("onguard_bridge_recovery_duration_seconds_count", {{ConfKey(r), r.conf}},
             r.metrics->recoveries.Value());
  }
  w.Family("onguard_bridge_last_recovery_duration_seconds", "gauge",
           "Time taken by the last recovery of missed events that ran to its end.");
  for (const Row& r : rows) {
    w.Sample("onguard_bridge_last_recovery_duration_seconds", {{ConfKey(r), r.conf}},
             Seconds(r.metrics->last_recovery_micros.load(std::memory_order_relaxed)));
  }
  w.Family("onguard_bridge_last_confirmed_event_timestamp_seconds", "gauge",
           "Time of the last event whose delivery Zenthra confirmed, in seconds since the epoch.");
  for (const Row& r : rows) {
    // Stays 0 until a delivery has been confirmed, so a rule that computes an age from it has to
    // allow for 0.
    w.Sample("onguard_bridge_last_confirmed_event_timestamp_seconds", {{ConfKey(r), r.conf}},
             static_cast<double>(r.metrics->last_confirmed.load(std::memory_order_relaxed)));
  }

  // The rest describe running daemons only.
  w.Family("onguard_bridge_state", "gauge",
           "The daemon's state: 1 for the state it is in, 0 for the others.");
  for (const Row& r : rows) {
    // A stopped daemon has no state to report, so its series end here while its counters above go
    // on.
    if (!r.active) continue;
    // States are numbered from 1. A daemon in state 3 yields five samples, with 1 for
    // StateRecieving and 0 for the other four.
    for (int s = 1; s <= kStates; ++s) {
      // The cast picks the integer overload of Sample; a bool converts equally well to double, and
      // the call would be ambiguous.
      w.Sample("onguard_bridge_state", {{ConfKey(r), r.conf}, {"state", StateLabel(s)}},
               static_cast<std::uint64_t>(r.state == s));
    }
  }
  w.Family("onguard_bridge_subscribed", "gauge",
           "1 while the daemon is subscribed to OnGuard's events (ready), 0 otherwise.");
  for (const Row& r : rows) {
    if (!r.active) continue;
    w.Sample("onguard_bridge_subscribed", {{ConfKey(r), r.conf}},
             static_cast<std::uint64_t>(IsSubscribed(r.state)));
  }
  w.Family("onguard_bridge_subscription_queue_length", "gauge",
           "Events waiting inside the OpenAccess client for the daemon to take them.");
  for (const Row& r : rows) {
    if (!r.active) continue;
    // A signed 64-bit value matches neither overload of Sample exactly, so the conversion has to
    // be spelled out.
    w.Sample("onguard_bridge_subscription_queue_length", {{ConfKey(r), r.conf}},
             static_cast<double>(r.queue_length));
  }
  // Outside cluster mode these families are absent altogether, not written as zeros that would
  // look like a host in trouble.
  if (cluster_.enabled.load(std::memory_order_relaxed)) ClusterExposition(w);
  w.Family("onguard_bridge_seconds_since_heartbeat", "gauge",
           "Seconds since the process's loops last showed they were alive.");
  w.Sample("onguard_bridge_seconds_since_heartbeat", {},
           std::chrono::duration<double>(SinceBeat()).count());
  return w.Take();
}

// Needs no lock, because every cluster value read here is an atomic. Each is loaded on its own, so
// the gauges are not a snapshot of a single moment.
void Registry::ClusterExposition(TextWriter& w) const {
  const ClusterMetrics& c = cluster_;
  // For families with a single sample and no labels; these values describe the host, not one
  // configuration.
  auto gauge = [&](std::string_view name, std::string_view help, double value) {
    w.Family(name, "gauge", help);
    w.Sample(name, {}, value);
  };
  gauge("onguard_bridge_cluster_sites_owned", "Sites this host owns and runs.",
        static_cast<double>(c.sites_owned.load(std::memory_order_relaxed)));
  gauge("onguard_bridge_cluster_hosts_alive", "Hosts of the cluster registered in etcd.",
        static_cast<double>(c.hosts_alive.load(std::memory_order_relaxed)));
  gauge("onguard_bridge_cluster_etcd_reachable",
        "1 while this host's last call to etcd was answered, 0 otherwise.",
        static_cast<double>(c.etcd_reachable.load(std::memory_order_relaxed)));
  gauge("onguard_bridge_cluster_registered", "1 while this host holds a live lease.",
        c.registered.load(std::memory_order_relaxed) ? 1.0 : 0.0);
  w.Family("onguard_bridge_cluster_claims_total", "counter",
           "Claims of ownerless sites, by outcome: won, or lost to another host.");
  w.Sample("onguard_bridge_cluster_claims_total", {{"outcome", "won"}}, c.claims_won.Value());
  w.Sample("onguard_bridge_cluster_claims_total", {{"outcome", "lost"}}, c.claims_lost.Value());
  w.Family("onguard_bridge_cluster_handovers_total", "counter",
           "Sites this host gave up, by cause.");
  // Covers every cause, zeros included; the cast relies on the enumerators running from 0 without
  // gaps.
  for (std::size_t i = 0; i < kHandoverCauses; ++i) {
    w.Sample("onguard_bridge_cluster_handovers_total",
             {{"cause", HandoverCauseLabel(static_cast<HandoverCause>(i))}},
             c.handovers[i].Value());
  }
  w.Family("onguard_bridge_cluster_registrations_total", "counter",
           "Leases this host registered under (a new one after a lease was lost).");
  w.Sample("onguard_bridge_cluster_registrations_total", {}, c.registrations.Value());
  w.Family("onguard_bridge_cluster_lease_keepalive_failures_total", "counter",
           "Keep-alives of this host's lease that etcd did not answer.");
  w.Sample("onguard_bridge_cluster_lease_keepalive_failures_total", {},
           c.keepalive_failures.Value());
}

}  // namespace metrics
