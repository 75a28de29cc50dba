#include "base/work_pool.h"

#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

struct WorkPool::State : std::enable_shared_from_this<WorkPool::State> {
  explicit State(Options o) : options(o) {}

  // A worker: takes work until it has idled for idle_limit (and more than
  // `keep` threads are alive) or the pool stops with nothing queued.
  void Work() EXCLUDES(mu) {
    const std::thread::id me = std::this_thread::get_id();
    mu.Lock();
    for (;;) {
      while (!queue.empty()) {
        std::function<void()> fn = std::move(queue.front());
        queue.pop_front();
        --idle;
        mu.Unlock();
        try {
          fn();
        } catch (...) {
          // Work that throws is a bug of its poster; the thread goes on.
        }
        fn = nullptr;  // what it holds goes before the lock is taken again
        mu.Lock();
        ++idle;
      }
      if (stopping) break;
      const bool signalled = has_work.WaitFor(&mu, options.idle_limit);
      if (!signalled && queue.empty() && threads.size() > options.keep) break;
    }
    // Retire: the std::thread goes to the pool, which joins it elsewhere.
    --idle;
    auto it = threads.find(me);
    finished.push_back(std::move(it->second));
    threads.erase(it);
    retired.SignalAll();
    mu.Unlock();
  }

  // Threads that have retired, for the caller to join.
  std::vector<std::thread> TakeFinished() REQUIRES(mu) { return std::exchange(finished, {}); }

  const Options options;
  mutable Mutex mu;
  CondVar has_work;  // work was queued, or the pool stops
  CondVar retired;   // a thread retired
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  // Every live thread by its id; a thread finds its own entry when it
  // retires (it is made under mu, before its thread can look).
  std::map<std::thread::id, std::thread> threads GUARDED_BY(mu);
  std::vector<std::thread> finished GUARDED_BY(mu);  // retired, not yet joined
  std::size_t idle GUARDED_BY(mu) = 0;               // threads not running work
  bool stopping GUARDED_BY(mu) = false;
};

WorkPool::WorkPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkPool::~WorkPool() {
  std::vector<std::thread> done;
  {
    MutexLock lock(&state_->mu);
    state_->stopping = true;
    state_->has_work.SignalAll();
    while (!state_->threads.empty()) state_->retired.Wait(&state_->mu);
    done = state_->TakeFinished();
  }
  for (std::thread& t : done) t.join();
}

WorkPool& WorkPool::Control() {
  // Never destroyed: its threads may still be running steps when the
  // process ends, and nothing may have to join them at exit.
  static WorkPool* pool = new WorkPool(Options{});
  return *pool;
}

void WorkPool::Post(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    MutexLock lock(&state_->mu);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(fn));
    if (state_->idle >= state_->queue.size() || state_->threads.size() >= state_->options.max) {
      state_->has_work.Signal();
    } else {
      // Counted idle until it takes the work; it starts under this lock's
      // shadow and finds its entry in place.
      ++state_->idle;
      try {
        std::thread t([state = state_] { state->Work(); });
        const std::thread::id id = t.get_id();
        state_->threads.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No thread to be had (the process's limit): the work waits for
        // one of those there are.
        --state_->idle;
        state_->has_work.Signal();
      }
    }
    done = state_->TakeFinished();
  }
  for (std::thread& t : done) t.join();
}

std::size_t WorkPool::Threads() const {
  MutexLock lock(&state_->mu);
  return state_->threads.size();
}

std::size_t WorkPool::Idle() const {
  MutexLock lock(&state_->mu);
  return state_->idle;
}

}  // namespace base
