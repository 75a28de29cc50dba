// LiveSubscription: OnGuard's hardware events, live, for one client.
//
// Listening is one event bridge connection with a subscription on the hub
// "outbound" and four kinds of work around it: the connection's message and
// error handlers (they judge each event and keep the accepted ones pending,
// converted to alarms),
// a dispatcher that turns the pending events into alarm blocks once a
// period, and a refresher that renews the subscription once a period (its
// write is also the connection's liveness check). Blocks reach the caller
// through a result queue with room for 1000: one block per accepted event,
// or one error block, after which the queue is closed.
//
// Stop (StopListenEvents, Destroy, Deprovision) ends all of it: once it
// returns no handler, dispatch or refresh of that listening runs any more,
// nothing more is delivered, and the listening's stop token is requested.
// The queue itself stays open, so a reader waits on the stop token to notice.
//
// The dispatcher and the refresher run on the shared executor and never
// block it: blocks that do not fit into a full queue wait in the client
// (they go over as soon as the reader has made room), and the refresh write
// is asynchronous with its own time limit.
//
// What waits for a slow reader is bounded: the accepted events not yet
// dispatched, the blocks that did not fit and those in the queue count
// together, and past the listening's bound (kDefaultLiveEventsBound unless
// the caller names another) the listening gives them all up and closes the
// queue with one error block (kWaitingBoundText): the reader reconnects,
// and its recovery fetches from OnGuard's event log what was given up.
// Events that arrive after that are not kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "oaapi/live_events.h"
#include "oaapi/request.h"
#include "types/records.h"

namespace oaapi {

namespace eventbridge {
class Connection;
struct Message;
}  // namespace eventbridge

// The queue through which alarms reach the daemon.
using AlarmQueue = base::Channel<types::LnlAlarmBlock>;

// How many accepted live events may wait for the reader by default: a busy
// site's stream for minutes, a few hundred bytes each.
inline constexpr std::size_t kDefaultLiveEventsBound = 100000;
// The error text of a listening that gave up its waiting events, filled
// with its bound.
inline constexpr const char* kWaitingBoundText =
    "Live events waiting exceed {}: dropping the subscription; the recovery will fetch them";

// What a started listening gives its caller.
struct Listening {
  std::shared_ptr<AlarmQueue> queue;
  // The subscription id known at return; 0 while the hub's reply to the
  // subscription call has not been read yet.
  std::int64_t sub_id = 0;
  // Requested when this listening is stopped (StopListenEvents, Destroy,
  // Deprovision): a reader waits with queue->Receive(stopped).
  std::stop_token stopped;
};

class LiveSubscription {
 public:
  // `sub_id` is the subscription OnGuard may still have (0: none).
  LiveSubscription(Session& session, EventCounters& counters, std::int64_t sub_id);
  // Stops listening. Not from one of the subscription's own handlers.
  ~LiveSubscription();
  LiveSubscription(const LiveSubscription&) = delete;
  LiveSubscription& operator=(const LiveSubscription&) = delete;

  // Connects, subscribes (modifying the durable subscription OnGuard still
  // has when `durable` and it is valid, otherwise creating one) and waits
  // for the hub to confirm the bus connection. A listening that is running
  // is stopped first. Fails with "OAApi is destroyed" on a destroyed client.
  // `waiting_bound` (0: the default) bounds the events that wait for the
  // reader.
  base::Result<Listening> Listen(const std::vector<types::LnlObj>& devices,
                                 const std::vector<types::LnlEventType>& event_types, bool durable,
                                 std::size_t waiting_bound = kDefaultLiveEventsBound);
  // StopListenEvents: writes its short traces to the output stream. Waits
  // for a handler, dispatch or refresh that is running to return; must not
  // be called from one of them.
  void Stop();
  // Whether OnGuard still has the subscription; false without a request
  // when there is none.
  base::Result<bool> IsValid();
  // Raw events waiting for dispatch (0 before any listening).
  std::size_t QueueLength() const;
  // The time (Unix seconds) of the oldest accepted event of the last
  // listening that is still on its way: pending, in a block not yet taken,
  // or in a block the reader has taken and not yet let go (the daemon lets
  // a block go once it has published it). Nothing when there is none.
  std::optional<std::int64_t> OldestLiveEvent() const;
  std::int64_t SubId() const { return sub_id_.load(); }
  // Where the dispatcher writes each alarm's parameters and Stop its
  // traces; null (the default) discards them. Set before listening.
  void SetOutput(std::ostream* out) { out_.store(out); }

 private:
  struct Run;  // one listening

  std::vector<std::string> SubscriptionArgs(std::int64_t id, bool durable) const;
  base::Status SendSubscriptionCall(eventbridge::Connection& connection, std::int64_t invocation,
                                    const std::string& method, std::int64_t id, bool durable);
  void OnMessage(const std::shared_ptr<Run>& run, eventbridge::Message&& message);
  void OnError(const std::shared_ptr<Run>& run, const base::Error& error);
  // More events wait than the bound allows: gives them up and ends the
  // listening with the error block.
  void GiveUpWaiting(const std::shared_ptr<Run>& run);
  void Dispatch(const std::shared_ptr<Run>& run);
  void Refresh(const std::shared_ptr<Run>& run);
  void Write(const std::string& text);

  // Set at construction.
  Session& session_;         // outlives this
  EventCounters& counters_;  // outlives this

  std::atomic<std::int64_t> sub_id_;  // 0: none; set by the reply to invocation 2
  std::atomic<std::ostream*> out_{nullptr};
  base::Mutex out_mu_;  // serialises writes to *out_

  mutable base::Mutex mu_;
  // The last listening, stopped or not (QueueLength still reads it after a
  // stop). Its connection and tickers are made and stopped under mu_ too.
  std::shared_ptr<Run> current_ GUARDED_BY(mu_);
};

}  // namespace oaapi
