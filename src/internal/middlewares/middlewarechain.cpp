/*
 * Builds the nested handler from the inside out, walking the list backwards so its first entry
 * wraps last.
 */
#include "internal/middlewares/middlewarechain.hpp"

#include <iterator>
#include <utility>

namespace internal::middlewares {

http::HandlerPtr Chain(http::HandlerPtr h, std::initializer_list<Middleware> chain) {
  for (auto it = std::rbegin(chain); it != std::rend(chain); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace internal::middlewares
