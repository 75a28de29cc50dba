// WorkPool: threads for work that may block for its time limit (a REST
// call, a publish, a store call), made when work comes and none is free,
// and let go once they have had nothing to do for a while.
//
// The daemons' control loops run here as a sequence of steps: a step that
// calls OnGuard or Zenthra holds a thread for as long as the call takes, so
// a slow server never holds up another daemon's step; a daemon that only
// waits (for its connect wait, for live events) holds none. A process of a
// thousand idle daemons then keeps a handful of threads instead of a
// thousand, and a thousand daemons connecting at once still get a thread
// each.
//
// A thread that retires hands its own std::thread to the pool, which joins
// it from another thread (the next Post that makes a thread, or the
// destructor): no thread ever joins itself. The process-wide pool is never
// destroyed; tests may make pools of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace base {

class WorkPool {
 public:
  struct Options {
    std::size_t keep = 2;  // threads kept however long they idle
    std::chrono::milliseconds idle_limit = std::chrono::seconds(2);  // before one retires
    std::size_t max = 4096;  // beyond this, work waits for a free thread
  };

  explicit WorkPool(Options options);
  // Runs what is queued, then joins every thread. Must not be called from
  // one of the pool's own threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The process-wide pool of the daemons' control steps.
  static WorkPool& Control();

  // Runs fn once on a thread of the pool: a free one, or a new one.
  void Post(std::function<void()> fn);

  // Threads alive now, busy or idle; of them, those without work.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
