#pragma once

// Request-context keys shared between the backend-selection interceptor and
// the storage adapter.

#include <string_view>

namespace internal::storage {

// Holds the chosen backend's name (the connector_id text) as a std::string:
//   ctx.WithValue(std::string(kBackendNameKey), std::string(name))
inline constexpr std::string_view kBackendNameKey = "backendName";

}  // namespace internal::storage
