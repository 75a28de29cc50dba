// Clang's thread-safety attributes, so that the compiler checks the thread
// rules a header states ("guarded by mu_", "called with mu_ held"). Other
// compilers see nothing. The Clang build (`make tsa`) turns a broken rule
// into an error with -Wthread-safety -Werror.
#pragma once

#if defined(__clang__)
#define OGB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OGB_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (base::Mutex).
#define CAPABILITY(x) OGB_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime (base::MutexLock).
#define SCOPED_CAPABILITY OGB_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) OGB_THREAD_ANNOTATION(guarded_by(x))
// What a pointer field points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) OGB_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks taken in this order.
#define ACQUIRED_BEFORE(...) OGB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OGB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (and keeps holding it).
#define REQUIRES(...) OGB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) OGB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns holding it, or releases it.
#define ACQUIRE(...) OGB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OGB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OGB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis the lock is held here (checked at run time, if at all,
// by the lock itself).
#define ASSERT_CAPABILITY(x) OGB_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) OGB_THREAD_ANNOTATION(lock_returned(x))
// The analysis stays out of this function: for the few places where a lock
// is handed to the standard library (a condition variable's wait) and the
// analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS OGB_THREAD_ANNOTATION(no_thread_safety_analysis)
