#include "cmd/serve/serve.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/serve/malloc_arenas.hpp"
#include "cmd/utils/init_storage.hpp"
#include "cmd/utils/utils.hpp"
#include "config/level_format.hpp"
#include "context/context.hpp"
#include "controller/login/callback.hpp"
#include "errors/errors.hpp"
#include "helpers/printable.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/db/base.hpp"
#include "internal/db/login/requests.hpp"
#include "internal/metrics/listener.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/middlewares/backend.hpp"
#include "internal/storage/storage.hpp"
#include "logger/bridge.hpp"
#include "logger/logger.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/provider.hpp"
#include "server/server.hpp"
#include "services/storage.hpp"
#include "structlog/structlog.hpp"
#include "version/version.hpp"

namespace cmd::serve {

namespace {

constexpr auto kStopTimeout = std::chrono::seconds(10);

// Blocks SIGINT in the calling thread and in every thread it starts from now
// on, so that only the waiter below ever receives it.
void BlockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Posts the first SIGINT into `interrupted` and cancels `wake` (a one-slot
// channel: later signals find the slot full and change nothing). The thread
// owns what it touches and ends on a stop request (it waits for the signal
// in short slices), so whoever holds the jthread may destroy it at any time.
std::jthread WatchInterrupt(std::shared_ptr<std::atomic<bool>> interrupted, context::CancelFunc wake) {
  return std::jthread([interrupted = std::move(interrupted), wake = std::move(wake)](const std::stop_token& stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    const timespec slice{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &slice) == SIGINT) {
        interrupted->store(true);
        wake();
        return;
      }
    }
  });
}

// The provider's symmetric key: the configured one, or a fresh random key for
// this process (tokens made with it do not outlive the process).
std::string SymmetricKey(const config::AppConfig& conf) {
  if (conf.CryptoKey) return std::string(conf.CryptoKey->begin(), conf.CryptoKey->end());
  auto key = oidc::op::RandomBytes(32);
  if (!key) utils::Exitf("failed to init OIDC provider: {}", key.error());
  logger::L.Warn(
      "No crypto key configured (HEARTHBRAIDGATE_CRYPTO_KEY): using a random key for this process; "
      "tokens will not survive a restart");
  return std::move(*key);
}

// Keeps the completed login's tables tidy in the background: signing keys
// rotated when due, expired logins and tokens deleted a bounded batch at a
// time, so that requests never queue long behind it. Once a minute until a
// stop is requested; owns its share of the storage.
std::jthread MaintainLogins(std::shared_ptr<internal::storage::Storage> storage) {
  return std::jthread([storage = std::move(storage)](const std::stop_token& stop) {
    const auto ctx = context::Context::Background();
    std::mutex mu;
    std::condition_variable_any tick;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (tick.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; }) || stop.stop_requested()) {
          return;
        }
      }
      try {
        storage->Maintain(ctx);
      } catch (const std::exception& e) {
        logger::L.Errorf("Login maintenance failed: {}", e.what());
      }
    }
  });
}

