#include "controller/login/bulkhead.hpp"

#include <algorithm>

namespace controller::login {

Bulkhead::Bulkhead(const internal::storage::BackendClients& backends, std::int64_t limit)
    : limit_(std::max<std::int64_t>(limit, 1)) {
  for (const auto& [id, client] : backends) in_flight_.try_emplace(id, 0);
}

std::optional<Bulkhead::Slot> Bulkhead::TryEnter(const uuid::UUID& backend) {
  const auto it = in_flight_.find(backend);
  if (it == in_flight_.end()) return Slot(nullptr);
  std::atomic<std::int64_t>& in_flight = it->second;
  // The count never passes the bound, not even for an instant, so a login
  // is refused only when every slot is really taken.
  std::int64_t taken = in_flight.load(std::memory_order_relaxed);
  do {
    if (taken >= limit_) return std::nullopt;
  } while (!in_flight.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return Slot(&in_flight);
}

std::int64_t Bulkhead::InFlight(const uuid::UUID& backend) const {
  const auto it = in_flight_.find(backend);
  return it == in_flight_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

}  // namespace controller::login
