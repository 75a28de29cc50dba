// The task group: runs, reaps, stops and joins its tasks, and a thread that
// cannot be started is refused instead of ending the process.
#include "base/task_group.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

TEST(TaskGroupTest, RunsTasksAndReapsFinishedOnes) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Spawn([&](std::stop_token) { ++ran; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return ran >= 3; }, 10s));
  ASSERT_EQ(ran, 3);
  // The three have finished: the next spawn reaps them.
  ASSERT_TRUE(group.Spawn([&](std::stop_token) { ++ran; }));
  EXPECT_EQ(group.Size(), 1u);
  group.JoinAll();
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroupTest, JoinAllStopsRunningTasksAndRefusesNewOnes) {
  TaskGroup group;
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(group.Spawn([&](std::stop_token st) {
    started = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }));
  while (!started) std::this_thread::yield();
  group.JoinAll();
  EXPECT_TRUE(saw_stop);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Spawn([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroupTest, RequestStopReachesTasksWithoutJoining) {
  TaskGroup group;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(group.Spawn([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }));
  group.RequestStop();
  EXPECT_TRUE(WaitUntil([&] { return saw_stop.load(); }, 10s));
  // A group that refused nothing still takes new tasks after RequestStop.
  EXPECT_TRUE(group.Spawn([](std::stop_token) {}));
}

// In a child process (the change below holds for the whole process): every
// new thread asks for a stack far larger than the machine can give, so no
// thread can start. Spawn must say so; it used to throw std::system_error,
// which ended the process.
TEST(TaskGroupDeathTest, ThreadThatCannotStartIsRefusedNotFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
        pthread_setattr_default_np(&attr);
        std::atomic<bool> ran{false};
        bool spawned = false;
        {
          TaskGroup group;
          spawned = group.Spawn([&](std::stop_token) { ran = true; });
        }
        std::_Exit(!spawned && !ran ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
