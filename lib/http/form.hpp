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
// (ErrFormBodyTooLarge).
//
// The form is parsed once per request: the answer (values or error) is kept
// on `r` and given again while what it was made from looks unchanged
// (method, Content-Type, query, and the body's length and storage), so
// middleware and handler read one and the same parse. The body's bytes are
// not compared: a handler that rewrites the body in place, or assigns one of
// the same length, calls r.ResetForm() before reading the form again. Not
// thread-safe, like the Request.
[[nodiscard]] errors::Result<Values> ParseForm(const Request& r);
// As ParseForm, without copying the values: the pointer stays valid until
// the request is changed, reset or destroyed.
[[nodiscard]] errors::Result<const Values*> Form(const Request& r);

}  // namespace http
