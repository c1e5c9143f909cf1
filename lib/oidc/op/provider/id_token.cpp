/*
 * Builds the JSON claims of an ID token and signs them as a compact JWS. SignIDToken has
 * IDTokenPayload produce the text, then signs that text under the key's own algorithm and ID. The
 * same algorithm picks the at_hash digest, so hash and signature agree.
 */
#include "oidc/op/provider/id_token.hpp"

#include <algorithm>
#include <array>

#include "jose/jose.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/json_writer.hpp"

namespace oidc::op {
namespace {

constexpr std::array<std::string_view, 15> kReserved = {"iss",       "sub",     "aud", "exp", "iat",
                                                        "auth_time", "nonce",   "acr", "amr", "sid",
                                                        "azp",       "at_hash", "jti", "nbf", "c_hash"};

bool Reserved(std::string_view name) { return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end(); }

// A name the JOSE module does not parse falls back to RS256, for the at_hash digest and the
// signature alike.
jose::Algorithm JoseAlgorithm(SignatureAlgorithm algorithm) {
  // Both name the algorithms of RFC 7518 the same way.
  return jose::ParseAlgorithm(Name(algorithm)).value_or(jose::Algorithm::kRS256);
}

}  // namespace

std::string IDTokenPayload(std::string_view issuer, SignatureAlgorithm algorithm, const IDTokenClaims& c) {
  const std::int64_t iat = c.issued_at.UnixSeconds();
  detail::JSONObject o;
  o.String("iss", issuer);
  o.String("sub", c.subject);
  o.String("aud", c.client_id);
  o.Int("exp", iat + c.lifetime.count());
  o.Int("iat", iat);
  if (!c.auth_time.IsZero()) o.Int("auth_time", c.auth_time.UnixSeconds());
  if (!c.nonce.empty()) o.String("nonce", c.nonce);
  if (!c.acr.empty()) o.String("acr", c.acr);
  if (!c.amr.empty()) o.StringArray("amr", c.amr);
  if (!c.sid.empty()) o.String("sid", c.sid);
  if (!c.access_token.empty()) o.String("at_hash", jose::HalfHash(JoseAlgorithm(algorithm), c.access_token));
  o.String("azp", c.client_id);
  for (const auto& [name, json] : c.claims) {
    // The name is tested, not whether the member was written: with an empty c.nonce, a "nonce"
    // among the further claims is still dropped and the payload has none. This also keeps a name
    // from appearing twice.
    if (!Reserved(name)) o.Raw(name, detail::ClaimJSON(json));
  }
  return o.Finish();
}

errors::Result<std::string> SignIDToken(const SigningKey& key, std::string_view issuer, const IDTokenClaims& claims) {
  const std::string payload = IDTokenPayload(issuer, key.algorithm, claims);
  auto token = jose::SignCompact(key.key, JoseAlgorithm(key.algorithm), key.id, payload);
  if (!token) return errors::Fail(errors::Wrap("failed to sign ID token", token.error()));
  return token;
}

}  // namespace oidc::op
