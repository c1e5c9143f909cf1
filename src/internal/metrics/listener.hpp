#pragma once

// The metrics listener: its own socket and its own small lib/http server,
// answering only GET/HEAD /metrics (404 for every other path), apart from the
// main listener so that the provider's routes are never reachable there and
// scrapes never queue behind the provider's requests.
//
// Lifecycle: New (socket listening) -> Run on a thread of the caller's ->
// Shutdown (Run returns) -> destroyed.

#include <memory>
#include <string>

#include "errors/errors.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "metrics/registry.hpp"

namespace internal::metrics {

class MetricsServer {
 public:
  // Listens on TCP at `address` ("host:port", port 0 picks one). Error:
  // "failed to listen for metrics: {}" around the cause.
  [[nodiscard]] static errors::Result<std::unique_ptr<MetricsServer>> New(
      const std::string& address, std::shared_ptr<const ::metrics::Registry> registry,
      http::ErrorLog error_log = nullptr);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();

  // Serves until Shutdown; returns the reason serving ended (ErrServerClosed
  // after Shutdown).
  [[nodiscard]] errors::Status Run();
  // Thread-safe; idempotent.
  void Shutdown();

  // The bound address: "127.0.0.1:41234".
  [[nodiscard]] const std::string& Addr() const { return listener_.Addr(); }

 private:
  MetricsServer(http::Listener listener, std::shared_ptr<const ::metrics::Registry> registry, http::ErrorLog error_log);

  http::Listener listener_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace internal::metrics
