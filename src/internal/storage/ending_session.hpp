#pragma once

// What the end-session route hands the storage adapter beside the user and
// the client: the browser's session cookies, and the header of the answer
// still to be written, so that TerminateSession can end the browser's
// session at our origin (its rows deleted, its cookie cleared) once the
// provider has accepted the logout.
//
// Ownership and thread-safety: made per request by the session-end
// interceptor and reached through the request context; used only by the
// thread serving that request. `answer` is the request's own response
// header, valid while the request is served.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "http/header.hpp"

namespace internal::storage {

struct EndingSession {
  std::vector<std::string> session_cookies;  // the values of kSessionCookie
  http::Header* answer = nullptr;            // never null once set
};

// Holds a std::shared_ptr<EndingSession>.
inline constexpr std::string_view kEndingSessionKey = "endingSession";

// The request's EndingSession, or nullptr when the context carries none.
[[nodiscard]] inline EndingSession* EndingIn(const context::Context& ctx) {
  const auto* ending = ctx.Value<std::shared_ptr<EndingSession>>(kEndingSessionKey);
  return ending == nullptr ? nullptr : ending->get();
}

}  // namespace internal::storage
