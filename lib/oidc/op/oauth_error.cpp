#include "oidc/op/oauth_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace oidc::op {

errors::Error NotImplemented(std::string_view operation) {
  return errors::Wrapf(ErrNotImplemented, "{} is not implemented", operation);
}

errors::Error AbortRequest(const errors::Error& cause) {
  // The abort identity is what callers test for; the cause's own text stays
  // in the message for the log.
  return errors::Wrapf(ErrAbortRequest, "{}: {}", ErrAbortRequest.text, cause.Text());
}

OAuthError NewOAuthError(std::string_view type, std::string description, std::optional<errors::Error> parent) {
  OAuthError e;
  e.error = std::string(type);
  e.error_description = std::move(description);
  e.parent = std::move(parent);
  return e;
}

std::string OAuthError::Text() const {
  std::string text = fmt::format("ErrorType={}", error);
  if (!error_description.empty()) fmt::format_to(std::back_inserter(text), " Description={}", error_description);
  if (parent) fmt::format_to(std::back_inserter(text), " Parent={}", parent->Text());
  return text;
}

}  // namespace oidc::op
