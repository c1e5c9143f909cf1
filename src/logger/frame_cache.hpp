#pragma once

// A bounded map from a stack frame's return address to its symbolised text,
// so that an error entry pays for symbol lookup only the first time each
// frame appears. Private to the logger module.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace logger::detail {

// A fixed table of slots, each empty or holding one immutable entry that
// stays until the cache is destroyed; nothing is ever replaced or evicted, so
// readers need no lock: Find is a few atomic loads. Insert claims an empty
// slot with one compare-and-swap. An address whose probe sequence is full is
// simply not cached (its caller symbolises it every time), which bounds the
// memory to `slots` entries whatever the program does.
//
// Thread-safe: any number of threads may call Find and Insert at once.
class FrameCache {
 public:
  // `slots` is rounded up to a power of two (at least 16).
  explicit FrameCache(std::size_t slots);
  ~FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // The text stored for `address`, or null when it is not cached. The text
  // lives as long as the cache.
  [[nodiscard]] const std::string* Find(const void* address) const noexcept;

  // Stores a copy of `text` for `address` unless the address is already
  // cached, and answers the stored text (the earlier one when another thread
  // stored the address first), or null when no slot is left for it.
  const std::string* Insert(const void* address, std::string_view text);

  // How many addresses are cached.
  [[nodiscard]] std::size_t Size() const noexcept { return size_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    const void* address;
    std::string text;
  };

  // Slots tried from an address's home slot before it counts as full.
  static constexpr std::size_t kMaxProbes = 16;

  [[nodiscard]] std::size_t Home(const void* address) const noexcept;

  const std::size_t mask_;
  const std::unique_ptr<std::atomic<const Entry*>[]> slots_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace logger::detail
