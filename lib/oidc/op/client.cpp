/*
 * Maps the two client enumerations to their text names. The switches have no default label, so a
 * value outside the enumerators reaches the final empty string.
 */
#include "oidc/op/client.hpp"

namespace oidc::op {

std::string_view Name(AccessTokenType type) {
  switch (type) {
    case AccessTokenType::kBearer:
      return "bearer";
    case AccessTokenType::kJWT:
      return "JWT";
  }
  return "";
}

std::string_view Name(ApplicationType type) {
  switch (type) {
    case ApplicationType::kWeb:
      return "web";
    case ApplicationType::kUserAgent:
      return "user_agent";
    case ApplicationType::kNative:
      return "native";
  }
  return "";
}

}  // namespace oidc::op
