#pragma once

// An OpenID Connect relying-party client: discovery of the provider's
// metadata and the authorisation-code URL to send users to.
//
// A RelyingParty is built once by NewRelyingParty, which fetches the
// discovery document; afterwards it is immutable, so any number of threads
// may use one instance at once without locking.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "structlog/structlog.hpp"

namespace oidc::rp {

// The discovered `issuer` is not byte for byte the configured issuer.
inline constexpr errors::Sentinel ErrIssuerMismatch{"issuer does not match"};

inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::chrono::milliseconds kDefaultDiscoveryTimeout = std::chrono::seconds(30);
// Discovery documents are a few KiB; a longer answer is refused.
inline constexpr std::size_t kMaxDiscoveryBodyBytes = std::size_t{1} << 20;
// JSON nesting accepted in a discovery answer (documents are two levels deep).
inline constexpr std::size_t kMaxDiscoveryDepth = 32;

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
  // Fetches the discovery document; null means a CurlHttpFetcher.
  std::shared_ptr<httpclient::HttpFetcher> http_fetcher;
  // Total time allowed for the discovery request.
  std::chrono::milliseconds discovery_timeout = kDefaultDiscoveryTimeout;
};

class RelyingParty;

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
//  - ErrIssuerMismatch when the document's issuer is not exactly `issuer`.
// Once a document is decoded, one debug record "discover" goes to the logger
// with the attributes: group "rp" {"function": "NewRelyingParty"}, then
// "config" holding the decoded document. The client secret is never logged.
[[nodiscard]] errors::Result<RelyingParty> NewRelyingParty(const context::Context& ctx, std::string issuer,
                                                           std::string client_id, std::string client_secret,
                                                           std::string redirect_uri, std::vector<std::string> scopes,
                                                           Options options = {});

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

 private:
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
};

}  // namespace oidc::rp
