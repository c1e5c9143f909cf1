#pragma once

// An OpenID Connect relying-party client: discovery of the provider's
// metadata, the authorisation-code URL to send users to, and what follows
// when they come back: the code exchange at the token endpoint, ID-token
// verification against the provider's key set, and the userinfo request.
//
// A RelyingParty is built once by NewRelyingParty, which fetches the
// discovery document. It is a value: copies share the HTTP fetcher and the
// provider's key-set cache (the only mutable state, internally locked; see
// keyset.hpp), so any number of threads may use one instance, or copies of
// it, at once.
//
// The requests after the user's return come in two forms with one copy of
// their logic (the request is built, and its answer read, by the same
// functions): blocking (ExchangeCode, VerifyIDToken, UserInfo; for
// command-line tools and start-up) and asynchronous (the ...Async forms, and
// their coroutine adapters in await.hpp), which hold no thread while the
// provider answers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "oidc/rp/keyset.hpp"
#include "oidc/rp/pkce.hpp"
#include "oidc/rp/tokens.hpp"
#include "structlog/structlog.hpp"

namespace oidc::rp {

// The discovered `issuer` is not byte for byte the configured issuer.
inline constexpr errors::Sentinel ErrIssuerMismatch{"issuer does not match"};
// An endpoint the discovery document names is not an absolute http or https
// URL with a host.
inline constexpr errors::Sentinel ErrNotHTTPURL{"not an absolute http or https URL"};

inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::chrono::milliseconds kDefaultDiscoveryTimeout = std::chrono::seconds(30);
// Discovery documents are a few KiB; a longer answer is refused.
inline constexpr std::size_t kMaxDiscoveryBodyBytes = std::size_t{1} << 20;
// JSON nesting accepted in a discovery answer (documents are two levels deep).
inline constexpr std::size_t kMaxDiscoveryDepth = 32;
// Discovery errors quote what the provider sent (its body, its status text,
// an endpoint it named) up to this many bytes; a longer text is cut there, or
// a little earlier so as not to split a UTF-8 sequence, and
// kTruncatedMarker follows it.
inline constexpr std::size_t kMaxQuotedBytes = 1024;
inline constexpr std::string_view kTruncatedMarker = "\u2026(truncated)";

// The provider metadata members this client understands. Absent (or null)
// members stay empty; members not listed here are ignored.
struct DiscoveryConfiguration {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string introspection_endpoint;
  std::string userinfo_endpoint;
  std::string revocation_endpoint;
  std::string end_session_endpoint;
  std::string device_authorization_endpoint;
  std::string check_session_iframe;
  std::string jwks_uri;
  std::string registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> response_modes_supported;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> acr_values_supported;
  std::vector<std::string> subject_types_supported;
  std::vector<std::string> id_token_signing_alg_values_supported;
  std::vector<std::string> id_token_encryption_alg_values_supported;
  std::vector<std::string> id_token_encryption_enc_values_supported;
  std::vector<std::string> userinfo_signing_alg_values_supported;
  std::vector<std::string> userinfo_encryption_alg_values_supported;
  std::vector<std::string> userinfo_encryption_enc_values_supported;
  std::vector<std::string> request_object_signing_alg_values_supported;
  std::vector<std::string> request_object_encryption_alg_values_supported;
  std::vector<std::string> request_object_encryption_enc_values_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> token_endpoint_auth_signing_alg_values_supported;
  std::vector<std::string> revocation_endpoint_auth_methods_supported;
  std::vector<std::string> revocation_endpoint_auth_signing_alg_values_supported;
  std::vector<std::string> introspection_endpoint_auth_methods_supported;
  std::vector<std::string> introspection_endpoint_auth_signing_alg_values_supported;
  std::vector<std::string> display_values_supported;
  std::vector<std::string> claim_types_supported;
  std::vector<std::string> claims_supported;
  std::vector<std::string> claims_locales_supported;
  std::vector<std::string> ui_locales_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::string service_documentation;
  std::string op_policy_uri;
  std::string op_tos_uri;
  std::optional<bool> claims_parameter_supported;
  std::optional<bool> request_parameter_supported;
  std::optional<bool> request_uri_parameter_supported;
  std::optional<bool> require_request_uri_registration;

