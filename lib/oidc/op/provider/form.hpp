#pragma once

// Reading request parameters: the form (query and form-encoded body) and
// HTTP basic client credentials.

#include <cstddef>
#include <optional>
#include <string>

#include "errors/errors.hpp"
#include "http/form.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

namespace oidc::op::detail {

using http::kMaxFormBodyBytes;
using http::ParseForm;

struct BasicCredentials {
  std::string client_id;
  std::string client_secret;
};

// The credentials of an "Authorization: Basic ..." header, each part
// form-decoded as OAuth 2.0 requires; nullopt when there is no such header.
// Fails on a header that does not decode ("invalid basic auth header").
[[nodiscard]] errors::Result<std::optional<BasicCredentials>> BasicAuth(const http::Request& r);

using http::EqualFold;

}  // namespace oidc::op::detail
