#include "locks/mutex.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace locks {
namespace {

// A counter whose increments race unless the mutex orders them.
class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const int seen = n_;
    std::this_thread::yield();
    n_ = seen + 1;
  }
  int Get() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, OrdersTheWritersOfAGuardedMember) {
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) counter.Add();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.Get(), 8 * 200);
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mu;
  MutexLock lock(mu);
  bool taken = true;
  std::thread([&] {
    taken = mu.TryLock();
    if (taken) mu.Unlock();
  }).join();
  EXPECT_FALSE(taken);
  lock.Unlock();
  std::thread([&] {
    taken = mu.TryLock();
    if (taken) mu.Unlock();
  }).join();
  EXPECT_TRUE(taken);
  lock.Lock();  // held again for the destructor
}

// Both kinds of condition variable wait on a MutexLock: the lock is let go
// while waiting (the notifier takes it) and held again on return.
TEST(MutexLock, WaitsOnBothKindsOfConditionVariable) {
  struct {
    Mutex mu;
    int stage GUARDED_BY(mu) = 0;
  } s;
  std::condition_variable cv;
  std::condition_variable_any cv_any;
  std::thread other([&] {
    {
      MutexLock lock(s.mu);
      s.stage = 1;
    }
    cv.notify_one();
    MutexLock lock(s.mu);
    while (s.stage != 2) cv.wait(lock.Native());
    s.stage = 3;
    cv_any.notify_one();
  });
  {
    MutexLock lock(s.mu);
    while (s.stage != 1) cv.wait(lock.Native());
    s.stage = 2;
    cv.notify_one();
    cv_any.wait(lock, [&] {
      s.mu.AssertHeld();
      return s.stage == 3;
    });
    EXPECT_EQ(s.stage, 3);
  }
  other.join();
}

}  // namespace
}  // namespace locks
