/*
 * Checks an issuer URL and joins endpoint paths to it. ValidateIssuer tests from the broadest rule
 * to the narrowest, and each step relies on the parse before it.
 */
#include "oidc/op/provider/issuer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "http/url.hpp"
#include "oidc/op/provider/form.hpp"

namespace oidc::op {

errors::Status ValidateIssuer(std::string_view issuer, bool allow_insecure) {
  if (issuer.empty()) return errors::Fail(errors::New("missing issuer"));
  // A URI reference may be relative, so "/relative" parses here and gets the more exact host
  // message below.
  auto parsed = boost::urls::parse_uri_reference(issuer);
  if (!parsed) return errors::Fail(errors::New("invalid url for issuer"));
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return errors::Fail(errors::New("host for issuer missing"));
  const std::string_view scheme = u.scheme();
  const bool https = detail::EqualFold(scheme, "https");
  const bool http = detail::EqualFold(scheme, "http");
  if (!https && !(http && allow_insecure)) return errors::Fail(errors::New("scheme for issuer must be `https`"));
  if (u.has_fragment() || !http::ParseQuery(u.encoded_query()).empty()) {
    return errors::Fail(errors::New("no fragments or query allowed for issuer"));
  }
  return errors::Ok();
}

std::string EndpointURL(std::string_view issuer, std::string_view path) {
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string out;
  out.reserve(issuer.size() + 1 + path.size());
  out.append(issuer).append("/").append(path);
  return out;
}

}  // namespace oidc::op
