// PerKeyLimiter: lets one happening per key through in each period, and
// counts the ones it held back, so that a flood of refusals makes one log
// line a second per reason rather than one per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

class PerKeyLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PerKeyLimiter(Clock::duration period,
                         std::function<Clock::time_point()> now = Clock::now)
      : period_(period), now_(std::move(now)) {}
  PerKeyLimiter(const PerKeyLimiter&) = delete;
  PerKeyLimiter& operator=(const PerKeyLimiter&) = delete;

  // When `key` may happen now: the number held back since it last did
  // (0 for the first). None while its period runs. Thread-safe.
  std::optional<std::uint64_t> Allow(const std::string& key) EXCLUDES(mu_) {
    const Clock::time_point now = now_();
    MutexLock lock(&mu_);
    Slot& slot = slots_[key];
    if (slot.seen && now - slot.last < period_) {
      ++slot.held;
      return std::nullopt;
    }
    slot.seen = true;
    slot.last = now;
    return std::exchange(slot.held, 0);
  }

 private:
  struct Slot {
    bool seen = false;
    Clock::time_point last;
    std::uint64_t held = 0;
  };

  // Set at construction.
  const Clock::duration period_;
  const std::function<Clock::time_point()> now_;

  Mutex mu_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);  // a few keys: one per reason
};

}  // namespace base
