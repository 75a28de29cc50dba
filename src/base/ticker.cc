#include "base/ticker.h"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

using Clock = std::chrono::steady_clock;

Clock::time_point AlignedFirstTick(Clock::time_point now, Clock::duration period) {
  const Clock::duration grid =
      std::min<Clock::duration>(period / 10, std::chrono::milliseconds(100));
  const Clock::time_point first = now + period;
  if (grid <= Clock::duration::zero()) return first;
  const auto rest = first.time_since_epoch() % grid;
  return rest == Clock::duration::zero() ? first : first + (grid - rest);
}

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock::duration p, std::function<void()> t, Executor& executor)
      : period(p), tick(std::move(t)), timer(executor.Context()) {}

  // Times the next tick. The timer is touched by the tick's thread and by
  // Stop's, never at once.
  void ArmLocked() REQUIRES(mu) {
    timer.expires_at(next);
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->Fire(ec); });
  }

  void Fire(const boost::system::error_code& ec) EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      if (stopped || ec) return;
      ticking = true;
      tick_thread = std::this_thread::get_id();
    }
    // The tick runs without the lock so that it may call Stop itself; a Stop
    // from elsewhere waits for no tick, but no new tick starts after it.
    try {
      tick();
    } catch (...) {
      // A tick that throws is a bug of its owner; the ticker goes on.
    }
    MutexLock lock(&mu);
    ticking = false;
    tick_thread = {};
    tick_done.SignalAll();
    if (stopped) {
      tick = nullptr;  // release what the function holds as soon as it can
      return;
    }
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now + period;  // a slow tick skips, never bursts
    ArmLocked();
  }

  // Set at construction.
  const Clock::duration period;

  Mutex mu;
  CondVar tick_done;  // ticking became false
  // Called without mu (so that the tick may call Stop), and so not marked
  // as guarded: it is reset, under mu, only while no tick runs.
  std::function<void()> tick;
  boost::asio::steady_timer timer GUARDED_BY(mu);
  Clock::time_point next GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool ticking GUARDED_BY(mu) = false;
  std::thread::id tick_thread GUARDED_BY(mu);  // the thread running the tick, while ticking
};

Ticker::Ticker(Clock::duration period, std::function<void()> tick, Executor& executor)
    : state_(std::make_shared<State>(period, std::move(tick), executor)) {
  MutexLock lock(&state_->mu);
  state_->next = AlignedFirstTick(Clock::now(), period);
  state_->ArmLocked();
}

Ticker::~Ticker() {
  Stop();
  MutexLock lock(&state_->mu);
  if (state_->ticking && state_->tick_thread == std::this_thread::get_id()) {
    return;  // destroyed from inside the tick: Fire drops the function
  }
  while (state_->ticking) state_->tick_done.Wait(&state_->mu);
  state_->tick = nullptr;
}

void Ticker::Stop() {
  MutexLock lock(&state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();  // the pending wait ends now and frees the state
}

bool Ticker::Stopped() const {
  MutexLock lock(&state_->mu);
  return state_->stopped;
}

}  // namespace base
