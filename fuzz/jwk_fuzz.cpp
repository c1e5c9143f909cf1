// A backend's key set: jose::ParseJWKSet on arbitrary text, then
// PublicKey::FromJWK on every key it yields.
//
// Properties: a parsed set prints (JWKSetJSON) as a set that parses to the
// same keys; a key that parses has a thumbprint and keeps its JWK.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "jose/jose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keys = jose::ParseJWKSet(fuzz::Text(data, size));
  if (!keys) return 0;
  auto again = jose::ParseJWKSet(jose::JWKSetJSON(*keys));
  fuzz::Check(again.has_value() && *again == *keys, "the printed key set parses to the same keys");
  for (const jose::JWK& jwk : *keys) {
    auto key = jose::PublicKey::FromJWK(jwk);
    if (!key) continue;
    fuzz::Check(key->Jwk() == jwk, "a parsed key keeps its JWK");
    fuzz::Check(!jose::Thumbprint(jwk).empty(), "a parsed key has a thumbprint");
  }
  return 0;
}
