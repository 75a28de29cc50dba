// Live event subscription over the event bridge: the subscription calls to
// the hub "outbound", the message and error handlers, the dispatcher that
// turns accepted events into alarm blocks, and the refresher.
#include "oaapi/subscription.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "oaapi/eventbridge/connection.h"
#include "oaapi/eventbridge/message.h"
#include "oaapi/timeouter.h"

namespace oaapi {
namespace {

constexpr const char* kHub = "outbound";
constexpr const char* kHardwareFilter = "business_event_class eq 'hardware_event'";
constexpr std::size_t kResultRoom = 1000;
constexpr std::size_t kPendingRoom = 10000;
// A pending list this long is dispatched at once rather than at the next
// tick: under a heavy stream a second's worth of raw events and their
// converted copies would otherwise be held at the same time.
constexpr std::size_t kEarlyDispatch = 500;

types::LnlAlarmBlock ErrorBlock(base::Error error) {
  types::LnlAlarmBlock block;
  block.Err = std::move(error);
  return block;
}

// The reply to invocation 2 read as a CreateSubResponse: its "Id". A reply
// without a result reads as empty text, which the JSON reader refuses.
base::Result<std::int64_t> ReadCreateSubResponse(const std::string& text) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  if (reply.is_null()) return 0;
  if (!reply.is_object()) {
    return base::Fail(fmt::format("cannot read CreateSubResponse from {}", text));
  }
  // Keys match the field exactly, or else without regard to case.
  const nlohmann::json* id = nullptr;
  if (auto it = reply.find("Id"); it != reply.end()) {
    id = &*it;
  } else {
    for (auto it2 = reply.begin(); it2 != reply.end(); ++it2) {
      std::string key = it2.key();
      if (key.size() == 2 && (key[0] == 'i' || key[0] == 'I') && (key[1] == 'd' || key[1] == 'D')) {
        id = &*it2;
      }
    }
  }
  if (id == nullptr || id->is_null()) return 0;
  if (!id->is_number_integer()) {
    return base::Fail(fmt::format("cannot read CreateSubResponse Id from {}", id->dump()));
  }
  return id->get<std::int64_t>();
}

// The times of a listening's accepted events that are still held
// somewhere. Each event is counted from its acceptance until the last copy
// of its alarm is let go, wherever that happens (the reader, a queue that
// is cleared or released, a listening that gives its events up).
class LiveEventTimes : public std::enable_shared_from_this<LiveEventTimes> {
 public:
  // The alarm, counted until its last holder lets it go.
  std::shared_ptr<types::LnlAlarm> Track(types::LnlAlarm alarm) EXCLUDES(mu_) {
    const std::int64_t time = alarm.Timestamp;  // its own: a holder may change the alarm
    {
      base::MutexLock lock(&mu_);
      ++held_[time];
    }
    // Counted first: should the shared pointer fail to form, its deleter
    // still runs and takes the count back.
    return std::shared_ptr<types::LnlAlarm>(new types::LnlAlarm(std::move(alarm)),
                                            Release{shared_from_this(), time});
  }

  std::optional<std::int64_t> Oldest() const EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (held_.empty()) return std::nullopt;
    return held_.begin()->first;
  }

 private:
  struct Release {
    std::shared_ptr<LiveEventTimes> times;
    std::int64_t time;
    void operator()(types::LnlAlarm* alarm) const {
      delete alarm;
      times->Forget(time);
    }
  };

  void Forget(std::int64_t time) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    auto it = held_.find(time);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

  mutable base::Mutex mu_;
  std::map<std::int64_t, std::size_t> held_ GUARDED_BY(mu_);  // time -> events held
};

}  // namespace

// One listening: what the handlers, the dispatcher and the refresher of one
// Listen share. Callbacks hold it weakly (or, for one-shot work, strongly),
// so a late callback of a stopped listening never touches a newer one.
struct LiveSubscription::Run {
  // Set before the connection starts.
  std::shared_ptr<AlarmQueue> queue = std::make_shared<AlarmQueue>(kResultRoom);
  IdSet devices, event_types;
  bool durable = false;
  std::size_t waiting_bound = kDefaultLiveEventsBound;
  std::stop_source stop;  // Stop: nothing more runs or is delivered

