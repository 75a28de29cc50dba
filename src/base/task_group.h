// TaskGroup: threads of work owned by one object, each started for one job
// and joined by the owner. Finished threads are reaped when the next one
// starts, so a long-lived group holds only the threads still running.
//
// For jobs that block for long (a REST fetch of many pages); work that only
// waits on sockets or timers belongs on the shared executor instead.
#pragma once

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(std::stop_token) on a thread of its own. False (and nothing
  // runs) once JoinAll has begun, and when no thread can be started (the
  // system refuses one, or memory is short): a daemon that cannot start a
  // task reports it as an error and goes on.
  template <typename F>
  bool Spawn(F&& fn) EXCLUDES(tasks_mutex_) {
    MutexLock lock(&tasks_mutex_);
    if (closed_) return false;
    ReapLocked();
    try {
      Task& task = tasks_.emplace_back();
      task.done = std::make_shared<std::atomic<bool>>(false);
      try {
        task.thread =
            std::jthread([fn = std::forward<F>(fn), done = task.done](std::stop_token st) mutable {
              fn(st);
              done->store(true, std::memory_order_release);
            });
      } catch (...) {
        tasks_.pop_back();
        throw;
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Asks every running task to stop (through its stop token).
  void RequestStop() EXCLUDES(tasks_mutex_) {
    MutexLock lock(&tasks_mutex_);
    for (Task& t : tasks_) t.thread.request_stop();
  }

  // Refuses new tasks, asks the running ones to stop and joins them. Must
  // not be called from one of the group's own tasks.
  void JoinAll() EXCLUDES(tasks_mutex_) {
    std::list<Task> tasks;
    {
      MutexLock lock(&tasks_mutex_);
      closed_ = true;
      tasks.swap(tasks_);
    }
    for (Task& t : tasks) t.thread.request_stop();
    for (Task& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  // Tasks started and not yet reaped (running, or finished since the last
  // Spawn).
  std::size_t Size() const EXCLUDES(tasks_mutex_) {
    MutexLock lock(&tasks_mutex_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void ReapLocked() REQUIRES(tasks_mutex_) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();  // its function has returned: the join is brief
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  mutable Mutex tasks_mutex_;
  std::list<Task> tasks_ GUARDED_BY(tasks_mutex_);
  bool closed_ GUARDED_BY(tasks_mutex_) = false;
};

}  // namespace base
