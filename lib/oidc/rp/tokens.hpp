#pragma once

// What a relying party gets back once the user has signed in at the
// provider: the token endpoint's answer, the verified claims of the ID token
// and the userinfo claims; the limits and error identities of those
// exchanges. RelyingParty (rp.hpp) produces them.
//
// The records hold bearer credentials (access, refresh and ID tokens): never
// log them. No error text of this module carries a client secret, an
// authorisation code or a token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace oidc::rp {

// The wall clock: ID-token times are checked against it and the key set's
// refetch interval is measured with it. Must be callable from any thread.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Time allowed for one request to the token, userinfo or key-set endpoint.
inline constexpr std::chrono::milliseconds kDefaultEndpointTimeout = std::chrono::seconds(10);
// The largest answer accepted from the token endpoint, the userinfo endpoint
// and the key-set endpoint; a longer one fails the request.
inline constexpr std::size_t kMaxTokenResponseBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxUserInfoBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxKeySetBytes = std::size_t{1} << 20;
// JSON nesting accepted in those answers and in ID-token payloads.
inline constexpr std::size_t kMaxResponseDepth = 32;

// Clock skew tolerated when checking an ID token's exp and iat.
inline constexpr std::chrono::seconds kIDTokenLeeway{60};
// The key set is fetched again for an unknown key at most once per interval.
inline constexpr std::chrono::seconds kKeySetRefetchInterval{30};

// The provider's discovery document names no token endpoint.
inline constexpr errors::Sentinel ErrNoTokenEndpoint{"provider has no token endpoint"};
// The token endpoint answered with an OAuth error object (RFC 6749 §5.2).
inline constexpr errors::Sentinel ErrTokenEndpoint{"token endpoint refused the request"};
// The provider's discovery document names no userinfo endpoint.
inline constexpr errors::Sentinel ErrNoUserInfoEndpoint{"provider has no userinfo endpoint"};
// The userinfo endpoint answered with an OAuth error object.
inline constexpr errors::Sentinel ErrUserInfoEndpoint{"userinfo endpoint refused the request"};
// The provider's discovery document names no key set (jwks_uri).
inline constexpr errors::Sentinel ErrNoKeySet{"provider has no key set"};
// No key of the provider's key set can check the token, even after fetching
// the set again (or the set was fetched too recently to fetch it again).
inline constexpr errors::Sentinel ErrUnknownKey{"no matching key in the key set"};

// ID-token checks beyond the signature (the JOSE module's ErrMalformed,
// ErrUnsupportedAlgorithm, ErrSignatureInvalid and ErrKeyMismatch cover the
// token's form and signature).
inline constexpr errors::Sentinel ErrIDTokenIssuer{"id token issuer does not match"};
inline constexpr errors::Sentinel ErrIDTokenAudience{"id token audience does not match"};
inline constexpr errors::Sentinel ErrIDTokenSubject{"id token has no subject"};
inline constexpr errors::Sentinel ErrIDTokenExpired{"id token is expired"};
inline constexpr errors::Sentinel ErrIDTokenIssuedAt{"id token is issued in the future"};
inline constexpr errors::Sentinel ErrIDTokenNonce{"id token nonce does not match"};
inline constexpr errors::Sentinel ErrIDTokenAtHash{"id token at_hash does not match"};

// A successful answer of the token endpoint (RFC 6749 §5.1, OpenID Connect
// Core §3.1.3.3). Holds credentials.
struct TokenResponse {
  std::string access_token;
  std::string token_type;                  // as sent ("Bearer"); empty when absent
  std::string id_token;                    // the compact JWS, not yet verified
  std::string refresh_token;               // empty when absent
  std::optional<std::int64_t> expires_in;  // seconds; absent when not sent
  std::string scope;                       // empty when absent (then: as requested)
};

// Claims as name -> JSON text of the value: strings keep their quotes
// ("email" -> "\"ann@example.org\""), numbers, booleans, objects and arrays
// are serialised compactly.
using ClaimSet = std::map<std::string, std::string>;

// The claims of a verified ID token.
struct IDTokenClaims {
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;  // "aud" as a list, even when sent as a string
  std::string azp;                    // empty when absent
  std::string nonce;                  // empty when absent
  std::string at_hash;                // empty when absent
  // Fractional times are cut to the second.
  std::chrono::sys_seconds exp{};
  std::chrono::sys_seconds iat{};
  std::optional<std::chrono::sys_seconds> auth_time;
  // Every claim of the payload, the ones above included.
  ClaimSet claims;
};

}  // namespace oidc::rp
