/*
 * Checks FrameCache with made-up addresses, first on one thread and then with eight threads racing
 * on the same keys. Stored texts are compared by pointer as well as by content, because a hit must
 * return the one string that stays in place for the life of the cache. The addresses are only keys
 * and are not read through.
 */
#include "logger/frame_cache.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logger::detail {
namespace {

// Keys lie 16 bytes apart, so n = 1 gives 0x400010.
const void* Address(std::uintptr_t n) { return reinterpret_cast<const void*>(0x400000 + n * 16); }

TEST(FrameCache, FindsWhatWasInserted) {
  FrameCache cache(64);
  EXPECT_EQ(cache.Find(Address(1)), nullptr);
  const std::string* stored = cache.Insert(Address(1), "main\n\t/src/main.cpp:3");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, "main\n\t/src/main.cpp:3");
  EXPECT_EQ(cache.Find(Address(1)), stored);
  EXPECT_EQ(cache.Find(Address(2)), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(FrameCache, TheFirstTextOfAnAddressStays) {
  FrameCache cache(64);
  const std::string* first = cache.Insert(Address(7), "first");
  // The second Insert finds the address taken, drops its own entry and returns the earlier
  // pointer.
  EXPECT_EQ(cache.Insert(Address(7), "second"), first);
  EXPECT_EQ(*cache.Find(Address(7)), "first");
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(FrameCache, NeverHoldsMoreThanItsSlots) {
  // 16 slots (the minimum): once they are taken nothing more is cached, and
  // what was cached stays.
  FrameCache cache(1);
  // With 16 slots and up to 16 probes, an address can reach the whole table, so Insert returns
  // null only once it is full.
  std::vector<std::uintptr_t> cached;
  for (std::uintptr_t n = 0; n < 1000; ++n) {
    if (cache.Insert(Address(n), std::to_string(n)) != nullptr) cached.push_back(n);
  }
  EXPECT_EQ(cache.Size(), cached.size());
  EXPECT_LE(cache.Size(), 16u);
  EXPECT_GE(cache.Size(), 1u);
  for (const std::uintptr_t n : cached) {
    const std::string* text = cache.Find(Address(n));
    ASSERT_NE(text, nullptr) << n;
    EXPECT_EQ(*text, std::to_string(n));
  }
  for (std::uintptr_t n = 0; n < 1000; ++n) {
    if (const std::string* text = cache.Find(Address(n))) {
      EXPECT_EQ(*text, std::to_string(n));
    }
  }
}

TEST(FrameCache, ConcurrentInsertsAgreeOnOneTextPerAddress) {
  // Every thread inserts and reads the same addresses: each address ends up
  // with exactly one stored text, which every thread sees.
  constexpr int kThreads = 8;
  constexpr std::uintptr_t kAddresses = 300;
  FrameCache cache(1024);
  // Each thread writes only its own row, so the rows need no lock; the main thread reads them
  // after the joins.
  std::vector<std::vector<const std::string*>> seen(kThreads, std::vector<const std::string*>(kAddresses));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::uintptr_t n = 0; n < kAddresses; ++n) {
          // 7 and 300 share no factor, so a round visits each address once. The threads start one
          // address apart, which makes them meet on the same keys: thread 0 takes 0, 7, 14 and
          // thread 1 takes 1, 8, 15.
          const std::uintptr_t a = (n * 7 + static_cast<std::uintptr_t>(t)) % kAddresses;
          const std::string* text = cache.Find(Address(a));
          if (text == nullptr) text = cache.Insert(Address(a), "frame " + std::to_string(a));
          if (text == nullptr) continue;  // no slot left for it
          EXPECT_EQ(*text, "frame " + std::to_string(a));
          if (seen[t][a] == nullptr) seen[t][a] = text;
          // Later rounds must see the same pointer as the first, as an entry is not replaced.
          EXPECT_EQ(seen[t][a], text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::uintptr_t a = 0; a < kAddresses; ++a) {
    const std::string* stored = cache.Find(Address(a));
    for (int t = 0; t < kThreads; ++t) {
      if (stored != nullptr) {
        EXPECT_EQ(seen[t][a], stored) << a;
      }
    }
  }
  // At least 270 of the 300 must be stored; the margin allows for addresses whose 16 probes all
  // hit taken slots.
  EXPECT_GE(cache.Size(), kAddresses * 9 / 10);
}

}  // namespace
}  // namespace logger::detail
