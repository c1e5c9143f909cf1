#pragma once

// Request metrics of an HTTP server built on an http::ServeMux: requests by
// route and status class, their durations by route, and the requests in
// flight.
//
// The route is the multiplexer pattern that served the request, or, below
// the root pattern "/", one of a fixed set of exact paths given at
// construction (the provider's endpoints); a request that matched no pattern
// (the "*" target) is route "none". The raw path never becomes a label, so
// the number of series is fixed when the metrics are built.
//
// Recording takes no lock (see metrics/instruments.hpp).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "http/serve_mux.hpp"
#include "metrics/registry.hpp"

namespace internal::metrics {

// The route label of requests that matched no pattern.
inline constexpr std::string_view kNoRoute = "none";

class RequestMetrics {
 public:
  // Registers the families on `registry` with one series per route:
  // `patterns` (the multiplexer's), `exact_paths` (below "/") and kNoRoute.
  [[nodiscard]] static errors::Result<std::shared_ptr<RequestMetrics>> New(::metrics::Registry& registry,
                                                                           const std::vector<std::string>& patterns,
                                                                           const std::vector<std::string>& exact_paths);

  // The instruments of one route.
  struct Route {
    std::string name;
    // By status class: 1xx to 5xx, then everything else.
    ::metrics::Counter* by_class[6] = {};
    ::metrics::Histogram* duration = nullptr;
  };

  // The route of `r`: the pattern the multiplexer picks for it (an exact
  // pattern, the subtree its path needs a slash for, or the longest subtree
  // pattern its path starts with), or below "/" the exact path when it is
  // one of the given ones. Found without the multiplexer, so that recording
  // shares nothing with other requests (no handler reference taken). A path
  // the multiplexer redirects to its clean form counts under the pattern
  // the path falls under as sent.
  [[nodiscard]] const Route& Find(const http::Request& r) const;
  // Counts one answered request.
  static void Record(const Route& route, int status, std::chrono::nanoseconds took) noexcept;

  ::metrics::Gauge& InFlight() const { return *in_flight_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  using Index = std::unordered_map<std::string, const Route*, Hash, std::equal_to<>>;

  RequestMetrics() = default;
  // The route the patterns alone give `path`.
  [[nodiscard]] const Route& ByPattern(std::string_view path) const;

  std::vector<std::unique_ptr<Route>> routes_;
  Index patterns_;
  // The patterns ending in "/", longest first.
  std::vector<std::pair<std::string, const Route*>> subtrees_;
  // The given paths and the patterns, each with its route.
  Index exact_;
  const Route* none_ = nullptr;
  ::metrics::Gauge* in_flight_ = nullptr;
};

// Serves through `mux`, recording every request in `metrics`; `metrics`
// must have been built with the patterns `mux` has. Thread-safe.
[[nodiscard]] http::HandlerPtr Instrument(std::shared_ptr<http::ServeMux> mux, std::shared_ptr<RequestMetrics> metrics);

}  // namespace internal::metrics
