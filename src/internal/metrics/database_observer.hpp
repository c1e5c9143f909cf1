#pragma once

// The slot through which `serve` hands the database observer (the metrics)
// to the code that opens the server's database handle.

#include <memory>

#include "sqldb/observer.hpp"

namespace internal::metrics {

// The observer the server's database handle is opened with: null (nothing
// observed) unless `serve` set one. Set on the main thread before the handle
// is opened; read when it is opened.
[[nodiscard]] inline std::shared_ptr<sqldb::Observer>& ServerDatabaseObserver() {
  static std::shared_ptr<sqldb::Observer> observer;
  return observer;
}

}  // namespace internal::metrics
