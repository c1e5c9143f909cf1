#pragma once

// The HTTP side of a registry: the scrape endpoint, and nothing else.

#include <memory>
#include <string_view>

#include "http/handler.hpp"
#include "metrics/registry.hpp"

namespace metrics {

inline constexpr std::string_view kMetricsPath = "/metrics";

// Answers GET and HEAD of exactly kMetricsPath (any query) with
// registry.Expose() as kTextContentType, "Cache-Control: no-store"; other
// methods there get 405 with "Allow: GET, HEAD"; every other path 404 "404
// page not found". Thread-safe.
[[nodiscard]] http::HandlerPtr NewHandler(std::shared_ptr<const Registry> registry);

}  // namespace metrics