  // Compact JSON with the members above in this order; empty texts, empty
  // lists and absent booleans are left out.
  [[nodiscard]] std::string ToJSON() const;
};

// Decodes a discovery document. Errors: the JSON parser's message (invalid
// JSON, invalid UTF-8, nesting beyond kMaxDiscoveryDepth), or
// `cannot unmarshal <kind> into member "<name>" of type <type>` for a known
// member of the wrong type (or a document that is not an object).
[[nodiscard]] errors::Result<DiscoveryConfiguration> DecodeDiscoveryConfiguration(std::string_view json);

// `issuer` with one trailing "/" removed, followed by kDiscoveryPath.
[[nodiscard]] std::string DiscoveryURL(std::string_view issuer);

// The provider's endpoints as discovered (empty when not advertised).
struct Endpoints {
  std::string authorization;
  std::string token;
  std::string introspection;
  std::string userinfo;
  std::string jwks_uri;
  std::string end_session;
  std::string revocation;
  std::string device_authorization;
};

// What an ID token has to be checked against: its issuer, its audience and the
// key set to verify signatures with. No key has been fetched.
struct IDTokenVerifier {
  std::string issuer;
  std::string client_id;
  std::string jwks_uri;
};

struct Options {
  // Receives the debug "discover" record; the default discards everything.
  structlog::Logger logger;
  // Fetches the discovery document, and afterwards serves the token,
  // userinfo and key-set requests of the RelyingParty and its copies; null
  // means a CurlHttpFetcher. Must be thread-safe.
  std::shared_ptr<httpclient::HttpFetcher> http_fetcher;
  // Total time allowed for the discovery request.
  std::chrono::milliseconds discovery_timeout = kDefaultDiscoveryTimeout;
  // Total time allowed for each request to the token, userinfo and key-set
  // endpoints.
  std::chrono::milliseconds endpoint_timeout = kDefaultEndpointTimeout;
  // The wall clock for ID-token times and the key set's refetch interval;
  // null means std::chrono::system_clock.
  Clock clock;
};

class RelyingParty;
struct RelyingPartyBuilder;

// Receives the result of an asynchronous call, exactly once: inline before
// the call returns when it needs no request (or the fetcher completes
// inline), otherwise on the thread that completes the request (for a
// CurlHttpFetcher its event-loop thread; for a key-set wait that ends
// because the context is done, the thread that ended the context). Must not
// throw, and should not block: on the event-loop thread it would stall the
// fetcher's other requests.
template <class T>
using Done = std::move_only_function<void(errors::Result<T>)>;

// Creates the client and performs discovery with one GET of
// DiscoveryURL(issuer) under `ctx`. Errors:
//  - the fetcher's error as it reports it (connection refused, time-out, ...);
//  - "unable to read response body: <cause>" when the body could not be read
//    (including a body over kMaxDiscoveryBodyBytes);
//  - status 200 with an undecodable document:
//    "failed to unmarshal response: <decode error> <body>";
//  - another status with an OAuth error object as body:
//    "ErrorType=<error>" plus " Description=<description>" when there is one;
//  - another status otherwise: "http status not ok: <status text> <body>";
//  - ErrIssuerMismatch when the document's issuer is not exactly `issuer`;
//  - ErrNotHTTPURL, as "invalid <member> <quoted value>: not an absolute http
//    or https URL", for the first of authorization_endpoint, token_endpoint,
//    introspection_endpoint, userinfo_endpoint, revocation_endpoint,
//    end_session_endpoint, device_authorization_endpoint,
//    check_session_iframe, jwks_uri and registration_endpoint that is not an
//    RFC 3986 absolute URI (no fragment) with the scheme http or https (in
//    any letter case) and a non-empty host. Every one of them is optional: an
//    absent, null or empty member passes and stays empty.
// The body, the status text, the OAuth error text and the endpoint value are
// each quoted up to kMaxQuotedBytes (see there), so these texts are exact for
// a body of up to 1 KiB and bounded for any body.
// Once a document is decoded, one debug record "discover" goes to the logger
// with the attributes: group "rp" {"function": "NewRelyingParty"}, then
// "config" holding the decoded document; it is written before the issuer and
// endpoint checks, so that an operator can see a refused document. The client
// secret is never logged.
[[nodiscard]] errors::Result<RelyingParty> NewRelyingParty(const context::Context& ctx, std::string issuer,
                                                           std::string client_id, std::string client_secret,
                                                           std::string redirect_uri, std::vector<std::string> scopes,
                                                           Options options = {});

// NewRelyingParty without holding the calling thread while the provider
// answers: `done` gets exactly what NewRelyingParty would have returned (see
// Done; with a CurlHttpFetcher it runs on the fetcher's event-loop thread,
// where the document is decoded and checked). The fetcher is kept alive
// until then.
void NewRelyingPartyAsync(const context::Context& ctx, std::string issuer, std::string client_id,
                          std::string client_secret, std::string redirect_uri, std::vector<std::string> scopes,
                          Options options, Done<RelyingParty> done);

// A client whose provider has not been discovered: as if the discovery
// document named nothing but its issuer. Its authorisation URL has no
// endpoint in front, and every request fails before it is sent
// (ErrNoTokenEndpoint, ErrNoUserInfoEndpoint, ErrNoKeySet). For a caller
// that must hand out a client for a provider that has not answered yet.
[[nodiscard]] RelyingParty NewUndiscoveredRelyingParty(std::string issuer, std::string client_id,
                                                       std::string client_secret, std::string redirect_uri,
                                                       std::vector<std::string> scopes, Options options = {});

class RelyingParty {
 public:
  [[nodiscard]] const std::string& Issuer() const { return issuer_; }
  [[nodiscard]] const std::string& ClientID() const { return client_id_; }
  [[nodiscard]] const std::string& ClientSecret() const { return client_secret_; }
  [[nodiscard]] const std::string& RedirectURI() const { return redirect_uri_; }
  [[nodiscard]] const std::vector<std::string>& Scopes() const { return scopes_; }
  [[nodiscard]] const DiscoveryConfiguration& Discovery() const { return discovery_; }
  [[nodiscard]] const Endpoints& GetEndpoints() const { return endpoints_; }
  [[nodiscard]] const IDTokenVerifier& Verifier() const { return verifier_; }

