// Ticker: calls a function every period on a thread of its own until stopped.
//
// The first call comes one period after Start. `Stop` may be called from any
// thread, any number of times, including from inside the tick function; once
// it returns (outside the tick function) no further tick starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

class Ticker {
 public:
  Ticker(std::chrono::steady_clock::duration period, std::function<void()> tick);
  ~Ticker();  // stops and joins
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  bool Stopped() const;

 private:
  void Loop(std::stop_token stop);

  const std::chrono::steady_clock::duration period_;
  const std::function<void()> tick_;
  mutable std::mutex stop_mutex_;  // guards stopped_; held while a tick starts
  std::condition_variable_any wake_;
  bool stopped_ = false;
  std::jthread thread_;  // last: starts after the fields above exist
};

}  // namespace base
