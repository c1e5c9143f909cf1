#pragma once

// What one authorisation request has already read and written through the
// storage adapter, kept in its request context so that the provider's
// repeated lookups within the same request are answered from memory instead
// of reading back rows the request itself just read or wrote.
//
// At /authorize the provider finds the client application, stores the new
// request, and then looks the client up again by the new request's ID; that
// second lookup would read the request just inserted, its backend and the
// client just read. With a HeldLookups in the context the adapter answers it
// from here; every lookup it cannot answer (another ID, another client, a
// backend not initialised at start-up) still goes to the store, with the
// same errors and debug lines as without one.
//
// Ownership and thread-safety: made per request by the backend-selection
// interceptor and reached through the request context; used only by the
// thread serving that request, so it has no lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/client.hpp"
#include "internal/model/login.hpp"

namespace internal::storage {

struct HeldLookups {
  // The client application as the client table answered it, read by its
  // own identifier (no request attached, LoginComplete not set).
  std::optional<model::ClientConfig> client;
  // The request CreateAuthRequest stored, as stored (no backend attached).
  std::shared_ptr<const model::AuthRequest> request;
  // With the completed login: the login stored with `request`.
  std::shared_ptr<const model::LoginRequest> login;
  // With the completed login: the values of the browser's session cookies
  // (kSessionCookie), read by the interceptor from the request.
  std::vector<std::string> session_cookies;
};

// Holds a std::shared_ptr<HeldLookups>:
//   ctx.WithValue(std::string(kHeldLookupsKey), std::make_shared<HeldLookups>())
inline constexpr std::string_view kHeldLookupsKey = "heldLookups";

// The request's HeldLookups, or nullptr when the context carries none.
[[nodiscard]] inline HeldLookups* HeldIn(const context::Context& ctx) {
  const auto* held = ctx.Value<std::shared_ptr<HeldLookups>>(kHeldLookupsKey);
  return held == nullptr ? nullptr : held->get();
}

}  // namespace internal::storage
