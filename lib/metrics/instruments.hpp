#pragma once

// Lock-free instruments for hot paths: a counter, a gauge that goes up and
// down, and a histogram with fixed buckets.
//
// Each instrument keeps one cell per shard; a thread always writes the cells
// of its own shard (picked once per thread), so threads that record at the
// same time rarely share a cache line, and recording is a relaxed atomic add
// with no lock. Reading sums the shards: a value read while others record
// is some value the instrument held in that interval, never a torn one.
//
// Thread-safety: every member may be called from any thread at any time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace metrics {

namespace detail {

// Shards per instrument (a power of two): enough that the workers of a busy
// server seldom meet on one, few enough that an instrument stays small.
inline constexpr std::size_t kShards = 16;
inline constexpr std::size_t kCacheLine = 64;

// The calling thread's shard, in [0, kShards).
[[nodiscard]] std::size_t ThisThreadShard() noexcept;

struct alignas(kCacheLine) Cell {
  std::atomic<std::int64_t> value{0};
};

}  // namespace detail

// A monotonic count.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept {
    cells_[detail::ThisThreadShard()].value.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t Value() const noexcept;

 private:
  detail::Cell cells_[detail::kShards];
};

// A count that goes up and down (requests in flight, say). A thread may
// subtract what another added: only the sum over the shards is meaningful.
class Gauge {
 public:
  void Add(std::int64_t n) noexcept { cells_[detail::ThisThreadShard()].value.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n) noexcept { Add(-n); }
  [[nodiscard]] std::int64_t Value() const noexcept;

 private:
  detail::Cell cells_[detail::kShards];
};

// Observations counted into buckets by upper bound (inclusive, as Prometheus
// has them), plus their sum.
class Histogram {
 public:
  struct Snapshot {
    // Non-cumulative: counts[i] is the number of observations in
    // (bounds[i-1], bounds[i]]; the last entry counts those above every bound.
    std::vector<std::uint64_t> counts;
    double sum = 0;
    [[nodiscard]] std::uint64_t Count() const;
  };

  // `bounds` strictly increasing and finite (the registry checks this).
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value) noexcept;
  // Observes the duration in seconds.
  void ObserveDuration(std::chrono::nanoseconds d) noexcept { Observe(std::chrono::duration<double>(d).count()); }

  [[nodiscard]] const std::vector<double>& Bounds() const { return bounds_; }
  [[nodiscard]] Snapshot Collect() const;

 private:
  struct alignas(detail::kCacheLine) Line {
    std::atomic<std::uint64_t> words[detail::kCacheLine / sizeof(std::uint64_t)];
  };
  // Word `i` of shard `shard`'s row: the bucket counters, then the sum (the
  // bits of a double).
  [[nodiscard]] std::atomic<std::uint64_t>& Word(std::size_t shard, std::size_t i) const noexcept;

  const std::vector<double> bounds_;
  // Cache lines per shard: bounds_.size() + 1 counters and the sum, rounded up.
  const std::size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

// Bucket bounds for request and upstream latencies, in seconds: 1 ms to 10 s.
[[nodiscard]] std::vector<double> LatencyBuckets();

}  // namespace metrics
