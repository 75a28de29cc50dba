// RefPool: one table of get / release / reference count / replacement /
// clearing cases, then the connection attempts that run without the pool's
// lock.
#include "base/ref_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// Stands for a pooled connection: live until it is ended or "breaks".
struct FakeClient {
  // The serial is the number of the connect that made the client; the tests tell clients apart by
  // pointer, not by serial.
  explicit FakeClient(int serial) : serial(serial) {}
  bool IsLive() const { return live.load(); }
  // Counts its calls instead of only clearing the live flag, so a client ended twice, or ended
  // after it broke, shows up in the totals.
  void FinalDestroy() {
    live = false;
    ended += 1;
  }

  const int serial;
  std::atomic<bool> live{true};
  std::atomic<int> ended{0};
};

using Pool = RefPool<FakeClient>;

enum class Op {
  kGet,          // shared get; connects when needed
  kGetUnshared,  // never shares: always connects
  kGetFailing,   // shared get whose connect (if run) fails
  kRelease,
  kBreak,  // the last client handed out stops being live
};

enum class Gives {
  kNew,    // a client made by this step's connect
  kSame,   // the client the previous get gave
  kError,  // an error
  kNothing,
};

// One row of a scenario: the operation, what it must hand back, and the count the pool must report
// afterwards. An empty refs_after means the pool holds no entry for the key, which differs from a
// count of zero.
struct Step {
  Op op;
  const char* key;
  Gives gives;
  std::optional<int> refs_after;  // Refs(key) after the step
};

// A whole scenario, run on a fresh pool. The dead_release mode decides what a release does to an
// entry whose client is no longer live: kCount counts down and ends the client at the last
// release, while kClear drops the entry at the first release without ending it.
struct PoolCase {
  const char* name;
  Pool::DeadRelease dead_release;
  std::vector<Step> steps;
  int connects;  // connect functions run in all
  int ended;     // FinalDestroy calls in all
};

class RefPoolTableTest : public ::testing::TestWithParam<PoolCase> {};

// Plays the steps in order and checks each one's result and count at once, then compares the
// totals of connects and FinalDestroy calls. The totals catch what single steps can't show, such
// as a needless connect or a client ended by the wrong step.
TEST_P(RefPoolTableTest, Steps) {
  const PoolCase& pc = GetParam();
  Pool pool(pc.dead_release);
  int connects = 0;
  // Holding every client here keeps it alive after the pool lets go, so its ended count can still
  // be read at the end, and no later client can reuse its address and pass for an old one.
  std::vector<std::shared_ptr<FakeClient>> made;  // every client, in order
  std::shared_ptr<FakeClient> last;
  for (std::size_t i = 0; i < pc.steps.size(); ++i) {
    const Step& step = pc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    Result<std::shared_ptr<FakeClient>> got;
    bool is_get = true;
    switch (step.op) {
      case Op::kGet:
      case Op::kGetUnshared:
        // The callback records the client before returning it, so a get that gives kNew can be
        // matched against made.back(). When the pool shares a live client the callback doesn't run
        // and connects stays unchanged.
        got = pool.Get(step.key, step.op == Op::kGet, [&]() -> Result<std::shared_ptr<FakeClient>> {
          ++connects;
          made.push_back(std::make_shared<FakeClient>(connects));
          return made.back();
        });
        break;
      case Op::kGetFailing:
        got = pool.Get(step.key, true, [&]() -> Result<std::shared_ptr<FakeClient>> {
          // Counted even though it fails, so the expected connects of a scenario include failed
          // attempts.
          ++connects;
          return Fail("connection refused");
        });
        break;
      case Op::kRelease:
        is_get = false;
        pool.Release(step.key);
        break;
      case Op::kBreak:
        is_get = false;
        ASSERT_NE(last, nullptr);
        // Clears the flag directly instead of calling FinalDestroy, so the break itself adds
        // nothing to the ended total.
        last->live = false;
        break;
    }
    switch (step.gives) {
      case Gives::kNew:
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(*got, made.back());
        // A new client must also differ from the last one handed out; otherwise a dead client
        // given again could go unnoticed.
        EXPECT_NE(*got, last);
        last = *got;
        break;
      case Gives::kSame:
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, last);
        break;
      case Gives::kError:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "connection refused");
        break;
      // Guards the table itself: a get step has to state its result, and only a release or a break
      // may expect nothing.
      case Gives::kNothing: EXPECT_FALSE(is_get); break;
    }
    EXPECT_EQ(pool.Refs(step.key), step.refs_after);
  }
  EXPECT_EQ(connects, pc.connects);
  int ended = 0;
  for (const auto& c : made) ended += c->ended.load();
  EXPECT_EQ(ended, pc.ended);
}

constexpr auto kCount = Pool::DeadRelease::kCount;
constexpr auto kClear = Pool::DeadRelease::kClear;

