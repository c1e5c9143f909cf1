#pragma once

// Cross-origin resource sharing for the provider's endpoints.
//
// Every origin is allowed and echoed back (never "*"), with credentials.
// Allowed methods: GET, HEAD, POST. Allowed request headers: Origin, Accept,
// Accept-Language, Authorization, Content-Type, X-Requested-With. Exposed
// headers: Location, Content-Length. No max age.
//
// A preflight (OPTIONS with Access-Control-Request-Method) is answered 204
// here, with the CORS headers only when the requested method and headers
// are allowed, and never reaches `next`. Every other request goes to `next`
// with "Vary: Origin" set and, when it carries an Origin and uses an allowed
// method, the CORS headers.

#include "http/handler.hpp"

namespace oidc::op {

[[nodiscard]] http::HandlerPtr WithCORS(http::HandlerPtr next);

}  // namespace oidc::op
