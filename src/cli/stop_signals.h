// StopSignals: SIGTERM and SIGINT, taken by the `daemon` command in one
// place instead of ending the process wherever it happens to be.
//
// main() blocks both signals before anything else runs (BlockStopSignals),
// so every thread the program starts inherits the mask and none of them is
// ever interrupted by a stop; the daemon command then reads the signals
// from a signalfd and stops its daemons in order. Every other command gives
// them back (UnblockStopSignals) and ends at once on them, as before.
//
// Wait also returns when Wake is called, so one thread can wait for a
// signal or the end of the work it started, whichever comes first.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace cli {

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts from now on. Call first thing in main().
void BlockStopSignals();
// Unblocks them in the calling thread: their default action (ending the
// process) applies again.
void UnblockStopSignals();

class StopSignals {
 public:
  // Reads the signals through a signalfd; they must be blocked already.
  static base::Result<std::unique_ptr<StopSignals>> Make();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What ended a Wait.
  struct Event {
    enum class Kind { kSignal, kWake, kTimeOut };
    Kind kind;
    int signal = 0;  // kSignal: SIGTERM or SIGINT
  };
  // Waits for a stop signal or a Wake, at most `limit` when given. Pending
  // signals are reported first, one per call, in the order they are read.
  Event Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Ends the current or the next Wait; safe from any thread.
  void Wake();

  // Ends the process at once as `signal` itself would have (its default
  // action): the exit status shows the signal. Only for a second signal
  // that arrives while a stop is under way.
  [[noreturn]] static void EndBy(int signal);

  // "SIGTERM", "SIGINT".
  static const char* Name(int signal);

 private:
  StopSignals(int signal_fd, int wake_fd);

  // Set at construction; closed by the destructor.
  const int signal_fd_;
  const int wake_fd_;
};

}  // namespace cli
