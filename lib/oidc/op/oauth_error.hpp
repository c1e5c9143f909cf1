#pragma once

// Error values shared by the provider and the storage it calls.
//
//  - NotImplemented(op): what a storage answers for an operation it does not
//    support; the text is "<op> is not implemented" and the chain holds
//    ErrNotImplemented.
//  - ErrGrantSpent: a grant that another exchange used first (storage.hpp).
//  - AbortRequest(cause): what a storage (or a client's LoginURL) answers when
//    the request being served cannot go on at all, for instance because the
//    cryptographic random source failed. The provider does not turn such an
//    error into an OAuth answer: it abandons the request (no redirect, no
//    body built from it) and closes the connection.
//  - OAuthError: an OAuth 2.0 / OpenID Connect error answer (RFC 6749 §4.1.2.1,
//    §5.2) with the underlying cause kept for the log; NewOAuthError makes
//    one.
//
// Everything here is a plain value; all functions are thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace oidc::op {

// In the chain of every NotImplemented error.
inline constexpr errors::Sentinel ErrNotImplemented{"not implemented"};
// In the chain of every AbortRequest error.
inline constexpr errors::Sentinel ErrAbortRequest{"request aborted"};
// A storage answers CreateAccessToken or CreateAccessAndRefreshTokens with
// an error in this chain when the grant can no longer issue: the code was
// spent (or expired) or the refresh token rotated since the provider looked
// it up, by an exchange that committed first. The token endpoint answers
// invalid_grant.
inline constexpr errors::Sentinel ErrGrantSpent{"grant already used"};
// A storage answers CreateAuthRequest with an error in this chain when what
// the request depends on cannot serve it for now (the storage's text says
// what); nothing is stored, and the authorisation endpoint answers the client
// with temporarily_unavailable (RFC 6749 §4.1.2.1) at its redirect URI.
inline constexpr errors::Sentinel ErrTemporarilyUnavailable{"temporarily unavailable"};

// A storage could not check what it was asked (its database failed or
// could not be reached), as opposed to an answer ("no such client", "wrong
// secret", "revoked"): it answers with an error in this chain, made with
// errors::Mark so that its text and its causes stay. The full provider then
// answers server_error (500) and logs the cause at error level, never a
// refusal that blames the client or its token (storage.hpp).
inline constexpr errors::Sentinel ErrStorageFailure{"storage failure"};
// As ErrStorageFailure, when the storage could not be reached at all and a
// later attempt may succeed: the full provider answers
// temporarily_unavailable (503 with Retry-After). A storage marks such an
// error with both sentinels.
inline constexpr errors::Sentinel ErrStorageUnavailable{"storage unavailable"};

// "<operation> is not implemented"; errors::Is(err, ErrNotImplemented) holds.
[[nodiscard]] errors::Error NotImplemented(std::string_view operation);

// "request aborted: <cause>"; errors::Is(err, ErrAbortRequest) holds.
[[nodiscard]] errors::Error AbortRequest(const errors::Error& cause);

// Error codes of the authorisation, token and revocation endpoints.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInvalidClient = "invalid_client";
inline constexpr std::string_view kInvalidGrant = "invalid_grant";
inline constexpr std::string_view kUnauthorizedClient = "unauthorized_client";
inline constexpr std::string_view kUnsupportedGrantType = "unsupported_grant_type";
inline constexpr std::string_view kInvalidScope = "invalid_scope";
inline constexpr std::string_view kServerError = "server_error";
inline constexpr std::string_view kTemporarilyUnavailable = "temporarily_unavailable";
inline constexpr std::string_view kLoginRequired = "login_required";
inline constexpr std::string_view kRequestNotSupported = "request_not_supported";
inline constexpr std::string_view kRequestURINotSupported = "request_uri_not_supported";

struct OAuthError {
  std::string error;                    // the error code, e.g. "invalid_request"
  std::string error_description;        // human-readable text; may be empty
  std::string state;                    // the client's state to echo back; may be empty
  std::optional<errors::Error> parent;  // the underlying cause, for the log only
  bool redirect_disabled = false;       // shown to the user instead of redirected

  // "ErrorType=<error>", then " Description=<description>" when there is one,
  // then " Parent=<parent text>" when there is a parent.
  [[nodiscard]] std::string Text() const;
};

// An OAuth error answer of `type` ("invalid_request") with an optional
// description and the underlying cause (logged, never sent); no state, and
// redirected when the request allows it.
[[nodiscard]] OAuthError NewOAuthError(std::string_view type, std::string description = {},
                                       std::optional<errors::Error> parent = std::nullopt);

}  // namespace oidc::op
