/*
 * Wraps a handler so that browser pages of other origins can call it and read its answers.
 * ServeHTTP splits the traffic: preflights end in Preflight, and the rest gets its headers and
 * goes on to next_. Both paths test the method with MethodAllowed, and a preflight also passes its
 * header list through HeadersAllowed. A refusal shows only as absent headers, since the status
 * stays 204 or next_ still runs, so this does not restrict access.
 */
#include "oidc/op/provider/cors.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "http/status.hpp"
#include "oidc/op/provider/form.hpp"
#include "strings/strings.hpp"

namespace oidc::op {
namespace {

// OPTIONS is not listed, so an OPTIONS request that is no preflight reaches next_ without the
// allow headers.
constexpr std::array<std::string_view, 3> kAllowedMethods = {"GET", "HEAD", "POST"};
constexpr std::array<std::string_view, 6> kAllowedHeaders = {"Origin",        "Accept",       "Accept-Language",
                                                             "Authorization", "Content-Type", "X-Requested-With"};
constexpr std::string_view kExposedHeaders = "Location, Content-Length";

bool MethodAllowed(std::string_view method) {
  for (std::string_view m : kAllowedMethods) {
    if (detail::EqualFold(m, method)) return true;
  }
  return false;
}

// Every name of the comma-separated list must be allowed; empty elements
// are ignored.
bool HeadersAllowed(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = strings::Trim(list.substr(0, comma), " \t");
    // Without a comma, substr above took the whole rest, and the empty view ends the loop. An
    // empty list skips the loop and counts as allowed.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (name.empty()) continue;
    bool found = false;
    for (std::string_view h : kAllowedHeaders) found = found || detail::EqualFold(h, name);
    if (!found) return false;
  }
  return true;
}

class CORSHandler final : public http::Handler {
 public:
  explicit CORSHandler(http::HandlerPtr next) : next_(std::move(next)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string request_method = r.header.Get("Access-Control-Request-Method");
    if (r.method == "OPTIONS" && !request_method.empty()) {
      Preflight(w, r, request_method);
      return;
    }
    http::Header& h = w.Header();
    // Set even without an Origin, because a cache must not reuse that answer for a request that
    // has one. The headers go in before next_ runs, as it may send them.
    h.Add("Vary", "Origin");
    const std::string origin = r.header.Get("Origin");
    if (!origin.empty() && MethodAllowed(r.method)) {
      // Browsers reject "*" together with credentials, so the origin itself is returned.
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Expose-Headers", kExposedHeaders);
      h.Set("Access-Control-Allow-Credentials", "true");
    }
    next_->ServeHTTP(w, r);
  }

 private:
  static void Preflight(http::ResponseWriter& w, const http::Request& r, const std::string& request_method) {
    http::Header& h = w.Header();
    h.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    const std::string origin = r.header.Get("Origin");
    const std::string request_headers = r.header.Get("Access-Control-Request-Headers");
    if (!origin.empty() && MethodAllowed(request_method) && HeadersAllowed(request_headers)) {
      h.Set("Access-Control-Allow-Origin", origin);
      std::string method = request_method;
      // MethodAllowed ignores case, so "get" gets this far and is answered as "GET".
      for (char& c : method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      h.Set("Access-Control-Allow-Methods", method);
      if (!strings::Trim(request_headers, " \t").empty()) h.Set("Access-Control-Allow-Headers", request_headers);
      h.Set("Access-Control-Allow-Credentials", "true");
    }
    w.WriteHeader(http::kStatusNoContent);
  }

  http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr WithCORS(http::HandlerPtr next) { return std::make_shared<CORSHandler>(std::move(next)); }

}  // namespace oidc::op
