// The worker pool's task ring against boost::lockfree::queue, the same
// hand-over in both: P producers push, C consumers pop, a bounded ring of
// 16384 cells (the server's default queue bound), every item passed once.
// Prints millions of hand-overs per second, the median of REPS runs.
// Usage: ring_bench [ITEMS_PER_PRODUCER] [REPS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "http/internal/worker_pool.hpp"

namespace {

using http::internal::PoolTask;
using http::internal::TaskRing;

constexpr std::size_t kCells = 1 << 14;

class Nothing final : public PoolTask {
 public:
  void RunTask(std::size_t) noexcept override {}
};

struct Ours {
  TaskRing ring{kCells};
  bool Push(PoolTask* t) { return ring.Push(t); }
  PoolTask* Pop() { return ring.Pop(); }
};

struct Boost {
  boost::lockfree::queue<PoolTask*, boost::lockfree::fixed_sized<true>> queue{kCells};
  bool Push(PoolTask* t) { return queue.bounded_push(t); }
  PoolTask* Pop() {
    PoolTask* t = nullptr;
    return queue.pop(t) ? t : nullptr;
  }
};

template <class Q>
double Run(int producers, int consumers, long per_producer) {
  Q q;
  Nothing task;
  const long total = per_producer * producers;
  std::atomic<long> popped{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (long i = 0; i < per_producer; ++i) {
        while (!q.Push(&task)) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      while (popped.load(std::memory_order_relaxed) < total) {
        if (q.Pop() != nullptr) {
          popped.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) / secs / 1e6;
}

template <class Q>
double Median(int producers, int consumers, long per_producer, int reps) {
  std::vector<double> v;
  for (int i = 0; i < reps; ++i) v.push_back(Run<Q>(producers, consumers, per_producer));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long per_producer = argc > 1 ? std::atol(argv[1]) : 200000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("%-22s %12s %12s\n", "producers x consumers", "ours M/s", "boost M/s");
  for (auto [p, c] : {std::pair{1, 1}, std::pair{3, 4}, std::pair{3, 16}, std::pair{8, 8}}) {
    // Interleaved, so that load on the machine falls on both alike.
    const double ours = Median<Ours>(p, c, per_producer, reps);
    const double boost = Median<Boost>(p, c, per_producer, reps);
    std::printf("%10d x %-9d %12.2f %12.2f\n", p, c, ours, boost);
  }
  return 0;
}
