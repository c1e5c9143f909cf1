#pragma once

// Clang's thread-safety annotations, checked when compiling with clang and
// -Wthread-safety (the fuzz build does, with -Werror=thread-safety); every
// other compiler sees nothing. They state which mutex guards a member and
// which lock a function needs, takes or gives back, so that an access
// without the lock fails the build instead of racing at run time.
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) {
//       locks::MutexLock lock(mu_);
//       ++n_;
//     }
//    private:
//     void AddLocked() REQUIRES(mu_) { ++n_; }
//     locks::Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// std::mutex of libstdc++ carries no annotations: guard members with
// locks::Mutex (mutex.hpp), which does.
//
// A lambda is a function of its own to the analysis: one that runs with the
// lock held (a condition variable's predicate) says so first with
// AssertHeld() of the mutex.

#if defined(__clang__)
#define LOCKS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LOCKS_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks ("mutex" names the kind in warnings).
#define CAPABILITY(x) LOCKS_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock for their lifetime (a lock guard).
#define SCOPED_CAPABILITY LOCKS_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the lock held.
#define GUARDED_BY(x) LOCKS_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) LOCKS_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock, and still holds it on return.
#define REQUIRES(...) LOCKS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) LOCKS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The caller holds the lock; the function gives it back.
#define RELEASE(...) LOCKS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) LOCKS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) LOCKS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// From here on the analysis takes the lock as held (checked by no one).
#define ASSERT_CAPABILITY(x) LOCKS_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) LOCKS_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS LOCKS_THREAD_ANNOTATION(no_thread_safety_analysis)
