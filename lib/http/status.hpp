/*
 * Names HTTP status codes as plain ints and declares the lookup from a code to its reason phrase.
 * Since StatusText takes an int, a code needs no constant here to be looked up.
 */
#pragma once

// Status codes and their standard reason phrases.

#include <string_view>

namespace http {

inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
// Unlike 301 and 302, after which clients may turn a POST into a GET, 307 and 308 keep the request
// method.
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The reason phrase for `code` ("Not Found" for 404), or "" for a code
// without a standard phrase.
[[nodiscard]] std::string_view StatusText(int code);

}  // namespace http
