// timeouter: runs a function with a time limit (30 s by default) and gives
// its result, or "Timeout exceeded" when the limit passes first. Exactly one
// of the two is delivered; a function that outlives the limit is not
// stopped and its late result is dropped.
//
// The function runs on a thread that this object owns; the destructor joins
// it, so the owner keeps a timed-out timeouter until its function can end
// (the refresher keeps it with the subscription whose connection it writes
// to; stopping that connection ends the write).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace oaapi {

inline constexpr const char* kTimeoutText = "Timeout exceeded";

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
