// The event pipeline: the subscription step, the event loop, publishing in
// confirmed and one-way batches, and the statistics report.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ack/access.h"
#include "ack/endpoint.h"
#include "base/executor.h"
#include "base/notify.h"
#include "daemon/conversion.h"
#include "daemon/daemon.h"
#include "daemon/global_settings.h"
#include "oaapi/api.h"
#include "state/state_store.h"
#include "zenthra/zenthra.h"

namespace daemons {

// ---- Subscription step and event loop -----------------------------------------------

struct Daemon::Listening {
  oaapi::Listening subscription;
  std::stop_token stop;  // of the subscription (subscription_stop_)
  std::uint64_t generation = 0;
  // The client stopping this subscription stops the daemon's subscription
  // token; that token, in turn, wakes the event loop.
  std::optional<std::stop_callback<std::function<void()>>> on_stopped;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
};

std::optional<Daemon::RunEnd> Daemon::OnListenEvents() {
  std::shared_ptr<oaapi::OAApi> api;
  std::stop_token stop;
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(&mu_);
    if (state_ != State::kConnecting) return RunEnd::kEnded;
    SetStateLocked(State::kRecieving);
    subscription_stop_ = std::stop_source();
    stop = subscription_stop_.get_token();
    generation = ++generation_;
    api = api_;
  }
  // Happenings of earlier subscriptions are stale.
  while (happenings_.TryReceive()) {
  }
  StartTickers();

  // The second the subscription begins, read before subscribing and as
  // early as OnGuard's clock may be: no event it delivers is older.
  const ServerSecond began = ServerPresent(api.get());
  // Live events that wait for publishing are bounded: past the bound the
  // subscription gives them up with its error block, and the recovery after
  // the reconnection fetches them (LastMessageTimestamp, moved only by
  // confirmed publishes, has not passed them).
  const std::size_t bound = config_.LiveEventsBound > 0
                                ? static_cast<std::size_t>(config_.LiveEventsBound)
                                : oaapi::kDefaultLiveEventsBound;
  auto subscribed = api->ListenEvents(device_list_, event_type_list_, false, bound);
  std::int64_t recover_from = 0;
  {
    base::MutexLock lock(&mu_);
    data_.ApiSubscriptionID = subscribed ? subscribed->sub_id : api->SubId();
    recover_from = data_.LastMessageTimestamp;
    // A daemon without a last message time (a fresh or wiped state) does
    // not recover on its first subscription, but from now on it has one:
    // should every publish fail, the next recovery covers all this
    // subscription delivered.
    if (subscribed && data_.LastMessageTimestamp == 0) {
      data_.LastMessageTimestamp = began.now - began.error;
    }
  }
  if (!subscribed) {
    return TearDown(subscribed.error(), metrics::ReconnectCause::kSubscribeFailed);
  }
  if (notify_service_) base::NotifyReady();
  auto listening = std::make_shared<Listening>();
  listening->subscription = std::move(*subscribed);
  listening->stop = stop;
  listening->generation = generation;
  // The client stopping this subscription wakes the daemon's waits too.
  listening->on_stopped.emplace(listening->subscription.stopped,
                                std::function<void()>([this, generation] {
                                  std::stop_source subscription;
                                  {
                                    base::MutexLock lock(&mu_);
                                    if (generation != generation_) return;
                                    subscription = subscription_stop_;
                                  }
                                  subscription.request_stop();
                                }));
  listening->wake_on_stop.emplace(stop, std::function<void()>([this] { Wake(); }));

  StartAckEndpoint(generation);

  bool skip = false;
  if (auto conf = ReadDaemonConf(settings_.global_conf_path); conf) {
    skip = conf->SkipMessageSync;
  } else {
    log_->Error("{}", conf.error().message());
  }
  if (!skip) {
    auto done = GetMissedEvents(recover_from, stop);
    if (!done) {
      return TearDown(done.error(), metrics::ReconnectCause::kRecoveryFailed);
    }
    if (!*done) return OnInterrupted(generation);
  }
  loop_.listening = std::move(listening);
  return std::nullopt;
}

