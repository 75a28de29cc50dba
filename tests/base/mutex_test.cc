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
  EXPECT_FALSE(cv.WaitFor(&mu, 1ms));
}

// The wait without a limit: a signal ends it (true), so does a stop
// (false, with no signal ever coming), and once stopped it returns at once.
TEST(CondVarTest, WaitWithStopEndsBySignalOrStop) {
  Mutex mu;
  CondVar cv;
  int signals = 0;
  std::stop_source unused;
  std::jthread signaller([&] {
    MutexLock lock(&mu);
    signals = 1;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    while (signals == 0) EXPECT_TRUE(cv.Wait(&mu, unused.get_token()));
  }
  signaller.join();

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  MutexLock lock(&mu);
  // Hangs (and the suite's limit fails it) when a stop does not end the wait.
  while (cv.Wait(&mu, stop.get_token())) {
  }
  EXPECT_FALSE(cv.Wait(&mu, stop.get_token()));
}

}  // namespace
}  // namespace base
