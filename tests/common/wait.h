// WaitUntil: how a test waits for something another thread or process does
// (a connection made, a request seen by a simulator, a log line, a count, a
// state). It asks again every few milliseconds, so a test takes as long as
// the thing it waits for and no longer; the limit only ends a test that has
// already failed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Generous: the machine may be loaded, or the test run under a sanitizer.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// How often the condition is asked again: short beside what tests wait for,
// long enough that a condition that reads a whole log does not hog a core.
inline constexpr std::chrono::milliseconds kWaitPoll{5};

// Asks `done` until it holds (true) or `limit` has passed (false, after one
// last ask at the end).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kWaitPoll);
  }
  return true;
}

}  // namespace test_support