std::optional<Daemon::RunEnd> Daemon::EventLoop(Listening& listening) {
  const std::stop_token& stop = listening.stop;
  auto& queue = listening.subscription.queue;
  for (;;) {
    std::optional<types::LnlAlarmBlock> block = queue->TryReceive();
    if (!block) {
      if (!stop.stop_requested() && !queue->Closed()) {
        // Nothing yet: the thread goes back to the pool until the next
        // block, the close or a stop (which wakes the loop by its token).
        if (queue->NotifyWhenReady([link = control_link_] { link->Wake(); })) return std::nullopt;
        continue;  // it came meanwhile
      }
      if (stop.stop_requested()) return OnInterrupted(listening.generation);
      // The queue closed: the daemon's run ends.
      SaveStateNow();
      return RunEnd::kEnded;
    }
    if (block->Err) {
      return TearDown(*block->Err, metrics::ReconnectCause::kSubscriptionError);
    }
    if (auto st = OnEvent(block->Alarms); !st) {
      return TearDown(st.error(), metrics::ReconnectCause::kPublishFailed);
    }
    base::MutexLock lock(&stat_mutex_);
    stat_.HandledEvents += static_cast<std::int64_t>(block->Alarms.size());
  }
}

Daemon::RunEnd Daemon::OnInterrupted(std::uint64_t generation) {
  while (auto happening = happenings_.TryReceive()) {
    if (happening->generation == generation) {
      // Only the acknowledge endpoint posts happenings.
      return TearDown(happening->error, metrics::ReconnectCause::kAcknowledgeFailed);
    }
  }
  if (IsDestroyed()) return RunEnd::kEnded;
  // Stopped by nothing the daemon knows of (the client ended its
  // subscription): reconnect all the same.
  return TearDown(base::Error("the event subscription was stopped"),
                  metrics::ReconnectCause::kSubscriptionStopped);
}

base::Status Daemon::OnEvent(const std::vector<std::shared_ptr<types::LnlAlarm>>& alarms,
                             bool more_follows) {
  if (alarms.empty()) return base::Ok();
  zenthra::EventBatch batch;
  batch.reserve(alarms.size());
  for (const auto& alarm : alarms) {
    if (!alarm) continue;
    if (auto event = LnlAlarmToZenthraEvent(*alarm, devices_, events_)) {
      batch.push_back(std::move(event));
    }
  }
  if (batch.empty()) return base::Ok();

  State state;
  std::shared_ptr<zenthra::ZenthraClient> client;
  std::shared_ptr<oaapi::OAApi> api;
  std::shared_ptr<state::StateStore> store;
  {
    base::MutexLock lock(&mu_);
    state = state_;
    // A daemon whose site is owned elsewhere publishes nothing more, from
    // the moment its refused write is known (its Destroy follows).
    if (!IsReceiving(state) || !zenthra_ || fenced_) return base::Ok();
    client = zenthra_;
    api = api_;
    store = store_;
  }
  // A daemon that was held up for long (a paused process) may have lost
  // its site meanwhile: the store asks before the batch goes out. Refused,
  // the batch is dropped and Destroy (Fence) ends the event loop.
  if (store) {
    if (auto owned = store->CheckOwnership();
        !owned && owned.error().Is(base::ErrorKind::kFenced)) {
      if (Fence(owned.error()) && on_fenced_) base::Executor::Blocking().Post(on_fenced_);
      return base::Ok();
    }
  }
  // Destroy cancels this batch and nothing of the other daemons that share
  // the client. A failure on the wire has closed the connection (the client
  // does that itself); any other failure leaves it to the other holders,
  // and this daemon's reconnection obtains it (or a new one) again.
  const std::stop_token cancel = destroyed_.get_token();
  base::Status published = state == State::kRecieving
                               ? client->PublishEvents(batch, cancel)
                               : client->PublishEventsA(batch, cancel, more_follows);
  if (!published) {
    if (!cancel.stop_requested()) metrics_->publish_failures.Add();
    return published;
  }
  metrics_->published.Add(batch.size());
  if (grpc_) {
    metrics_->published_grpc.Add(batch.size());
  } else if (state == State::kRecieving) {
    metrics_->published_confirmed.Add(batch.size());
  } else {
    metrics_->published_oneway.Add(batch.size());
  }

  // A confirmed batch moves the last message time to its last event, but
  // never past an older live event still on its way (this batch's own
  // included): that one goes out after this batch, one-way, and a recovery
  // from this batch's time would not fetch it again.
  std::optional<std::int64_t> oldest_live;
  if (state == State::kRecieving && api) oldest_live = api->OldestLiveEvent();
  const Instant now{wall_clock_(), std::chrono::steady_clock::now()};
  base::MutexLock lock(&mu_);
  if (state_ != state) return base::Ok();  // destroyed meanwhile
  if (state == State::kRecieving) {
    data_.LastMessageTimestamp = batch.back()->Timestamp;
    if (oldest_live && *oldest_live < data_.LastMessageTimestamp) {
      data_.LastMessageTimestamp = *oldest_live;
    }
    metrics_->last_confirmed.store(data_.LastMessageTimestamp, std::memory_order_relaxed);
    SetStateLocked(State::kRecievingA);
    start_recieving_a_ = now;
  } else {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Whole seconds of the present against those of the window's start, the
    // present read as the start's reading moved on by the monotonic clock.
    const std::chrono::system_clock::time_point wall_now =
        start_recieving_a_.wall +
        duration_cast<std::chrono::system_clock::duration>(now.steady - start_recieving_a_.steady);
    const auto elapsed = duration_cast<seconds>(wall_now.time_since_epoch()).count() -
                         duration_cast<seconds>(start_recieving_a_.wall.time_since_epoch()).count();
    if (elapsed > duration_cast<seconds>(timings_.oneway_window).count()) {
      SetStateLocked(State::kRecieving);
    }
  }
  return base::Ok();
}

