#include "http/internal/worker_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

#include "http/internal/common.hpp"

namespace http::internal {

TaskRing::TaskRing(std::size_t capacity_pow2) : mask_(capacity_pow2 - 1), cells_(capacity_pow2) {
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool TaskRing::Push(PoolTask* t) {
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  while (true) {
    Cell& c = cells_[pos & mask_];
    const std::size_t seq = c.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      // Sequentially consistent, so that a worker going to sleep either
      // sees this task or is seen by the submitter (WorkerPool::Submit).
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        c.task = t;
        c.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

PoolTask* TaskRing::Pop() {
  std::size_t pos = head_.load(std::memory_order_relaxed);
  while (true) {
    Cell& c = cells_[pos & mask_];
    const std::size_t seq = c.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        PoolTask* t = c.task;
        c.seq.store(pos + mask_ + 1, std::memory_order_release);
        return t;
      }
    } else if (diff < 0) {
      return nullptr;  // empty
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

bool TaskRing::MaybeNonEmpty() const {
  return head_.load(std::memory_order_seq_cst) != tail_.load(std::memory_order_seq_cst);
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t capacity)
    : capacity_(std::bit_ceil(std::clamp<std::size_t>(capacity, 2, std::size_t{1} << 30))),
      ring_(capacity_),
      max_spinners_(std::clamp<std::size_t>(UsableCpus() / 4, 1, 4)),
      workers_(std::max<std::size_t>(threads, 1)) {
  parked_.reserve(workers_.size());
  threads_.reserve(workers_.size());
  for (std::size_t i = 0; i < workers_.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::shared_ptr<PoolTask>& task) {
  if (stopping_.load(std::memory_order_acquire)) return false;
  PoolTask* t = task.get();
  t->queued_self_ = std::move(task);
  if (!ring_.Push(t)) {
    task = std::move(t->queued_self_);
    return false;
  }
  if (spinners_.load(std::memory_order_seq_cst) == 0) WakeOne();
  return true;
}

bool WorkerPool::SubmitKept(std::shared_ptr<PoolTask>& task) {
  // Sequentially consistent with Stop's store to stopping_ and its look at
  // keeping_: either this sees stopping_, or Stop waits for this push.
  keeping_.fetch_add(1, std::memory_order_seq_cst);
  const bool queued = !stopping_.load(std::memory_order_seq_cst) && Submit(task);
  keeping_.fetch_sub(1, std::memory_order_seq_cst);
  return queued;
}

void WorkerPool::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(park_mu_);
    if (stopping_.load(std::memory_order_relaxed) && threads_.empty()) return;
    stopping_.store(true, std::memory_order_seq_cst);
    for (Worker* w : parked_) {
      w->listed = false;
      w->wake.release();
    }
    parked_.clear();
    parked_count_.store(0, std::memory_order_seq_cst);
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  while (keeping_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  while (PoolTask* t = ring_.Pop()) {
    std::shared_ptr<PoolTask> task = std::move(t->queued_self_);
    task->Dropped();
  }
}

// Takes a task; wakes a helper when more are waiting and nobody spins.
std::shared_ptr<PoolTask> WorkerPool::Take() {
  PoolTask* t = ring_.Pop();
  if (t == nullptr) return nullptr;
  std::shared_ptr<PoolTask> task = std::move(t->queued_self_);
  if (spinners_.load(std::memory_order_seq_cst) == 0 && ring_.MaybeNonEmpty()) WakeOne();
  return task;
}

void WorkerPool::WakeOne() {
  if (parked_count_.load(std::memory_order_seq_cst) == 0) return;
  Worker* w = nullptr;
  {
    std::lock_guard lock(park_mu_);
    if (parked_.empty()) return;
    w = parked_.back();
    parked_.pop_back();
    w->listed = false;
    parked_count_.store(parked_.size(), std::memory_order_seq_cst);
  }
  w->wake.release();
}

// Spins while the ring is empty, for a little while; only a few workers
// spin at a time. How long is measured as the pool goes: a spin that ends
// with a task (the next request came within it) doubles the limit, one that
// runs out halves it, between kMinSpin and kMaxSpin. Under steady load the
// spins find work and a submission wakes nobody; when requests come too
// seldom for a spin to catch them, the workers soon go to sleep at once
// instead of burning a core between requests.
std::shared_ptr<PoolTask> WorkerPool::Spin() {
  if (spinners_.fetch_add(1, std::memory_order_seq_cst) >= max_spinners_) {
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }
  const std::int64_t limit_ns = spin_ns_.load(std::memory_order_relaxed);
  const auto until = Clock::now() + std::chrono::nanoseconds(limit_ns);
  PoolTask* t = nullptr;
  for (int i = 1;; ++i) {
    if (stopping_.load(std::memory_order_relaxed)) break;
    if ((t = ring_.Pop()) != nullptr) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 7) == 0 && Clock::now() >= until) break;
  }
  spinners_.fetch_sub(1, std::memory_order_seq_cst);
  // Racing updates from several spinners may lose one step; the limit only
  // steers, so that is harmless.
  const std::int64_t next = t != nullptr ? std::min<std::int64_t>(limit_ns * 2, kMaxSpin.count())
                                         : std::max<std::int64_t>(limit_ns / 2, kMinSpin.count());
  if (next != limit_ns) spin_ns_.store(next, std::memory_order_relaxed);
  if (t == nullptr) return nullptr;
  std::shared_ptr<PoolTask> task = std::move(t->queued_self_);
  // Whoever submitted meanwhile counted on this worker.
  if (spinners_.load(std::memory_order_seq_cst) == 0 && ring_.MaybeNonEmpty()) WakeOne();
  return task;
}

void WorkerPool::Run(std::size_t index) {
  Worker& self = workers_[index];
  while (!stopping_.load(std::memory_order_acquire)) {
    std::shared_ptr<PoolTask> task = Take();
    if (!task) task = Spin();
    if (!task) {
      {
        std::lock_guard lock(park_mu_);
        if (stopping_.load(std::memory_order_relaxed)) return;
        parked_.push_back(&self);
        self.listed = true;
        parked_count_.store(parked_.size(), std::memory_order_seq_cst);
      }
      // A task submitted before we were listed is seen here; one
      // submitted after finds us listed and wakes us.
      bool taken_off = true;
      if (ring_.MaybeNonEmpty()) {
        std::lock_guard lock(park_mu_);
        if (self.listed) {
          auto it = std::find(parked_.begin(), parked_.end(), &self);
          parked_.erase(it);
          self.listed = false;
          parked_count_.store(parked_.size(), std::memory_order_seq_cst);
          taken_off = false;
        }
      }
      // Whoever took us off the list releases the semaphore once: taking
      // that release here, even when we saw the task ourselves, keeps every
      // release matched to one wait, so that no worker is ever listed while
      // it runs (a wake-up spent on a busy worker would leave a task
      // waiting behind its handler while others sleep).
      if (taken_off) self.wake.acquire();
      continue;
    }
    task->RunTask(index);
  }
}

}  // namespace http::internal