  // The authorisation endpoint, then "&" when it already holds a "?" (else
  // "?"), then the form-encoded parameters in ascending key order:
  // client_id, redirect_uri (only when not empty), response_type=code, scope
  // (the scopes joined by blanks, only when there are any) and state.
  // Form encoding keeps A-Z a-z 0-9 "-" "." "_" "~", writes a blank as "+" and
  // percent-encodes every other byte.
  [[nodiscard]] std::string AuthCodeURL(std::string_view state) const;

  // As AuthCodeURL(state), with the parameters of `extra` (for instance
  // scope, nonce, code_challenge, code_challenge_method, prompt, max_age,
  // login_hint) among the others: every key in ascending byte order, the
  // extra ones of one key in the order given. An extra parameter with the
  // key of a built-in one (say "scope") replaces it. Form-encoded as above.
  [[nodiscard]] std::string AuthCodeURL(std::string_view state,
                                        const std::vector<std::pair<std::string, std::string>>& extra) const;

  // Redeems an authorisation code (RFC 6749 §4.1.3): one POST to the token
  // endpoint with grant_type=authorization_code, the code, redirect_uri (when
  // set) and code_verifier (when not empty), asking for JSON. The client
  // authenticates with client_secret_basic (RFC 6749 §2.3.1: ID and secret
  // each form-encoded, then "id:secret" in base64), or with client_id and
  // client_secret in the body when the provider advertises
  // client_secret_post and not client_secret_basic; a client with an empty
  // secret is public and sends only client_id in the body. Bounded by
  // Options::endpoint_timeout and kMaxTokenResponseBytes. Errors:
  //  - ErrNoTokenEndpoint when discovery named none;
  //  - the fetcher's error as it reports it; "unable to read response body:
  //    <cause>" when the body could not be read (one over the cap included);
  //  - a non-200 answer with an OAuth error object:
  //    "ErrorType=<error>[ Description=<description>]" carrying
  //    ErrTokenEndpoint; any other non-200: "http status not ok: <status>";
  //  - a 200 answer that is not a JSON object: "failed to unmarshal token
  //    response: <cause>"; one without a string access_token or id_token:
  //    "token response has no access_token" / "token response has no id_token".
  // No error text holds the code, the secret or a token. Thread-safe.
  [[nodiscard]] errors::Result<TokenResponse> ExchangeCode(const context::Context& ctx, std::string_view code,
                                                           std::string_view code_verifier) const;
  // ExchangeCode without holding the calling thread: `done` gets what it
  // returns (see Done). The arguments are copied before it returns.
  void ExchangeCodeAsync(const context::Context& ctx, std::string_view code, std::string_view code_verifier,
                         Done<TokenResponse> done) const;

