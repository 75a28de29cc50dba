// The time-out runner: exactly one result, the function's or the limit's.
#include "oaapi/timeouter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace oaapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimeouterTest, FunctionWithinTheLimit) {
  timeouter ok([] { return base::Ok(); }, 2s);
  EXPECT_TRUE(ok.Start());

  timeouter failing([]() -> base::Status { return base::Fail("write failed"); }, 2s);
  auto st = failing.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write failed");

  // Close to the limit still gives the function's own result.
  timeouter late_but_in_time(
      []() -> base::Status {
        std::this_thread::sleep_for(150ms);
        return base::Fail("its own");
      },
      600ms);
  st = late_but_in_time.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "its own");
}

TEST(TimeouterTest, LimitWinsAndTheLateResultIsDropped) {
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  {
    timeouter slow(
        [&]() -> base::Status {
          while (!release) std::this_thread::sleep_for(5ms);
          returned = true;
          return base::Fail("too late");
        },
        100ms);
    const auto start = Clock::now();
    auto st = slow.Start();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Timeout exceeded");
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(slow.FunctionFinished());  // not stopped, still running

    release = true;
    const auto deadline = Clock::now() + 5s;
    while (!slow.FunctionFinished() && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Its late result goes nowhere and blocks nothing.
    EXPECT_TRUE(slow.FunctionFinished());
  }
  EXPECT_TRUE(returned);
}

TEST(TimeouterTest, DestructionWaitsForARunawayFunction) {
  std::atomic<bool> returned{false};
  {
    timeouter slow(
        [&]() -> base::Status {
          std::this_thread::sleep_for(200ms);
          returned = true;
          return base::Ok();
        },
        20ms);
    EXPECT_FALSE(slow.Start());
  }
  // The owner joined the function's thread: nothing outlives it.
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace oaapi
