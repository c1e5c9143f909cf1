#pragma once

// Composition of HTTP middlewares.

#include <functional>
#include <initializer_list>

#include "http/handler.hpp"

namespace internal::middlewares {

// Wraps a handler in another one.
using Middleware = std::function<http::HandlerPtr(http::HandlerPtr)>;

// Wraps `h` in every middleware of `chain`; the first one listed is the
// outermost, so it sees the request first and the response last:
// Chain(h, {a, b}) is a(b(h)).
[[nodiscard]] http::HandlerPtr Chain(http::HandlerPtr h, std::initializer_list<Middleware> chain);

}  // namespace internal::middlewares
