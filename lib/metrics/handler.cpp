/*
 * Answers a scrape by testing the path first, then the method, so a POST to an unknown path gets
 * 404 and not 405. Every request renders the registry afresh. The handler shares ownership of the
 * registry, which must not be null.
 */
#include "metrics/handler.hpp"

#include <exception>
#include <string>
#include <utility>

#include "http/responses.hpp"
#include "http/status.hpp"

namespace metrics {

namespace {

class ScrapeHandler final : public http::Handler {
 public:
  explicit ScrapeHandler(std::shared_ptr<const Registry> registry) : registry_(std::move(registry)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.url.path != kMetricsPath) return http::NotFound(w, r);
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return http::Error(w, "405 method not allowed", http::kStatusMethodNotAllowed);
    }
    std::string body;
    try {
      // The whole text is rendered before a header is set, so a failure here can still be answered
      // with 500.
      body = registry_->Expose();
    } catch (const std::exception&) {
      // Out of memory while rendering: this scrape fails, the server goes on.
      return http::Error(w, "metrics unavailable", http::kStatusInternalServerError);
    }
    w.Header().Set("Content-Type", std::string(kTextContentType));
    w.Header().Set("Cache-Control", "no-store");
    // HEAD announces the length GET would send, though no body follows.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(http::kStatusOK);
    if (r.method != "HEAD") (void)w.Write(body);
  }

 private:
  const std::shared_ptr<const Registry> registry_;
};

}  // namespace

http::HandlerPtr NewHandler(std::shared_ptr<const Registry> registry) {
  return std::make_shared<ScrapeHandler>(std::move(registry));
}

}  // namespace metrics
