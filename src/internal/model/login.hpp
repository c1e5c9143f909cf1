#pragma once

// What the completed login (login.complete) remembers of an authorisation
// request beyond the request itself: the parameters of the login at the
// backend, the client's PKCE challenge, and once the user is back, who they
// are. Stored by internal::db::login, attached to model::AuthRequest.

#include <cstdint>
#include <optional>
#include <string>

#include "uuid/uuid.hpp"

namespace internal::model {

// kPending -> kSignedIn (with our code) or kEnded (refused, failed). The
// numbers are stored; 1 is not used.
enum class LoginStatus : int { kPending = 0, kSignedIn = 2, kEnded = 3 };

// Holds secrets of a login in progress (the PKCE verifier): never log it.
struct LoginRequest {
  uuid::UUID ID;                    // the authorisation request's ID
  std::string UpstreamState;        // the state sent to the backend (32 random bytes, base64url)
  std::string UpstreamNonce;        // the nonce sent to the backend
  std::string CodeVerifier;         // the PKCE verifier for the backend's code
  std::string CookieHash;           // SHA-256 (base64url) of the flow cookie's value
  std::string CodeChallenge;        // the client's PKCE challenge, empty when none
  std::string CodeChallengeMethod;  // its method ("S256")
  std::string Prompt;               // the client's prompt, space-joined
  std::optional<std::int64_t> MaxAge;
  std::string LoginHint;
  std::string ResponseMode;  // the client's response_mode, empty when it sent none
  std::string Claims;        // the client's claims parameter (JSON text), empty when none
  std::string SessionID;     // the session at our origin it left or came from, empty before
  LoginStatus Status = LoginStatus::kPending;
  std::string Subject;         // our subject once signed in
  std::int64_t AuthTime = 0;   // Unix seconds: when the user signed in at the backend
  std::int64_t ExpiresAt = 0;  // Unix seconds
};

}  // namespace internal::model
