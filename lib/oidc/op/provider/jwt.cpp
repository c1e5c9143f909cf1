// Verification of signed tokens (JWS compact serialisation, RFC 7515) with
// public JSON Web Keys: the provider's own keys for ID-token hints and JWT
// access tokens, a client's key for its assertions. The cryptography is the
// JOSE module's; this file decides which key, and what the payload must say.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "jose/jose.hpp"
#include "oidc/op/provider/endpoints.hpp"

namespace oidc::op::detail {
namespace {

// At most this many parsed keys are kept; a key set is a handful of keys,
// so the bound only matters when keys keep changing.
constexpr std::size_t kMaxCachedKeys = 32;

struct JWT {
  jose::CompactJWS jws;
  boost::json::object payload;
};

errors::Error Malformed() { return errors::New("malformed token"); }

std::string StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

std::vector<std::string> Audience(const boost::json::object& o) {
  std::vector<std::string> out;
  auto it = o.find("aud");
  if (it == o.end()) return out;
  if (it->value().is_string()) out.emplace_back(it->value().as_string());
  if (it->value().is_array()) {
    for (const auto& v : it->value().as_array()) {
      if (v.is_string()) out.emplace_back(v.as_string());
    }
  }
  return out;
}

errors::Result<JWT> ParseJWT(std::string_view token) {
  auto jws = jose::ParseCompact(token);
  if (!jws) return errors::Fail(Malformed());
  boost::system::error_code ec;
  boost::json::value payload = boost::json::parse(jws->payload, ec);
  if (ec || !payload.is_object()) return errors::Fail(Malformed());
  return JWT{std::move(*jws), std::move(payload.as_object())};
}

bool VerifySignature(const State& s, const JWT& jwt, const JSONWebKey& jwk) {
  auto key = s.public_keys.Get(jwk);
  return key && jose::Verify(jwt.jws, *key).has_value();
}

bool Expired(const boost::json::object& payload, const timestamp::Time& now) {
  auto it = payload.find("exp");
  if (it == payload.end()) return false;
  double exp = 0;
  if (it->value().is_int64())
    exp = static_cast<double>(it->value().as_int64());
  else if (it->value().is_uint64())
    exp = static_cast<double>(it->value().as_uint64());
  else if (it->value().is_double())
    exp = it->value().as_double();
  else
    return true;
  return exp < static_cast<double>(now.UnixSeconds()) + now.Nanos() / 1e9;
}

}  // namespace

errors::Result<jose::PublicKey> PublicKeyCache::Get(const JSONWebKey& jwk) const {
  {
    locks::MutexLock lock(mu_);
    for (const jose::PublicKey& key : keys_) {
      if (key.Jwk() == jwk) return key;
    }
  }
  // Parsed outside the lock: two threads may both parse a new key, and both
  // results are equal.
  auto parsed = jose::PublicKey::FromJWK(jwk);
  if (!parsed) return errors::Fail(parsed.error());
  locks::MutexLock lock(mu_);
  if (keys_.size() >= kMaxCachedKeys) keys_.clear();
  keys_.push_back(*parsed);
  return parsed;
}

errors::Result<VerifiedToken> VerifyProviderToken(const State& s, const context::Context& ctx, std::string_view token,
                                                  bool check_expiry) {
  auto jwt = ParseJWT(token);
  if (!jwt) return errors::Fail(jwt.error());
  auto keys = s.storage->KeySet(ctx);
  if (!keys) return errors::Fail(errors::Wrap("unable to fetch keys", keys.error()));
  bool verified = false;
  for (const JSONWebKey& key : *keys) {
    if (!jwt->jws.kid.empty() && !key.kid.empty() && key.kid != jwt->jws.kid) continue;
    if (VerifySignature(s, *jwt, key)) {
      verified = true;
      break;
    }
  }
  if (!verified) return errors::Fail(errors::New("signature invalid"));
  if (StringMember(jwt->payload, "iss") != s.issuer) return errors::Fail(errors::New("issuer does not match"));
  if (check_expiry && Expired(jwt->payload, s.Now())) return errors::Fail(errors::New("token has expired"));
  VerifiedToken out;
  out.subject = StringMember(jwt->payload, "sub");
  out.token_id = StringMember(jwt->payload, "jti");
  out.authorized_party = StringMember(jwt->payload, "azp");
  out.audience = Audience(jwt->payload);
  return out;
}

errors::Result<VerifiedAssertion> VerifyClientJWT(const State& s, const context::Context& ctx,
                                                  std::string_view jwt_text, std::string_view endpoint_url) {
  auto jwt = ParseJWT(jwt_text);
  if (!jwt) return errors::Fail(jwt.error());
  VerifiedAssertion out{StringMember(jwt->payload, "iss"), StringMember(jwt->payload, "sub")};
  if (out.issuer.empty()) return errors::Fail(errors::New("assertion has no issuer"));
  auto key = s.storage->GetKeyByIDAndClientID(ctx, jwt->jws.kid, out.issuer);
  if (!key) return errors::Fail(errors::Wrap("unable to get key", key.error()));
  if (!VerifySignature(s, *jwt, *key)) return errors::Fail(errors::New("signature invalid"));
  const auto aud = Audience(jwt->payload);
  bool for_us = false;
  for (const auto& a : aud) for_us = for_us || a == s.issuer || a == endpoint_url;
  if (!for_us) return errors::Fail(errors::New("audience does not match"));
  // A client's assertion must say until when it holds.
  if (!jwt->payload.contains("exp") || Expired(jwt->payload, s.Now())) {
    return errors::Fail(errors::New("token has expired"));
  }
  return out;
}

}  // namespace oidc::op::detail
