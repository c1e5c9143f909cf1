#pragma once

// The relying-party client of one authentication backend.
//
// Built once per backend at start-up (New fetches the backend's discovery
// document); afterwards immutable, so AuthorizationEndpoint may run on any
// number of request threads at once without a lock.

#include <chrono>
#include <memory>
#include <string>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "internal/client/backend.hpp"
#include "internal/model/backend_login.hpp"
#include "internal/model/login.hpp"
#include "logger/logger.hpp"
#include "oidc/rp/rp.hpp"

namespace internal::client {

// What tests swap out; production uses the defaults.
struct OIDCClientOptions {
  // Fetches the discovery document; null means libcurl.
  std::shared_ptr<httpclient::HttpFetcher> http_fetcher;
  // Total time allowed for the discovery request.
  std::chrono::milliseconds discovery_timeout = std::chrono::seconds(30);
  // The scopes LoginURL asks the backend for (space-separated).
  std::string upstream_scopes = "openid email profile";
};

class OIDCClient final : public model::BackendLogin {
 public:
  using Options = OIDCClientOptions;

  // Builds the relying-party client for `backend` (issuer, client ID, secret,
  // redirect URI, no scopes) with a log bridge over the process logger as its
  // logger, performing discovery under `ctx`. Error:
  // "failed to init relying party provider: {}" around the discovery error.
  // The logger must have been initialised (the bridge is built here).
  [[nodiscard]] static errors::Result<std::unique_ptr<OIDCClient>> New(const context::Context& ctx,
                                                                       const Backend& backend,
                                                                       const logger::Logger& l = logger::L,
                                                                       Options options = {});

  // The backend's authorisation endpoint with client_id, redirect_uri (when
  // not empty), response_type=code and a fresh v4 state, form-encoded in that
  // order. The state is recorded nowhere. Error: only when the random source
  // fails, as oidc::op::AbortRequest around the cause (the HTTP request being
  // served must then be abandoned). Thread-safe.
  [[nodiscard]] errors::Result<std::string> AuthorizationEndpoint() const override;
  // The backend's authorisation endpoint for the completed login: client_id,
  // redirect_uri, response_type=code, the upstream scopes, and the login's
  // state, nonce, S256 challenge of its verifier, and the client's prompt,
  // max_age and login_hint when it sent them. Thread-safe.
  [[nodiscard]] std::string LoginURL(const model::LoginRequest& login) const override;

  [[nodiscard]] const Backend& GetBackend() const { return backend_; }
  [[nodiscard]] const oidc::rp::RelyingParty& Provider() const { return provider_; }

 private:
  OIDCClient(Backend backend, oidc::rp::RelyingParty provider, context::Context ctx, const logger::Logger& l,
             std::string upstream_scopes)
      : backend_(std::move(backend)),
        provider_(std::move(provider)),
        ctx_(std::move(ctx)),
        l_(&l),
        upstream_scopes_(std::move(upstream_scopes)) {}

  // A copy of the record it was built from (read-only), so it cannot dangle
  // whatever the caller does with its own.
  const Backend backend_;
  const oidc::rp::RelyingParty provider_;
  // Kept as given at construction; not used afterwards.
  const context::Context ctx_;
  const logger::Logger* const l_;
  const std::string upstream_scopes_;
};

}  // namespace internal::client
