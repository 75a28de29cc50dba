// Executor: the process's one pool of threads for work that waits on
// sockets, timers and time-outs.
//
// A hundred daemons share one process, so nothing that waits gets a thread of
// its own: event bridge connections, tickers, time-outs and the acknowledge
// servers all run on the Asio io_context of one executor (a strand per
// connection where order matters). Work posted here must not block for long:
// a blocking REST call, publish or store call belongs to the caller's own
// thread of work, not to the executor.
//
// The shared executor is made on first use and lives until the process ends;
// it is never destroyed, so no thread of it ever has to join itself. Tests
// may make executors of their own and destroy them (from a thread that is
// not one of theirs).
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace base {

class Executor {
 public:
  // Starts `threads` threads (at least one) running the context.
  explicit Executor(std::size_t threads);
  // Stops the context and joins its threads; work not yet run is dropped.
  // Must not be called from one of the executor's own threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process-wide executor: kSharedThreads threads, made on first use.
  static Executor& Shared();
  static constexpr std::size_t kSharedThreads = 4;

  // A second process-wide pool for the few calls that must block and are
  // started from the shared executor (directory mode's teardowns and
  // restarts, the release of a stopped subscription): bounded threads, and
  // a slow OnGuard server never stalls the sockets and timers of every
  // other daemon.
  static Executor& Blocking();
  static constexpr std::size_t kBlockingThreads = 4;

  // The pool for acknowledgement calls alone. Each may take a REST time
  // limit when OnGuard is slow; on a pool of their own they can never take
  // the threads that directory mode's teardowns and restarts need.
  static Executor& Acknowledge();
  static constexpr std::size_t kAcknowledgeThreads = 4;

  // The pool for the daemons' periodic state writes. A store that lives on
  // other hosts may take its whole time limit to answer when they cannot
  // be reached; on a pool of their own those writes hold neither the shared
  // executor's timers nor the blocking pool's teardowns.
  static Executor& StateWrites();
  static constexpr std::size_t kStateWriteThreads = 4;

  boost::asio::io_context& Context();

  // Runs fn once on one of the executor's threads.
  void Post(std::function<void()> fn);

  // True when the calling thread is one of this executor's.
  bool RunsInThisThread() const;

  std::size_t ThreadCount() const { return threads_.size(); }

 private:
  struct State;
  State* state_;  // owned; the io_context and its work guard
  std::vector<std::jthread> threads_;
};

}  // namespace base
