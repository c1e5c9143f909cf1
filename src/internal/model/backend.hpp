#pragma once

// The authentication-backend record: one upstream OpenID Connect provider,
// as the local SQL store keeps it (table backend). A plain value: nothing
// here talks to the backend.

#include <string>

#include "uuid/uuid.hpp"

namespace internal::model {

struct BackendOIDCConfig {
  std::string Issuer;        // the backend's issuer URL
  std::string ClientID;      // our registration at the backend
  std::string ClientSecret;  // the secret of that registration
  std::string RedirectURI;   // the redirect URI registered at the backend

  friend bool operator==(const BackendOIDCConfig&, const BackendOIDCConfig&) = default;
};

struct Backend {
  uuid::UUID ID;     // key of the initialised-backend map; BackendID of requests
  std::string Name;  // what clients pass as connector_id
  BackendOIDCConfig Config;

  friend bool operator==(const Backend&, const Backend&) = default;
};

}  // namespace internal::model
