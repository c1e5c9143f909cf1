// The full provider's client authentication, shared by the token,
// introspection and revocation endpoints.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "oidc/op/provider/issuer.hpp"

namespace oidc::op::detail {
namespace {

// One text for an unknown client and a wrong secret, so that the answer
// does not tell which client IDs exist.
constexpr std::string_view kBadCredentials = "invalid client_id / client_secret";
// When the storage could not tell: the client is not to blame.
constexpr std::string_view kNotChecked = "unable to check the client credentials";

// No parameter of these endpoints is anywhere near this long (codes and
// tokens are tens of bytes, a verifier at most 128); a longer one is refused
// before anything looks it up.
constexpr std::size_t kMaxParameterBytes = 4096;
// Parameter names are echoed in descriptions only up to this length.
constexpr std::size_t kMaxEchoedName = 64;

}  // namespace

std::optional<OAuthError> CheckParameters(const http::Values& form) {
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : form) {
    const std::string shown = name.size() <= kMaxEchoedName ? name : "a parameter";
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return NewOAuthError(kInvalidRequest, shown + " must not be sent more than once");
    }
    seen.push_back(name);
    if (value.size() > kMaxParameterBytes || name.size() > kMaxParameterBytes) {
      return NewOAuthError(kInvalidRequest, shown + " is too long");
    }
  }
  return std::nullopt;
}

void NoStore(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
}

std::expected<AuthenticatedClient, ClientAuthError> AuthenticateClient(const State& s, const http::Request& r,
                                                                       const http::Values& form,
                                                                       std::string_view endpoint, bool allow_public) {
  const context::Context& ctx = r.Context();
  auto basic = BasicAuth(r);
  const bool tried_basic = !basic || basic->has_value();
  const auto fail = [&](std::string_view type, std::string description, std::optional<errors::Error> parent = {}) {
    return std::unexpected(
        ClientAuthError{NewOAuthError(type, std::move(description), std::move(parent)), tried_basic});
  };
  if (!basic) return fail(kInvalidClient, "invalid basic auth header", basic.error());
  // A storage that could not check: server_error or temporarily_unavailable
  // (never invalid_client); nullopt for the storage's refusal.
  const auto not_checked = [&](const errors::Error& err) -> std::optional<std::unexpected<ClientAuthError>> {
    auto e = StorageFailure(err, kNotChecked);
    if (!e) return std::nullopt;
    return std::unexpected(ClientAuthError{std::move(*e), tried_basic});
  };

  std::string client_id = form.Get("client_id");
  std::string secret = form.Get("client_secret");
  const bool posted_secret = form.Has("client_secret");
  const bool asserted = form.Has("client_assertion_type") || form.Has("client_assertion");
  if (*basic) {
    // RFC 6749 §2.3: one authentication method per request.
    if (posted_secret || asserted) return fail(kInvalidRequest, "client credentials sent in more than one way");
    if (!client_id.empty() && client_id != (*basic)->client_id) {
      return fail(kInvalidRequest, "client_id does not match the basic credentials");
    }
    client_id = (*basic)->client_id;
    secret = (*basic)->client_secret;
  } else if (asserted) {
    if (posted_secret) return fail(kInvalidRequest, "client credentials sent in more than one way");
    if (!s.config.auth_method_private_key_jwt) return fail(kInvalidClient, "auth_method private_key_jwt not supported");
    if (form.Get("client_assertion_type") != kClientAssertionTypeJWTBearer) {
      return fail(kInvalidClient, "unsupported client_assertion_type");
    }
    auto verified = VerifyClientJWT(s, ctx, form.Get("client_assertion"), EndpointURL(s.issuer, endpoint));
    if (!verified) return fail(kInvalidClient, "invalid client assertion", verified.error());
    if (!client_id.empty() && client_id != verified->issuer) {
      return fail(kInvalidClient, "client_id does not match the client assertion");
    }
    auto client = s.storage->GetClientByClientID(ctx, verified->issuer);
    if (!client) {
      if (auto e = not_checked(client.error())) return std::move(*e);
      return fail(kInvalidClient, "invalid client assertion", client.error());
    }
    if ((*client)->AuthMethod() != "private_key_jwt") return fail(kInvalidClient, "invalid client assertion");
    return AuthenticatedClient{std::move(*client), false};
  }
  if (client_id.empty()) return fail(kInvalidClient, "client authentication required");

  auto client = s.storage->GetClientByClientID(ctx, client_id);
  if (!client) {
    if (auto e = not_checked(client.error())) return std::move(*e);
    return fail(kInvalidClient, std::string(kBadCredentials), client.error());
  }
  const std::string method = (*client)->AuthMethod();
  if (method == "private_key_jwt") return fail(kInvalidClient, "client assertion required");
  if (method == "none" && secret.empty()) {
    if (!allow_public) return fail(kInvalidClient, "client authentication required");
    return AuthenticatedClient{std::move(*client), true};
  }
  // A client with a secret must present it; a public client that presents
  // one is checked like any other (and fails, having none).
  if (secret.empty()) return fail(kInvalidClient, "client authentication required");
  if (auto ok = s.storage->AuthorizeClientIDSecret(ctx, client_id, secret); !ok) {
    if (auto e = not_checked(ok.error())) return std::move(*e);
    return fail(kInvalidClient, std::string(kBadCredentials), ok.error());
  }
  return AuthenticatedClient{std::move(*client), false};
}

}  // namespace oidc::op::detail
