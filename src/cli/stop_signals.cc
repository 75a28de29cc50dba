/*
 * Turns SIGTERM and SIGINT into events that one thread waits for, next to a wake-up from other
 * code. The signals must be blocked before threads start, since a signalfd only reports signals
 * that are not delivered the usual way. Wait then polls the signal descriptor together with an
 * eventfd that Wake writes to, and says which came first or that time ran out. EndBy is the way
 * out for a process that should die by the signal it received.
 */
#include "cli/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace cli {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

base::Result<std::unique_ptr<StopSignals>> StopSignals::Make() {
  const sigset_t set = StopSet();
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) return base::Fail(fmt::format("signalfd: {}", std::strerror(errno)));
  // Non-blocking, so a read of a zero counter fails at once instead of hanging the waiter.
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // close may change errno, so the cause is saved before the cleanup.
    const int err = errno;
    close(signal_fd);
    return base::Fail(fmt::format("eventfd: {}", std::strerror(err)));
  }
  return std::unique_ptr<StopSignals>(new StopSignals(signal_fd, wake_fd));
}

// Takes ownership of both descriptors; the destructor closes them.
StopSignals::StopSignals(int signal_fd, int wake_fd) : signal_fd_(signal_fd), wake_fd_(wake_fd) {}

StopSignals::~StopSignals() {
  close(signal_fd_);
  close(wake_fd_);
}

StopSignals::Event StopSignals::Wait(std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted polls do not lengthen the wait: with a 150 ms limit and an
  // interruption after 50 ms, the next poll gets about 100 ms.
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int timeout_ms = -1;
    if (limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The remainder is cut to whole milliseconds, so less than 1 ms left counts as time out. A
      // limit of zero returns here without polling.
      if (left <= 0) return {Event::Kind::kTimeOut};
      timeout_ms = static_cast<int>(left);
    }
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing else can fail here; do not spin if it ever does.
      return {Event::Kind::kTimeOut};
    }
    // A signal first: a stop asked for while the work also ended still
    // counts as asked for.
    if ((fds[0].revents & POLLIN) != 0) {
      // Reading takes the signal off the pending set, so it is reported once. A wake that arrived
      // as well stays in its counter for the next Wait.
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return {Event::Kind::kSignal, static_cast<int>(info.ssi_signo)};
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // The read resets the counter to zero, so several Wake calls before one Wait merge into a
      // single kWake.
      std::uint64_t count = 0;
      if (read(wake_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        return {Event::Kind::kWake};
      }
    }
  }
}

void StopSignals::Wake() {
  const std::uint64_t one = 1;
  // Only a counter at its maximum could refuse the write; it stays readable.
  (void)!write(wake_fd_, &one, sizeof one);
}

void StopSignals::EndBy(int signal) {
  // Death by a signal skips the usual exit work, so buffered stdio output has to be flushed first.
  std::fflush(nullptr);
  struct sigaction dfl {};
  // The default action is put back before the signal is unblocked, because a pending one is
  // delivered at that very moment. The parent then sees a process ended by the signal, not an
  // ordinary exit.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // Blocked in every other thread, so it can only be taken here.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  // Follows the shell's convention for such an end: SIGTERM, 15, would give 143.
  std::_Exit(128 + signal);  // not reached
}

const char* StopSignals::Name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
  }
  return "a signal";
}

}  // namespace cli
