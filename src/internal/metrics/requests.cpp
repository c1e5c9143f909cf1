/*
 * Wraps a multiplexer so that its requests are counted by route and status class, timed, and shown
 * in a gauge while they run. RequestMetrics::New registers the series and resolves routes up
 * front; Instrument returns a handler that finds the route, lets the multiplexer answer through a
 * StatusWriter, and passes status and elapsed time to Record. Paths that match nothing share one
 * route, so the number of series does not depend on what clients ask for. Requests read the lookup
 * tables without a lock, so these must not change after New.
 */
#include "internal/metrics/requests.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace internal::metrics {

namespace {

// The order is tied to ClassOf, whose result indexes both this list and a route's by_class
// counters.
constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};

std::size_t ClassOf(int status) {
  // Integer division picks the class: 404 / 100 - 1 = 3, which is "4xx". Anything outside 100 to
  // 599 goes to "other" at index 5.
  if (status >= 100 && status < 600) return static_cast<std::size_t>(status / 100 - 1);
  return 5;
}

// Remembers the status the handler sent; 200 when it sent none, as the
// server then answers.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}

  // http::ResponseWriter
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status_code) override {
    // Zero means nothing sent yet. The first status is the one recorded; a later call is still
    // passed on but does not change it.
    if (status_ == 0) status_ = status_code;
    w_.WriteHeader(status_code);
  }
  http::WriteResult Write(std::string_view data) override {
    // A body written before any status implies 200, so a WriteHeader after it no longer counts.
    // The other two body writers follow the same rule.
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  http::WriteResult WriteOwned(std::string data) override {
    if (status_ == 0) status_ = 200;
    return w_.WriteOwned(std::move(data));
  }
  http::WriteResult WriteFile(const http::BodyFilePtr& file, std::int64_t offset, std::int64_t length) override {
    if (status_ == 0) status_ = 200;
    return w_.WriteFile(file, offset, length);
  }

  [[nodiscard]] int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

class InstrumentedMux final : public http::Handler {
 public:
  InstrumentedMux(std::shared_ptr<http::ServeMux> mux, std::shared_ptr<RequestMetrics> metrics)
      : mux_(std::move(mux)), metrics_(std::move(metrics)) {}

  // Recording never blocks nor waits: the multiplexer's routes decide.
  [[nodiscard]] bool NonBlocking(const http::Request& r) const override { return mux_->NonBlocking(r); }
  [[nodiscard]] bool MaySuspend(const http::Request& r) const override { return mux_->MaySuspend(r); }

  // As ServeHTTP, recorded when the route's coroutine has finished.
  http::Task ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) override {
    const auto start = std::chrono::steady_clock::now();
    // The route is chosen from the request as it arrived, before any handler has run.
    const RequestMetrics::Route& route = metrics_->Find(r);
    // Lives in the coroutine's frame, so it survives suspension; the writer and request are only
    // referenced and must outlive the task.
    StatusWriter status(w);
    ::metrics::Gauge& in_flight = metrics_->InFlight();
    in_flight.Add(1);
    try {
      // A catch works whichever thread resumes the coroutine. The count of uncaught exceptions
      // that ServeHTTP relies on is kept per thread and could not be compared across a suspension.
      co_await mux_->ServeHTTPAsync(status, r);
    } catch (...) {
      in_flight.Sub(1);
      RequestMetrics::Record(route, 500, std::chrono::steady_clock::now() - start);
      // Rethrown so that the caller still sees the failure; the metrics only note it as a 500.
      throw;
    }
    in_flight.Sub(1);
    RequestMetrics::Record(route, status.Status(), std::chrono::steady_clock::now() - start);
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const auto start = std::chrono::steady_clock::now();
    const RequestMetrics::Route& route = metrics_->Find(r);
    StatusWriter status(w);
    // Recorded on the way out, also when the handler throws (the server
    // then answers 500).
    struct Done {
      const RequestMetrics::Route& route;
      const StatusWriter& status;
      std::chrono::steady_clock::time_point start;
      ::metrics::Gauge& in_flight;
      // Taken when the guard is built, so that an exception already in flight at that moment is
      // not mistaken for one from the handler; only a higher count at the end means the handler
      // threw.
      int uncaught = std::uncaught_exceptions();
      ~Done() {
        in_flight.Sub(1);
        const int code = std::uncaught_exceptions() > uncaught ? 500 : status.Status();
        RequestMetrics::Record(route, code, std::chrono::steady_clock::now() - start);
      }
    } done{route, status, start, metrics_->InFlight()};
    // The guard already exists here, so its decrement pairs with this increment on a normal return
    // and on an exception alike.
    metrics_->InFlight().Add(1);
    mux_->ServeHTTP(status, r);
  }

 private:
  const std::shared_ptr<http::ServeMux> mux_;
  const std::shared_ptr<RequestMetrics> metrics_;
};

}  // namespace

