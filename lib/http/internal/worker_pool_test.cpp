#include "http/internal/worker_pool.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace http::internal {
namespace {

// A task that runs a function and counts its own destruction, so that a test
// can tell a task that ran from one that was dropped, and either from one
// that leaked.
class FnTask final : public PoolTask {
 public:
  FnTask(std::function<void(std::size_t)> fn, std::atomic<int>& destroyed)
      : fn_(std::move(fn)), destroyed_(destroyed) {}
  ~FnTask() override { destroyed_.fetch_add(1); }
  void RunTask(std::size_t worker) noexcept override { fn_(worker); }

 private:
  std::function<void(std::size_t)> fn_;
  std::atomic<int>& destroyed_;
};

std::shared_ptr<PoolTask> MakeTask(std::function<void(std::size_t)> fn, std::atomic<int>& destroyed) {
  return std::make_shared<FnTask>(std::move(fn), destroyed);
}

// Occupies the pool's only worker until Release: while it runs, nothing is
// taken off the ring.
struct Blocker {
  std::latch started{1};
  std::latch release{1};
  std::shared_ptr<PoolTask> Task(std::atomic<int>& destroyed) {
    return MakeTask(
        [this](std::size_t) {
          started.count_down();
          release.wait();
        },
        destroyed);
  }
  void Release() { release.count_down(); }
};

// Yields until every worker of `pool` sleeps (each parks after its short
// spin when there is nothing to do).
void WaitAllParked(const WorkerPool& pool) {
  while (pool.parked() != pool.threads()) std::this_thread::yield();
}

TEST(WorkerPool, FullRingRefusesAndLeavesTheTaskWithTheCaller) {
  struct Case {
    std::size_t asked;
    std::size_t cells;
  };
  // The ring has at least two cells and a power of two of them.
  constexpr Case kCases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 8}, {64, 64}, {100, 128}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.asked);
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    WorkerPool pool(1, c.asked);
    ASSERT_EQ(pool.capacity(), c.cells);
    Blocker blocker;
    std::shared_ptr<PoolTask> block = blocker.Task(destroyed);
    ASSERT_TRUE(pool.Submit(block));
    EXPECT_EQ(block, nullptr);  // the pool holds it now
    blocker.started.wait();

    for (std::size_t i = 0; i < c.cells; ++i) {
      std::shared_ptr<PoolTask> t = MakeTask([&](std::size_t) { ran.fetch_add(1); }, destroyed);
      ASSERT_TRUE(pool.Submit(t)) << "task " << i;
    }
    std::shared_ptr<PoolTask> extra = MakeTask([&](std::size_t) { ran.fetch_add(100); }, destroyed);
    PoolTask* const extra_ptr = extra.get();
    EXPECT_FALSE(pool.Submit(extra));
    EXPECT_EQ(extra.get(), extra_ptr);
    EXPECT_EQ(extra.use_count(), 1);

    // Room again once the worker drains the ring: the refused task can be
    // submitted anew.
    blocker.Release();
    while (ran.load() != static_cast<int>(c.cells)) std::this_thread::yield();
    EXPECT_TRUE(pool.Submit(extra));
    pool.Stop();
    // Every task, the blocker and the resubmitted one included, is released
    // by the time Stop returns.
    EXPECT_EQ(destroyed.load(), static_cast<int>(c.cells) + 2);
    EXPECT_TRUE(ran.load() == static_cast<int>(c.cells) || ran.load() == static_cast<int>(c.cells) + 100);
  }
}

TEST(WorkerPool, StopWithQueuedTasksRunsOrDropsEachAndLeaksNone) {
  constexpr int kQueued = 50;
  // Stop from one thread and from two at once: each returns after the
  // running task, and the queued tasks are either run or released.
  for (int stoppers : {1, 2}) {
    SCOPED_TRACE(stoppers);
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> ran_after_stop{0};
    {
      WorkerPool pool(1, 64);
      Blocker blocker;
      std::shared_ptr<PoolTask> block = blocker.Task(destroyed);
      ASSERT_TRUE(pool.Submit(block));
      blocker.started.wait();
      for (int i = 0; i < kQueued; ++i) {
        std::shared_ptr<PoolTask> t = MakeTask(
            [&](std::size_t) {
              ran.fetch_add(1);
              if (stopped.load()) ran_after_stop.fetch_add(1);
            },
            destroyed);
        ASSERT_TRUE(pool.Submit(t));
      }
      std::vector<std::jthread> threads;
      for (int i = 0; i < stoppers; ++i) threads.emplace_back([&] { pool.Stop(); });
      blocker.Release();
      threads.clear();  // joins: both Stops have returned
      stopped.store(true);
      EXPECT_EQ(destroyed.load(), kQueued + 1);
      std::atomic<int> late_destroyed{0};
      std::shared_ptr<PoolTask> late = MakeTask([&](std::size_t) { ran.fetch_add(1000); }, late_destroyed);
      EXPECT_FALSE(pool.Submit(late));
      EXPECT_NE(late, nullptr);
    }  // the destructor stops again: a no-op
    EXPECT_EQ(ran_after_stop.load(), 0);
    EXPECT_LE(ran.load(), kQueued);
    EXPECT_EQ(destroyed.load(), kQueued + 1);
  }
}

TEST(WorkerPool, ParkedWorkersWakeForTheNextTask) {
  // Round after round every worker goes to sleep, then one task (or a burst
  // of them, more than there are workers) must be run.
  constexpr std::size_t kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> destroyed{0};
  WorkerPool pool(kThreads, 64);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    WaitAllParked(pool);
    const int burst = round % 2 == 0 ? 1 : static_cast<int>(kThreads) * 3;
    std::latch done(burst);
    for (int i = 0; i < burst; ++i) {
      std::shared_ptr<PoolTask> t = MakeTask([&](std::size_t) { done.count_down(); }, destroyed);
      ASSERT_TRUE(pool.Submit(t));
    }
    done.wait();
  }
  pool.Stop();
  EXPECT_EQ(destroyed.load(), kRounds / 2 * (1 + static_cast<int>(kThreads) * 3));
}

TEST(WorkerPool, ManyProducersEachTaskRunsOnceOnAValidWorker) {
  constexpr std::size_t kThreads = 8;
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  std::atomic<int> destroyed{0};
  std::atomic<int> bad_index{0};
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  {
    // A small ring, so that producers also meet it full and retry.
    WorkerPool pool(kThreads, 16);
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int id = p * kPerProducer + i;
          std::shared_ptr<PoolTask> t = MakeTask(
              [&, id](std::size_t worker) {
                if (worker >= kThreads) bad_index.fetch_add(1);
                runs[id].fetch_add(1);
              },
              destroyed);
          while (!pool.Submit(t)) std::this_thread::yield();
        }
      });
    }
    producers.clear();
    // Everything submitted is run before the pool goes: wait for it.
    while (destroyed.load() != kProducers * kPerProducer) std::this_thread::yield();
  }
  EXPECT_EQ(bad_index.load(), 0);
  for (std::size_t id = 0; id < runs.size(); ++id) ASSERT_EQ(runs[id].load(), 1) << "task " << id;
}

}  // namespace
}  // namespace http::internal
