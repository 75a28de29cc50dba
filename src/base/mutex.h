// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable_any
// with the annotations that let Clang check who holds which lock
// (base/thread_annotations.h). The classes add nothing at run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For code that must hold the lock but cannot show it to the analysis.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The standard library's names (BasicLockable), so that a CondVar can
  // release and take the lock again while it waits.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to destruction, like std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable. Every wait is called with `mu` held, releases it
// while waiting and holds it again on return; the caller tests its
// condition in a loop around the wait, where the analysis sees the guarded
// fields read with the lock held. One CondVar is used with one Mutex.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> lock(*mu, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when `d` passed without a signal (the caller tests its condition
  // either way).
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> d)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> lock(*mu, std::adopt_lock);
    const bool signalled = cv_.wait_for(lock, d) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  // Waits for a signal or until `stop` is requested; false once stop was
  // requested.
  bool Wait(Mutex* mu, std::stop_token stop) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> lock(*mu, std::adopt_lock);
    bool woken = false;  // as in the WaitFor below
    cv_.wait(lock, stop, [&woken] { return std::exchange(woken, true); });
    lock.release();
    return !stop.stop_requested();
  }
  // Waits for a signal, at most `d`, or until `stop` is requested; false
  // once stop was requested.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::stop_token stop, std::chrono::duration<Rep, Period> d)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> lock(*mu, std::adopt_lock);
    // One wake-up ends the wait: the predicate is false when first asked
    // (before the wait) and true from then on.
    bool woken = false;
    cv_.wait_for(lock, stop, d, [&woken] { return std::exchange(woken, true); });
    lock.release();
    return !stop.stop_requested();
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace base
