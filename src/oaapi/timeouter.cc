#include "oaapi/timeouter.h"

#include <exception>
#include <memory>

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace oaapi {

namespace {

// One run of RunWithTimeout: shared by the timer's wait and the operation's
// reporting function; whichever comes first delivers.
struct TimedRun : std::enable_shared_from_this<TimedRun> {
  TimedRun(base::Executor& ex, std::function<void(base::Status)> d)
      : executor(ex), timer(ex.Context()), done(std::move(d)) {}

  // Delivers `result` unless a result was delivered already.
  void Deliver(base::Status result) EXCLUDES(mu) {
    std::function<void(base::Status)> fn;
    {
      base::MutexLock lock(&mu);
      if (delivered) return;
      delivered = true;
      timer.cancel();  // the limit's wait ends now and lets go of this run
      fn = std::move(done);
    }
    // Always on an executor thread, never inside the caller's `start`:
    // deferred, so a result that arrives on an executor thread is delivered
    // there after the current work, without waking another thread.
    try {
      boost::asio::defer(
          executor.Context(),
          [fn = std::move(fn), result = std::move(result)]() mutable { fn(std::move(result)); });
    } catch (const std::exception&) {
      // No memory to post: deliver here rather than never.
      fn(std::move(result));
    }
  }

  // Set at construction.
  base::Executor& executor;

  base::Mutex mu;
  boost::asio::steady_timer timer GUARDED_BY(mu);
  std::function<void(base::Status)> done GUARDED_BY(mu);  // moved out when delivered
  bool delivered GUARDED_BY(mu) = false;
};

}  // namespace

void RunWithTimeout(base::Executor& ex, std::chrono::milliseconds limit,
                    std::function<void(std::function<void(base::Status)>)> start,
                    std::function<void(base::Status)> done) {
  auto run = std::make_shared<TimedRun>(ex, std::move(done));
  {
    base::MutexLock lock(&run->mu);
    run->timer.expires_after(limit);
    run->timer.async_wait([run](const boost::system::error_code& ec) {
      if (!ec) run->Deliver(base::Fail(kTimeoutText));
    });
  }
  try {
    start([run](base::Status result) { run->Deliver(std::move(result)); });
  } catch (const std::exception& e) {
    run->Deliver(base::Fail(fmt::format("operation did not start: {}", e.what())));
  }
}

}  // namespace oaapi
