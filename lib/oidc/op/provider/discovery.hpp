#pragma once

// The provider's discovery document (OpenID Connect Discovery 1.0).

#include <string>
#include <string_view>
#include <vector>

#include "oidc/op/provider/provider.hpp"

namespace oidc::op {

// The claims advertised when Config::supported_claims is empty.
[[nodiscard]] const std::vector<std::string>& DefaultSupportedClaims();

// The claims the full provider puts into its tokens itself, advertised with
// Config::issue_tokens when Config::supported_claims is empty.
[[nodiscard]] const std::vector<std::string>& FullProviderClaims();

// The document for `issuer` as compact JSON (members in their fixed order,
// members with empty values left out except request_uri_parameter_supported),
// without a trailing line feed. `id_token_signing_algs` lists the ID-token
// signing algorithms; empty leaves the member out. With
// Config::issue_tokens the response types, grant types and authentication
// methods are those the full provider serves; the S256 PKCE method, the iss
// authorisation-response parameter, the query, fragment and form_post
// response modes and the claims parameter are advertised; request objects
// are advertised as unsupported; the scopes are "openid",
// Config::supported_scopes and "offline_access".
[[nodiscard]] std::string DiscoveryDocument(const Config& config, std::string_view issuer,
                                            const std::vector<std::string>& id_token_signing_algs);

}  // namespace oidc::op