// Ends the process without running destructors: the server's threads are
// still serving, and the exit closes the socket and every connection.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void RunServe(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: each would otherwise get an arena of its own.
  BoundMallocArenas();
  BlockInterrupt();

  // The context, the configuration and the logger first: every later step
  // logs, and a bad setting ends the start before anything is opened.
  auto [main_ctx, cancel_main] = context::WithCancel(context::Context::Background());
  const config::AppConfig conf = utils::InitConfig(command.GetString(std::string(kFlagConfig)));
  logger::Init(conf.LogLevel, {.format = conf.LogFormat});
  auto& l = logger::L;
  l.Infof("Initialized logger with level {}", conf.LogLevel.Get());
  // Second, so that the line above stays the first of every start; as
  // attributes, so that a JSON log carries them as members.
  structlog::Logger(logger::NewBridge())
      .Info("hearthbraidgate starting", {structlog::String("version", std::string(version::Version())),
                                         structlog::String("commit", std::string(version::Commit()))});

  // The metrics, only with a listener for them; made before the database is
  // opened, so that its handle reports its waits and commits.
  std::shared_ptr<internal::metrics::ServerMetrics> metrics;
  if (!conf.Metrics.Listen.empty()) {
    internal::metrics::ServerMetrics::Options metrics_options;
    metrics_options.version = std::string(version::Version());
    metrics_options.commit = std::string(version::Commit());
    auto made = internal::metrics::ServerMetrics::New(metrics_options);
    if (!made) l.Fatalf("Failed to initialize metrics: {}", made.error());
    metrics = std::move(*made);
    internal::metrics::ServerDatabaseObserver() = metrics->Database();
  }

  // Both stores. The storage adapter over them is built once the backends
  // are initialised (below).
  services::StoragePtr store = utils::InitStorage(conf);
  l.Infof("Initialized storage backend {}", errors::Quote(conf.StorageType));
  auto local = internal::db::New(conf);
  if (!local) utils::Exitf("failed to init user DB: {}", local.error());
  // The completed login's settings; the adapter is built with them once the
  // backends are initialised (below).
  std::optional<internal::storage::LoginSettings> login;
  if (conf.Login.Complete) {
    // Codes, tokens and signing keys must survive a restart and agree across
    // instances: a key drawn per process would do neither.
    if (!conf.CryptoKey) {
      l.Fatal(
          "login.complete needs a configured crypto key: set HEARTHBRAIDGATE_CRYPTO_KEY (64 hexadecimal digits, "
          "for instance from `openssl rand -hex 32`)");
    }
    login = internal::storage::LoginSettings{
        .crypto_key = std::string(conf.CryptoKey->begin(), conf.CryptoKey->end()),
        .issuer = conf.Issuer,
        .redirect_uri = conf.RedirectURI(),
        .upstream_scopes = conf.Login.UpstreamScopes,
        .access_token_ttl = conf.Login.AccessTokenTTL,
        .key_rotation = conf.Login.KeyRotation,
    };
  }

  // The provider accepts a plain-HTTP issuer, logs through the process
  // logger, and binds each request to its backend before handling it.
  oidc::op::Options options;
  options.allow_insecure = true;
  options.logger = structlog::Logger(logger::NewBridge());
  options.interceptors.push_back(internal::middlewares::WithBackendFromRequestMiddleware);

  // One relying-party client per stored backend, discovered now: a backend
  // that cannot be reached ends the start instead of failing its first login.
  l.Info("Initializing authentication backends");
  const auto background = context::Context::Background();
  auto backends = (*local)->BackendStorage()->GetAllBackends(background);
  if (!backends) utils::Exitf("failed to get backend configs from the DB: {}", backends.error());
  internal::storage::BackendClients initialized;
  for (const auto& backend : *backends) {
    l.Debugf("Initializing backend {}", helpers::Printable(backend.Name));
    internal::client::OIDCClient::Options client_options;
    client_options.upstream_scopes = conf.Login.UpstreamScopes;
    const auto discovery_start = std::chrono::steady_clock::now();
    auto client = internal::client::OIDCClient::New(background, backend, l, std::move(client_options));
    if (metrics && client) {
      if (auto added = metrics->AddBackend(backend.Name); !added) {
        l.Fatalf("Failed to initialize metrics: {}", added.error());
      }
      metrics->Discovery(backend.Name, std::chrono::steady_clock::now() - discovery_start);
    }
    if (!client) utils::Exitf("failed to init backend client: {}", client.error());
    initialized[backend.ID] = std::move(*client);
  }
  if (!initialized.empty()) {
    l.Infof("Initialized {} auth backends", initialized.size());
  } else {
    l.Warn("No auth backend loaded");
  }
  auto storage = std::make_shared<internal::storage::Storage>(*local, std::move(initialized), std::move(login));
  if (metrics) storage->OnAuthRequestCreated([metrics](std::string_view name) { metrics->AuthRequestCreated(name); });
  if (storage->LoginEnabled()) {
    if (auto keys = storage->OpenSigningKeys(main_ctx); !keys) {
      l.Fatalf("Failed to load the signing keys: {}", keys.error());
    }
    l.Info("Completed login enabled");
  }

  // The provider around the storage adapter.
  oidc::op::Config provider_conf;
  provider_conf.crypto_key = SymmetricKey(conf);
  provider_conf.issue_tokens = conf.Login.Complete;
  provider_conf.access_token_lifetime = conf.Login.AccessTokenTTL;
  auto provider = oidc::op::NewOpenIDProvider(provider_conf, storage, conf.Issuer, std::move(options));
  if (!provider) utils::Exitf("failed to init OIDC provider: {}", provider.error());
  http::HandlerPtr login_callback;
  std::jthread maintenance;
  if (conf.Login.Complete) {
    login_callback = std::make_shared<controller::login::CallbackController>(storage, *provider,
                                                                             conf.Login.BackendConcurrency, l, metrics);
    maintenance = MaintainLogins(storage);
  }

  // The default connector; a failure to stage it is logged, not fatal.
  if (auto st = services::AddDefaultBackend(*store); !st) {
    l.Errorf("Failed to add connector for backend RefuseAll to stage: {}", st.error());
  }

  // The server; its socket listens from here on.
  l.Info("Initializing server");
  server::Instrumentation instrumentation;
  if (metrics) {
    instrumentation.wrap_mux = [metrics](std::shared_ptr<http::ServeMux> mux,
                                         const std::vector<std::string>& patterns) {
      return metrics->InstrumentMux(std::move(mux), patterns);
    };
    instrumentation.open_connections = metrics->OpenConnections();
  }
  auto srv =
      server::Server::New(conf, (*provider)->Handler(), l, std::move(login_callback), std::move(instrumentation));
  if (!srv) l.Fatalf("Failed to initialize server: {}", srv.error());
  // The metrics listener, on a thread of its own; the process exit ends it.
  std::unique_ptr<internal::metrics::MetricsServer> metrics_server;
  std::jthread metrics_serving;
  if (metrics) {
    auto opened = internal::metrics::MetricsServer::New(conf.Metrics.Listen, metrics->Registry(),
                                                        [](std::string_view line) { logger::L.Errorf("{}", line); });
    if (!opened) l.Fatalf("Failed to initialize metrics listener: {}", opened.error());
    metrics_server = std::move(*opened);
    l.Infof("Metrics listening on host {}", errors::Quote(metrics_server->Addr()));
    metrics_serving = std::jthread([&server = *metrics_server](const std::stop_token& stop) {
      const std::stop_callback end(stop, [&server] { server.Shutdown(); });
      if (auto served = server.Run(); !served && !errors::Is(served.error(), http::ErrServerClosed)) {
        logger::L.Errorf("failed to serve metrics: {}", served.error());
      }
    });
  }
  server::Server& running = **srv;
  // Wait for SIGINT or the end of serving, whichever comes first.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto [wake_ctx, wake] = context::WithCancel(running.Done());
  // Declared after the server it runs, so destroyed (joined) before it.
  std::jthread serving([&running, main_ctx = main_ctx, wake = wake] {
    try {
      running.Run(main_ctx);
    } catch (const std::exception& e) {
      // Serving ended without its own orderly end: the wait below sees no
      // interrupt and stops the process.
      logger::L.Errorf("failed to serve HTTP server: {}", e.what());
      wake();
    }
  });
  std::jthread watcher = WatchInterrupt(interrupted, wake);
  l.Info("Application successfully started");
  l.Debug("Waiting for stop signal");

  wake_ctx.Wait();
  if (!interrupted->load()) l.Fatal("Unexpected exit from server");
  l.Info("Stopping main application");
  cancel_main();

  l.Debugf("Waiting {} for all daemons to stop", "10s");
  if (!running.Done().WaitFor(kStopTimeout)) l.Fatal("Failed to stop all daemons in the expected time");
  l.Info("web server successfully stopped");
  l.Info("Application successfully stopped");
  Exit(0);
}

std::unique_ptr<cli::Command> NewServeCmd() {
  auto command = std::make_unique<cli::Command>(
      "serve", "Start the web server",
      "Start the HearthbraidGate web server using the configuration defined through environment\nvariables");
  command->AddStringFlag(std::string(kFlagConfig), 'c', "config.json", "Path to the JSON configuration file")
      .SetArgs(cli::ArbitraryArgs())
      .SetRun(RunServe);
  return command;
}

void Register(cli::Command& root) { root.AddCommand(NewServeCmd()); }

}  // namespace cmd::serve