  // The times of the accepted events still held anywhere (OldestLiveEvent).
  std::shared_ptr<LiveEventTimes> times = std::make_shared<LiveEventTimes>();

  // Accepted events not yet in the queue: pending, being dispatched, or
  // kept as unsent blocks. With the queue's own count, what waits for the
  // reader.
  std::atomic<std::size_t> held{0};

  // Every callback runs between Enter and Leave; Stop closes the gate and
  // waits for the callbacks inside, so none runs once Stop has returned.
  bool Enter() EXCLUDES(gate_mu) {
    base::MutexLock lock(&gate_mu);
    if (gate_closed) return false;
    ++active_callbacks;
    return true;
  }
  void Leave() EXCLUDES(gate_mu) {
    base::MutexLock lock(&gate_mu);
    if (--active_callbacks == 0) gate_idle.SignalAll();
  }
  void CloseGate() EXCLUDES(gate_mu) {
    base::MutexLock lock(&gate_mu);
    gate_closed = true;
    while (active_callbacks != 0) gate_idle.Wait(&gate_mu);
  }
  base::Mutex gate_mu;
  base::CondVar gate_idle;  // active_callbacks fell to 0
  bool gate_closed GUARDED_BY(gate_mu) = false;
  int active_callbacks GUARDED_BY(gate_mu) = 0;

  base::Mutex pending_mu;
  // Accepted events, converted as they arrive: the hub's text and its parsed
  // tree are let go at once, and a heavy stream holds each event only once.
  std::vector<std::shared_ptr<types::LnlAlarm>> pending_events GUARDED_BY(pending_mu);
  // The waiting events were given up (the bound): nothing more is kept.
  bool gave_up GUARDED_BY(pending_mu) = false;
  // One dispatch at a time (the tick's or an early one), so that blocks
  // keep the order of their events.
  base::Mutex dispatch_mu;
  std::atomic<bool> early_dispatch_posted{false};

  // The delivery guard: nothing is put into the queue once it is closed or
  // the listening stopped, and the queue is closed at most once.
  base::Mutex delivery_mu;
  bool open GUARDED_BY(delivery_mu) = true;
  // Converted (and printed) blocks that did not fit into the queue; they go
  // before anything newer.
  std::deque<types::LnlAlarmBlock> unsent_blocks GUARDED_BY(delivery_mu);
  // An error block is among them, last.
  bool close_after_unsent GUARDED_BY(delivery_mu) = false;

  std::atomic<bool> refresh_busy{false};   // a refresh write is in flight
  std::atomic<bool> refresh_ended{false};  // a refresh failed: no more

  // Made under the subscription's mu_; declared last so they go first
  // (their callbacks hold the Run only weakly). The dispatcher and the
  // connection are in place before the connection's handlers can run, and
  // those use them without mu_. mu_ belongs to another object and cannot be
  // named here, so the analysis does not check these three.
  std::unique_ptr<base::Ticker> refresher;
  std::unique_ptr<base::Ticker> dispatcher;
  std::shared_ptr<eventbridge::Connection> connection;
};

namespace {

// A Run may be released last by one of its own callbacks (on an executor
// thread, a ticker's or the connection's); its connection and tickers are
// then destroyed on the pool for blocking calls instead, never by a thread
// they may be waiting for.
template <typename T>
std::shared_ptr<T> MakeReleasedAside() {
  return std::shared_ptr<T>(new T(),
                            [](T* p) { base::Executor::Blocking().Post([p] { delete p; }); });
}

// Puts the unsent blocks into the queue as far as they fit, and closes the
// queue after an error block. True when all went; otherwise the queue's room
// hook calls again once the reader made room.
template <typename R>
bool FlushLocked(R& run) REQUIRES(run.delivery_mu) {
  while (!run.unsent_blocks.empty()) {
    // Counted out before it goes in: a count taken meanwhile may miss the
    // block for a moment, never count it twice.
    const std::size_t events = run.unsent_blocks.front().Alarms.size();
    run.held -= events;
    if (!run.queue->TrySend(run.unsent_blocks.front())) {
      run.held += events;
      return false;
    }
    run.unsent_blocks.pop_front();
  }
  if (run.close_after_unsent) run.queue->Close();
  return true;
}

// Delivers `block` and closes the queue (sendToResAndClose). Behind blocks
// that wait for room, it waits with them: no thread waits for the reader.
template <typename R>
void DeliverAndClose(const std::shared_ptr<R>& run, types::LnlAlarmBlock block)
    EXCLUDES(run->delivery_mu) {
  base::MutexLock lock(&run->delivery_mu);
  if (!run->open || run->stop.stop_requested()) return;
  run->open = false;
  run->unsent_blocks.push_back(std::move(block));
  run->close_after_unsent = true;
  FlushLocked(*run);
}

}  // namespace