// The two DeadRelease cases show the modes side by side. Both get twice, for a count of 2, and
// then break the client. With kCount the releases give 1 and then no entry, with one FinalDestroy;
// with kClear the first release already removes the entry, the second finds nothing, and ended
// stays 0. In FailedConnectLeavesTheOldEntry connects is 3: a failure, a success and another
// failure, the last of which leaves the dead client's count at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefPoolTableTest,
    ::testing::Values(PoolCase{"LiveClientIsShared",
                               kCount,
                               {{Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2},
                                {Op::kGet, "a", Gives::kSame, 3}},
                               1,
                               0},
                      PoolCase{"LastReleaseEndsTheClientAndClears",
                               kCount,
                               {{Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2},
                                {Op::kRelease, "a", Gives::kNothing, 1},
                                {Op::kRelease, "a", Gives::kNothing, std::nullopt},
                                {Op::kRelease, "a", Gives::kNothing, std::nullopt},
                                {Op::kGet, "a", Gives::kNew, 1}},
                               2,
                               1},
                      PoolCase{"ReleaseOfAnUnknownKeyChangesNothing",
                               kClear,
                               {{Op::kRelease, "a", Gives::kNothing, std::nullopt},
                                {Op::kGet, "a", Gives::kNew, 1}},
                               1,
                               0},
                      PoolCase{"DeadClientIsReplacedNotRevived",
                               kCount,
                               {{Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2},
                                {Op::kBreak, "a", Gives::kNothing, 2},
                                {Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2}},
                               2,
                               0},
                      PoolCase{"FailedConnectLeavesTheOldEntry",
                               kCount,
                               {{Op::kGetFailing, "a", Gives::kError, std::nullopt},
                                {Op::kGet, "a", Gives::kNew, 1},
                                {Op::kBreak, "a", Gives::kNothing, 1},
                                {Op::kGetFailing, "a", Gives::kError, 1}},
                               3,
                               0},
                      PoolCase{"FailingConnectIsNotRunForALiveClient",
                               kCount,
                               {{Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGetFailing, "a", Gives::kSame, 2}},
                               1,
                               0},
                      PoolCase{"UnsharedClientsAlwaysConnectAndReplace",
                               kClear,
                               {{Op::kGetUnshared, "a", Gives::kNew, 1},
                                {Op::kGetUnshared, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2}},
                               2,
                               0},
                      PoolCase{"KeysAreCountedApart",
                               kCount,
                               {{Op::kGet, "b", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kNew, 1},
                                {Op::kRelease, "b", Gives::kNothing, std::nullopt},
                                {Op::kGet, "a", Gives::kSame, 2}},
                               2,
                               1},
                      PoolCase{"DeadReleaseCountsDownAndEnds",
                               kCount,
                               {{Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2},
                                {Op::kBreak, "a", Gives::kNothing, 2},
                                {Op::kRelease, "a", Gives::kNothing, 1},
                                {Op::kRelease, "a", Gives::kNothing, std::nullopt}},
                               1,
                               1},
                      PoolCase{"DeadReleaseClearsWithoutEnding",
                               kClear,
                               {{Op::kGet, "a", Gives::kNew, 1},
                                {Op::kGet, "a", Gives::kSame, 2},
                                {Op::kBreak, "a", Gives::kNothing, 2},
                                {Op::kRelease, "a", Gives::kNothing, std::nullopt},
                                {Op::kRelease, "a", Gives::kNothing, std::nullopt}},
                               1,
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

// A release that names its client counts down only that client: once a new
// client replaced a dead one in the entry, the old one's holders release
// nothing of the new one, whichever way the pool treats dead clients.
TEST(RefPoolTest, ReleaseOfAReplacedClientLeavesItsSuccessor) {
  for (auto dead_release : {kCount, kClear}) {
    Pool pool(dead_release);
    int serial = 0;
    auto connect = [&]() -> Result<std::shared_ptr<FakeClient>> {
      return std::make_shared<FakeClient>(++serial);
    };
    auto old = pool.Get("a", true, connect);
    ASSERT_TRUE(old);
    ASSERT_TRUE(pool.Get("a", true, connect));  // two holders
    (*old)->live = false;                       // it broke
    auto fresh = pool.Get("a", true, connect);
    ASSERT_TRUE(fresh);
    ASSERT_NE(*fresh, *old);
    // Both holders of the broken client release it by pointer. The entry now belongs to the new
    // client, so its count stays at 1; counting by key alone would have ended a client still in
    // use.
    pool.Release("a", old->get());
    pool.Release("a", old->get());
    EXPECT_EQ(pool.Refs("a"), 1);
    EXPECT_EQ((*fresh)->ended.load(), 0);
    pool.Release("a", fresh->get());
    EXPECT_EQ(pool.Refs("a"), std::nullopt);
    // The new client is live when its only holder releases it, so it is ended in both modes.
    EXPECT_EQ((*fresh)->ended.load(), 1);
    EXPECT_EQ((*old)->ended.load(), 0);  // never ended by the pool: it broke
  }
}

// A connect that blocks until the test lets it finish.
class Gate {
 public:
  // Announces that the connect has begun, then blocks until Open. Each latch starts at 1 and can't
  // be reset, so one Gate serves one connect and one Open.
  Result<std::shared_ptr<FakeClient>> Connect(bool succeed) {
    entered_.count_down();
    open_.wait();
    if (!succeed) return Fail("connection refused");
    return std::make_shared<FakeClient>(1);
  }
  void WaitEntered() { entered_.wait(); }
  void Open() { open_.count_down(); }

 private:
  std::latch entered_{1};
  std::latch open_{1};
};

TEST(RefPoolTest, SlowConnectHoldsUpOnlyItsOwnKey) {
  Pool pool(kCount);
  Gate gate;
  auto slow = std::async(std::launch::async, [&] {
    return pool.Get("slow", true, [&] { return gate.Connect(true); });
  });
  // Waits until the connect is really running; without this the other key might be served before
  // "slow" had started, and the test would prove nothing.
  gate.WaitEntered();
  // Another key gets, releases and counts while "slow" is still connecting.
  auto other = std::async(std::launch::async, [&] {
    auto got = pool.Get("fast", true, [] {
      return Result<std::shared_ptr<FakeClient>>(std::make_shared<FakeClient>(2));
    });
    // No entry for "slow" exists until its connect succeeds, so this release has nothing to count
    // down and must not wait for the connect either.
    pool.Release("slow");
    return got.has_value() && pool.Refs("fast") == 1 && pool.Refs("slow") == std::nullopt;
  });
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  // The gate is still closed, so the slow get can't have finished; this confirms that the other
  // key's work overlapped with it.
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
  gate.Open();
  auto got = slow.get();
  ASSERT_TRUE(got.has_value());
  // The early release left no debt behind: the finished get counts as one holder.
  EXPECT_EQ(pool.Refs("slow"), 1);
}

TEST(RefPoolTest, CallersOfOneKeyShareOneAttempt) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "connect succeeds" : "connect fails");
    Pool pool(kCount);
    Gate gate;
    std::atomic<int> connects{0};
    auto get = [&] {
      return pool.Get("a", true, [&] {
        ++connects;
        return gate.Connect(succeed);
      });
    };
    auto first = std::async(std::launch::async, get);
    // The first caller must be inside its connect before the others start, so that they find an
    // attempt to join.
    gate.WaitEntered();
    auto second = std::async(std::launch::async, get);
    auto third = std::async(std::launch::async, get);
    // The gate opens only once both later callers have joined. A caller arriving after the attempt
    // would find a live client on success, or start a second connect on failure, and the shared
    // attempt would not be tested.
    ASSERT_TRUE(WaitUntil([&] { return pool.Joined("a") == 2; }, 30s));
    gate.Open();
    auto a = first.get(), b = second.get(), c = third.get();
    EXPECT_EQ(connects.load(), 1);
    if (succeed) {
      ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
      EXPECT_EQ(*a, *b);
      EXPECT_EQ(*a, *c);
      // Joining an attempt counts like a get of its own: one connecting caller and two joined ones
      // make 3.
      EXPECT_EQ(pool.Refs("a"), 3);
    } else {
      // The single failure reaches all three callers, and no entry is left for the key.
      for (const auto& r : {a, b, c}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "connection refused");
      }
      EXPECT_EQ(pool.Refs("a"), std::nullopt);
    }
    EXPECT_EQ(pool.Joined("a"), 0);
  }
}

TEST(RefPoolTest, ManyThreadsEndWithOneClientAndExactCounts) {
  Pool pool(kCount);
  std::atomic<int> connects{0};
  constexpr int kThreads = 8, kRounds = 200;
  std::set<FakeClient*> seen;
  // Protects only the set; it is taken after Get returns, so it doesn't serialize the calls to the
  // pool.
  std::mutex seen_mu;
  {
    // The inner scope makes the jthreads join here, so the checks below read the set and the
    // counts after all the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto got = pool.Get("a", true, [&] {
            ++connects;
            return Result<std::shared_ptr<FakeClient>>(
                std::make_shared<FakeClient>(connects.load()));
          });
          ASSERT_TRUE(got.has_value());
          std::lock_guard<std::mutex> lock(seen_mu);
          seen.insert(got->get());
        }
      });
    }
  }
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(seen.size(), 1u);
  // Nothing is released, so 8 threads with 200 gets each must leave exactly 1600; a lost update
  // would show as a smaller number.
  EXPECT_EQ(pool.Refs("a"), kThreads * kRounds);
}

}  // namespace
}  // namespace base
