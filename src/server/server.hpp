#pragma once

// The process's HTTP server: one listening socket (TCP or Unix), a
// multiplexer with two routes, each behind the access-log middleware:
//
//   "/static/"  StaticController over <StaticDir>/static
//   "/"         IndexController: the home page, everything else to the
//               downstream handler (the OpenID provider)
//
// The answers that never wait on anything but the CPU (the provider's
// discovery document and health check, small static files) are served on the
// HTTP server's I/O threads; everything else runs on its workers.
//
// Lifecycle: New (socket listening, nothing served) -> Run on a task of the
// caller's (serving) -> stopped (serving ended; Done() fired).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "http/listener.hpp"
#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"

namespace server {

// What measures the main listener, when the metrics are on; empty members
// measure nothing and cost nothing.
struct Instrumentation {
  // Wraps the multiplexer, given its patterns, in what serves it and records
  // each request (the HTTP server gets the result).
  std::function<errors::Result<http::HandlerPtr>(std::shared_ptr<http::ServeMux> mux,
                                                 const std::vector<std::string>& patterns)>
      wrap_mux;
  // Kept at the number of open connections (http::ServerOptions).
  std::shared_ptr<std::atomic<std::int64_t>> open_connections;
};

class Server {
 public:
  // Opens the socket named by the configuration and assembles the routes;
  // `provider` receives every request the index controller does not answer.
  // "net" mode listens on TCP at Host ":" Port exactly as written (an IPv6
  // host needs brackets; an empty host means every interface; port 0 picks
  // a free port); "unix" mode removes a stale socket file at SockPath,
  // listens there and gives the file the mode SockMode (0777 unless
  // configured; a file there that is not a socket is not removed: start-up
  // fails). Errors:
  //   "failed to init server in net mode: {}" around the listener's error
  //   "failed to init server in unix mode: {}" around
  //     "failed to cleanup previously existing socket: {}",
  //     "failed to create unix socket: {}" or
  //     "failed to set permissions to unix socket: {}"
  //   "unexpected listening mode {}" (the configured mode; nothing opened)
  //   "invalid server.trusted_proxies: {}" (a record that did not come from
  //     config::New; nothing opened)
  // Every route logs the client that a peer in TrustedProxies forwards
  // (internal::middlewares::LoggerMiddleware).
  // `l` must outlive the server. `login_callback`, when given, serves
  // "/callback" (the completed login), behind the access log like the rest.
  [[nodiscard]] static errors::Result<std::unique_ptr<Server>> New(const config::AppConfig& cfg,
                                                                   http::HandlerPtr provider,
                                                                   const logger::Logger& l = logger::L,
                                                                   http::HandlerPtr login_callback = nullptr,
                                                                   Instrumentation instrumentation = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops serving and waits for running handlers. Run must have returned
  // (or never been called).
  ~Server();

  // Registers the routes, logs "Server listening on host {}" (or "... on
  // unix socket {}", the address quoted) at info level, and serves until
  // serving fails for good or Shutdown is called; then logs "failed to serve
  // HTTP server: {}" (why serving ended) at error level and ends the run
  // context. Blocks; call it once, on a task of its own. Cancelling `ctx`
  // ends the run context at once (Done() fires) but does not stop serving:
  // Drain or Shutdown does.
  void Run(const context::Context& ctx);

  // The run context: in place from New on and never replaced, so the caller
  // may wait on it before or after starting Run's task. It ends when serving
  // ends or when the context given to Run is cancelled. Thread-safe.
  [[nodiscard]] const context::Context& Done() const { return ctx_; }

  // Ends serving: Run logs the reason and returns. Thread-safe; idempotent.
  void Shutdown();

  // Ends serving gracefully (http::Server::Drain): new connections are
  // refused, requests in flight finish and their answers go out until
  // `deadline`, when what is left is cut. Run then returns without its error
  // line: an orderly end is no failure. Errors: http::ErrDrainDeadline.
  // Thread-safe.
  [[nodiscard]] errors::Status Drain(std::chrono::steady_clock::time_point deadline);

  // The address actually bound: "127.0.0.1:41234" (the port picked for port
  // 0) or the socket path. Thread-safe.
  [[nodiscard]] const std::string& ListenAddr() const { return listener_.Addr(); }
  // The bound TCP port; 0 in "unix" mode.
  [[nodiscard]] int Port() const { return listener_.Port(); }

 private:
  // A controller and how the HTTP server may run it.
  struct Route {
    http::HandlerPtr handler;
    http::RouteOptions options;
  };

  Server(context::Context ctx, context::CancelFunc cancel, http::Listener listener, config::ListeningMode mode,
         std::string address, std::map<std::string, Route> controllers, const logger::Logger& l);

  void InitMux();

  // Ended by cancel_: when Run finishes, or through the context given to Run.
  const context::Context ctx_;
  const context::CancelFunc cancel_;
  // Its handler is handler_; no time-outs beyond the slow-client ones.
  std::unique_ptr<http::Server> http_server_;
  // Opened by New; closed only when the Server is destroyed.
  http::Listener listener_;
  const config::ListeningMode server_mode_;
  // Host:Port as configured, or the socket path; for log lines only.
  const std::string address_;
  const std::shared_ptr<http::ServeMux> handler_;
  // Pattern -> route, registered on handler_ by InitMux.
  const std::map<std::string, Route> controllers_;
  const logger::Logger* const l_;
  std::atomic<bool> running_{false};
  // Set by Drain before serving ends.
  std::atomic<bool> draining_{false};
};

}  // namespace server
