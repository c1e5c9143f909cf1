// Compact JWS tokens as they arrive in ID tokens and token hints:
// jose::ParseCompact on arbitrary text, then verification of what parses
// against a fixed key of each family.
//
// Properties: the signing input is the token's text up to its second dot;
// fuzzed bytes never verify (a forged signature is a finding).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "jose/jose.hpp"

namespace {

// Made once; the key objects are immutable and shared by copies.
const std::vector<jose::PublicKey>& Keys() {
  static const std::vector<jose::PublicKey> keys = [] {
    std::vector<jose::PublicKey> out;
    auto add = [&](errors::Result<jose::PrivateKey> key, std::string_view alg) {
      fuzz::Check(key.has_value(), "a test key is made");
      auto pub = jose::PublicKey::FromJWK(key->PublicJWK("k", alg));
      fuzz::Check(pub.has_value(), "a test key's public half parses");
      out.push_back(*pub);
    };
    add(jose::PrivateKey::GenerateRSA(2048), "");
    add(jose::PrivateKey::GenerateCurve("P-256"), "");
    add(jose::PrivateKey::GenerateCurve("Ed25519"), "");
    return out;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token = fuzz::Text(data, size);
  auto jws = jose::ParseCompact(token);
  if (!jws) return 0;
  fuzz::Check(token.starts_with(jws->signing_input) && token.size() > jws->signing_input.size() &&
                  token[jws->signing_input.size()] == '.',
              "the signing input is the token up to its second dot");
  for (const jose::PublicKey& key : Keys()) {
    fuzz::Check(!jose::Verify(*jws, key).has_value(), "a fuzzed token does not verify");
  }
  return 0;
}