LiveSubscription::LiveSubscription(Session& session, EventCounters& counters, std::int64_t sub_id)
    : session_(session), counters_(counters), sub_id_(sub_id) {}

LiveSubscription::~LiveSubscription() {
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(&mu_);
    run = current_;
  }
  if (!run) return;
  run->stop.request_stop();
  {
    base::MutexLock lock(&mu_);
    if (run->refresher) run->refresher->Stop();
    if (run->dispatcher) run->dispatcher->Stop();
    if (run->connection) run->connection->Stop();
  }
  run->CloseGate();
}

void LiveSubscription::Write(const std::string& text) {
  std::ostream* out = out_.load();
  if (out == nullptr) return;
  base::MutexLock lock(&out_mu_);
  *out << text << std::flush;
}

base::Result<Listening> LiveSubscription::Listen(
    const std::vector<types::LnlObj>& devices, const std::vector<types::LnlEventType>& event_types,
    bool durable, std::size_t waiting_bound) {
  if (session_.Destroyed()) return base::Fail(kDestroyedText);
  bool running = false;
  {
    base::MutexLock lock(&mu_);
    running = current_ && !current_->stop.stop_requested();
  }
  // A client listens once at a time: a second start replaces the first.
  if (running) Stop();

  std::shared_ptr<Run> run = MakeReleasedAside<Run>();
  run->durable = durable;
  if (waiting_bound > 0) run->waiting_bound = waiting_bound;
  for (const types::LnlObj& d : devices) run->devices.insert(d.Id);
  for (const types::LnlEventType& t : event_types) run->event_types.insert(t.Id);
  {
    base::MutexLock lock(&run->pending_mu);  // nothing else has the run yet
    run->pending_events.reserve(kPendingRoom);
  }
  const std::weak_ptr<Run> weak = run;
  // Blocks that the queue could not take go over as soon as the reader has
  // drained it by half, not at the next dispatch tick: a tick's worth of
  // events is not a limit on the rate.
  run->queue->SetRoomHook([weak] {
    base::Executor::Shared().Post([weak] {
      auto r = weak.lock();
      if (!r || !r->Enter()) return;
      {
        base::MutexLock lock(&r->delivery_mu);
        // Also once closing: the error block waits behind the others.
        if (!r->stop.stop_requested()) FlushLocked(*r);
      }
      r->Leave();
    });
  });
  {
    base::MutexLock lock(&mu_);
    // Destroy marks the client before it stops the current listening, so a
    // listening installed after this check is stopped by it.
    if (session_.Destroyed()) return base::Fail(kDestroyedText);
    current_ = run;  // the previous one, stopped, is released
    run->connection = std::make_shared<eventbridge::Connection>(eventbridge::Settings::ForHost(
        session_.Host(), session_.Insecure(), session_.Timings(), session_.Timings().http_timeout));
    run->dispatcher =
        std::make_unique<base::Ticker>(session_.Timings().dispatch_period, [this, weak] {
          auto r = weak.lock();
          if (!r || !r->Enter()) return;
          Dispatch(r);
          r->Leave();
        });
  }
  // A listening that failed keeps nothing running; a failure of its own
  // has closed the queue with an error block by then.
  auto fail = [&](base::Error error) -> base::Result<Listening> {
    base::MutexLock lock(&mu_);
    run->dispatcher->Stop();
    run->connection->Stop();
    if (session_.Destroyed()) return base::Fail(kDestroyedText);
    return base::Fail(std::move(error));
  };
  auto stopped = [&] { return fail(base::Error("event listening was stopped")); };

  auto started = run->connection->Run(
      [this, weak](eventbridge::Message&& m) {
        auto r = weak.lock();
        if (!r || !r->Enter()) return;
        OnMessage(r, std::move(m));
        r->Leave();
      },
      [this, weak](const base::Error& e) {
        auto r = weak.lock();
        if (!r || !r->Enter()) return;
        OnError(r, e);
        r->Leave();
      });
  if (run->stop.stop_requested()) return stopped();
  if (!started) {
    DeliverAndClose(run, ErrorBlock(started.error()));
    return fail(started.error());
  }

  // Invocation 2: modify the durable subscription OnGuard still has, or
  // create a new one.
  bool modify = false;
  if (durable) {
    auto valid = IsValid();
    modify = valid && *valid;
  }
  if (run->stop.stop_requested()) return stopped();
  auto sent =
      modify ? SendSubscriptionCall(*run->connection, 2, "ModifySubscription", sub_id_.load(), true)
             : SendSubscriptionCall(*run->connection, 2, "CreateSubscription", 0, durable);
  if (!sent) {
    DeliverAndClose(run, ErrorBlock(sent.error()));
    return fail(sent.error());
  }

  // The first block confirms the bus connection (or reports the failure).
  // A hub that never confirms must not hold the caller for ever.
  const Timings& timings = session_.Timings();
  auto first = run->queue->Receive(run->stop.get_token(),
                                   AlarmQueue::Clock::now() + timings.first_block_bound);
  if (run->stop.stop_requested()) return stopped();
  if (!first) {
    const base::Error error(fmt::format(
        "event bridge did not confirm the subscription within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(timings.first_block_bound).count()));
    DeliverAndClose(run, ErrorBlock(error));
    return fail(error);
  }
  if (first->Err) return fail(*first->Err);

  {
    base::MutexLock lock(&mu_);
    // Stop takes mu_ to stop the refresher, so either it sees this one or
    // this sees the stop.
    if (run->stop.stop_requested()) return stopped();
    run->refresher = std::make_unique<base::Ticker>(timings.refresh_period, [this, weak] {
      auto r = weak.lock();
      if (!r || !r->Enter()) return;
      Refresh(r);
      r->Leave();
    });
  }
  counters_.StartListening(std::chrono::system_clock::now());
  return Listening{run->queue, sub_id_.load(), run->stop.get_token()};
}

std::vector<std::string> LiveSubscription::SubscriptionArgs(std::int64_t id, bool durable) const {
  // CreateSubMessageSecToken and CreateSubMessageSub, members in field order.
  std::string token = "{\"SessionToken\":";
  eventbridge::AppendJsonString(token, session_.SessionID());
  token += ",\"ApplicationId\":";
  eventbridge::AppendJsonString(token, session_.AppID());
  token += "}";
  std::string sub = fmt::format("{{\"Id\":{},\"Description\":\"\",\"Filter\":", id);
  eventbridge::AppendJsonString(sub, kHardwareFilter);
  sub += durable ? ",\"Is_durable\":true}" : ",\"Is_durable\":false}";
  return {std::move(token), std::move(sub)};
}

base::Status LiveSubscription::SendSubscriptionCall(eventbridge::Connection& connection,
                                                    std::int64_t invocation,
                                                    const std::string& method, std::int64_t id,
                                                    bool durable) {
  return connection.Send(invocation, kHub, method, SubscriptionArgs(id, durable));
}

void LiveSubscription::OnMessage(const std::shared_ptr<Run>& run, eventbridge::Message&& message) {
  if (message.I && *message.I == "2") {
    auto id = ReadCreateSubResponse(message.R.value_or(""));
    if (!id) {
      run->dispatcher->Stop();
      DeliverAndClose(run, ErrorBlock(id.error()));
      return;
    }
    sub_id_ = *id;
    return;
  }
  if (message.E && !message.E->empty()) {
    run->dispatcher->Stop();
    DeliverAndClose(run, ErrorBlock(base::Error(*message.E)));
    return;
  }
  bool early = false;       // the pending list reached kEarlyDispatch
  bool over_bound = false;  // more events wait than the listening allows
  for (eventbridge::HubMessage& hub_message : message.M) {
    if (hub_message.M == "OnConnectionToMessageBusEstablished") {
      // An empty block carries no event: when the queue is full of events
      // it is left out rather than waited for.
      base::MutexLock lock(&run->delivery_mu);
      if (run->open && run->unsent_blocks.empty()) run->queue->TrySend(types::LnlAlarmBlock{});
    } else if (hub_message.M == "OnBusinessEventReceived") {
      for (eventbridge::Value& argument : hub_message.A) {
        auto* event = std::get_if<eventbridge::Object>(&argument.v);
        // An argument that is no event object has no hardware address.
        const EventFilterRes verdict = event
                                           ? IsEventFiltered(*event, run->devices, run->event_types)
                                           : EventFilterRes::kNonHardware;
        if (verdict == EventFilterRes::kAccepted && !over_bound) {
          std::shared_ptr<types::LnlAlarm> alarm = run->times->Track(MapToAlarm(*event));
          base::MutexLock lock(&run->pending_mu);
          if (!run->gave_up) {
            run->pending_events.push_back(std::move(alarm));
            early = early || run->pending_events.size() >= kEarlyDispatch;
            // The queue counts blocks, and a live block holds one event.
            // The queue first: an event on its way into it is then counted
            // at most once.
            const std::size_t queued = run->queue->Size();
            over_bound = queued + ++run->held > run->waiting_bound;
          }
        }
        counters_.Count(verdict);
      }
    }
  }
  if (over_bound) {
    GiveUpWaiting(run);
    return;
  }
  if (early && !run->early_dispatch_posted.exchange(true)) {
    base::Executor::Shared().Post([this, weak = std::weak_ptr<Run>(run)] {
      auto r = weak.lock();
      if (!r || !r->Enter()) return;
      r->early_dispatch_posted = false;
      Dispatch(r);
      r->Leave();
    });
  }
}

void LiveSubscription::OnError(const std::shared_ptr<Run>& run, const base::Error& error) {
  run->dispatcher->Stop();
  DeliverAndClose(run, ErrorBlock(error));
}

void LiveSubscription::GiveUpWaiting(const std::shared_ptr<Run>& run) {
  run->dispatcher->Stop();
  // The events themselves are let go after the locks.
  std::vector<std::shared_ptr<types::LnlAlarm>> dropped;
  {
    base::MutexLock lock(&run->pending_mu);
    run->gave_up = true;
    dropped.swap(run->pending_events);
  }
  std::deque<types::LnlAlarmBlock> unsent;
  base::MutexLock lock(&run->delivery_mu);
  unsent.swap(run->unsent_blocks);
  run->held = 0;
  if (run->stop.stop_requested()) return;  // nobody reads any more
  std::optional<types::LnlAlarmBlock> last;
  if (run->open) {
    run->open = false;
    run->close_after_unsent = true;
    last =
        ErrorBlock(base::Error(fmt::format(fmt::runtime(kWaitingBoundText), run->waiting_bound)));
  } else if (!unsent.empty()) {
    // Closing already: its error block waits behind the others (last).
    last = std::move(unsent.back());
  }
  // Closed already with its error in the queue: the queue is left as it is.
  if (!last) return;
  // The error goes before anything the reader has not reached yet.
  run->queue->Clear();
  run->queue->TrySend(std::move(*last));
  run->queue->Close();
}

void LiveSubscription::Dispatch(const std::shared_ptr<Run>& run) {
  base::MutexLock dispatching(&run->dispatch_mu);
  {
    // Blocks kept from an earlier tick go first; nothing newer passes them.
    base::MutexLock lock(&run->delivery_mu);
    if (run->open && !FlushLocked(*run)) return;
  }
  std::vector<std::shared_ptr<types::LnlAlarm>> taken;
  {
    base::MutexLock lock(&run->pending_mu);
    if (run->pending_events.empty()) return;
    taken.swap(run->pending_events);
    run->pending_events.reserve(kPendingRoom);
  }
  // The lines are written only where an output is given (the commands);
  // the daemon gives none and spends nothing on them.
  const bool printing = out_.load() != nullptr;
  std::string lines;
  std::vector<types::LnlAlarmBlock> blocks;
  blocks.reserve(taken.size());
  for (std::shared_ptr<types::LnlAlarm>& alarm : taken) {
    types::LnlAlarmBlock block;
    block.Alarms.push_back(std::move(alarm));
    if (printing) {
      lines += ParametersJson(*block.Alarms.front()->Parameters);
      lines += '\n';
    }
    blocks.push_back(std::move(block));
  }
  // Printed before the blocks are handed over, so a reader that has a block
  // finds its line written.
  Write(lines);
  base::MutexLock lock(&run->delivery_mu);
  // A closed queue takes nothing more; the events were still converted and
  // printed, as the dispatcher does until it is stopped.
  if (!run->open || run->stop.stop_requested()) {
    run->held -= std::min<std::size_t>(run->held, blocks.size());
    return;
  }
  for (types::LnlAlarmBlock& block : blocks) run->unsent_blocks.push_back(std::move(block));
  FlushLocked(*run);
}

void LiveSubscription::Refresh(const std::shared_ptr<Run>& run) {
  if (run->refresh_ended.load()) return;
  // One write at a time: ticks that come while one is in flight are
  // skipped. The write is asynchronous and the limit a timer, so no
  // executor thread waits for the hub.
  if (run->refresh_busy.exchange(true)) return;
  std::vector<std::string> args = SubscriptionArgs(sub_id_.load(), run->durable);
  RunWithTimeout(
      base::Executor::Shared(), session_.Timings().timeouter_limit,
      [run, args = std::move(args)](std::function<void(base::Status)> done) mutable {
        run->connection->SendAsync(1, kHub, "ModifySubscription", std::move(args), std::move(done));
      },
      [run](base::Status st) {
        run->refresh_busy = false;
        if (st || !run->Enter()) return;
        run->refresh_ended = true;
        DeliverAndClose(run, ErrorBlock(st.error()));
        run->Leave();
      });
}

void LiveSubscription::Stop() {
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(&mu_);
    // A client that never listened has nothing to stop and prints nothing.
    if (!current_) return;
    run = current_;
  }
  // Outside mu_: what the caller hung on the stop token runs right here.
  // Listen creates the refresher under mu_ only while no stop is requested,
  // so the refresher stopped below is the last one.
  run->stop.request_stop();
  {
    base::MutexLock lock(&mu_);
    Write("Stopping subscription refresh... ");
    if (run->refresher) run->refresher->Stop();
    Write("Stopping event dispatch... ");
    if (run->dispatcher) run->dispatcher->Stop();
    Write("Stopping event bridge... ");
    // Returns at once; the connection ends on its own.
    if (run->connection) run->connection->Stop();
  }
  run->CloseGate();
}

base::Result<bool> LiveSubscription::IsValid() {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  const std::int64_t id = sub_id_.load();
  if (id == 0) return false;
  const std::string url = fmt::format(
      "{}/api/access/onguard/openaccess/event_subscriptions/{}?version=1.0", session_.LnlUrl(), id);
  session_.Logger().Info("Getting: {}", url);
  auto response = session_.Request(*ticket, "GET", url, session_.Headers(true, true, false));
  if (!response) return base::Fail(response.error());
  session_.Logger().Info("GOT {}", response->status);
  return response->status == 200;
}

std::size_t LiveSubscription::QueueLength() const {
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(&mu_);
    run = current_;
  }
  if (!run) return 0;
  base::MutexLock lock(&run->pending_mu);
  return run->pending_events.size();
}

std::optional<std::int64_t> LiveSubscription::OldestLiveEvent() const {
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(&mu_);
    run = current_;
  }
  if (!run) return std::nullopt;
  return run->times->Oldest();
}

}  // namespace oaapi
