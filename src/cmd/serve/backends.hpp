#pragma once

// The serve command's backend clients: every stored backend discovered at
// start, a bounded number at once over one shared HTTP fetcher, and, in
// tolerant start-up, the backends that did not answer retried in the
// background until they do.
//
// Discover returns once every discovery has ended; its result does not depend
// on the order the backends answered in: the clients go into the map in the
// order the backends were read (a later one with the same ID replacing an
// earlier one), and in strict start-up the error is that of the first
// failing backend in that order.
//
// Retrier owns one thread for all the backends it retries: it sleeps until
// the next retry is due and only starts that backend's discovery, whose
// answer arrives on the fetcher's event-loop thread; no thread is held while
// a backend is waited for. Publication of a client that answers is the
// client's own (OIDCClient::Publish); the map never changes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/storage/authorize_storage.hpp"
#include "logger/logger.hpp"

namespace cmd::serve {

// Discoveries in flight at once at start.
inline constexpr std::size_t kDiscoveryConcurrency = 32;
inline constexpr std::chrono::milliseconds kFirstRetry = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kLongestRetry = std::chrono::minutes(5);

struct DiscoveryOptions {
  // Log and retry a failing backend instead of failing.
  bool tolerant = false;
  // Shared by every backend's client; never null.
  std::shared_ptr<httpclient::HttpFetcher> fetcher;
  internal::client::OIDCClient::Options client;
  std::size_t concurrency = kDiscoveryConcurrency;
  // The first retry's delay, doubled after each failure up to the longest.
  std::chrono::milliseconds first_retry = kFirstRetry;
  std::chrono::milliseconds longest_retry = kLongestRetry;
  // Null without metrics; else each backend's series are added here.
  std::shared_ptr<internal::metrics::ServerMetrics> metrics;
};

// A backend whose discovery failed at start (tolerant start-up): its client
// is in the map, not ready.
struct UnavailableBackend {
  internal::model::Backend backend;
  internal::client::OIDCClient* client = nullptr;  // owned by the map
  errors::Error cause;
};

struct Discovered {
  internal::storage::BackendClients clients;
  std::vector<UnavailableBackend> unavailable;
};

// Discovers `backends` under the background context. Errors: in strict
// start-up "failed to init backend client: {}" around the client error of
// the first failing backend in `backends`' order (as OIDCClient::New gives
// it), told on standard error (ErrToldOnStandardError); "Failed to
// initialize metrics: {}".
// In tolerant start-up each failure is logged at warn with the backend's
// name and cause.
[[nodiscard]] errors::Result<Discovered> Discover(const std::vector<internal::model::Backend>& backends,
                                                  const DiscoveryOptions& options, const logger::Logger& l);

// Retries the unavailable backends' discovery in the background, each with
// its own back-off, until it succeeds or Stop. The clients must outlive
// Stop (or the destructor). Thread-safe.
class Retrier {
 public:
  Retrier(std::vector<UnavailableBackend> backends, DiscoveryOptions options, const logger::Logger& l);
  ~Retrier();
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Ends the retries: discoveries in flight are cancelled and awaited, the
  // thread joined. Idempotent.
  void Stop();
  // The names of the backends not answered yet, in the order they were read.
  [[nodiscard]] std::vector<std::string> Unavailable() const;
  // Whether any stored backend is usable: `total` backends, of which those
  // here not ready are not.
  [[nodiscard]] bool AnyUp(std::size_t total) const;

 private:
  struct Entry;
  void Loop(const std::stop_token& stop);
  void Attempt(std::size_t index);

  const DiscoveryOptions options_;
  const logger::Logger* const l_;
  context::Context ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Entry> entries_;  // fixed size; the mutable parts under mu_
  std::size_t in_flight_ = 0;
  // The entries whose retry failed, to be scheduled again by the thread.
  std::vector<std::size_t> requeue_;
  std::jthread thread_;
};

}  // namespace cmd::serve
