#pragma once

// ID tokens (OpenID Connect Core §2) as the full provider issues them: a
// compact JWS over a JSON payload, signed with the storage's signing key.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "oidc/op/storage.hpp"
#include "timestamp/timestamp.hpp"

namespace oidc::op {

struct IDTokenClaims {
  std::string subject;
  std::string client_id;  // aud and azp
  timestamp::Time issued_at;
  std::chrono::seconds lifetime{3600};  // exp = iat + lifetime
  timestamp::Time auth_time;            // left out when zero
  std::string nonce;                    // left out when empty
  std::string acr;                      // left out when empty
  std::vector<std::string> amr;         // left out when empty
  std::string sid;                      // the login's session; left out when empty
  std::string access_token;             // at_hash; left out when empty
  // Further claims (JSON texts, as Claims hold them). A name the members
  // above own, or one of jti, nbf, c_hash, is left out: no storage can
  // change who the token is for or until when it holds.
  Claims claims;
};

// The payload: iss, sub, aud, exp, iat, auth_time, nonce, acr, amr, sid,
// at_hash, azp, then `claims` in name order; compact JSON. `algorithm` chooses the
// at_hash digest.
[[nodiscard]] std::string IDTokenPayload(std::string_view issuer, SignatureAlgorithm algorithm,
                                         const IDTokenClaims& claims);

// The signed token, its header naming the key's algorithm and ID (kid).
// Fails when the key cannot make its algorithm ("failed to sign ID token:
// ..."). Thread-safe.
[[nodiscard]] errors::Result<std::string> SignIDToken(const SigningKey& key, std::string_view issuer,
                                                      const IDTokenClaims& claims);

}  // namespace oidc::op
