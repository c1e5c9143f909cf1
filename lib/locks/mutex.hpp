#pragma once

// A mutex and a lock guard that the thread-safety analysis knows
// (annotations.hpp). Both are std::mutex and std::unique_lock underneath, at
// no extra cost.
//
//   locks::Mutex mu_;
//   std::condition_variable cv_;
//   bool done_ GUARDED_BY(mu_) = false;
//
//   locks::MutexLock lock(mu_);
//   while (!done_) cv_.wait(lock.Native());
//
// Condition variables: std::condition_variable waits on lock.Native();
// std::condition_variable_any waits on the MutexLock itself. A predicate
// handed to either runs with the lock held but is analysed on its own: it
// starts with mu_.AssertHeld().
//
// Thread-safety: a Mutex is shared by the threads it orders; a MutexLock
// belongs to the thread that made it.

#include <mutex>

#include "locks/annotations.hpp"

namespace locks {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling code holds the mutex: for a
  // predicate or callback that is only ever run under it. Checks nothing at
  // run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of
// it and take it again in between (the destructor lets go only if held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() = default;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // BasicLockable, for std::condition_variable_any, which lets go of the
  // mutex while it waits and holds it again when it returns.
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // The lock std::condition_variable waits on.
  [[nodiscard]] std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace locks
