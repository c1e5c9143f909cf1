#include "metrics/instruments.hpp"

#include <algorithm>
#include <bit>

namespace metrics {

namespace detail {

std::size_t ThisThreadShard() noexcept {
  // Handed out in turn, so that the first kShards threads each get a shard
  // of their own; a hash of the thread ID could put two busy workers on one.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) & (kShards - 1);
  return shard;
}

}  // namespace detail

static_assert(std::has_single_bit(detail::kShards));

std::uint64_t Counter::Value() const noexcept {
  std::int64_t total = 0;
  for (const auto& c : cells_) total += c.value.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(total);
}

std::int64_t Gauge::Value() const noexcept {
  std::int64_t total = 0;
  for (const auto& c : cells_) total += c.value.load(std::memory_order_relaxed);
  return total;
}

namespace {

constexpr std::size_t kWordsPerLine = detail::kCacheLine / sizeof(std::uint64_t);

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      lines_per_shard_((bounds_.size() + 2 + kWordsPerLine - 1) / kWordsPerLine),
      lines_(new Line[lines_per_shard_ * detail::kShards]) {
  for (std::size_t s = 0; s < detail::kShards; ++s) {
    for (std::size_t i = 0; i < lines_per_shard_ * kWordsPerLine; ++i) Word(s, i).store(0, std::memory_order_relaxed);
    Word(s, bounds_.size() + 1).store(std::bit_cast<std::uint64_t>(0.0), std::memory_order_relaxed);
  }
}

std::atomic<std::uint64_t>& Histogram::Word(std::size_t shard, std::size_t i) const noexcept {
  const std::size_t at = shard * lines_per_shard_ * kWordsPerLine + i;
  return lines_[at / kWordsPerLine].words[at % kWordsPerLine];
}

void Histogram::Observe(double value) noexcept {
  // Upper bounds are inclusive: the first bound not below the value.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  const std::size_t shard = detail::ThisThreadShard();
  Word(shard, bucket).fetch_add(1, std::memory_order_relaxed);
  // Another thread writes this shard's sum only when more threads record
  // than there are shards, so the loop nearly always succeeds at once.
  auto& sum = Word(shard, bounds_.size() + 1);
  std::uint64_t seen = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(seen, std::bit_cast<std::uint64_t>(std::bit_cast<double>(seen) + value),
                                    std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Collect() const {
  Snapshot snap;
  snap.counts.assign(bounds_.size() + 1, 0);
  for (std::size_t s = 0; s < detail::kShards; ++s) {
    for (std::size_t b = 0; b < snap.counts.size(); ++b) snap.counts[b] += Word(s, b).load(std::memory_order_relaxed);
    snap.sum += std::bit_cast<double>(Word(s, bounds_.size() + 1).load(std::memory_order_relaxed));
  }
  return snap;
}

std::uint64_t Histogram::Snapshot::Count() const {
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  return total;
}

std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace metrics
