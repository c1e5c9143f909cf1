#pragma once

// A client application as the provider sees it. Made for one lookup.

#include <memory>
#include <string>
#include <vector>

#include "internal/model/authrequest.hpp"

namespace internal::model {

struct ClientConfig {
  std::string ID;
  std::string Secret;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> TrustedPeers;
  std::string Name;
  // The authorisation request in whose context this client was fetched;
  // shared with the storage adapter that built it. Null when the client was
  // fetched by its own identifier.
  std::shared_ptr<model::AuthRequest> AuthRequest;
};

struct Client : ClientConfig {};

}  // namespace internal::model
