#pragma once

// A bound on the code exchanges in flight at each backend, so that a backend
// that answers slowly, or not at all, can hold only its own share of the
// logins under way: a login beyond the bound ends at once instead of joining
// a queue that a hung backend never drains.
//
// Thread-safety: the set of backends is fixed at construction; TryEnter and
// a Slot's release may run on any threads at once (one atomic counter per
// backend, no lock).

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/storage/authorize_storage.hpp"
#include "uuid/uuid.hpp"

namespace controller::login {

class Bulkhead {
 public:
  // One place in a backend's bound, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : in_flight_(std::exchange(other.in_flight_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Release();
        in_flight_ = std::exchange(other.in_flight_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

   private:
    friend class Bulkhead;
    explicit Slot(std::atomic<std::int64_t>* in_flight) noexcept : in_flight_(in_flight) {}
    void Release() noexcept {
      if (in_flight_ != nullptr) std::exchange(in_flight_, nullptr)->fetch_sub(1, std::memory_order_release);
    }

    std::atomic<std::int64_t>* in_flight_;  // null: moved from, or a backend without a bound
  };

  // At most `limit` (at least 1) slots at once for each of `backends`.
  Bulkhead(const internal::storage::BackendClients& backends, std::int64_t limit);
  Bulkhead(const Bulkhead&) = delete;
  Bulkhead& operator=(const Bulkhead&) = delete;

  // A slot at `backend`, or nullopt when `limit` are taken. A backend not
  // known at construction has no bound.
  [[nodiscard]] std::optional<Slot> TryEnter(const uuid::UUID& backend);

  [[nodiscard]] std::int64_t Limit() const { return limit_; }
  // The slots taken at `backend` now (0 for an unknown one).
  [[nodiscard]] std::int64_t InFlight(const uuid::UUID& backend) const;

 private:
  const std::int64_t limit_;
  // Filled by the constructor; only the counters change afterwards.
  std::unordered_map<uuid::UUID, std::atomic<std::int64_t>> in_flight_;
};

}  // namespace controller::login
