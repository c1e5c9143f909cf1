/*
 * Opens a TCP socket, then builds an HTTP server around the registry's handler and serves it until
 * told to stop. New does the listening, which can fail, before it constructs the object. Run then
 * blocks its caller's thread, and Shutdown, called from another, ends it.
 */
#include "internal/metrics/listener.hpp"

#include <utility>

#include "context/context.hpp"
#include "metrics/handler.hpp"

namespace internal::metrics {

errors::Result<std::unique_ptr<MetricsServer>> MetricsServer::New(const std::string& address,
                                                                  std::shared_ptr<const ::metrics::Registry> registry,
                                                                  http::ErrorLog error_log) {
  ERR_ASSIGN_OR_RETURN(auto listener, http::ListenTCP(address), "failed to listen for metrics");
  return std::unique_ptr<MetricsServer>(
      new MetricsServer(std::move(listener), std::move(registry), std::move(error_log)));
}

MetricsServer::MetricsServer(http::Listener listener, std::shared_ptr<const ::metrics::Registry> registry,
                             http::ErrorLog error_log)
    : listener_(std::move(listener)) {
  // Scrapes come a few at a time and carry no body: one I/O thread, two
  // workers and small limits are plenty.
  http::ServerOptions options;
  options.io_threads = 1;
  options.worker_threads = 2;
  options.max_queued_requests = 64;
  // Shifts by 10 count in KiB: 64 << 10 is 65536 bytes, and 4 << 10 below is 4096.
  options.max_header_bytes = 64 << 10;
  options.max_body_bytes = 4 << 10;
  options.error_log = std::move(error_log);
  server_ = std::make_unique<http::Server>(::metrics::NewHandler(std::move(registry)), std::move(options));
}

// Repeats a Shutdown the caller may have made already. Run uses both members, so it must have
// returned before they are destroyed.
MetricsServer::~MetricsServer() { server_->Shutdown(); }

errors::Status MetricsServer::Run() { return server_->Serve(context::Context::Background(), listener_); }

void MetricsServer::Shutdown() { server_->Shutdown(); }

}  // namespace internal::metrics
