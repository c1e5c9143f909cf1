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
  oidc::rp::Options rp_options{
      .logger = structlog::Logger(logger::NewBridge()),
      .http_fetcher = std::move(options.http_fetcher),
      .discovery_timeout = options.discovery_timeout,
  };
  auto provider =
      oidc::rp::NewRelyingParty(ctx, backend.Config.Issuer, backend.Config.ClientID, backend.Config.ClientSecret,
                                backend.Config.RedirectURI, std::vector<std::string>{}, std::move(rp_options));
  if (!provider) return errors::Fail(errors::Wrap("failed to init relying party provider", provider.error()));
  return std::unique_ptr<OIDCClient>(new OIDCClient(backend, std::move(*provider), ctx, l));
}

errors::Result<std::string> OIDCClient::AuthorizationEndpoint() const {
  auto state = uuid::NewRandom();
  if (!state) return errors::Fail(oidc::op::AbortRequest(state.error()));
  const auto chars = state->Chars();
  return provider_.AuthCodeURL(std::string_view(chars.data(), chars.size()));
}

}  // namespace internal::client
