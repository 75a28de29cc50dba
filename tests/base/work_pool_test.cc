#include "base/work_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "common/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

WorkPool::Options Quick(std::size_t keep = 1) {
  WorkPool::Options o;
  o.keep = keep;
  o.idle_limit = 50ms;
  return o;
}

// Work that blocks gets a thread each: none waits for another to finish,
// and the threads beyond `keep` retire once idle.
TEST(WorkPoolTest, BlockingWorkGetsAThreadEachAndIdleThreadsRetire) {
  constexpr int kBlocked = 12;
  WorkPool pool(Quick(1));
  std::latch all_in(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kBlocked; ++i) {
    pool.Post([&, released] {
      {
        MutexLock lock(&mu);
        ids.insert(std::this_thread::get_id());
      }
      all_in.count_down();
      released.wait();
    });
  }
  // Only when all run at once can every one of them have arrived.
  EXPECT_TRUE(all_in.try_wait() || WaitUntil([&] { return all_in.try_wait(); }, 10s));
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kBlocked));
  release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 1; }, 10s)) << pool.Threads();
  MutexLock lock(&mu);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBlocked));
}

// An idle thread takes the next work: a sequence of posts, each after the
// last has run, keeps one thread.
TEST(WorkPoolTest, AFreeThreadTakesTheNextWork) {
  WorkPool::Options o = Quick(1);
  o.idle_limit = 10s;
  WorkPool pool(o);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    pool.Post([&] { ++ran; });
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == i + 1; }, 10s));
    // The thread counts itself idle again before it waits.
    ASSERT_TRUE(WaitUntil([&] { return pool.Idle() == 1; }, 10s));
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

// Work may post work (the next step of a sequence), also from the thread
// that is about to retire; a thread that throws goes on.
TEST(WorkPoolTest, WorkPostsWorkAndSurvivesAThrow) {
  WorkPool pool(Quick(0));
  std::atomic<int> depth{0};
  std::function<void()> step = [&] {
    if (++depth < 50) pool.Post(step);
  };
  pool.Post([] { throw 1; });
  pool.Post(step);
  EXPECT_TRUE(WaitUntil([&] { return depth.load() == 50; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }, 10s)) << pool.Threads();
  // A pool without threads makes one for the next work.
  std::atomic<bool> again{false};
  pool.Post([&] { again = true; });
  EXPECT_TRUE(WaitUntil([&] { return again.load(); }, 10s));
}

// The destructor runs what is queued (more work than threads at the
// limit) and joins every thread.
TEST(WorkPoolTest, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkPool::Options o = Quick(0);
    o.max = 2;
    WorkPool pool(o);
    for (int i = 0; i < 100; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
    EXPECT_LE(pool.Threads(), 2u);
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace base
