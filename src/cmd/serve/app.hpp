#pragma once

// What `serve` runs, as one object: Build opens everything in the order of
// start-up (the metrics, both stores, one relying-party client per stored
// backend, the storage adapter, the provider, the default connector, the
// server and the metrics listener), Run serves until SIGINT and stops.
//
// Failures are values: Build and Run answer them, and EndWithFailure is the
// one way the process ends for them. Most become a fatal log entry; the few
// that every command reports as plain text on standard error (the stores and
// backends that cannot be read, the provider that cannot be built) keep that
// form, and in JSON lines are also logged, so that a JSON log misses no
// failure.
//
// Thread-safety: main thread only. SIGINT must be blocked in every thread
// before the first one starts (BlockInterrupt), so that Run's watcher is the
// one that receives it.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "internal/metrics/listener.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/storage/login_storage.hpp"
#include "internal/storage/storage.hpp"
#include "oidc/op/provider/provider.hpp"
#include "server/server.hpp"
#include "services/storage.hpp"

namespace cmd::serve {

// How long the stop lets the server finish the requests in flight (its
// debug line shows it as "10s").
class Retrier;

inline constexpr std::chrono::seconds kStopTimeout{10};

// The end of a failure's cause chain when its text is told on standard
// error (as every command's plain failures are) rather than only logged. Such
// a failure carries its whole text itself; the chain below it is not kept.
inline constexpr errors::Sentinel ErrToldOnStandardError{"told on standard error"};

// Blocks SIGINT in the calling thread and in every thread it starts from now
// on. Call it before any thread starts.
void BlockInterrupt();

// Ends the process with status 1 for `err`: with ErrToldOnStandardError in
// its chain, its text and a line break go to standard error (in JSON lines
// the log also gets it as a fatal entry); any other failure is a fatal log
// entry. Standard output is flushed first. Never returns.
[[noreturn]] void EndWithFailure(const errors::Error& err);

class App {
 public:
  // `conf` is kept; the logger must be initialised already.
  explicit App(config::AppConfig conf);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops what Build started: the maintenance, the metrics listener, the
  // server (Run must have returned or never been called).
  ~App();

  // Opens everything, logging each step as it goes. From its success on the
  // server's socket listens, though nothing is served until Run. Call it
  // once. Errors, each ending the start (EndWithFailure tells them):
  //   told on standard error: "Failed to init the storage: {}", "failed to
  //     init user DB: {}", "failed to get backend configs from the DB: {}",
  //     "failed to init backend client: {}", "failed to init OIDC provider:
  //     {}";
  //   logged: "Failed to initialize metrics: {}", "login.complete needs a
  //     configured crypto key: ...", "Failed to load the signing keys: {}",
  //     "Failed to initialize server: {}", "Failed to initialize metrics
  //     listener: {}".
  // A client store on SQLite or PostgreSQL that cannot be opened ends the
  // process itself, through its own fatal log entry.
  [[nodiscard]] errors::Status Build();

  // Serves until SIGINT, then stops: stops accepting, lets the requests in
  // flight finish for up to kStopTimeout and answers once they have,
  // logging the stop lines on the way. Errors: "Unexpected exit from server"
  // (serving ended without SIGINT), "Failed to stop all daemons in the
  // expected time" (requests still in flight at the deadline; they are
  // cut). After a successful Build only; call it once.
  [[nodiscard]] errors::Status Run();

 private:
  [[nodiscard]] errors::Status InitMetrics();
  [[nodiscard]] errors::Status OpenStores();
  [[nodiscard]] errors::Result<internal::storage::BackendClients> InitBackends();
  [[nodiscard]] errors::Status BuildStorage(internal::storage::BackendClients backends);
  [[nodiscard]] errors::Status BuildProvider();
  [[nodiscard]] errors::Status OpenServer();
  [[nodiscard]] http::HandlerPtr ReadyWithBackends(http::HandlerPtr provider) const;
  [[nodiscard]] errors::Status OpenMetricsListener();
  // Waits for SIGINT or the end of serving; false for the latter.
  [[nodiscard]] bool WaitForInterrupt();

  const config::AppConfig conf_;
  // Cancelled by Run once SIGINT came; the server's run context follows it.
  context::Context main_ctx_;
  context::CancelFunc cancel_main_;

  // Made by Build, in this order; each is null until its step ran.
  std::shared_ptr<internal::metrics::ServerMetrics> metrics_;
  services::StoragePtr store_;
  std::shared_ptr<internal::db::Storage> local_;
  std::optional<internal::storage::LoginSettings> login_;
  // The adapter the provider serves from; login_storage_ is the same object
  // when the completed login is on, null otherwise.
  std::shared_ptr<internal::storage::AuthorizeStorage> storage_;
  std::shared_ptr<internal::storage::LoginStorage> login_storage_;
  // Tolerant start-up only: the retries of the backends that did not answer
  // at start (declared after the storage that owns their clients, and
  // stopped first by the destructor), and how many backends are stored.
  std::shared_ptr<Retrier> retrier_;
  std::size_t backend_count_ = 0;
  std::shared_ptr<oidc::op::Provider> provider_;
  http::HandlerPtr login_callback_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<internal::metrics::MetricsServer> metrics_server_;

  // Declared after what they use, so joined before it goes. The serving
  // thread runs server_->Run; the metrics thread its listener.
  std::jthread maintenance_;
  std::jthread metrics_serving_;
  std::jthread serving_;
};

}  // namespace cmd::serve
