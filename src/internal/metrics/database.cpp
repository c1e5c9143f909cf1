/*
 * Registers three histograms and one counter with a metrics registry and hands back an observer
 * whose callbacks record into them. The first registration to fail ends New with its error, so a
 * caller gets either a fully wired observer or none.
 */
#include "internal/metrics/database.hpp"

namespace internal::metrics {

namespace {

// Waits and commits on a local file: from 50 microseconds to 5 seconds (the
// busy timeout).
std::vector<double> DatabaseBuckets() {
  // Bounds are in seconds. An 80 microsecond wait is above 0.00005, so 0.0001 is the first bucket
  // that counts it.
  return {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

}  // namespace

errors::Result<std::shared_ptr<DatabaseMetrics>> DatabaseMetrics::New(::metrics::Registry& registry) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<DatabaseMetrics> m(new DatabaseMetrics());
  ERR_ASSIGN_OR_RETURN(
      m->connection_wait_,
      registry.AddHistogram("hearthbraidgate_db_connection_wait_seconds",
                            "Time callers waited for a free database connection.", {}, DatabaseBuckets()),
      "database metrics");
  ERR_ASSIGN_OR_RETURN(
      m->queue_wait_,
      registry.AddHistogram("hearthbraidgate_db_queue_wait_seconds",
                            "Time database writes waited for their turn to commit.", {}, DatabaseBuckets()),
      "database metrics");
  ERR_ASSIGN_OR_RETURN(m->commit_,
                       registry.AddHistogram("hearthbraidgate_db_commit_duration_seconds",
                                             "Time database commits took.", {}, DatabaseBuckets()),
                       "database metrics");
  ERR_ASSIGN_OR_RETURN(m->writes_,
                       registry.AddCounter("hearthbraidgate_db_committed_writes_total",
                                           "Writes that database commits made durable (or tried to)."),
                       "database metrics");
  return m;
}

}  // namespace internal::metrics
