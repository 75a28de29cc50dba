// Ticker: calls a function every period until stopped, as a timer on an
// executor (the shared one by default); it has no thread of its own, so a
// process may hold thousands.
//
// The first call comes one period after construction, rounded up to a
// tenth of the period (at most 100 ms) so that tickers of one period tick
// together; later ones follow every period. Ticks of one ticker
// never overlap: the next one is timed when the previous has returned, and a
// tick slower than the period skips the ticks it missed instead of bursting.
// `Stop` may be called from any thread, any number of times, including from
// inside the tick function; it does not wait for a running tick, but once it
// returns no further tick starts. The tick runs on an executor thread, so it
// must not block for long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/executor.h"

namespace base {

// When a ticker made at `now` ticks first: one period later, rounded up to
// a tenth of the period (at most 100 ms) on the clock. Tickers of one
// period then share a few instants, so that the many daemons of a process
// wake the executor together a few times a second, not each on its own.
std::chrono::steady_clock::time_point AlignedFirstTick(std::chrono::steady_clock::time_point now,
                                                       std::chrono::steady_clock::duration period);

class Ticker {
 public:
  Ticker(std::chrono::steady_clock::duration period, std::function<void()> tick,
         Executor& executor = Executor::Shared());
  // Stops, then waits for a tick that is running on another thread, so that
  // nothing the tick function uses is touched after the destructor returns.
  // Destroying a ticker from inside its own tick does not wait. A ticker on
  // an executor of its own must be destroyed before that executor.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  bool Stopped() const;

 private:
  struct State;
  // Shared with the pending timer wait, which may end after the ticker.
  std::shared_ptr<State> state_;
};

}  // namespace base
