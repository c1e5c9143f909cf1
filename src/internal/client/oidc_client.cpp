/*
 * Runs discovery once for a backend and then turns the resulting provider into authorisation URLs.
 * New must succeed before there is an object to call. AuthorizationEndpoint then makes a state of
 * its own, while LoginURL takes state, nonce and verifier from the login it is given; both leave
 * the final assembly to AuthCodeURL.
 */
#include "internal/client/oidc_client.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "logger/bridge.hpp"
#include "oidc/op/oauth_error.hpp"
#include "structlog/structlog.hpp"
#include "uuid/uuid.hpp"

namespace internal::client {

errors::Result<std::unique_ptr<OIDCClient>> OIDCClient::New(const context::Context& ctx, const Backend& backend,
                                                            const logger::Logger& l, Options options) {
  oidc::rp::Options rp_options;
  rp_options.logger = structlog::Logger(logger::NewBridge());
  rp_options.http_fetcher = std::move(options.http_fetcher);
  rp_options.discovery_timeout = options.discovery_timeout;
  // The scope list stays empty here because LoginURL adds its own scope parameter.
  auto provider =
      oidc::rp::NewRelyingParty(ctx, backend.Config.Issuer, backend.Config.ClientID, backend.Config.ClientSecret,
                                backend.Config.RedirectURI, std::vector<std::string>{}, std::move(rp_options));
  if (!provider) return errors::Fail(errors::Wrap("failed to init relying party provider", provider.error()));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<OIDCClient>(
      new OIDCClient(backend, std::move(*provider), ctx, l, std::move(options.upstream_scopes)));
}

errors::Result<std::string> OIDCClient::AuthorizationEndpoint() const {
  auto state = uuid::NewRandom();
  if (!state) return errors::Fail(oidc::op::AbortRequest(state.error()));
  // The view below points into chars, so this local has to outlive the AuthCodeURL call.
  const auto chars = state->Chars();
  return provider_.AuthCodeURL(std::string_view(chars.data(), chars.size()));
}

std::string OIDCClient::LoginURL(const model::LoginRequest& login) const {
  std::vector<std::pair<std::string, std::string>> extra = {
      {"scope", upstream_scopes_},
      {"nonce", login.UpstreamNonce},
      {"code_challenge", oidc::rp::CodeChallengeS256(login.CodeVerifier)},
      {"code_challenge_method", "S256"},
  };
  if (!login.Prompt.empty()) extra.emplace_back("prompt", login.Prompt);
  // Tests for presence, not value: a max_age of 0 is still sent, as "0".
  if (login.MaxAge) extra.emplace_back("max_age", std::to_string(*login.MaxAge));
  if (!login.LoginHint.empty()) extra.emplace_back("login_hint", login.LoginHint);
  return provider_.AuthCodeURL(login.UpstreamState, extra);
}

}  // namespace internal::client
