#pragma once

// The database handle's waits and commits as metrics, and the slot through
// which `serve` hands the observer to the code that opens the handle.

#include <chrono>
#include <cstddef>
#include <memory>

#include "errors/errors.hpp"
#include "metrics/registry.hpp"
#include "sqldb/observer.hpp"

namespace internal::metrics {

class DatabaseMetrics final : public sqldb::Observer {
 public:
  // Registers the families on `registry`.
  [[nodiscard]] static errors::Result<std::shared_ptr<DatabaseMetrics>> New(::metrics::Registry& registry);

  // sqldb::Observer
  void ConnectionWait(std::chrono::nanoseconds waited) override { connection_wait_->ObserveDuration(waited); }
  void QueueWait(std::chrono::nanoseconds waited) override { queue_wait_->ObserveDuration(waited); }
  void Commit(std::chrono::nanoseconds took, std::size_t writes) override {
    commit_->ObserveDuration(took);
    writes_->Inc(writes);
  }

 private:
  DatabaseMetrics() = default;

  ::metrics::Histogram* connection_wait_ = nullptr;
  ::metrics::Histogram* queue_wait_ = nullptr;
  ::metrics::Histogram* commit_ = nullptr;
  ::metrics::Counter* writes_ = nullptr;
};

// The observer the server's database handle is opened with: null (nothing
// observed) unless `serve` set one. Set on the main thread before the handle
// is opened; read when it is opened.
[[nodiscard]] inline std::shared_ptr<sqldb::Observer>& ServerDatabaseObserver() {
  static std::shared_ptr<sqldb::Observer> observer;
  return observer;
}

}  // namespace internal::metrics
