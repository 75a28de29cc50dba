#include "oaapi/timeouter.h"

namespace oaapi {

timeouter::timeouter(std::function<base::Status()> fn,
                     std::chrono::milliseconds limit)
    : function(std::move(fn)), limit_(limit) {}

timeouter::~timeouter() = default;  // runner_ joins

base::Status timeouter::Start() {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  runner_ = std::jthread([this] {
    base::Status result = function();
    std::lock_guard lock(timeoutMUX);
    finished_ = true;
    if (!timeoutExceeded) {
      resultChan = std::move(result);
      functionDone = true;
      delivered_.notify_all();
    }
    // else: the limit passed first; the late result is dropped.
  });

  // The limit's side of the race: the caller waits until the deadline and,
  // unless the function delivered first, delivers "Timeout exceeded".
  std::unique_lock lock(timeoutMUX);
  delivered_.wait_until(lock, deadline, [&] { return functionDone; });
  if (!functionDone) {
    timeoutExceeded = true;
    resultChan = base::Status(base::Fail(kTimeoutText));
  }
  return *resultChan;
}

bool timeouter::FunctionFinished() const {
  std::lock_guard lock(timeoutMUX);
  return finished_;
}

}  // namespace oaapi
