#include "server/server.hpp"

#include <functional>
#include <stop_token>
#include <utility>

#include "controller/ui/index.hpp"
#include "controller/ui/static.hpp"
#include "http/forwarded.hpp"
#include "internal/middlewares/logger.hpp"
#include "oidc/op/provider/provider.hpp"

namespace server {
namespace {

errors::Result<http::Listener> ListenUnixSocket(const std::string& path, unsigned mode) {
  if (auto removed = http::RemoveStaleSocket(path); !removed) {
    return errors::Fail(errors::Wrap("failed to cleanup previously existing socket", removed.error()));
  }
  auto listener = http::ListenUnix(path);
  if (!listener) return errors::Fail(errors::Wrap("failed to create unix socket", listener.error()));
  if (auto chmod = http::SetSocketPermissions(path, mode); !chmod) {
    return errors::Fail(errors::Wrap("failed to set permissions to unix socket", chmod.error()));
  }
  return listener;
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::New(const config::AppConfig& cfg, http::HandlerPtr provider,
                                                    const logger::Logger& l, http::HandlerPtr login_callback,
                                                    Instrumentation instrumentation) {
  // Checked when the configuration was loaded; a record made otherwise is
  // refused before anything is opened.
  auto trusted = http::TrustedProxies::Parse(cfg.TrustedProxies);
  if (!trusted) return errors::Fail(errors::Wrap("invalid server.trusted_proxies", trusted.error()));
  const auto proxies = std::make_shared<const http::TrustedProxies>(std::move(*trusted));
  std::string address;
  std::optional<http::Listener> listener;
  if (cfg.ServerMode == config::kNetMode) {
    address = fmt::format("{}:{}", cfg.Host, cfg.Port);
    auto opened = http::ListenTCP(address);
    if (!opened) return errors::Fail(errors::Wrap("failed to init server in net mode", opened.error()));
    listener.emplace(std::move(*opened));
  } else if (cfg.ServerMode == config::kUnixMode) {
    address = cfg.SockPath;
    auto opened = ListenUnixSocket(address, cfg.SockMode);
    if (!opened) return errors::Fail(errors::Wrap("failed to init server in unix mode", opened.error()));
    listener.emplace(std::move(*opened));
  } else {
    return errors::Fail(errors::Errorf("unexpected listening mode {}", cfg.ServerMode));
  }

  std::map<std::string, Route> controllers;
  // The access line is written on whichever thread serves the request, the
  // same line either way.
  auto statics = std::make_shared<controller::ui::StaticController>(cfg.StaticDir);
  http::RouteOptions static_options;
  static_options.non_blocking_if = [statics](const http::Request& r) { return statics->NonBlocking(r); };
  controllers.emplace(
      "/static/", Route{internal::middlewares::NewLoggerMiddleware(l, statics, proxies), std::move(static_options)});
  if (login_callback) {
    controllers.emplace("/callback",
                        Route{internal::middlewares::NewLoggerMiddleware(l, std::move(login_callback), proxies), {}});
  }
  // Of the provider's routes, the discovery document (built once) and the
  // health check (a fixed answer) never wait; the home page reads its
  // templates from disk and the others use the database.
  http::RouteOptions index_options;
  index_options.non_blocking_if = [](const http::Request& r) {
    return r.url.path == oidc::op::kDiscoveryPath || r.url.path == oidc::op::kHealthzPath;
  };
  controllers.emplace(
      "/",
      Route{internal::middlewares::NewLoggerMiddleware(
                l, std::make_shared<controller::ui::IndexController>(l, std::move(provider), cfg.StaticDir, cfg.Issuer),
                proxies),
            std::move(index_options)});

  // The route labels of the request metrics.
  std::vector<std::string> patterns;
  for (const auto& entry : controllers) patterns.push_back(entry.first);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::unique_ptr<Server> srv(new Server(std::move(ctx), std::move(cancel), std::move(*listener), cfg.ServerMode,
                                         std::move(address), std::move(controllers), l));
  http::HandlerPtr top = srv->handler_;
  if (instrumentation.wrap_mux) {
    ERR_ASSIGN_OR_RETURN(top, instrumentation.wrap_mux(srv->handler_, patterns), "failed to instrument server");
  }
  http::ServerOptions options;
  options.open_connections = std::move(instrumentation.open_connections);
  // A wrapper around the mux (the request metrics) never blocks but does not
  // say so: the mux's routes decide which requests the I/O threads answer.
  options.non_blocking = [mux = srv->handler_](const http::Request& r) { return mux->NonBlocking(r); };
  srv->http_server_ = std::make_unique<http::Server>(std::move(top), std::move(options));
  return srv;
}

Server::Server(context::Context ctx, context::CancelFunc cancel, http::Listener listener, config::ListeningMode mode,
               std::string address, std::map<std::string, Route> controllers, const logger::Logger& l)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      listener_(std::move(listener)),
      server_mode_(std::move(mode)),
      address_(std::move(address)),
      handler_(std::make_shared<http::ServeMux>()),
      controllers_(std::move(controllers)),
      l_(&l) {
  // http_server_ is made by New, around handler_ or what instruments it.
}

Server::~Server() {
  if (http_server_) http_server_->Shutdown();
}

void Server::InitMux() {
  for (const auto& [pattern, route] : controllers_) {
    // The patterns are fixed and distinct, so registration cannot fail on a
    // first Run; say so loudly if that belief is ever wrong.
    if (auto registered = handler_->Handle(pattern, route.handler, route.options); !registered) {
      l_->Errorf("Failed to register route {}: {}", errors::Quote(pattern), registered.error().Text());
    }
  }
}

void Server::Run(const context::Context& ctx) {
  if (running_.exchange(true)) {
    l_->Errorf("failed to serve HTTP server: {}", "http: Server already serving");
    return;
  }
  // The run context was made in New so that Done() is never replaced; tie it
  // to the caller's context now. A context cancelled already fires at once.
  std::stop_callback link(ctx.StopToken(), [this] { cancel_(); });

  InitMux();
  if (server_mode_ == config::kUnixMode) {
    l_->Infof("Server listening on unix socket {}", errors::Quote(address_));
  } else {
    l_->Infof("Server listening on host {}", errors::Quote(address_));
  }

  // Serving does not follow the run context: cancelling it must not cut
  // requests in flight (Drain lets them finish).
  auto served = http_server_->Serve(context::Context::Background(), listener_);
  if (!draining_.load() || (!served && !errors::Is(served.error(), http::ErrServerClosed))) {
    l_->Errorf("failed to serve HTTP server: {}", served ? std::string("http: Server closed") : served.error().Text());
  }
  cancel_();
}

void Server::Shutdown() { http_server_->Shutdown(); }

errors::Status Server::Drain(std::chrono::steady_clock::time_point deadline) {
  draining_.store(true);
  return http_server_->Drain(deadline);
}

}  // namespace server
