#pragma once

// The provider's issuer: validation and the endpoint URLs built from it.

#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace oidc::op {

// Checks `issuer` rule by rule and fails with the first rule's message:
// "missing issuer", "invalid url for issuer", "host for issuer missing",
// "scheme for issuer must be `https`" (http is accepted too when
// `allow_insecure`), "no fragments or query allowed for issuer".
[[nodiscard]] errors::Status ValidateIssuer(std::string_view issuer, bool allow_insecure);

// The issuer without one trailing "/", then "/", then `path` without a
// leading "/".
[[nodiscard]] std::string EndpointURL(std::string_view issuer, std::string_view path);

}  // namespace oidc::op
