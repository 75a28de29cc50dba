#include "base/ticker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, TicksUntilStoppedAndNeverAfter) {
  std::atomic<int> ticks{0};
  Ticker ticker(5ms, [&] { ++ticks; });
  std::this_thread::sleep_for(60ms);
  ticker.Stop();
  const int at_stop = ticks;
  EXPECT_GE(at_stop, 3);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, at_stop);
  ticker.Stop();  // idempotent
  EXPECT_TRUE(ticker.Stopped());
}

TEST(TickerTest, StopFromInsideTheTick) {
  std::atomic<int> ticks{0};
  Ticker* self = nullptr;
  Ticker ticker(2ms, [&] {
    if (++ticks == 2) self->Stop();
  });
  self = &ticker;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 2);
}

TEST(TickerTest, StopWhileATickRunsStartsNoOther) {
  std::atomic<int> ticks{0};
  std::atomic<bool> in_tick{false};
  Ticker ticker(1ms, [&] {
    in_tick = true;
    ++ticks;
    std::this_thread::sleep_for(20ms);
    in_tick = false;
  });
  while (!in_tick) std::this_thread::yield();
  ticker.Stop();
  const int at_stop = ticks;
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ticks, at_stop);
}

}  // namespace
}  // namespace base
