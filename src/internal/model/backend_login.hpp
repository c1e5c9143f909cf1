#pragma once

// The seam between the federation records and the relying-party client.

#include <string>

#include "errors/errors.hpp"
#include "internal/model/login.hpp"

namespace internal::model {

// What an authorisation request needs of its backend's relying-party client
// to send the browser there. Implemented by the relying-party client; the
// records here only point at it, so they (and the database layer that
// builds them) do not depend on it.
class BackendLogin {
 public:
  // The backend's authorisation endpoint with a fresh state (the specified
  // redirect). Error: only when the random source fails.
  [[nodiscard]] virtual errors::Result<std::string> AuthorizationEndpoint() const = 0;
  // The backend's authorisation endpoint for the completed login.
  [[nodiscard]] virtual std::string LoginURL(const LoginRequest& login) const = 0;

 protected:
  ~BackendLogin() = default;
};

}  // namespace internal::model