errors::Result<std::shared_ptr<RequestMetrics>> RequestMetrics::New(::metrics::Registry& registry,
                                                                    const std::vector<std::string>& patterns,
                                                                    const std::vector<std::string>& exact_paths) {
  std::shared_ptr<RequestMetrics> m(new RequestMetrics());
  ERR_ASSIGN_OR_RETURN(
      m->in_flight_,
      registry.AddGauge("hearthbraidgate_http_requests_in_flight", "HTTP requests being served by the main listener."),
      "request metrics");
  // Routes named twice (a provider path that is also a pattern) get one
  // series.
  const auto add = [&](const std::string& name) -> errors::Result<const Route*> {
    for (const auto& route : m->routes_) {
      if (route->name == name) return route.get();
    }
    // Each route is allocated on its own, so the pointers kept in the lookup tables stay valid
    // while the vector of routes grows.
    auto route = std::make_unique<Route>();
    route->name = name;
    for (std::size_t c = 0; c < std::size(kClasses); ++c) {
      ERR_ASSIGN_OR_RETURN(
          route->by_class[c],
          registry.AddCounter("hearthbraidgate_http_requests_total",
                              "HTTP requests answered by the main listener, by route and status class.",
                              {{"route", name}, {"status_class", std::string(kClasses[c])}}),
          "request metrics");
    }
    ERR_ASSIGN_OR_RETURN(route->duration,
                         registry.AddHistogram("hearthbraidgate_http_request_duration_seconds",
                                               "Time from routing an HTTP request to its handler's return, by route.",
                                               {{"route", name}}, ::metrics::LatencyBuckets()),
                         "request metrics");
    m->routes_.push_back(std::move(route));
    return m->routes_.back().get();
  };
  for (const auto& pattern : patterns) {
    ERR_ASSIGN_OR_RETURN(const Route* route, add(pattern), "request metrics");
    m->patterns_[pattern] = route;
    // Only patterns ending in a slash match what lies below them; the others match their exact
    // path alone.
    if (pattern.ends_with('/')) m->subtrees_.emplace_back(pattern, route);
  }
  // Longest first, so that the first prefix match is the most specific: "/a/b/c" meets "/a/b/"
  // before "/a/".
  std::stable_sort(m->subtrees_.begin(), m->subtrees_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Must be set before the loop below, because ByPattern falls back to it.
  ERR_ASSIGN_OR_RETURN(m->none_, add(std::string(kNoRoute)), "request metrics");
  // A given path has its own route where the multiplexer sends it to "/";
  // elsewhere it is its pattern's. Exact patterns are looked up with them.
  for (const auto& path : exact_paths) {
    const Route& pattern = m->ByPattern(path);
    // With patterns "/" and "/healthz", the path "/keys" resolves to "/" and gets a route of its
    // own, while "/healthz" keeps its pattern's route.
    if (pattern.name == "/") {
      ERR_ASSIGN_OR_RETURN(m->exact_[path], add(path), "request metrics");
    } else {
      m->exact_[path] = &pattern;
    }
  }
  // emplace leaves existing keys alone, so paths resolved above keep their route.
  for (const auto& [pattern, route] : m->patterns_) m->exact_.emplace(pattern, route);
  return m;
}

const RequestMetrics::Route& RequestMetrics::Find(const http::Request& r) const {
  // The multiplexer answers "*" itself, before matching.
  if (r.request_uri == "*") return *none_;
  const std::string_view path = r.url.path;
  // Exact patterns and the given paths, resolved when built: one lookup.
  if (auto it = exact_.find(path); it != exact_.end()) return *it->second;
  return ByPattern(path);
}

const RequestMetrics::Route& RequestMetrics::ByPattern(std::string_view path) const {
  // An exact pattern wins over every subtree.
  if (auto it = patterns_.find(path); it != patterns_.end()) return *it->second;
  // "/tree" is redirected to a registered "/tree/".
  for (const auto& [pattern, subtree] : subtrees_) {
    // This pass comes before the prefix pass because "/tree" does not start with "/tree/" and
    // would otherwise be counted under a shorter subtree such as "/".
    if (pattern.size() == path.size() + 1 && pattern.starts_with(path)) return *subtree;
  }
  for (const auto& [pattern, subtree] : subtrees_) {
    if (path.starts_with(pattern)) return *subtree;
  }
  // Reached only when no "/" pattern covers the path.
  return *none_;
}

void RequestMetrics::Record(const Route& route, int status, std::chrono::nanoseconds took) noexcept {
  // ClassOf returns 0 to 5 for every int, so the index is in range even for an odd status.
  route.by_class[ClassOf(status)]->Inc();
  route.duration->ObserveDuration(took);
}

http::HandlerPtr Instrument(std::shared_ptr<http::ServeMux> mux, std::shared_ptr<RequestMetrics> metrics) {
  return std::make_shared<InstrumentedMux>(std::move(mux), std::move(metrics));
}

}  // namespace internal::metrics
