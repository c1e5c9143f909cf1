#pragma once

// The OpenID provider: one HTTP handler serving discovery, the authorisation
// flow and the token, userinfo, introspection, revocation, end-session,
// device-authorisation, key-set, health and readiness endpoints, with every
// piece of state kept behind a Storage supplied by the application.
//
// A request passes, outermost first: CORS handling (a preflight is answered
// there), the issuer put into the request context, the interceptors in the
// order given, and the router. The router serves every standard HTTP method
// on every route (405 for any other method) and answers 404 "404 page not
// found" for paths without a route.
//
// Without Config::issue_tokens the provider issues nothing: the token,
// userinfo, introspection, key and session routes end in fixed refusals
// over a storage that answers NotImplemented. With it, they are the full
// OpenID provider (see Config::issue_tokens and storage.hpp).
//
// Thread-safety: the handler is immutable once built and may serve any number
// of requests at once; the Storage must be safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "oidc/op/auth_request.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/storage.hpp"
#include "structlog/structlog.hpp"
#include "timestamp/timestamp.hpp"

namespace oidc::op {

// Paths of the routes, relative to the server's root.
inline constexpr std::string_view kHealthzPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/ready";
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
// Endpoint paths as advertised (the endpoint URL is the issuer, "/" and the
// path without its leading "/").
inline constexpr std::string_view kAuthorizationEndpoint = "authorize";
inline constexpr std::string_view kTokenEndpoint = "oauth/token";
inline constexpr std::string_view kIntrospectionEndpoint = "oauth/introspect";
inline constexpr std::string_view kUserinfoEndpoint = "userinfo";
inline constexpr std::string_view kRevocationEndpoint = "revoke";
inline constexpr std::string_view kEndSessionEndpoint = "end_session";
inline constexpr std::string_view kKeysEndpoint = "keys";
inline constexpr std::string_view kDeviceAuthorizationEndpoint = "/device_authorization";
// The authorisation callback: the authorisation route followed by this.
inline constexpr std::string_view kAuthCallbackSuffix = "/callback";

// The request-context key under which the provider keeps the issuer (a
// std::string) for the handlers behind it, interceptors included.
inline constexpr std::string_view kIssuerContextKey = "oidc.op.issuer";
// The issuer stored under kIssuerContextKey, or "" outside the provider.
[[nodiscard]] std::string IssuerFromContext(const context::Context& ctx);

// A storage answers GetRefreshTokenInfo with an error in this chain when the
// token is not a refresh token it knows; revocation then treats the token as
// an access token instead of failing.
inline constexpr errors::Sentinel ErrInvalidRefreshToken{"invalid refresh token"};

struct Config {
  // The AES-256 key of the provider's opaque tokens: exactly 32 bytes, kept
  // secret.
  std::string crypto_key;
  // Where the end-session endpoint sends a user when the request names no
  // valid post-logout redirect URI; empty: nowhere.
  std::string default_logout_redirect_uri;
  // Advertise the S256 PKCE method.
  bool code_method_s256 = false;
  // Accept client_secret_post client authentication.
  bool auth_method_post = false;
  // Accept private_key_jwt client authentication.
  bool auth_method_private_key_jwt = false;
  // Serve the refresh_token grant.
  bool grant_type_refresh_token = false;
  // Advertise the request parameter (request objects).
  bool request_object_supported = false;
  // Advertised UI locales; none by default.
  std::vector<std::string> supported_ui_locales;
  // Advertised claims; empty: the default list (with issue_tokens: the
  // claims the provider itself puts into its tokens, FullProviderClaims).
  // A provider that issues tokens should list exactly what it delivers: its
  // own claims and those the storage releases.
  std::vector<std::string> supported_claims;
  // With issue_tokens: the scopes the storage releases claims for,
  // advertised between "openid" and "offline_access" (which the provider
  // serves itself). Without it the advertised scopes are fixed.
  std::vector<std::string> supported_scopes = {"profile", "email"};

