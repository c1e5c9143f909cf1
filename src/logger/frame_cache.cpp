#include "logger/frame_cache.hpp"

#include <bit>
#include <cstdint>

namespace logger::detail {

FrameCache::FrameCache(std::size_t slots)
    : mask_(std::bit_ceil(slots < 16 ? std::size_t{16} : slots) - 1),
      slots_(std::make_unique<std::atomic<const Entry*>[]>(mask_ + 1)) {}

FrameCache::~FrameCache() {
  for (std::size_t i = 0; i <= mask_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

std::size_t FrameCache::Home(const void* address) const noexcept {
  // Fibonacci hashing: return addresses share their low and high bits, the
  // middle ones spread well once multiplied.
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
}

const std::string* FrameCache::Find(const void* address) const noexcept {
  std::size_t slot = Home(address);
  for (std::size_t probe = 0; probe < kMaxProbes && probe <= mask_; ++probe, slot = (slot + 1) & mask_) {
    const Entry* entry = slots_[slot].load(std::memory_order_acquire);
    // Slots fill in probe order and never empty again, so the first empty
    // slot ends the search.
    if (entry == nullptr) return nullptr;
    if (entry->address == address) return &entry->text;
  }
  return nullptr;
}

const std::string* FrameCache::Insert(const void* address, std::string_view text) {
  auto fresh = std::make_unique<const Entry>(Entry{address, std::string(text)});
  std::size_t slot = Home(address);
  for (std::size_t probe = 0; probe < kMaxProbes && probe <= mask_; ++probe, slot = (slot + 1) & mask_) {
    const Entry* entry = slots_[slot].load(std::memory_order_acquire);
    if (entry == nullptr) {
      if (slots_[slot].compare_exchange_strong(entry, fresh.get(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        size_.fetch_add(1, std::memory_order_relaxed);
        return &fresh.release()->text;
      }
      // Another thread took the slot first; `entry` now holds its entry.
    }
    if (entry->address == address) return &entry->text;
  }
  return nullptr;
}

}  // namespace logger::detail
