// The ticker on executors of its own: ticks until stopped and never after,
// stops from inside its tick, never overlaps its ticks, and needs no thread.
//
// "Never after" is shown with a witness: a second ticker of the same period
// on the same executor. Once the witness has ticked many times after Stop
// returned, the stopped ticker would have ticked as well had it still run.
#include "base/ticker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "common/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// Waits until a fresh ticker of `period` on `executor` has ticked `n` times.
void LetTicksPass(Executor& executor, std::chrono::milliseconds period, int n) {
  std::atomic<int> ticks{0};
  Ticker witness(
      period, [&] { ++ticks; }, executor);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= n; }, 10s));
}

// A gate a tick can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::size_t ProcessThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TickerTest, FirstTickIsAlignedToATenthOfThePeriod) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Case {
    milliseconds now, period, first;
  };
  const Case cases[] = {
      {milliseconds(1234), milliseconds(1000), milliseconds(2300)},  // 100 ms grid
      {milliseconds(1200), milliseconds(1000), milliseconds(2200)},  // on the grid already
      {milliseconds(1234), milliseconds(5000), milliseconds(6300)},  // grid at most 100 ms
      {milliseconds(1), milliseconds(50), milliseconds(55)},         // 5 ms grid
      {milliseconds(7), milliseconds(5), milliseconds(12)},          // 0.5 ms grid
      {milliseconds(7), milliseconds(0), milliseconds(7)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignedFirstTick(Clock::time_point(c.now), c.period), Clock::time_point(c.first))
        << c.now.count() << " + " << c.period.count();
  }
}

TEST(TickerTest, TicksUntilStoppedAndNeverAfter) {
  Executor executor(2);
  std::atomic<int> ticks{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> after_stop{0};
  Ticker ticker(
      2ms,
      [&] {
        if (stop_returned) ++after_stop;
        ++ticks;
      },
      executor);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }, 10s));
  EXPECT_FALSE(ticker.Stopped());
  ticker.Stop();
  stop_returned = true;
  const int at_stop = ticks;
  LetTicksPass(executor, 2ms, 20);
  EXPECT_EQ(ticks, at_stop);
  EXPECT_EQ(after_stop, 0);
  ticker.Stop();  // idempotent
  EXPECT_TRUE(ticker.Stopped());
}

TEST(TickerTest, StopFromInsideTheTick) {
  Executor executor(2);
  std::atomic<int> ticks{0};
  Gate ready;  // the first tick may come before `self` is set
  Ticker* self = nullptr;
  Ticker ticker(
      1ms,
      [&] {
        ready.Wait();
        if (++ticks == 2) self->Stop();
      },
      executor);
  self = &ticker;
  ready.Open();
  ASSERT_TRUE(WaitUntil([&] { return ticker.Stopped(); }, 10s));
  LetTicksPass(executor, 1ms, 20);
  EXPECT_EQ(ticks, 2);
}

TEST(TickerTest, StopWhileATickRunsStartsNoOtherAndDoesNotWaitForIt) {
  Executor executor(2);
  std::atomic<int> ticks{0};
  std::atomic<bool> in_tick{false};
  Gate gate;
  Ticker ticker(
      1ms,
      [&] {
        ++ticks;
        in_tick = true;
        gate.Wait();
        in_tick = false;
      },
      executor);
  ASSERT_TRUE(WaitUntil([&] { return in_tick.load(); }, 10s));
  ticker.Stop();  // returns although the tick still waits at the gate
  EXPECT_TRUE(in_tick);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return !in_tick; }, 10s));
  LetTicksPass(executor, 1ms, 20);
  EXPECT_EQ(ticks, 1);
}

TEST(TickerTest, TicksNeverOverlapEvenOnManyThreads) {
  Executor executor(4);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ticks{0};
  Ticker ticker(
      1ms,
      [&] {
        const int now = ++running;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(3ms);  // longer than the period
        --running;
        ++ticks;
      },
      executor);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 10; }, 10s));
  ticker.Stop();
  EXPECT_EQ(most, 1);
}

TEST(TickerTest, DestructorWaitsForATickRunningElsewhere) {
  Executor executor(2);
  std::atomic<bool> in_tick{false};
  std::atomic<bool> tick_ended{false};
  std::atomic<bool> destroyed{false};
  Gate gate;
  auto ticker = std::make_unique<Ticker>(
      1ms,
      [&] {
        if (tick_ended) return;
        in_tick = true;
        gate.Wait();
        tick_ended = true;
      },
      executor);
  ASSERT_TRUE(WaitUntil([&] { return in_tick.load(); }, 10s));
  std::jthread destroyer([&] {
    ticker.reset();
    // What the tick uses may go now: the tick has returned.
    EXPECT_TRUE(tick_ended);
    destroyed = true;
  });
  std::this_thread::sleep_for(20ms);  // room for a wrong destructor to return
  EXPECT_FALSE(destroyed);
  gate.Open();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

TEST(TickerTest, DestroyedFromInsideItsOwnTick) {
  Executor executor(2);
  std::atomic<int> ticks{0};
  std::atomic<bool> gone{false};
  std::mutex mu;
  std::unique_ptr<Ticker> ticker;
  {
    std::lock_guard lock(mu);
    ticker = std::make_unique<Ticker>(
        1ms,
        [&] {
          ++ticks;
          std::lock_guard inner(mu);
          ticker.reset();  // must neither deadlock nor wait for itself
          gone = true;
        },
        executor);
  }
  ASSERT_TRUE(WaitUntil([&] { return gone.load(); }, 10s));
  LetTicksPass(executor, 1ms, 20);
  EXPECT_EQ(ticks, 1);
}

TEST(TickerTest, TickersStartNoThreads) {
  Executor& shared = Executor::Shared();  // its threads exist before counting
  const std::size_t before = ProcessThreads();
  std::atomic<int> ticks{0};
  {
    std::vector<std::unique_ptr<Ticker>> tickers;
    for (int i = 0; i < 200; ++i) {
      tickers.push_back(std::make_unique<Ticker>(
          1ms, [&] { ++ticks; }, shared));
    }
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 1000; }, 10s));
    EXPECT_EQ(ProcessThreads(), before);
  }
  EXPECT_EQ(ProcessThreads(), before);
}

}  // namespace
}  // namespace base