  // The full provider: codes at the authorisation callback, the token
  // endpoint's authorization_code and refresh_token grants (whatever
  // grant_type_refresh_token says), signed ID tokens, the key set, userinfo,
  // introspection, revocation and end session, with PKCE S256 only,
  // client_secret_basic and client_secret_post, and "iss" on every answer
  // to the client's redirect URI (RFC 9207). The authorisation endpoint
  // then answers in the response modes query, fragment and form_post
  // (refusing others), refuses request objects (request, request_uri) with
  // their own errors, and checks the claims parameter, whose id_token claims
  // the code's ID token carries when the storage releases them. Off: every
  // answer is that of the provider without it, byte for byte.
  bool issue_tokens = false;
  // How long the tokens the storage creates last. The storage decides each
  // token's expiry (CreateAccessToken...); the provider answers expires_in
  // from that expiry, and from access_token_lifetime when the storage gives
  // none (a zero time). refresh_token_lifetime is the storage's alone: it is
  // here so that one Config carries both to the application.
  std::chrono::seconds access_token_lifetime{3600};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  // With issue_tokens: the page the end-session endpoint shows when it
  // redirects nowhere (it has already ended the session). Null: a minimal
  // built-in page.
  http::HandlerPtr signed_out_page;
};

// Wraps the next handler; the provider applies interceptors in list order,
// the first being the outermost.
using Interceptor = std::function<http::HandlerPtr(http::HandlerPtr next)>;

struct Options {
  // Accept an issuer with the scheme http.
  bool allow_insecure = false;
  // Receives the provider's error entries ("auth request", "request
  // error", ...). Discards everything when empty.
  structlog::Logger logger;
  std::vector<Interceptor> interceptors;
  // The time tokens are stamped with (iat, exp) and checked against; empty:
  // the system clock. Called from any thread.
  std::function<timestamp::Time()> clock;
};

namespace detail {
struct State;
}  // namespace detail

// The provider: its HTTP handler, and the entries the application calls
// when it finishes an authorisation request itself (a backend's callback
// served outside the provider). Thread-safe and immutable after creation.
class Provider {
 public:
  // Everything the provider serves (see the top of this file).
  [[nodiscard]] http::HandlerPtr Handler() const { return handler_; }

  // Finishes the authorisation request `id` whose user has authenticated,
  // exactly as the authorisation callback route does for ?id=: reads it
  // (AuthRequestByID), checks Done(), draws a code of 32 random bytes, saves
  // it (SaveAuthCode) and answers 302 to the request's redirect URI with
  // code, state and, with issue_tokens, iss. Failures are answered as that
  // route answers them.
  void FinishAuthRequest(http::ResponseWriter& w, http::Request& r, std::string_view id) const;

  // As FinishAuthRequest, for an application that saved `code` for the
  // finished `request` itself (in the same write that finished it, so that
  // finishing costs one write): answers the 302 to the request's redirect
  // URI with code, state and, with issue_tokens, iss. Neither reads nor
  // writes the storage.
  void RedirectWithCode(http::ResponseWriter& w, http::Request& r, const AuthRequest& request,
                        std::string_view code) const;

  // Sends the client of `request` back to its redirect URI with the OAuth
  // error `e` (error, error_description, state, and iss with issue_tokens),
  // logged as "auth request"; for a login that failed upstream.
  void FailAuthRequest(http::ResponseWriter& w, http::Request& r, const AuthRequest& request, OAuthError e) const;

 private:
  friend errors::Result<std::shared_ptr<Provider>> NewOpenIDProvider(const Config& config,
                                                                     std::shared_ptr<Storage> storage,
                                                                     std::string issuer, Options options);
  Provider(std::shared_ptr<const detail::State> state, http::HandlerPtr handler)
      : state_(std::move(state)), handler_(std::move(handler)) {}

  std::shared_ptr<const detail::State> state_;
  http::HandlerPtr handler_;
};

// Builds the provider for the static `issuer`. Fails with the issuer rule's
// message (see ValidateIssuer), with "symmetric key must be 32 bytes, got {}"
// for a key of another size, or "storage is missing".
[[nodiscard]] errors::Result<std::shared_ptr<Provider>> NewOpenIDProvider(const Config& config,
                                                                          std::shared_ptr<Storage> storage,
                                                                          std::string issuer, Options options);

// NewOpenIDProvider(...)->Handler().
[[nodiscard]] errors::Result<http::HandlerPtr> NewProvider(const Config& config, std::shared_ptr<Storage> storage,
                                                           std::string issuer, Options options);

}  // namespace oidc::op
