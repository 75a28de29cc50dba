#include "base/mutex.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// What the waits promise their callers: the lock is held again on return,
// a signal or a stop ends the wait long before its limit.
TEST(CondVarTest, WaitsEndBySignalStopOrLimit) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::jthread signaller([&] {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    // Hangs (and the suite's limit fails it) when the signal is lost.
    while (!ready) cv.Wait(&mu);
  }
  signaller.join();

  std::stop_source stop;
  const auto began = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  {
    MutexLock lock(&mu);
    while (cv.WaitFor(&mu, stop.get_token(), 60s)) {
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  MutexLock lock(&mu);
  EXPECT_TRUE(cv.WaitFor(&mu, std::stop_token(), 1ms));
  EXPECT_FALSE(cv.WaitFor(&mu, 1ms));
}

}  // namespace
}  // namespace base
