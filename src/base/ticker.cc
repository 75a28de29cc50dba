#include "base/ticker.h"

namespace base {

Ticker::Ticker(std::chrono::steady_clock::duration period,
               std::function<void()> tick)
    : period_(period), tick_(std::move(tick)),
      thread_([this](std::stop_token st) { Loop(st); }) {}

// Owners must not destroy a Ticker from inside its own tick: the jthread
// member joins the tick thread here.
Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(stop_mutex_);
  return stopped_;
}

void Ticker::Loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + period_;
  std::unique_lock lock(stop_mutex_);
  while (true) {
    wake_.wait_until(lock, stop, next, [&] { return stopped_; });
    if (stopped_ || stop.stop_requested()) return;
    // The tick runs without the lock so that it may call Stop itself; a Stop
    // from elsewhere waits for no tick, but no new tick starts after it.
    lock.unlock();
    tick_();
    lock.lock();
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period_;  // a slow tick skips, never bursts
  }
}

}  // namespace base
