// Time limits for operations, with "Timeout exceeded" when the limit passes
// first (30 s by default). Exactly one result is delivered; an operation
// that outlives its limit is not stopped and its late result is dropped.
//
// RunWithTimeout is the asynchronous form: a timer on an executor, no thread
// of its own. The subscription's refresher uses it with the connection's
// SendAsync, once a second for every listening client.
//
// The blocking `timeouter` class runs a blocking function on a thread that
// it owns and joins when destroyed; it serves callers that have a thread of
// their own to block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/executor.h"

namespace oaapi {

inline constexpr const char* kTimeoutText = "Timeout exceeded";

// Starts the operation by calling `start` (in the caller's thread) with a
// function through which the operation reports its result, and delivers
// exactly one result to `done`, on an executor thread: the operation's, or
// kTimeoutText when `limit` passes first. A result reported after the
// limit, or a second result, is dropped. A `start` that throws delivers the
// exception's text. What the two functions hold is released once `done` has
// run and the operation has reported (or dropped its reporting function).
void RunWithTimeout(base::Executor& ex, std::chrono::milliseconds limit,
                    std::function<void(std::function<void(base::Status)>)> start,
                    std::function<void(base::Status)> done);

class timeouter {
 public:
  timeouter(std::function<base::Status()> function,
            std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~timeouter();  // joins the function's thread
  timeouter(const timeouter&) = delete;
  timeouter& operator=(const timeouter&) = delete;

  // Runs the function once; call it at most once.
  base::Status Start();

  // True once the function has returned (also after a time-out).
  bool FunctionFinished() const;

 private:
  const std::function<base::Status()> function;
  const std::chrono::milliseconds limit_;

  mutable std::mutex timeoutMUX;  // guards the fields below
  std::condition_variable delivered_;
  bool timeoutExceeded = false;
  bool functionDone = false;
  bool finished_ = false;  // the function returned, delivered or not
  std::optional<base::Status> resultChan;  // the one delivered result

  std::jthread runner_;  // last: the function's thread
};

}  // namespace oaapi
