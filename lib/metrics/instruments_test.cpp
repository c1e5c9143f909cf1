/*
 * Checks that what threads record on separate shards adds up when read, and that a histogram sorts
 * values into the right buckets. Writer threads are joined before any total is read, so the
 * expected numbers are exact. The single-threaded cases cover bucket edges, units and the storage
 * layout.
 */
#include "metrics/instruments.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(Counter, SumsWhatEveryThreadAdds) {
  Counter c;
  constexpr int kThreads = 24;  // more than the shards: some threads share one
  constexpr int kEach = 10000;
  {
    // A jthread joins when destroyed, so leaving this block waits for all writers; a read inside
    // it could miss additions.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&c, t] {
        for (int i = 0; i < kEach; ++i) c.Inc(static_cast<std::uint64_t>(t % 3 + 1));
      });
    }
  }
  // The steps 1, 2, 3 repeat over the threads: 24 threads make 8 rounds of 6, so want is 48 *
  // 10000 = 480000.
  std::uint64_t want = 0;
  for (int t = 0; t < kThreads; ++t) want += static_cast<std::uint64_t>(kEach * (t % 3 + 1));
  EXPECT_EQ(c.Value(), want);
}

TEST(Gauge, ComesBackToZeroWhenAnotherThreadSubtracts) {
  Gauge g;
  g.Add(5);
  // The new thread may have another shard: one cell then holds 5 and another -3, and only their
  // sum, 2, counts.
  std::jthread([&g] { g.Sub(3); }).join();
  EXPECT_EQ(g.Value(), 2);
  std::jthread([&g] { g.Sub(2); }).join();
  EXPECT_EQ(g.Value(), 0);
}

TEST(Histogram, CountsEachObservationIntoItsInclusiveBucket) {
  struct Case {
    double value;
    std::size_t bucket;
  };
  // Three bounds give four buckets: up to 0.1, (0.1, 1], (1, 10] and above 10.
  const std::vector<double> bounds = {0.1, 1, 10};
  for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{0.1, 0}, Case{0.1000001, 1}, Case{1, 1}, Case{9.99, 2},
                        Case{10, 2}, Case{10.5, 3}, Case{1e300, 3}}) {
    Histogram h(bounds);
    h.Observe(c.value);
    const auto snap = h.Collect();
    ASSERT_EQ(snap.counts.size(), 4u);
    for (std::size_t b = 0; b < snap.counts.size(); ++b) {
      EXPECT_EQ(snap.counts[b], b == c.bucket ? 1u : 0u) << "value " << c.value << " bucket " << b;
    }
    EXPECT_DOUBLE_EQ(snap.sum, c.value);
  }
}

TEST(Histogram, SumsFromManyThreads) {
  Histogram h({1, 2});
  constexpr int kThreads = 20;
  constexpr int kEach = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&h] {
        for (int i = 0; i < kEach; ++i) h.Observe(i % 2 == 0 ? 0.5 : 1.5);
      });
    }
  }
  // Of 100000 observations half are 0.5 and half 1.5, so the sum is 25000 + 75000 = 100000.
  const auto snap = h.Collect();
  EXPECT_EQ(snap.counts[0], static_cast<std::uint64_t>(kThreads * kEach / 2));
  EXPECT_EQ(snap.counts[1], static_cast<std::uint64_t>(kThreads * kEach / 2));
  EXPECT_EQ(snap.counts[2], 0u);
  EXPECT_EQ(snap.Count(), static_cast<std::uint64_t>(kThreads * kEach));
  // Halves add up exactly in binary floating point.
  EXPECT_EQ(snap.sum, kThreads * kEach);
}

TEST(Histogram, ObservesDurationsInSeconds) {
  Histogram h(LatencyBuckets());
  h.ObserveDuration(std::chrono::milliseconds(3));
  const auto snap = h.Collect();
  EXPECT_DOUBLE_EQ(snap.sum, 0.003);
  EXPECT_EQ(snap.counts[2], 1u);  // (0.0025, 0.005]
}

TEST(Histogram, ManyBucketsSpanSeveralCacheLines) {
  // 30 bounds need 31 counters and the sum, 32 words in all, which fill 4 lines of 8 words per
  // shard.
  std::vector<double> bounds;
  for (int i = 1; i <= 30; ++i) bounds.push_back(i);
  Histogram h(bounds);
  for (int i = 0; i <= 31; ++i) h.Observe(i);
  const auto snap = h.Collect();
  EXPECT_EQ(snap.counts.front(), 2u);  // 0 and 1
  EXPECT_EQ(snap.counts.back(), 1u);   // 31
  EXPECT_EQ(snap.Count(), 32u);
  EXPECT_EQ(snap.sum, 31 * 32 / 2);
}

}  // namespace
}  // namespace metrics
