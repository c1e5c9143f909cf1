#include "cmd/serve/app.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <boost/json.hpp>

#include "cmd/serve/backends.hpp"
#include "cmd/utils/utils.hpp"
#include "controller/login/callback.hpp"
#include "helpers/printable.hpp"
#include "http/responses.hpp"
#include "http/status.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/db/base.hpp"
#include "internal/middlewares/backend.hpp"
#include "internal/middlewares/session_end.hpp"
#include "logger/bridge.hpp"
#include "logger/logger.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/discovery.hpp"
#include "structlog/structlog.hpp"
#include "version/version.hpp"

namespace cmd::serve {

namespace {

// `what` and the cause as one failure told on standard error.
errors::Error Told(std::string_view what, const errors::Error& cause) {
  return errors::Error::WithCause(fmt::format("{}: {}", what, cause.Text()), ErrToldOnStandardError);
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// Posts the first SIGINT into `interrupted` and cancels `wake` (a one-slot
// channel: later signals find the slot full and change nothing). The thread
// owns what it touches and ends on a stop request (it waits for the signal
// in short slices), so whoever holds the jthread may destroy it at any time.
std::jthread WatchInterrupt(std::shared_ptr<std::atomic<bool>> interrupted, context::CancelFunc wake) {
  return std::jthread([interrupted = std::move(interrupted), wake = std::move(wake)](const std::stop_token& stop) {
    const sigset_t set = InterruptSet();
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
errors::Result<std::string> SymmetricKey(const config::AppConfig& conf) {
  if (conf.CryptoKey) return std::string(conf.CryptoKey->begin(), conf.CryptoKey->end());
  auto key = oidc::op::RandomBytes(32);
  if (!key) return errors::Fail(Told("failed to init OIDC provider", key.error()));
  logger::L.Warn(
      "No crypto key configured (HEARTHBRAIDGATE_CRYPTO_KEY): using a random key for this process; "
      "tokens will not survive a restart");
  return std::move(*key);
}

// Keeps the completed login's tables tidy in the background: signing keys
// rotated when due, expired logins and tokens deleted a bounded batch at a
// time, so that requests never queue long behind it. Once a minute until a
// stop is requested; owns its share of the storage.
std::jthread MaintainLogins(std::shared_ptr<internal::storage::LoginStorage> storage) {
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

// The provider's handler with /ready answered from the backends' state;
// every other request goes to the provider as it would without the wrapper
// (blocking, on the I/O thread or suspended, as the provider says).
class ReadyHandler final : public http::Handler {
 public:
  ReadyHandler(http::HandlerPtr provider, std::shared_ptr<const Retrier> retrier, std::size_t total,
               std::shared_ptr<internal::storage::LoginStorage> storage)
      : provider_(std::move(provider)), retrier_(std::move(retrier)), total_(total), storage_(std::move(storage)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!IsReady(r)) return provider_->ServeHTTP(w, r);
    const bool healthy = storage_ == nullptr || storage_->Health(r.Context());
    if (!healthy || !retrier_->AnyUp(total_)) return http::Error(w, "not ready", http::kStatusInternalServerError);
    boost::json::array names;
    for (auto& name : retrier_->Unavailable()) names.emplace_back(std::move(name));
    const std::string body =
        boost::json::serialize(boost::json::object{{"status", "ok"}, {"unavailable", std::move(names)}});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(http::kStatusOK);
    (void)w.Write(body);
  }
  [[nodiscard]] bool NonBlocking(const http::Request& r) const override {
    return !IsReady(r) && provider_->NonBlocking(r);
  }
  [[nodiscard]] bool MaySuspend(const http::Request& r) const override {
    return !IsReady(r) && provider_->MaySuspend(r);
  }
  http::Task ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) override {
    return provider_->ServeHTTPAsync(w, r);
  }

 private:
  static bool IsReady(const http::Request& r) { return r.url.path == "/ready"; }

  const http::HandlerPtr provider_;
  const std::shared_ptr<const Retrier> retrier_;
  const std::size_t total_;
  const std::shared_ptr<internal::storage::LoginStorage> storage_;
};

}  // namespace

void BlockInterrupt() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndWithFailure(const errors::Error& err) {
  if (!errors::Is(err, ErrToldOnStandardError)) logger::L.Fatal(err.Text());
  if (logger::L.Format() != config::LogFormat::kJSON) utils::Exit(err.Text());
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.c_str());
  std::fflush(stderr);
  logger::L.Fatal(err.Text());
}

App::App(config::AppConfig conf) : conf_(std::move(conf)), main_ctx_(context::Context::Background()) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  main_ctx_ = std::move(ctx);
  cancel_main_ = std::move(cancel);
}

App::~App() {
  // The serving thread returns once serving ends; the others on their
  // jthread's stop request. The retries end first: their answers publish
  // into clients the storage owns.
  if (retrier_) retrier_->Stop();
  if (server_) server_->Shutdown();
  if (serving_.joinable()) serving_.join();
}

errors::Status App::Build() {
  ERR_TRY(InitMetrics());
  ERR_TRY(OpenStores());
  auto backends = InitBackends();
  if (!backends) return errors::Fail(backends.error());
  ERR_TRY(BuildStorage(std::move(*backends)));
  ERR_TRY(BuildProvider());
  // The default connector; a failure to stage it is logged, not fatal.
  if (auto st = services::AddDefaultBackend(*store_); !st) {
    logger::L.Errorf("Failed to add connector for backend RefuseAll to stage: {}", st.error());
  }
  ERR_TRY(OpenServer());
  return OpenMetricsListener();
}

// The metrics, only with a listener for them; made before the database is
// opened, so that its handle reports its waits and commits.
errors::Status App::InitMetrics() {
  if (conf_.Metrics.Listen.empty()) return errors::Ok();
  internal::metrics::ServerMetrics::Options options;
  options.version = std::string(version::Version());
  options.commit = std::string(version::Commit());
  auto made = internal::metrics::ServerMetrics::New(options);
  if (!made) return errors::Fail(errors::Wrap("Failed to initialize metrics", made.error()));
  metrics_ = std::move(*made);
  return errors::Ok();
}

// Both stores, and the completed login's settings. The storage adapter over
// them is built once the backends are initialised.
errors::Status App::OpenStores() {
  auto store = services::InitStorage(conf_);
  if (!store) return errors::Fail(Told("Failed to init the storage", store.error()));
  store_ = std::move(*store);
  logger::L.Infof("Initialized storage backend {}", errors::Quote(conf_.StorageType));
  auto local = internal::db::New(conf_, metrics_ ? metrics_->Database() : nullptr);
  if (!local) return errors::Fail(Told("failed to init user DB", local.error()));
  local_ = std::move(*local);
  if (!conf_.Login.Complete) return errors::Ok();
  // Codes, tokens and signing keys must survive a restart and agree across
  // instances: a key drawn per process would do neither.
  if (!conf_.CryptoKey) {
    return errors::Fail(errors::New(
        "login.complete needs a configured crypto key: set HEARTHBRAIDGATE_CRYPTO_KEY (64 hexadecimal digits, "
        "for instance from `openssl rand -hex 32`)"));
  }
  login_ = internal::storage::LoginSettings{
      .crypto_key = std::string(conf_.CryptoKey->begin(), conf_.CryptoKey->end()),
      .issuer = conf_.Issuer,
      .redirect_uri = conf_.RedirectURI(),
      .upstream_scopes = conf_.Login.UpstreamScopes,
      .access_token_ttl = conf_.Login.AccessTokenTTL,
      .key_rotation = conf_.Login.KeyRotation,
      .session_idle = conf_.Login.SessionIdle,
      .session_max = conf_.Login.SessionMax,
  };
  return errors::Ok();
}

// One relying-party client per stored backend, discovered now, a bounded
// number at once over one fetcher shared by every backend: in strict
// start-up a backend that cannot be reached ends the start instead of
// failing its first login; in tolerant start-up it is retried in the
// background and refuses logins until it answers.
errors::Result<internal::storage::BackendClients> App::InitBackends() {
  auto& l = logger::L;
  l.Info("Initializing authentication backends");
  const auto background = context::Context::Background();
  auto backends = local_->BackendStorage()->GetAllBackends(background);
  if (!backends) return errors::Fail(Told("failed to get backend configs from the DB", backends.error()));
  DiscoveryOptions options;
  options.tolerant = conf_.BackendsStartup == config::kTolerantStartup;
  options.fetcher = std::make_shared<httpclient::CurlHttpFetcher>();
  options.client.upstream_scopes = conf_.Login.UpstreamScopes;
  options.metrics = metrics_;
  auto discovered = Discover(*backends, options, l);
  if (!discovered) return errors::Fail(discovered.error());
  const std::size_t up = discovered->clients.size() - discovered->unavailable.size();
  backend_count_ = discovered->clients.size();
  if (up > 0) {
    l.Infof("Initialized {} auth backends", up);
  } else {
    l.Warn("No auth backend loaded");
  }
  if (options.tolerant) {
    options.client.http_fetcher = options.fetcher;
    retrier_ = std::make_shared<Retrier>(std::move(discovered->unavailable), std::move(options), l);
  }
  return std::move(discovered->clients);
}

errors::Status App::BuildStorage(internal::storage::BackendClients backends) {
  // The storage adapter, chosen once: with the completed login the one that
  // issues codes, tokens and keys; otherwise the one whose other operations
  // answer "not implemented".
  if (login_) {
    login_storage_ = std::make_shared<internal::storage::LoginStorage>(local_, std::move(backends), std::move(*login_));
    storage_ = login_storage_;
  } else {
    storage_ = std::make_shared<internal::storage::Storage>(local_, std::move(backends));
  }
  if (metrics_) {
    storage_->OnAuthRequestCreated([metrics = metrics_](std::string_view name) { metrics->AuthRequestCreated(name); });
  }
  if (!login_storage_) return errors::Ok();
  if (auto keys = login_storage_->OpenSigningKeys(main_ctx_); !keys) {
    return errors::Fail(errors::Wrap("Failed to load the signing keys", keys.error()));
  }
  logger::L.Info("Completed login enabled");
  return errors::Ok();
}

// The provider around the storage adapter: it accepts a plain-HTTP issuer,
// logs through the process logger, and binds each request to its backend
// before handling it.
errors::Status App::BuildProvider() {
  oidc::op::Options options;
  options.allow_insecure = true;
  options.logger = structlog::Logger(logger::NewBridge());
  options.interceptors.push_back(internal::middlewares::WithBackendFromRequestMiddleware);
  if (conf_.Login.Complete) options.interceptors.push_back(internal::middlewares::WithSessionEndMiddleware);
  oidc::op::Config provider_conf;
  auto key = SymmetricKey(conf_);
  if (!key) return errors::Fail(key.error());
  provider_conf.crypto_key = std::move(*key);
  provider_conf.issue_tokens = conf_.Login.Complete;
  if (conf_.Login.Complete) {
    // Discovery names what the login storage releases and nothing more: the
    // user's claims copied from the backend (by the profile and email
    // scopes) and the backend's name, which goes with every token.
    provider_conf.supported_scopes = {"profile", "email"};
    provider_conf.supported_claims = oidc::op::FullProviderClaims();
    for (const char* claim : {"email", "email_verified", "name", "preferred_username", "given_name", "family_name",
                              "picture", "locale", "backend"}) {
      provider_conf.supported_claims.emplace_back(claim);
    }
  }
  provider_conf.access_token_lifetime = conf_.Login.AccessTokenTTL;
  auto provider = oidc::op::NewOpenIDProvider(provider_conf, storage_, conf_.Issuer, std::move(options));
  if (!provider) return errors::Fail(Told("failed to init OIDC provider", provider.error()));
  provider_ = std::move(*provider);
  if (login_storage_) {
    login_callback_ = std::make_shared<controller::login::CallbackController>(
        login_storage_, provider_, conf_.Login.BackendConcurrency, logger::L, metrics_);
    maintenance_ = MaintainLogins(login_storage_);
  }
  return errors::Ok();
}

// The provider's handler with /ready answered from the backends (tolerant
// start-up): 200 with the backends not answered yet while at least one is
// usable (and, with the completed login, the database answers), else the
// provider's 500 "not ready".
http::HandlerPtr App::ReadyWithBackends(http::HandlerPtr provider) const {
  return std::make_shared<ReadyHandler>(std::move(provider), retrier_, backend_count_, login_storage_);
}

// The server; its socket listens from here on.
errors::Status App::OpenServer() {
  logger::L.Info("Initializing server");
  server::Instrumentation instrumentation;
  if (metrics_) {
    instrumentation.wrap_mux = [metrics = metrics_](std::shared_ptr<http::ServeMux> mux,
                                                    const std::vector<std::string>& patterns) {
      return metrics->InstrumentMux(std::move(mux), patterns);
    };
    instrumentation.open_connections = metrics_->OpenConnections();
  }
  http::HandlerPtr provider = provider_->Handler();
  if (retrier_) provider = ReadyWithBackends(std::move(provider));
  auto srv = server::Server::New(conf_, std::move(provider), logger::L, login_callback_, std::move(instrumentation));
  if (!srv) return errors::Fail(errors::Wrap("Failed to initialize server", srv.error()));
  server_ = std::move(*srv);
  return errors::Ok();
}

// The metrics listener, on a thread of its own.
errors::Status App::OpenMetricsListener() {
  if (!metrics_) return errors::Ok();
  auto opened = internal::metrics::MetricsServer::New(conf_.Metrics.Listen, metrics_->Registry(),
                                                      [](std::string_view line) { logger::L.Errorf("{}", line); });
  if (!opened) return errors::Fail(errors::Wrap("Failed to initialize metrics listener", opened.error()));
  metrics_server_ = std::move(*opened);
  logger::L.Infof("Metrics listening on host {}", errors::Quote(metrics_server_->Addr()));
  metrics_serving_ = std::jthread([&server = *metrics_server_](const std::stop_token& stop) {
    const std::stop_callback end(stop, [&server] { server.Shutdown(); });
    if (auto served = server.Run(); !served && !errors::Is(served.error(), http::ErrServerClosed)) {
      logger::L.Errorf("failed to serve metrics: {}", served.error());
    }
  });
  return errors::Ok();
}

bool App::WaitForInterrupt() {
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto [wake_ctx, wake] = context::WithCancel(server_->Done());
  serving_ = std::jthread([&running = *server_, main_ctx = main_ctx_, wake = wake] {
    try {
      running.Run(main_ctx);
    } catch (const std::exception& e) {
      // Serving ended without its own orderly end: the wait sees no
      // interrupt and stops the process.
      logger::L.Errorf("failed to serve HTTP server: {}", e.what());
      wake();
    }
  });
  const std::jthread watcher = WatchInterrupt(interrupted, wake);
  logger::L.Info("Application successfully started");
  logger::L.Debug("Waiting for stop signal");
  wake_ctx.Wait();
  return interrupted->load();
}

errors::Status App::Run() {
  auto& l = logger::L;
  if (!WaitForInterrupt()) return errors::Fail(errors::New("Unexpected exit from server"));
  l.Info("Stopping main application");
  cancel_main_();

  // The run context has ended with the main one; serving goes on until the
  // requests in flight are done, or the deadline cuts them.
  l.Debugf("Waiting {} for all daemons to stop", kStopTimeout);
  if (auto drained = server_->Drain(std::chrono::steady_clock::now() + kStopTimeout); !drained) {
    return errors::Fail(errors::New("Failed to stop all daemons in the expected time"));
  }
  serving_.join();
  l.Info("web server successfully stopped");
  l.Info("Application successfully stopped");
  return errors::Ok();
}

}  // namespace cmd::serve
