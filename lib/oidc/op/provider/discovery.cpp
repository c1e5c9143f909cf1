/*
 * Builds the JSON text that tells clients which endpoints, scopes, grants, algorithms and claims
 * the provider supports. DiscoveryDocument first settles the lists that depend on the
 * configuration, then writes the members one after another into a JSON object and returns the
 * finished text. One flag, Config::issue_tokens, switches between two profiles: the plain one
 * grows by single settings, the full one replaces most lists outright. Member order and list order
 * are part of the result, because the tests compare the served document byte for byte.
 */
#include "oidc/op/provider/discovery.hpp"

#include "oidc/op/provider/issuer.hpp"
#include "oidc/op/provider/json_writer.hpp"

namespace oidc::op {
namespace {

// Leaves the member out for an empty list instead of writing []. Used for the lists that the
// caller or the configuration may leave empty; the fixed lists go straight to StringArray.
void NonEmpty(detail::JSONObject& o, std::string_view key, const std::vector<std::string>& values) {
  if (!values.empty()) o.StringArray(key, values);
}

}  // namespace

const std::vector<std::string>& DefaultSupportedClaims() {
  // Built once, on the first call, and safe to share between threads as a function-local static.
  // The caller gets a reference to it, so no call copies the list. The order is the order in the
  // document.
  static const std::vector<std::string> kClaims = {"sub",          "aud",
                                                   "exp",          "iat",
                                                   "iss",          "auth_time",
                                                   "nonce",        "acr",
                                                   "amr",          "c_hash",
                                                   "at_hash",      "act",
                                                   "scopes",       "client_id",
                                                   "azp",          "preferred_username",
                                                   "name",         "family_name",
                                                   "given_name",   "locale",
                                                   "email",        "email_verified",
                                                   "phone_number", "phone_number_verified"};
  return kClaims;
}

const std::vector<std::string>& FullProviderClaims() {
  static const std::vector<std::string> kClaims = {"sub",       "iss",   "aud",     "exp", "iat",
                                                   "auth_time", "nonce", "at_hash", "azp"};
  return kClaims;
}

std::string DiscoveryDocument(const Config& config, std::string_view issuer,
                              const std::vector<std::string>& id_token_signing_algs) {
  // Picks the full profile. Every later test of this flag either replaces a plain value or adds a
  // member that the plain document does not carry.
  const bool full = config.issue_tokens;
  std::vector<std::string> response_types = {"code", "id_token", "id_token token"};
  std::vector<std::string> grant_types = {"authorization_code", "implicit"};
  // Added before the JWT-bearer grant, not after it, so that with the setting on the list reads
  // authorization_code, implicit, refresh_token, jwt-bearer.
  if (config.grant_type_refresh_token) grant_types.emplace_back("refresh_token");
  grant_types.emplace_back("urn:ietf:params:oauth:grant-type:jwt-bearer");

  std::vector<std::string> auth_methods = {"none", "client_secret_basic"};
  if (config.auth_method_post) auth_methods.emplace_back("client_secret_post");
  std::vector<std::string> introspection_methods = {"client_secret_basic"};
  // Assigns whole lists, so what grant_type_refresh_token and auth_method_post added above is
  // discarded: the full profile names refresh_token and client_secret_post whatever those two
  // settings say.
  if (full) {
    // What the full provider serves, and nothing it does not: the implicit
    // and JWT-bearer grants issue nothing there.
    response_types = {"code"};
    grant_types = {"authorization_code", "refresh_token"};
    auth_methods = {"client_secret_basic", "client_secret_post", "none"};
    introspection_methods = {"client_secret_basic", "client_secret_post"};
  }
  // Has to stay below the full profile's assignments, which would otherwise wipe out the appended
  // method. It applies to both profiles and comes last in each list.
  if (config.auth_method_private_key_jwt) {
    auth_methods.emplace_back("private_key_jwt");
    introspection_methods.emplace_back("private_key_jwt");
  }
  const std::vector<std::string> jwt_auth_algs = {"RS256"};

  detail::JSONObject o;
  // An empty issuer drops only this member; the endpoint members are written in any case. The
  // issuer goes out exactly as given, a trailing slash included.
  if (!issuer.empty()) o.String("issuer", issuer);
  o.String("authorization_endpoint", EndpointURL(issuer, kAuthorizationEndpoint));
  o.String("token_endpoint", EndpointURL(issuer, kTokenEndpoint));
  o.String("introspection_endpoint", EndpointURL(issuer, kIntrospectionEndpoint));
  o.String("userinfo_endpoint", EndpointURL(issuer, kUserinfoEndpoint));
  o.String("revocation_endpoint", EndpointURL(issuer, kRevocationEndpoint));
  o.String("end_session_endpoint", EndpointURL(issuer, kEndSessionEndpoint));
  o.String("device_authorization_endpoint", EndpointURL(issuer, kDeviceAuthorizationEndpoint));
  o.String("jwks_uri", EndpointURL(issuer, kKeysEndpoint));
  if (full) {
    // Only what the storage releases claims for, and the provider's own.
    std::vector<std::string> scopes = {"openid"};
    for (const std::string& scope : config.supported_scopes) {
      // "openid" and "offline_access" are skipped because the code places them itself, first and
      // last. Configured {"offline_access", "email", "openid"} thus gives openid, email,
      // offline_access, with neither listed twice.
      if (scope != "openid" && scope != "offline_access") scopes.push_back(scope);
    }
    scopes.emplace_back("offline_access");
    o.StringArray("scopes_supported", scopes);
  } else {
    o.StringArray("scopes_supported", {"openid", "profile", "email", "phone", "address", "offline_access"});
  }
  o.StringArray("response_types_supported", response_types);
  if (full) o.StringArray("response_modes_supported", {"query", "fragment", "form_post"});
  o.StringArray("grant_types_supported", grant_types);
  o.StringArray("subject_types_supported", {"public"});
  NonEmpty(o, "id_token_signing_alg_values_supported", id_token_signing_algs);
  // The full provider refuses request objects whatever the setting says.
  if (full) {
    o.Bool("request_parameter_supported", false);
  } else if (config.request_object_supported) {
    o.Bool("request_parameter_supported", true);
  }
  o.StringArray("token_endpoint_auth_methods_supported", auth_methods);
  // Only the token endpoint's algorithm member depends on the setting; the revocation and
  // introspection ones below are written either way, and the expected texts in the tests include
  // them.
  if (config.auth_method_private_key_jwt)
    o.StringArray("token_endpoint_auth_signing_alg_values_supported", jwt_auth_algs);
  o.StringArray("revocation_endpoint_auth_methods_supported", auth_methods);
  o.StringArray("revocation_endpoint_auth_signing_alg_values_supported", jwt_auth_algs);
  o.StringArray("introspection_endpoint_auth_methods_supported", introspection_methods);
  o.StringArray("introspection_endpoint_auth_signing_alg_values_supported", jwt_auth_algs);
  const std::vector<std::string>& default_claims = full ? FullProviderClaims() : DefaultSupportedClaims();
  // Configured claims replace the default list and are not merged with it: {"sub"} advertises
  // "sub" alone.
  NonEmpty(o, "claims_supported", config.supported_claims.empty() ? default_claims : config.supported_claims);
  if (full) o.Bool("claims_parameter_supported", true);
  if (config.code_method_s256 || full) o.StringArray("code_challenge_methods_supported", {"S256"});
  // RFC 9207: every answer to the redirect URI carries "iss".
  if (full) o.Bool("authorization_response_iss_parameter_supported", true);
  NonEmpty(o, "ui_locales_supported", config.supported_ui_locales);
  o.Bool("request_uri_parameter_supported", false);
  // The text has no line feed at its end, while State::discovery, which is what gets served, holds
  // one.
  return o.Finish();
}

}  // namespace oidc::op
