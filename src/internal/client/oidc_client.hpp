#pragma once

// The relying-party client of one authentication backend.
//
// Built once per backend at start-up (New, or NewAsync, fetches the backend's
// discovery document); afterwards immutable, so AuthorizationEndpoint may run
// on any number of request threads at once without a lock. A backend that did
// not answer at start-up may instead get an unavailable client
// (Unavailable): Ready() is false until its discovered relying party is
// published (Publish, once, from any thread); from then on it is the same as
// a client built by New. Publication is an atomic pointer store (release)
// read with acquire, so request threads see either no relying party or a
// complete one.

#include <atomic>
#include <chrono>
#include <functional>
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

// In the chain of AuthorizationEndpoint's error while the backend's discovery
// has not succeeded.
inline constexpr errors::Sentinel ErrUnavailable{"backend not available"};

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
  // New without holding the calling thread while the backend answers:
  // `done` gets what New would have returned, inline or on the fetcher's
  // thread (see oidc::rp::NewRelyingPartyAsync). It must not throw.
  static void NewAsync(const context::Context& ctx, const Backend& backend, const logger::Logger& l, Options options,
                       std::move_only_function<void(errors::Result<std::unique_ptr<OIDCClient>>)> done);
  // Discovery of `backend` alone, as New does it (same errors), for a client
  // built by Unavailable: `done` gets the relying party to Publish.
  static void DiscoverAsync(const context::Context& ctx, const Backend& backend, Options options,
                            oidc::rp::Done<oidc::rp::RelyingParty> done);
  // A client for `backend` whose discovery has not succeeded: not Ready();
  // AuthorizationEndpoint fails with ErrUnavailable, and Provider() is an
  // undiscovered relying party whose requests all fail, until Publish.
  [[nodiscard]] static std::unique_ptr<OIDCClient> Unavailable(const Backend& backend,
                                                               const logger::Logger& l = logger::L,
                                                               Options options = {});

  // Makes `provider` this client's relying party; false (and nothing
  // changes) when it has one already. Thread-safe.
  bool Publish(oidc::rp::RelyingParty provider);
  // Whether the backend's discovery has succeeded. Thread-safe.
  [[nodiscard]] bool Ready() const { return ready_.load(std::memory_order_acquire) != nullptr; }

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
  // The discovered relying party, or, before Publish, the undiscovered one.
  // The reference stays valid as long as the client.
  [[nodiscard]] const oidc::rp::RelyingParty& Provider() const {
    const auto* ready = ready_.load(std::memory_order_acquire);
    return ready != nullptr ? *ready : *placeholder_;
  }

 private:
  OIDCClient(Backend backend, std::unique_ptr<const oidc::rp::RelyingParty> provider,
             std::unique_ptr<const oidc::rp::RelyingParty> placeholder, context::Context ctx, const logger::Logger& l,
             std::string upstream_scopes)
      : backend_(std::move(backend)),
        provider_(std::move(provider)),
        placeholder_(std::move(placeholder)),
        ready_(provider_.get()),
        ctx_(std::move(ctx)),
        l_(&l),
        upstream_scopes_(std::move(upstream_scopes)) {}

  // A copy of the record it was built from (read-only), so it cannot dangle
  // whatever the caller does with its own.
  const Backend backend_;
  // The discovered relying party: set by the constructor or once by Publish
  // (claimed_ decides which caller writes it), and read only through ready_.
  std::unique_ptr<const oidc::rp::RelyingParty> provider_;
  std::atomic<bool> claimed_{false};
  // What Provider() answers before publication; null for a client built ready.
  const std::unique_ptr<const oidc::rp::RelyingParty> placeholder_;
  std::atomic<const oidc::rp::RelyingParty*> ready_;
  // Kept as given at construction; not used afterwards.
  const context::Context ctx_;
  const logger::Logger* const l_;
  const std::string upstream_scopes_;
};

}  // namespace internal::client
