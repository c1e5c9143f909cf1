/*
 * Gives each signing algorithm its JOSE name; the views point at string literals, so they stay
 * valid for the whole program.
 */
#include "oidc/op/storage.hpp"

namespace oidc::op {

std::string_view Name(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::kRS256:
      return "RS256";
    case SignatureAlgorithm::kRS384:
      return "RS384";
    case SignatureAlgorithm::kRS512:
      return "RS512";
    case SignatureAlgorithm::kES256:
      return "ES256";
    case SignatureAlgorithm::kES384:
      return "ES384";
    case SignatureAlgorithm::kES512:
      return "ES512";
    case SignatureAlgorithm::kPS256:
      return "PS256";
    case SignatureAlgorithm::kPS384:
      return "PS384";
    case SignatureAlgorithm::kPS512:
      return "PS512";
    case SignatureAlgorithm::kEdDSA:
      return "EdDSA";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new algorithm lacks its name.
  return "";
}

}  // namespace oidc::op
