// Channel<T>: a bounded, closable queue for handing values between threads.
//
// Many producers and consumers may share one channel. `Send` waits while the
// channel is full and fails once it is closed; `Receive` waits while it is
// empty and gives nothing once it is closed and drained. Both can also give
// up on a stop token or a deadline, so that a loop notices that its own task
// was stopped without anyone having to close the channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // A capacity of 0 makes an unbuffered hand-over: `Send` returns true once
  // a receiver has taken the value. A sender that gives up first (stop,
  // deadline, close) takes its value back and returns false, so no receiver
  // ever gets a value whose Send failed.
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. False when the channel is (or becomes) closed, or when
  // `stop` is requested or `deadline` passes first; the value is then dropped.
  bool Send(T value, std::stop_token stop = {},
            Clock::time_point deadline = Clock::time_point::max()) EXCLUDES(queue_mutex_) {
    std::uint64_t my_ticket = 0;
    std::function<void()> ready;
    {
      MutexLock lock(&queue_mutex_);
      if (!WaitFor(stop, deadline,
                   [&]() REQUIRES(queue_mutex_) { return closed_ || items_.size() < Room(); })) {
        return false;
      }
      if (closed_) return false;
      items_.push_back(std::move(value));
      my_ticket = ++sent_;
      changed_.SignalAll();
      ready = std::move(on_ready_);
      on_ready_ = nullptr;
    }
    if (ready) ready();
    if (capacity_ == 0) {
      // Unbuffered: wait until a receiver took this value (or we are closed).
      MutexLock lock(&queue_mutex_);
      WaitFor(stop, deadline,
              [&]() REQUIRES(queue_mutex_) { return closed_ || received_ >= my_ticket; });
      if (received_ < my_ticket) {
        // Not taken. An unbuffered channel queues one value at a time (no
        // other sender finds room while ours waits) and every earlier one
        // was received before ours went in, so ours is the only one queued
        // and the last ticket given out.
        items_.pop_back();
        --sent_;
        changed_.SignalAll();
        return false;
      }
    }
    return true;
  }

  // Hands over a run of values, each only as a receiver takes the one
  // before it: `first`, then every value that `next` makes, until it makes
  // none. `next` runs on the receiving thread, right after that receiver
  // took the previous value and outside the channel's lock, so the sender
  // is not woken for each value; it must be quick and must not use this
  // channel. True once `next` made no more; false, with the value waiting
  // taken back, when the channel is (or becomes) closed or `stop` is
  // requested first. Either way `next` is not running and will not run
  // again when this returns, so it may refer to the sender's own state.
  // For an unbuffered channel with one sender at a time.
  bool SendRun(T first, std::function<std::optional<T>()> next, std::stop_token stop = {})
      EXCLUDES(queue_mutex_) {
    std::function<void()> ready;
    {
      MutexLock lock(&queue_mutex_);
      if (!WaitFor(stop, Clock::time_point::max(),
                   [&]() REQUIRES(queue_mutex_) { return closed_ || items_.size() < Room(); })) {
        return false;
      }
      if (closed_) return false;
      items_.push_back(std::move(first));
      ++sent_;
      run_next_ = std::move(next);
      run_active_ = true;
      changed_.SignalAll();
      ready = std::move(on_ready_);
      on_ready_ = nullptr;
    }
    if (ready) ready();
    MutexLock lock(&queue_mutex_);
    while (run_active_ && !closed_ && !stop.stop_requested()) run_done_.Wait(&queue_mutex_, stop);
    // Given up: the run ends here. A receiver inside `next` finishes first;
    // what it makes is dropped with the value still waiting.
    run_active_ = false;
    while (run_busy_) run_done_.Wait(&queue_mutex_);
    run_next_ = nullptr;
    if (received_ < sent_) {
      received_ = sent_;
      items_.clear();
      changed_.SignalAll();
      return false;
    }
    return !closed_ && !stop.stop_requested();
  }

  // Puts a value without waiting. False when full or closed.
  bool TrySend(T value) EXCLUDES(queue_mutex_) {
    std::function<void()> ready;
    {
      MutexLock lock(&queue_mutex_);
      if (closed_) return false;
      if (items_.size() >= Room()) {
        wants_room_ = true;
        return false;
      }
      items_.push_back(std::move(value));
      ++sent_;
      changed_.SignalAll();
      ready = std::move(on_ready_);
      on_ready_ = nullptr;
    }
    if (ready) ready();
    return true;
  }

  // A receiver that never waits (TryReceive) learns here when to look
  // again. False when a value or the close is there already (nothing is
  // kept); otherwise `on_ready` is called once, after the next value went
  // in or the channel closed, on that sender's (or closer's) thread and
  // outside the channel's lock, so it must be quick (post the work
  // elsewhere). A later call replaces a hook not yet called.
  bool NotifyWhenReady(std::function<void()> on_ready) EXCLUDES(queue_mutex_) {
    MutexLock lock(&queue_mutex_);
    if (closed_ || !items_.empty()) return false;
    on_ready_ = std::move(on_ready);
    return true;
  }

  // A producer that never waits (TrySend) learns here when to hand over
  // more: after a TrySend found the channel full, `on_room` is called once
  // the receivers have drained it to half its capacity. It runs on the
  // receiving thread, outside the channel's lock, so it must be quick (post
  // the work elsewhere).
  void SetRoomHook(std::function<void()> on_room) EXCLUDES(queue_mutex_) {
    MutexLock lock(&queue_mutex_);
    on_room_ = std::move(on_room);
  }

  // Waits for a value. Nothing when closed and drained, or when `stop` is
  // requested or `deadline` passes first.
  std::optional<T> Receive(std::stop_token stop = {},
                           Clock::time_point deadline = Clock::time_point::max())
      EXCLUDES(queue_mutex_) {
    std::optional<T> value;
    std::function<void()> hook;
    {
      MutexLock lock(&queue_mutex_);
      if (!WaitFor(stop, deadline,
                   [&]() REQUIRES(queue_mutex_) { return closed_ || !items_.empty(); })) {
        return std::nullopt;
      }
      if (items_.empty()) return std::nullopt;  // closed and drained
      value = TakeLocked(&hook);
    }
    if (hook) hook();
    ContinueRun();
    return value;
  }

  std::optional<T> TryReceive() EXCLUDES(queue_mutex_) {
    std::optional<T> value;
    std::function<void()> hook;
    {
      MutexLock lock(&queue_mutex_);
      if (items_.empty()) return std::nullopt;
      value = TakeLocked(&hook);
    }
    if (hook) hook();
    ContinueRun();
    return value;
  }

  // Closes the channel: pending and later sends fail, receivers drain what is
  // queued. Returns false when it was already closed.
  bool Close() EXCLUDES(queue_mutex_) {
    std::function<void()> ready;
    {
      MutexLock lock(&queue_mutex_);
      if (closed_) return false;
      closed_ = true;
      changed_.SignalAll();
      run_done_.SignalAll();
      ready = std::move(on_ready_);
      on_ready_ = nullptr;
    }
    if (ready) ready();
    return true;
  }

  // Drops every value queued and not yet received (they count as received:
  // their sends had succeeded); returns how many. For a producer that takes
  // back what its reader has not reached yet (a stream given up).
  std::size_t Clear() EXCLUDES(queue_mutex_) {
    MutexLock lock(&queue_mutex_);
    const std::size_t dropped = items_.size();
    items_.clear();
    received_ = sent_;
    changed_.SignalAll();
    return dropped;
  }

  bool Closed() const EXCLUDES(queue_mutex_) {
    MutexLock lock(&queue_mutex_);
    return closed_;
  }

  std::size_t Size() const EXCLUDES(queue_mutex_) {
    MutexLock lock(&queue_mutex_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  // An unbuffered channel still queues one value while its sender waits.
  std::size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  // Takes the first value (there is one). When the room hook is due, sets
  // `hook` to it: the caller calls it after releasing the lock.
  T TakeLocked(std::function<void()>* hook) REQUIRES(queue_mutex_) {
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    changed_.SignalAll();
    if (wants_room_ && items_.size() <= Room() / 2) {
      wants_room_ = false;
      *hook = on_room_;
    }
    return value;
  }

  // After a value was taken: while a run (SendRun) goes on and nothing
  // waits to be taken, makes its next value here, on the receiving thread;
  // a run that makes no more wakes its sender.
  void ContinueRun() EXCLUDES(queue_mutex_) {
    std::function<std::optional<T>()> next;
    {
      MutexLock lock(&queue_mutex_);
      if (!run_active_ || run_busy_ || closed_ || !items_.empty()) return;
      run_busy_ = true;
      next = std::move(run_next_);
    }
    std::optional<T> value = next();
    MutexLock lock(&queue_mutex_);
    run_busy_ = false;
    if (!run_active_ || closed_) {
      // Given up meanwhile: the sender waits for this call to end.
      run_done_.SignalAll();
      return;
    }
    if (value) {
      items_.push_back(std::move(*value));
      ++sent_;
      run_next_ = std::move(next);
      changed_.SignalAll();
    } else {
      run_active_ = false;
      run_done_.SignalAll();
    }
  }

  // Waits until `pred` holds. False when `stop` is requested or `deadline`
  // passes with `pred` still false.
  template <typename Pred>
  bool WaitFor(std::stop_token stop, Clock::time_point deadline, Pred pred) REQUIRES(queue_mutex_) {
    while (!pred()) {
      if (stop.stop_requested()) return false;
      if (deadline == Clock::time_point::max()) {
        changed_.Wait(&queue_mutex_, stop);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      changed_.WaitFor(&queue_mutex_, stop, deadline - now);
    }
    return true;
  }

  const std::size_t capacity_;
  mutable Mutex queue_mutex_;
  // One condition for every change (value added or taken, closed): waiters
  // re-check their own predicate, and the channels here are small.
  CondVar changed_;
  std::deque<T> items_ GUARDED_BY(queue_mutex_);
  std::uint64_t sent_ GUARDED_BY(queue_mutex_) = 0;
  std::uint64_t received_ GUARDED_BY(queue_mutex_) = 0;
  bool closed_ GUARDED_BY(queue_mutex_) = false;
  bool wants_room_ GUARDED_BY(queue_mutex_) = false;  // a TrySend found the channel full
  std::function<void()> on_room_ GUARDED_BY(queue_mutex_);
  std::function<void()> on_ready_ GUARDED_BY(queue_mutex_);  // NotifyWhenReady's, until called
  // The run of SendRun: its next-value maker (held by ContinueRun while it
  // runs), whether the run goes on, and whether a receiver is inside
  // `next`. Its sender waits on run_done_, apart from the receivers, so
  // that a value taken wakes nobody.
  std::function<std::optional<T>()> run_next_ GUARDED_BY(queue_mutex_);
  bool run_active_ GUARDED_BY(queue_mutex_) = false;
  bool run_busy_ GUARDED_BY(queue_mutex_) = false;
  CondVar run_done_;
};

}  // namespace base
