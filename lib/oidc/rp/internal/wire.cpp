/*
 * Turns strings into what an OIDC client sends, and endpoint answers into values or errors. Single
 * strings and whole form bodies go through AppendFormEncoded, so they get the same escaping.
 * StatusError has OAuthErrorText read a failed answer, which in turn parses through ParseJSON
 * under a fixed depth limit. Nothing is kept between calls, so they can come in any order.
 */
#include "oidc/rp/internal/wire.hpp"

#include <openssl/crypto.h>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "oidc/rp/tokens.hpp"
#include "strings/base64.hpp"

namespace oidc::rp::detail {

namespace json = boost::json;

errors::Result<json::value> ParseJSON(std::string_view text, std::size_t max_depth, json::storage_ptr storage) {
  json::parse_options opts;
  opts.max_depth = max_depth;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, std::move(storage), opts);
  // Tested before the general case, which would also catch this code but report a message without
  // the limit.
  if (ec == json::error::too_deep)
    return errors::Fail(errors::Errorf("JSON nesting exceeds {} levels", opts.max_depth));
  if (ec) return errors::Fail(errors::New(ec.message()));
  return v;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

std::optional<std::string> OAuthErrorText(std::string_view body) {
  auto parsed = ParseJSON(body, kMaxResponseDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& obj = parsed->get_object();
  const json::value* error = obj.if_contains("error");
  const json::value* description = obj.if_contains("error_description");
  if (error == nullptr || !error->is_string() || error->get_string().empty()) return std::nullopt;
  // A null description counts as absent, but one of another type disqualifies the whole object:
  // with error "invalid_grant", null gives "ErrorType=invalid_grant" and 5 gives nullopt.
  if (description != nullptr && !description->is_string() && !description->is_null()) return std::nullopt;
  std::string text = "ErrorType=";
  text.append(error->get_string());
  if (description != nullptr && description->is_string() && !description->get_string().empty()) {
    text.append(" Description=").append(description->get_string());
  }
  return text;
}

void AppendFormEncoded(std::string& out, std::string_view s) {
  // A literal plus becomes %2B, so it stays distinct from a blank: "a b+c" gives "a+b%2Bc".
  const boost::urls::encoding_opts opts(/*space_as_plus=*/true);
  out.append(boost::urls::encode(s, boost::urls::unreserved_chars, opts));
}

std::string FormEncoded(std::string_view s) {
  std::string out;
  AppendFormEncoded(out, s);
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    // Empty only before the first pair, since each pair adds at least its "=", even with an empty
    // key and value.
    if (!body.empty()) body.push_back('&');
    AppendFormEncoded(body, key);
    body.push_back('=');
    AppendFormEncoded(body, value);
  }
  return body;
}

std::string Base64(std::string_view data) {
  return strings::EncodeBase64(data, strings::Base64Alphabet::kStandard, true);
}

errors::Error FetchError(errors::Error err) {
  if (errors::Is(err, httpclient::ErrReadBody)) return errors::Wrap("unable to read response body", std::move(err));
  return err;
}

errors::Error StatusError(const httpclient::Response& response, const errors::Sentinel& oauth_sentinel) {
  if (auto oauth = OAuthErrorText(response.body)) {
    return errors::Error::WithCause(std::move(*oauth), errors::Error(oauth_sentinel));
  }
  return errors::Errorf("http status not ok: {}", response.status);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must leave here or it
  // would read past the shorter one.
  if (a.size() != b.size()) return false;
  // Empty views may hold null data pointers, which this keeps out of the call below.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace oidc::rp::detail
