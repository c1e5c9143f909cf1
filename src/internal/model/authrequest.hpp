#pragma once

// One authorisation request a client application started at /authorize,
// bound to one authentication backend. Made per HTTP request; not shared
// between requests.

#include <string>
#include <vector>

#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::client {
class OIDCClient;
}

namespace internal::model {

struct AuthRequest {
  uuid::UUID ID;                     // fresh v4 identifier of this request
  std::string ClientID;              // the client application's client_id
  std::vector<std::string> Scopes;   // requested scopes
  std::string RedirectURI;           // the client application's redirect_uri
  std::string State;                 // the client application's state
  std::string Nonce;                 // the client application's nonce
  std::string ResponseType;          // the requested response_type
  timestamp::Time CreationDate;      // when the request was made, in UTC
  timestamp::Time AuthTime;          // never set: the zero time
  std::string CodeChallenge;         // code_challenge
  std::string CodeChallengeMethod;   // code_challenge_method
  uuid::UUID BackendID;              // the backend this request is bound to
  // The backend's relying-party client. Non-owning: the client belongs to the
  // storage adapter's map of initialised backends and lives for the process.
  // Null until the storage adapter attaches it.
  const internal::client::OIDCClient* Backend = nullptr;
  uuid::UUID UserID;                 // never set: the nil UUID
  bool done = false;                 // never set
};

}  // namespace internal::model
