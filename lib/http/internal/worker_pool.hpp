#pragma once

// The worker pool of the HTTP server: a fixed set of threads running queued
// tasks in order of arrival, fed through a bounded lock-free ring.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace http::internal {

// Something a worker runs. While a task is queued the pool holds a
// reference to it (queued_self_), so the submitter may drop its own.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  // `worker` is the index of the worker thread running the task (below the
  // pool's thread count), so a task can use per-worker state without a lock.
  // Must not throw: the task catches what it calls.
  virtual void RunTask(std::size_t worker) noexcept = 0;
  // Called instead of RunTask, on the thread calling WorkerPool::Stop, for a
  // task queued with SubmitKept that Stop drops. By default nothing.
  virtual void Dropped() noexcept {}

 private:
  friend class WorkerPool;
  // Set while the task is queued: the queue's reference. Written by the
  // submitter before the push and read by the worker after the pop; the
  // ring's release/acquire on the cell orders the two.
  std::shared_ptr<PoolTask> queued_self_;
};

// A bounded multi-producer multi-consumer queue of pointers (a ring of
// cells, each with a sequence number saying whose turn it is). Lock-free;
// Push and Pop may be called from any thread.
class TaskRing {
 public:
  // `capacity_pow2` must be a power of two, at least 2.
  explicit TaskRing(std::size_t capacity_pow2);

  // False when the ring is full.
  bool Push(PoolTask* t);
  // nullptr when the ring is empty.
  PoolTask* Pop();
  // Whether a task may be queued. Sequentially consistent with Push, so that
  // a worker about to park either sees a task just pushed or is seen by its
  // submitter (WorkerPool::Submit).
  [[nodiscard]] bool MaybeNonEmpty() const;

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    PoolTask* task = nullptr;  // owned by whoever's turn seq says it is
  };
  const std::size_t mask_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// A fixed set of threads running queued tasks in order of arrival.
//
// Handing a task over takes no lock: the queue is a lock-free ring, and a
// worker that has just finished one spins for a moment (a limit the pool
// adapts to how often spinning pays, see Spin) before it sleeps, so under
// steady load a submission finds a spinning worker and wakes no
// thread. A sleeping worker is woken only when no worker spins. The ring is
// bounded; Submit reports a full ring and the caller answers for itself.
//
// Thread-safety: Submit and Stop may be called from any thread, at the same
// time. Stop (and the destructor) must not be called from a worker.
class WorkerPool {
 public:
  // `threads`: worker threads, started here (at least one).
  // `capacity`: tasks waiting for a worker, rounded up to a power of two (the
  // ring needs at least two cells).
  WorkerPool(std::size_t threads, std::size_t capacity);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool (see Stop).
  ~WorkerPool();

  // Queues `task` and moves the caller's reference into the queue. False
  // when the ring is full or the pool is stopping; `task` is then left as it
  // was and the task will not run.
  bool Submit(std::shared_ptr<PoolTask>& task);
  // Submit for a task that must not be lost: once queued it runs, on a
  // worker or, when Stop drops it, as PoolTask::Dropped on Stop's thread
  // (Submit's tasks are merely released then). False, as for Submit, when
  // it was not queued. Costs two more atomic operations than Submit.
  bool SubmitKept(std::shared_ptr<PoolTask>& task);

  // Waits for the running tasks to return and drops the tasks still queued.
  // A worker that was already taking a task when Stop began may still run
  // it; no task starts after Stop returns, and the pool's references to the
  // dropped ones are released before it does. Idempotent; Submit fails from
  // its start on.
  void Stop();

  // Ring cells (the rounded capacity).
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t threads() const { return workers_.size(); }
  // Workers asleep now, waiting for a task (a snapshot, for monitoring).
  [[nodiscard]] std::size_t parked() const { return parked_count_.load(std::memory_order_relaxed); }

 private:
  // A worker is in parked_ at most once (listed); whoever takes it off
  // releases `wake` exactly once, and the worker waits on it exactly once.
  struct Worker {
    std::binary_semaphore wake{0};
    bool listed = false;  // GUARDED_BY(park_mu_)
  };

  std::shared_ptr<PoolTask> Take();
  void WakeOne();
  std::shared_ptr<PoolTask> Spin();
  void Run(std::size_t index);

  // Bounds of a worker's spin before it sleeps (see Spin): the upper one
  // covers the gap between requests under load; the lower one is a few
  // looks at the ring.
  static constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(50);
  static constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(1);

  const std::size_t capacity_;
  TaskRing ring_;
  const std::size_t max_spinners_;
  std::vector<Worker> workers_;  // worker i: its own wake semaphore
  std::atomic<bool> stopping_{false};
  // SubmitKept calls past their look at stopping_ and not yet done: Stop
  // drains the ring only once there are none, so that none pushes after.
  std::atomic<std::size_t> keeping_{0};
  std::atomic<std::size_t> spinners_{0};
  // How long a spin lasts now, in nanoseconds (kMinSpin..kMaxSpin).
  std::atomic<std::int64_t> spin_ns_{kMaxSpin.count()};
  std::mutex park_mu_;
  std::vector<Worker*> parked_;  // GUARDED_BY(park_mu_)
  // parked_.size(), written under park_mu_, read without it as a hint.
  std::atomic<std::size_t> parked_count_{0};
  // Held for the whole of Stop, so that two Stops do not join one thread.
  std::mutex stop_mu_;
  std::vector<std::thread> threads_;  // GUARDED_BY(stop_mu_) once the constructor is done
};

}  // namespace http::internal
