/*
 * Turns the database observer's callbacks into updates of metrics held by raw pointer and not
 * owned here. The pointers start null and the callbacks use them unchecked, so they must be filled
 * before a database handle gets the object.
 */
#pragma once

// The database handle's waits and commits as metrics.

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
  // One commit gives one duration sample however many writes it carried: commits of 7 and 1 writes
  // make 2 samples and 8 writes.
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

}  // namespace internal::metrics
