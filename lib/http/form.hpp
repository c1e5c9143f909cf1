#pragma once

// Reading a request's form: its URL query and, for POST, PUT and PATCH with
// an application/x-www-form-urlencoded body, that body.

#include <cstddef>

#include "errors/errors.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

namespace http {

// Form bodies beyond this size are refused rather than parsed.
inline constexpr std::size_t kMaxFormBodyBytes = std::size_t{10} << 20;

inline constexpr errors::Sentinel ErrFormBodyTooLarge{"http: request body too large"};

// The request's parameters, the body's pairs first, then the query's. Fails
// on a malformed escape or a ';' in either part (the parser's text, such as
// `invalid URL escape "%zz"`) and on a body over kMaxFormBodyBytes
// (ErrFormBodyTooLarge). Thread-compatible: reads `r` only.
[[nodiscard]] errors::Result<Values> ParseForm(const Request& r);

}  // namespace http
