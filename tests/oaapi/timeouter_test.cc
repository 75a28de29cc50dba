// The time limit: exactly one result, the operation's or the limit's.
#include "oaapi/timeouter.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "common/wait.h"

namespace oaapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::WaitUntil;

using Report = std::function<void(base::Status)>;

// What one run delivered to `done`.
struct Delivered {
  std::mutex mu;
  std::vector<std::string> results;  // "ok" or the error text
  // Starts true and can only turn false, so one call off the executor marks the whole run.
  bool on_executor = true;

  // The returned function holds references to this object and to `ex`, so both must outlive its
  // last call.
  std::function<void(base::Status)> Done(base::Executor& ex) {
    return [this, &ex](base::Status st) {
      std::lock_guard lock(mu);
      results.push_back(st ? "ok" : st.error().message());
      if (!ex.RunsInThisThread()) on_executor = false;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return results.size();
  }
};

// Returns once everything posted to the one-thread `ex` before it has run.
void Drain(base::Executor& ex) {
  // This relies on one thread taking tasks in turn; with more, the promise could be set while an
  // earlier task still runs. Called from the thread of `ex` itself, it would wait forever.
  std::promise<void> p;
  ex.Post([&p] { p.set_value(); });
  p.get_future().wait();
}

TEST(RunWithTimeoutTest, OperationsResultComesFirst) {
  base::Executor ex(1);
  // Reports from a thread that `ex` does not own, so `on_executor` shows whether the result was
  // moved over to `ex`.
  base::Executor other(1);
  struct Case {
    const char* name;
    std::function<void(Report)> start;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ok at once", [](Report r) { r(base::Ok()); }, "ok"},
      {"error at once", [](Report r) { r(base::Fail("write failed")); }, "write failed"},
      {"ok from another thread", [&other](Report r) { other.Post([r] { r(base::Ok()); }); }, "ok"},
      {"start throws", [](Report) { throw std::runtime_error("no memory"); },
       "operation did not start: no memory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Delivered got;
    RunWithTimeout(ex, 150ms, tc.start, got.Done(ex));
    ASSERT_TRUE(WaitUntil([&] { return got.Count() == 1; }, 10s));
    // The limit passes too; it must deliver nothing more.
    std::this_thread::sleep_for(200ms);
    // A delivery posted when the limit passed could still be queued, so let it run before
    // counting.
    Drain(ex);
    // Read `results` directly from here on: Count() would lock the same non-recursive mutex again.
    std::lock_guard lock(got.mu);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0], tc.want);
    EXPECT_TRUE(got.on_executor);
  }
}

TEST(RunWithTimeoutTest, LimitComesFirstAndTheLateResultIsDropped) {
  base::Executor ex(1);
  Delivered got;
  // The operation only hands its report function out and never calls it, which leaves the limit as
  // the sole source of a result.
  std::promise<Report> kept;
  // Taken before the call, so the measured time cannot come out shorter than the limit's own wait.
  const auto begun = Clock::now();
  RunWithTimeout(
      ex, 50ms, [&](Report r) { kept.set_value(r); }, got.Done(ex));
  ASSERT_TRUE(WaitUntil([&] { return got.Count() == 1; }, 10s));
  EXPECT_GE(Clock::now() - begun, 50ms);
  Report late = kept.get_future().get();
  late(base::Fail("too late"));
  late(base::Ok());
  Drain(ex);
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0], kTimeoutText);
  EXPECT_TRUE(got.on_executor);
}

TEST(RunWithTimeoutTest, ExactlyOnceWhenResultAndLimitMeet) {
  // Several threads let a result and a limit run at the same moment.
  base::Executor ex(4);
  constexpr int kRuns = 300;
  std::vector<std::atomic<int>> deliveries(kRuns);
  std::atomic<int> total{0};
  for (int i = 0; i < kRuns; ++i) {
    // The result arrives through the executor at about the limit.
    RunWithTimeout(
        ex, 1ms,
        [&ex, i](Report r) {
          ex.Post([r, i] {
            // Odd runs sleep from 501 to 799 microseconds and even runs not at all, which, with
            // queueing, spreads the reports around the 1ms limit.
            if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(500 + i));
            r(base::Ok());
          });
        },
        [&, i](base::Status) {
          ++deliveries[i];
          ++total;
        });
  }
  ASSERT_TRUE(WaitUntil([&] { return total == kRuns; }, 10s));
  std::this_thread::sleep_for(20ms);  // room for a wrong second delivery
  // The total alone could hide a run delivered twice beside one never delivered; the count per run
  // cannot.
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(deliveries[i], 1) << "run " << i;
  EXPECT_EQ(total, kRuns);
}

TEST(RunWithTimeoutTest, NeedsNoThreadAndReleasesWhatItHolds) {
  base::Executor& ex = base::Executor::Shared();
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  auto held = std::make_shared<int>(7);
  // Does not keep the value alive, so it expires when the last function holding a copy of `held`
  // is destroyed.
  std::weak_ptr<int> watch = held;
  std::atomic<int> delivered{0};
  std::vector<Report> pending;  // operations that report after their limit
  std::mutex pending_mu;
  for (int i = 0; i < 100; ++i) {
    RunWithTimeout(
        ex, std::chrono::milliseconds(i % 2 ? 1 : 5000),
        [&, i, held](Report r) {
          // Even runs report at once under a 5000ms limit; odd runs store the report and let their
          // 1ms limit pass, giving 50 of each.
          if (i % 2 == 0) {
            r(base::Ok());
          } else {
            std::lock_guard lock(pending_mu);
            pending.push_back(r);
          }
        },
        [&delivered, held](base::Status) { ++delivered; });
  }
  // The test's own reference must go, or `watch` could never expire.
  held.reset();
  ASSERT_TRUE(WaitUntil([&] { return delivered == 100; }, 10s));
  EXPECT_EQ(threads(), before);
  {
    std::lock_guard lock(pending_mu);
    for (Report& r : pending) r(base::Ok());  // late: dropped
    pending.clear();
  }
  // Every limit's timer has ended or been cancelled and every function let go.
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }, 10s));
  // Had the 50 late reports got through, this would read 150.
  EXPECT_EQ(delivered, 100);
}

}  // namespace
}  // namespace oaapi
