/*
 * Reads client credentials from the Authorization header: it matches the scheme without regard to
 * case, base64-decodes the rest, splits at the first colon and form-decodes both halves.
 */
#include "oidc/op/provider/form.hpp"

#include "oidc/op/provider/crypto.hpp"

namespace oidc::op::detail {

errors::Result<std::optional<BasicCredentials>> BasicAuth(const http::Request& r) {
  const std::string header = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || !EqualFold(std::string_view(header).substr(0, kPrefix.size()), kPrefix)) {
    return std::optional<BasicCredentials>();
  }
  const auto invalid = [] { return errors::Fail(errors::New("invalid basic auth header")); };
  auto decoded = Base64StdDecode(std::string_view(header).substr(kPrefix.size()));
  if (!decoded) return invalid();
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return invalid();
  // Splitting before decoding keeps an escaped colon inside the client_id: "a%3Ab:pw" gives id
  // "a:b" and secret "pw".
  auto id = http::QueryUnescape(std::string_view(*decoded).substr(0, colon));
  auto secret = http::QueryUnescape(std::string_view(*decoded).substr(colon + 1));
  if (!id || !secret) return invalid();
  return std::optional<BasicCredentials>(BasicCredentials{std::move(*id), std::move(*secret)});
}

}  // namespace oidc::op::detail
