#pragma once

// The claims request parameter (OpenID Connect Core §5.5): the claims a
// client asks for by name, for the ID token and for userinfo, on top of what
// its scopes release. Plain values; the functions are thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace oidc::op {

// One claim asked for by name. Requested values ("value", "values") are
// checked for shape but not kept: the provider never fakes a claim to match
// them.
struct RequestedClaim {
  std::string name;
  bool essential = false;

  friend bool operator==(const RequestedClaim&, const RequestedClaim&) = default;
};

// The parameter's two targets, claims in the order the client named them.
struct ClaimsRequest {
  std::vector<RequestedClaim> userinfo;
  std::vector<RequestedClaim> id_token;

  friend bool operator==(const ClaimsRequest&, const ClaimsRequest&) = default;
};

// Parses the parameter's JSON text: an object whose optional members
// "userinfo" and "id_token" are objects mapping claim names to null or to an
// object with an optional boolean "essential", any "value" and an array
// "values". Other members, at either level, are ignored (extensions may
// define them). Fails with an error saying what is wrong, such as
// "id_token must be a JSON object".
[[nodiscard]] errors::Result<ClaimsRequest> ParseClaimsRequest(std::string_view json);

// The scope that releases the standard claim `name` (OpenID Connect Core
// §5.4): "profile", "email", "address" or "phone"; empty for any other name.
[[nodiscard]] std::string_view ScopeOfClaim(std::string_view name);

}  // namespace oidc::op
