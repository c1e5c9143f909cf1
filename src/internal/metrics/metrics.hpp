#pragma once

// The server's metrics: one registry holding the build information, the
// process's figures, the main listener's requests (see requests.hpp), the
// database's waits and commits (database.hpp), the authorisation requests
// created, the logins finished, the backends' discovery and code-exchange
// latencies, and whether each backend is up.
//
// Every label has a value set fixed when the metrics are built: backends
// are the ones loaded at start-up (any other name counts as "(unknown)"),
// reasons a fixed list.
//
// Thread-safety: built once; every recording member may be called from any
// thread without a lock.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.hpp"
#include "internal/metrics/database.hpp"
#include "internal/metrics/requests.hpp"
#include "internal/model/login_observer.hpp"
#include "metrics/registry.hpp"

namespace internal::metrics {

// The backend label of a name that was not loaded at start-up, or of a login
// whose backend is not known.
inline constexpr std::string_view kUnknownBackend = "(unknown)";

struct ServerMetricsOptions {
  std::string version;
  std::string commit;
  // The names of the backends loaded at start-up.
  std::vector<std::string> backends;
  // procfs paths of the process collector; tests point them elsewhere.
  std::string proc_self = "/proc/self";
  std::string proc_root = "/proc";
};

class ServerMetrics final : public model::LoginObserver {
 public:
  using Options = ServerMetricsOptions;

  [[nodiscard]] static errors::Result<std::shared_ptr<ServerMetrics>> New(const Options& options);

  [[nodiscard]] const std::shared_ptr<::metrics::Registry>& Registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<DatabaseMetrics>& Database() const { return database_; }

  // Request metrics for the main listener's multiplexer with `patterns`; the
  // provider's endpoint paths get routes of their own. Once per server.
  [[nodiscard]] errors::Result<http::HandlerPtr> InstrumentMux(std::shared_ptr<http::ServeMux> mux,
                                                               const std::vector<std::string>& patterns);
  // Read at every scrape as the main listener's open connections.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::int64_t>>& OpenConnections() const { return open_connections_; }

  // Adds the series of the backend `name` (nothing for a name added
  // before). Only while nothing records yet: at start-up, before serving.
  [[nodiscard]] errors::Status AddBackend(const std::string& name);

  void AuthRequestCreated(std::string_view backend);
  void Discovery(std::string_view backend, std::chrono::nanoseconds took);
  // Sets the backend's up gauge: 1 once its discovery has succeeded, 0 while
  // it has not (tolerant start-up). Calls for one backend must not overlap.
  void BackendUp(std::string_view backend, bool up);

  // model::LoginObserver
  void LoginCompleted(std::string_view backend) override;
  void LoginFailed(std::string_view backend, model::LoginFailure why) override;
  void TokenExchange(std::string_view backend, std::chrono::nanoseconds took) override;

 private:
  struct Backend {
    ::metrics::Counter* auth_requests = nullptr;
    ::metrics::Counter* completed = nullptr;
    std::vector<::metrics::Counter*> failed;  // by LoginFailure
    ::metrics::Histogram* discovery = nullptr;
    ::metrics::Histogram* exchange = nullptr;
    ::metrics::Gauge* up = nullptr;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };

  ServerMetrics() = default;
  [[nodiscard]] Backend& Find(std::string_view name);

  std::shared_ptr<::metrics::Registry> registry_ = std::make_shared<::metrics::Registry>();
  std::shared_ptr<DatabaseMetrics> database_;
  std::shared_ptr<std::atomic<std::int64_t>> open_connections_ = std::make_shared<std::atomic<std::int64_t>>(0);
  // Filled by New, read-only afterwards.
  std::unordered_map<std::string, std::unique_ptr<Backend>, Hash, std::equal_to<>> backends_;
  Backend* unknown_ = nullptr;
};

// The provider's endpoint paths (discovery, authorisation, token, ...).
[[nodiscard]] std::vector<std::string> ProviderPaths();

}  // namespace internal::metrics
