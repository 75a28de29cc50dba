#include "base/executor.h"

#include <algorithm>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace base {

struct Executor::State {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      context.get_executor()};
};

Executor::Executor(std::size_t threads) : state_(new State) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // A handler that throws must not end the process: the exception is
    // dropped and the thread goes on running the context.
    threads_.emplace_back([this] {
      for (;;) {
        try {
          state_->context.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Executor::~Executor() {
  state_->guard.reset();
  state_->context.stop();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  delete state_;
}

Executor& Executor::Shared() {
  // Never destroyed: its threads may still be running handlers when the
  // process ends, and nothing may have to join them at exit.
  static Executor* shared = new Executor(kSharedThreads);
  return *shared;
}

Executor& Executor::Blocking() {
  static Executor* blocking = new Executor(kBlockingThreads);
  return *blocking;
}

Executor& Executor::Acknowledge() {
  static Executor* acknowledge = new Executor(kAcknowledgeThreads);
  return *acknowledge;
}

Executor& Executor::StateWrites() {
  static Executor* writes = new Executor(kStateWriteThreads);
  return *writes;
}

boost::asio::io_context& Executor::Context() { return state_->context; }

void Executor::Post(std::function<void()> fn) { boost::asio::post(state_->context, std::move(fn)); }

bool Executor::RunsInThisThread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [me](const std::jthread& t) { return t.get_id() == me; });
}

}  // namespace base
