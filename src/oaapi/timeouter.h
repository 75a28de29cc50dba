// RunWithTimeout: a time limit for an asynchronous operation, with "Timeout
// exceeded" when the limit passes first (30 s for the subscription's
// refresh). Exactly one result is delivered; an operation that outlives its
// limit is not stopped and its late result is dropped. The limit is a timer
// on an executor, no thread of its own: the subscription's refresher uses it
// with the connection's SendAsync, once a second for every listening client.
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace oaapi
