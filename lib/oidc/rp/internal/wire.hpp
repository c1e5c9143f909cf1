#pragma once

// Helpers the relying party's exchanges share: JSON parsing with a depth
// limit, OAuth error objects, form encoding and answer checks. Private to
// lib/oidc/rp. All functions are pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"

namespace oidc::rp::detail {

// Parses `text` into memory from `storage` (the default heap when null);
// errors are the parser's message, or "JSON nesting exceeds <max_depth>
// levels".
[[nodiscard]] errors::Result<boost::json::value> ParseJSON(std::string_view text, std::size_t max_depth,
                                                           boost::json::storage_ptr storage = {});

// "null", "bool", "number", "string", "array" or "object".
[[nodiscard]] std::string_view KindName(const boost::json::value& v);

// "ErrorType=<error>[ Description=<description>]" when `body` is an OAuth
// error object with a non-empty error code, else nullopt.
[[nodiscard]] std::optional<std::string> OAuthErrorText(std::string_view body);

// Appends `s` form-encoded: A-Z a-z 0-9 "-" "." "_" "~" kept, a blank as "+",
// every other byte percent-encoded.
void AppendFormEncoded(std::string& out, std::string_view s);
[[nodiscard]] std::string FormEncoded(std::string_view s);

// "k1=v1&k2=v2..." with keys and values form-encoded, in the given order.
[[nodiscard]] std::string FormBody(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// Standard base64 (RFC 4648 §4) with padding.
[[nodiscard]] std::string Base64(std::string_view data);

// The fetcher's error for one exchange: a body that could not be read
// becomes "unable to read response body: <cause>", anything else stays as
// the fetcher reported it.
[[nodiscard]] errors::Error FetchError(errors::Error err);

// The error for a non-200 answer of an endpoint that must not have its body
// echoed (it may repeat what was sent): an OAuth error object gives its
// "ErrorType=..." text with `oauth_sentinel` as the cause, anything else
// "http status not ok: <status>".
[[nodiscard]] errors::Error StatusError(const httpclient::Response& response, const errors::Sentinel& oauth_sentinel);

// Constant-time equality (the lengths may leak, the contents do not).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace oidc::rp::detail