// ---- Statistics report ---------------------------------------------------------------

void Daemon::StatTick() {
  std::shared_ptr<oaapi::OAApi> api;
  {
    base::MutexLock lock(&mu_);
    if (!IsReceiving(state_)) return;
    api = api_;
  }
  if (!api) return;
  const oaapi::OAApiStat stat = api->GetStat();
  const std::size_t queued = api->QueueLength();
  // The lines keep their established wording and spelling ("Recieved"):
  // operators' log filters match them.
  log_->Info("============STAT============");
  log_->Info("Recieved {} Events", stat.GotEvents);
  log_->Info("Filtered {} Events", stat.FilteredEvents);
  log_->Info("{} Non-Hardware Events", stat.NonHWEvents);
  log_->Info("Internal events queue size: {}", queued);
  base::MutexLock lock(&stat_mutex_);
  log_->Info("Handled {} Events", stat_.HandledEvents);
  stat_.HandledEvents = 0;
}

// ---- Acknowledge endpoint -------------------------------------------------------------

std::string Daemon::AckAddress() const {
  return config_.AckAddress.empty() ? std::string(config::kDefaultAckAddress) : config_.AckAddress;
}

void Daemon::StartAckEndpoint(std::uint64_t generation) {
  ack::AcknowledgeEndpoint::Hooks hooks;
  hooks.api = [this]() -> std::shared_ptr<oaapi::OAApi> {
    base::MutexLock lock(&mu_);
    return state_ == State::kDestroyed || fenced_ ? nullptr : api_;
  };
  hooks.on_ack_failure = [this, generation](const base::Error& error) {
    PostError(generation, error);
  };
  hooks.metrics = registration_->shared_metrics();
  std::shared_ptr<ack::AcknowledgeEndpoint> old;
  {
    base::MutexLock lock(&mu_);
    if (state_ == State::kDestroyed) return;
    old = std::exchange(endpoint_, nullptr);
  }
  // The old server lets go of the address (Close returns once its listener
  // is closed) before the new one binds it.
  if (old) old->Close();
  // An allow list that cannot be read keeps the endpoint closed rather
  // than open to every source.
  auto access = ack::AccessOf(config_);
  if (!access) {
    log_->Error("HTTP server ListenAndServe: {}", access.error().message());
    return;
  }
  auto endpoint = std::make_shared<ack::AcknowledgeEndpoint>(AckAddress(), log_, timings_.ack,
                                                             std::move(hooks), std::move(*access));
  endpoint->Start();
  {
    base::MutexLock lock(&mu_);
    if (state_ != State::kDestroyed) {
      endpoint_ = std::move(endpoint);
      return;
    }
  }
  endpoint->Close();
}

std::uint16_t Daemon::AckPort() const {
  std::shared_ptr<ack::AcknowledgeEndpoint> endpoint;
  {
    // Not held while the endpoint is asked: the endpoint's own locks are
    // taken before the daemon's when its hooks ask for the client.
    base::MutexLock lock(&mu_);
    endpoint = endpoint_;
  }
  return endpoint ? endpoint->Port() : 0;
}

}  // namespace daemons