  // Verifies an ID token (OpenID Connect Core §3.1.3.7) and returns its
  // claims. Checks, in this order, each failing with its own identity:
  //  1. the compact form (jose::ErrMalformed), a payload that is a JSON object
  //     (jose::ErrMalformed);
  //  2. "alg" one of RS256/384/512, PS256/384/512, ES256/384/512, EdDSA
  //     (jose::ErrUnsupportedAlgorithm: "none" and HMAC are refused);
  //  3. the signature, with a key of the provider's key set (see
  //     RemoteKeySet::Verify: jose::ErrSignatureInvalid, jose::ErrKeyMismatch,
  //     ErrUnknownKey, fetch failures; ErrNoKeySet without a jwks_uri);
  //  4. "iss" byte for byte the issuer (ErrIDTokenIssuer);
  //  5. "aud" (a string or an array of strings) holds the client ID; with
  //     several audiences "azp" must be present; "azp", when present, must be
  //     the client ID (ErrIDTokenAudience);
  //  6. "sub" a non-empty string (ErrIDTokenSubject);
  //  7. "exp" present and later than now minus kIDTokenLeeway
  //     (ErrIDTokenExpired), "iat" present and not later than now plus
  //     kIDTokenLeeway (ErrIDTokenIssuedAt); times may be integers or
  //     fractions;
  //  8. "nonce" equal to `expected_nonce`, compared in constant time; an
  //     empty `expected_nonce` requires a token without nonce
  //     (ErrIDTokenNonce);
  //  9. "at_hash", when present and `access_token` is not empty, equal to
  //     jose::HalfHash(alg, access_token) (ErrIDTokenAtHash).
  // Now comes from Options::clock. Every error text starts with "failed to
  // verify id token: ". Thread-safe.
  [[nodiscard]] errors::Result<IDTokenClaims> VerifyIDToken(const context::Context& ctx, std::string_view id_token,
                                                            std::string_view expected_nonce,
                                                            std::string_view access_token) const;
  // VerifyIDToken without holding the calling thread while the key set is
  // fetched (or another caller's fetch is awaited): `done` gets what it
  // returns (see Done). The arguments are copied before it returns.
  void VerifyIDTokenAsync(const context::Context& ctx, std::string_view id_token, std::string_view expected_nonce,
                          std::string_view access_token, Done<IDTokenClaims> done) const;

  // The userinfo claims (OpenID Connect Core §5.3): a GET of the userinfo
  // endpoint with "Authorization: Bearer <access_token>", asking for JSON,
  // bounded by Options::endpoint_timeout and kMaxUserInfoBytes. The caller
  // must check that the answer's "sub" is the ID token's before using it.
  // Errors:
  //  - ErrNoUserInfoEndpoint when discovery named none;
  //  - the fetcher's error; "unable to read response body: <cause>";
  //  - a non-200 answer: as ExchangeCode, with ErrUserInfoEndpoint;
  //  - a signed or encrypted answer (application/jwt): "userinfo response is
  //    a JWT, which is not supported"; another content type than
  //    application/json: "userinfo response has content type <type>";
  //  - a body that is not a JSON object: "failed to unmarshal userinfo
  //    response: <cause>".
  // The access token appears in no error text. Thread-safe.
  [[nodiscard]] errors::Result<ClaimSet> UserInfo(const context::Context& ctx, std::string_view access_token) const;
  // UserInfo without holding the calling thread: `done` gets what it
  // returns (see Done). The arguments are copied before it returns.
  void UserInfoAsync(const context::Context& ctx, std::string_view access_token, Done<ClaimSet> done) const;

 private:
  // The two halves of each request, shared by its blocking and asynchronous
  // forms: the request to send (or the error that stops it before it is
  // sent), and what its answer gives.
  struct Outgoing;
  [[nodiscard]] errors::Result<Outgoing> TokenRequest(std::string_view code, std::string_view code_verifier) const;
  [[nodiscard]] static errors::Result<TokenResponse> TokenAnswer(errors::Result<httpclient::Response> response);
  [[nodiscard]] errors::Result<Outgoing> UserInfoRequest(std::string_view access_token) const;
  [[nodiscard]] static errors::Result<ClaimSet> UserInfoAnswer(errors::Result<httpclient::Response> response);
  // An ID token's checks before its signature (its form and algorithm) and
  // after it (its claims); between them the key set verifies the signature.
  struct ParsedIDToken;
  struct Checks {
    std::string issuer;
    std::string client_id;
    Clock clock;
  };
  [[nodiscard]] static errors::Status ParseIDToken(std::string_view id_token, ParsedIDToken& out);
  [[nodiscard]] static errors::Result<IDTokenClaims> CheckIDTokenClaims(const ParsedIDToken& token,
                                                                        const Checks& checks,
                                                                        std::string_view expected_nonce,
                                                                        std::string_view access_token);

  friend struct RelyingPartyBuilder;
  friend errors::Result<RelyingParty> NewRelyingParty(const context::Context& ctx, std::string issuer,
                                                      std::string client_id, std::string client_secret,
                                                      std::string redirect_uri, std::vector<std::string> scopes,
                                                      Options options);
  RelyingParty() = default;

  std::string issuer_;
  std::string client_id_;
  std::string client_secret_;
  std::string redirect_uri_;
  std::vector<std::string> scopes_;
  DiscoveryConfiguration discovery_;
  Endpoints endpoints_;
  IDTokenVerifier verifier_;
  // Everything of the authorisation URL before the state's value.
  std::string auth_url_prefix_;
  // Shared by every copy: the fetcher for the token and userinfo endpoints,
  // the key-set cache (null when discovery named no jwks_uri).
  std::shared_ptr<httpclient::HttpFetcher> fetcher_;
  std::shared_ptr<RemoteKeySet> keys_;
  Clock clock_;
  std::chrono::milliseconds endpoint_timeout_ = kDefaultEndpointTimeout;
};

}  // namespace oidc::rp
