#pragma once

// The provider's route handlers and the answers they share. Internal to the
// provider.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/url.hpp"
#include "jose/jose.hpp"
#include "locks/mutex.hpp"
#include "oidc/op/auth_request.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/provider/provider.hpp"
#include "oidc/op/storage.hpp"
#include "structlog/structlog.hpp"
#include "timestamp/timestamp.hpp"

namespace oidc::op::detail {

// Public keys parsed from JWKs, kept so that verifying against the same key
// set again parses nothing. Bounded; thread-safe.
class PublicKeyCache {
 public:
  // The parsed `jwk`; the JOSE module's error when it does not parse.
  [[nodiscard]] errors::Result<jose::PublicKey> Get(const JSONWebKey& jwk) const;

 private:
  mutable locks::Mutex mu_;
  mutable std::vector<jose::PublicKey> keys_ GUARDED_BY(mu_);
};

// What every handler reads; immutable after NewProvider (the key cache
// locks on its own).
struct State {
  Config config;
  std::shared_ptr<Storage> storage;
  std::string issuer;
  structlog::Logger logger;
  std::function<timestamp::Time()> clock;  // empty: the system clock
  std::string discovery;                   // the document, line feed included
  PublicKeyCache public_keys;

  [[nodiscard]] timestamp::Time Now() const { return clock ? clock() : timestamp::Time::Now(); }
};

// Route handlers.
void ServeHealthz(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeReady(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeDiscovery(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeAuthorize(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeAuthorizeCallback(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeToken(const State& s, http::ResponseWriter& w, http::Request& r);
// The token endpoint without issue_tokens: every grant ends in a refusal.
// The full provider answers the JWT-bearer grant with it too.
void ServeTokenRefusals(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeIntrospection(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeUserinfo(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeRevocation(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeEndSession(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeKeys(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeDeviceAuthorization(const State& s, http::ResponseWriter& w, http::Request& r);

// The full provider's answers (Config::issue_tokens); the route handlers
// above pass their requests on to these.
void ServeReadyFull(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeKeysFull(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeTokenFull(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeUserinfoFull(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeIntrospectionFull(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeRevocationFull(const State& s, http::ResponseWriter& w, http::Request& r);
void ServeEndSessionFull(const State& s, http::ResponseWriter& w, http::Request& r);

// Provider::FinishAuthRequest, Provider::RedirectWithCode and
// Provider::FailAuthRequest.
void FinishAuthRequest(const State& s, http::ResponseWriter& w, http::Request& r, std::string_view id);
void RedirectWithCode(const State& s, http::ResponseWriter& w, const http::Request& r, const AuthRequest& request,
                      std::string_view code);
void FailAuthRequest(const State& s, http::ResponseWriter& w, const http::Request& r, const AuthRequest& request,
                     OAuthError e);

// --- Answers -------------------------------------------------------------

// `json` (a complete JSON text) as application/json with a line feed.
void WriteJSON(http::ResponseWriter& w, int status, std::string_view json);
// {"error":..., "error_description":... (when set), "state":... (when set)}
[[nodiscard]] std::string OAuthErrorJSON(const OAuthError& e);
// Log level of an error: error for server_error, info for
// authorization_pending, warn otherwise.
[[nodiscard]] int LogLevel(const OAuthError& e);
// The `oidc_error` group: parent, description, type, state,
// redirect_disabled, each only when set.
[[nodiscard]] structlog::Attr OAuthErrorAttr(const OAuthError& e);
// The `auth_request` group describing a parsed request (no secrets).
[[nodiscard]] structlog::Attr AuthRequestAttr(const ParsedAuthRequest& request);
// The OAuth error as JSON with 401 for invalid_client, 400 otherwise; logged
// as "request error" when `log`.
void RequestError(const State& s, http::ResponseWriter& w, const OAuthError& e, bool log);
// The request cannot go on (ErrAbortRequest): logs at error level and
// answers a bare 500 that closes the connection; nothing of the request goes
// into the answer.
void AbortRequest(const State& s, http::ResponseWriter& w, const errors::Error& err);

// --- Storage failures ------------------------------------------------------

// The full provider's answer to a storage that could not check what it was
// asked (ErrStorageFailure or ErrStorageUnavailable in `err`'s chain):
// temporarily_unavailable when it could not be reached, server_error
// otherwise, with `description` and `err` as the parent; nullopt for any
// other error, which is the storage's answer (unknown, wrong, revoked).
[[nodiscard]] std::optional<OAuthError> StorageFailure(const errors::Error& err, std::string_view description);
// When `e` is server_error or temporarily_unavailable with a parent in
// those chains: logs it at error level ("storage failure", the parent
// included), answers 500, or 503 with Retry-After, and returns true.
// Otherwise writes nothing and returns false.
[[nodiscard]] bool AnswerStorageFailure(const State& s, http::ResponseWriter& w, const OAuthError& e);
// Seconds a client is asked to wait before trying again (Retry-After).
inline constexpr std::string_view kStorageRetryAfter = "5";

// Where an answer of the authorisation flow is sent back to.
struct ResponseTarget {
  std::string redirect_uri;
  std::string state;
  std::string response_type;
  std::string response_mode;
};

// The target's redirect URI carrying `params`: in the fragment when the
// response mode is "fragment", or is not "query" while the response type is
// "id_token" or "id_token token"; else merged into the query (existing
// parameters kept, keys in ascending order). Fails on a redirect URI that
// does not parse.
[[nodiscard]] errors::Result<std::string> AuthResponseURL(const ResponseTarget& target, const http::Values& params);

// The response modes the full provider answers in (OAuth 2.0 Multiple
// Response Type Encoding Practices, Form Post Response Mode); "" is "query".
[[nodiscard]] bool KnownResponseMode(std::string_view mode);

// Answers the client at the target's redirect URI with `params`. With
// Config::issue_tokens and the response mode "form_post": 200 with a page
// whose form posts `params` to the redirect URI as soon as it loads (values
// HTML-escaped; the one script allowed by a Content-Security-Policy nonce;
// not stored by caches). Otherwise 302 to AuthResponseURL. Fails before
// writing anything when the redirect URI does not parse, or, in the
// AbortRequest chain, when the random source fails.
[[nodiscard]] errors::Status WriteAuthResponse(const State& s, http::ResponseWriter& w, const http::Request& r,
                                               const ResponseTarget& target, const http::Values& params);

// Answers an error of the authorisation flow. Without a target the error is
// shown (400, `shown_body`, logged as "auth request"); with a target whose
// redirect URI is empty or when the error disables redirects, it is shown
// with its description ("auth request: not redirecting"); otherwise it is
// returned to the redirect URI in its response mode (WriteAuthResponse;
// logged as "auth request"). `parsed` adds the
// `auth_request` attribute to the entry.
void AuthRequestError(const State& s, http::ResponseWriter& w, const http::Request& r, const ResponseTarget* target,
                      const ParsedAuthRequest* parsed, OAuthError e, std::string_view shown_body = {});

// A claim's stored JSON text as it goes into a document: itself when it is
// valid JSON, else as a JSON string (one bad value must not break the
// document).
[[nodiscard]] std::string ClaimJSON(const std::string& json);

// --- Client authentication ------------------------------------------------

// The full provider's client authentication (token, introspection and
// revocation endpoints): client_secret_basic or client_secret_post checked
// with AuthorizeClientIDSecret, or, when `allow_public`, a public client
// (AuthMethod() "none") by its client_id alone; private_key_jwt assertions
// when Config::auth_method_private_key_jwt. Sending credentials in two ways,
// or a client_id that differs from the Basic one, is invalid_request.
struct AuthenticatedClient {
  std::unique_ptr<Client> client;
  bool is_public = false;
};
struct ClientAuthError {
  OAuthError error;
  bool tried_basic = false;  // the answer then carries WWW-Authenticate: Basic
};
[[nodiscard]] std::expected<AuthenticatedClient, ClientAuthError> AuthenticateClient(
    const State& s, const http::Request& r, const http::Values& form, std::string_view endpoint, bool allow_public);
// The challenge of a 401 to a client that tried Basic (RFC 6749 §5.2).
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"oauth\"";
// Every token-bearing answer of the full provider (RFC 6749 §5.1).
void NoStore(http::ResponseWriter& w);
// The full provider's rule for its client-facing endpoints (RFC 6749 §3.2):
// no parameter sent more than once, none longer than 4 KiB. The
// invalid_request to answer otherwise.
[[nodiscard]] std::optional<OAuthError> CheckParameters(const http::Values& form);

inline constexpr std::string_view kClientAssertionTypeJWTBearer =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
inline constexpr std::string_view kGrantTypeCode = "authorization_code";
inline constexpr std::string_view kGrantTypeRefreshToken = "refresh_token";
inline constexpr std::string_view kGrantTypeJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
inline constexpr std::string_view kGrantTypeDeviceCode = "urn:ietf:params:oauth:grant-type:device_code";

// Verifies a signed token (JWT) with the keys of KeySet and checks that the
// provider issued it (iss) and, when `check_expiry`, that it has not expired.
// The payload's members on success.
struct VerifiedToken {
  std::string subject;
  std::string token_id;          // jti
  std::string authorized_party;  // azp
  std::vector<std::string> audience;
};
[[nodiscard]] errors::Result<VerifiedToken> VerifyProviderToken(const State& s, const context::Context& ctx,
                                                                std::string_view token, bool check_expiry);
// Verifies a JWT signed by a client (private_key_jwt assertions, JWT-bearer
// grants) with the key from GetKeyByIDAndClientID(kid, iss): signature, an
// audience naming the issuer or `endpoint_url`, and expiry. Its issuer (the
// client or key owner) and subject on success.
struct VerifiedAssertion {
  std::string issuer;
  std::string subject;
};
[[nodiscard]] errors::Result<VerifiedAssertion> VerifyClientJWT(const State& s, const context::Context& ctx,
                                                                std::string_view jwt, std::string_view endpoint_url);

}  // namespace oidc::op::detail
