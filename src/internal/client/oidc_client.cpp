/*
 * Obtains the relying party of one backend by discovery and builds the login URLs that point at
 * it. The blocking and the callback route pass the same arguments and wrap a discovery failure
 * alike. A client starts either with a discovered relying party or with a placeholder, which
 * Publish later supersedes through one atomic pointer. Both URL methods read that pointer through
 * Provider(), so they follow the switch without a lock.
 */
#include "internal/client/oidc_client.hpp"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/bridge.hpp"
#include "oidc/op/oauth_error.hpp"
#include "structlog/structlog.hpp"
#include "uuid/uuid.hpp"

namespace internal::client {

namespace {

// The upstream scopes are not carried over: the client keeps them itself and LoginURL adds them to
// each request.
oidc::rp::Options RelyingPartyOptions(const OIDCClientOptions& options) {
  oidc::rp::Options rp_options;
  rp_options.logger = structlog::Logger(logger::NewBridge());
  rp_options.http_fetcher = options.http_fetcher;
  rp_options.discovery_timeout = options.discovery_timeout;
  return rp_options;
}

errors::Error DiscoveryFailed(const errors::Error& cause) {
  return errors::Wrap("failed to init relying party provider", cause);
}

}  // namespace

errors::Result<std::unique_ptr<OIDCClient>> OIDCClient::New(const context::Context& ctx, const Backend& backend,
                                                            const logger::Logger& l, Options options) {
  auto provider =
      oidc::rp::NewRelyingParty(ctx, backend.Config.Issuer, backend.Config.ClientID, backend.Config.ClientSecret,
                                backend.Config.RedirectURI, std::vector<std::string>{}, RelyingPartyOptions(options));
  if (!provider) return errors::Fail(DiscoveryFailed(provider.error()));
  // The placeholder may be null here because the constructor points ready_ at the provider, so
  // Provider() never falls back to it.
  return std::unique_ptr<OIDCClient>(
      new OIDCClient(backend, std::make_unique<const oidc::rp::RelyingParty>(std::move(*provider)), nullptr, ctx, l,
                     std::move(options.upstream_scopes)));
}

void OIDCClient::DiscoverAsync(const context::Context& ctx, const Backend& backend, Options options,
                               oidc::rp::Done<oidc::rp::RelyingParty> done) {
  oidc::rp::NewRelyingPartyAsync(ctx, backend.Config.Issuer, backend.Config.ClientID, backend.Config.ClientSecret,
                                 backend.Config.RedirectURI, std::vector<std::string>{}, RelyingPartyOptions(options),
                                 [done = std::move(done)](errors::Result<oidc::rp::RelyingParty> provider) mutable {
                                   if (!provider) return done(errors::Fail(DiscoveryFailed(provider.error())));
                                   done(std::move(provider));
                                 });
}

void OIDCClient::NewAsync(const context::Context& ctx, const Backend& backend, const logger::Logger& l, Options options,
                          std::move_only_function<void(errors::Result<std::unique_ptr<OIDCClient>>)> done) {
  // Copied before options is moved from: the arguments of the call below are evaluated in no fixed
  // order, so the capture could otherwise read an emptied string.
  std::string scopes = options.upstream_scopes;
  // The context and backend are captured by value since discovery may end after this function has
  // returned. The logger is captured by reference and its address kept in the client, so it must
  // outlive both.
  DiscoverAsync(ctx, backend, std::move(options),
                [ctx, backend, &l, scopes = std::move(scopes),
                 done = std::move(done)](errors::Result<oidc::rp::RelyingParty> provider) mutable {
                  // DiscoverAsync has already added the prefix; wrapping again would repeat it.
                  if (!provider) return done(errors::Fail(provider.error()));
                  // Turns an exception while building the client into an error result. The call to
                  // done is inside the try as well, so if it threw a std::exception it would be
                  // called a second time.
                  try {
                    done(std::unique_ptr<OIDCClient>(new OIDCClient(
                        std::move(backend), std::make_unique<const oidc::rp::RelyingParty>(std::move(*provider)),
                        nullptr, std::move(ctx), l, std::move(scopes))));
                  } catch (const std::exception& e) {
                    done(errors::Fail(DiscoveryFailed(errors::New(e.what()))));
                  }
                });
}

std::unique_ptr<OIDCClient> OIDCClient::Unavailable(const Backend& backend, const logger::Logger& l, Options options) {
  auto placeholder = std::make_unique<const oidc::rp::RelyingParty>(oidc::rp::NewUndiscoveredRelyingParty(
      backend.Config.Issuer, backend.Config.ClientID, backend.Config.ClientSecret, backend.Config.RedirectURI,
      std::vector<std::string>{}, RelyingPartyOptions(options)));
  return std::unique_ptr<OIDCClient>(new OIDCClient(
      backend, nullptr, std::move(placeholder), context::Context::Background(), l, std::move(options.upstream_scopes)));
}

bool OIDCClient::Publish(oidc::rp::RelyingParty provider) {
  // Only the first caller gets past the exchange to read provider_, so that read cannot race with
  // the write below. On a client built by New even the first caller gets false, as provider_ is
  // already set.
  if (claimed_.exchange(true, std::memory_order_acq_rel) || provider_ != nullptr) return false;
  provider_ = std::make_unique<const oidc::rp::RelyingParty>(std::move(provider));
  // Stored last, so a thread that sees the pointer also sees the finished object. The placeholder
  // is not freed, which keeps references handed out earlier valid.
  ready_.store(provider_.get(), std::memory_order_release);
  return true;
}

errors::Result<std::string> OIDCClient::AuthorizationEndpoint() const {
  if (!Ready())
    return errors::Fail(errors::Wrapf(errors::Error(ErrUnavailable), "backend {} is not available: {}",
                                      errors::Quote(backend_.Name), ErrUnavailable.text));
  auto state = uuid::NewRandom();
  if (!state) return errors::Fail(oidc::op::AbortRequest(state.error()));
  // A named local, because the view passed below points into it.
  const auto chars = state->Chars();
  return Provider().AuthCodeURL(std::string_view(chars.data(), chars.size()));
}

std::string OIDCClient::LoginURL(const model::LoginRequest& login) const {
  // Only the challenge derived from the verifier goes into the URL, not the verifier itself. The
  // scopes are given here because the relying party was built with an empty list.
  std::vector<std::pair<std::string, std::string>> extra = {
      {"scope", upstream_scopes_},
      {"nonce", login.UpstreamNonce},
      {"code_challenge", oidc::rp::CodeChallengeS256(login.CodeVerifier)},
      {"code_challenge_method", "S256"},
  };
  if (!login.Prompt.empty()) extra.emplace_back("prompt", login.Prompt);
  // Tests presence, not value: a MaxAge of 0 is sent as max_age=0, which in OpenID Connect asks
  // for a fresh login, while an unset one is left out.
  if (login.MaxAge) extra.emplace_back("max_age", std::to_string(*login.MaxAge));
  if (!login.LoginHint.empty()) extra.emplace_back("login_hint", login.LoginHint);
  return Provider().AuthCodeURL(login.UpstreamState, extra);
}

}  // namespace internal::client
