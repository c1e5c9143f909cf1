/*
 * Sends a table of requests to one handler over a real registry with a single counter, and
 * compares status, body and headers. Each request gets a recorder of its own. Scraping changes no
 * metric, so one expected text serves every successful GET.
 */
#include "metrics/handler.hpp"

#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"

namespace metrics {
namespace {

using errors::testing::IsOk;

// Parses the target into r.url, so "/metrics?x=1" must reach the handler with "/metrics" as its
// path.
http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.request_uri = target;
  r.url = http::ParseRequestURI(target, false).value();
  return r;
}

TEST(Handler, ServesTheRegistryAtMetricsOnly) {
  auto registry = std::make_shared<Registry>();
  auto counter = registry->AddCounter("hits_total", "Hits.");
  ASSERT_THAT(counter, IsOk());
  (*counter)->Inc();
  const auto handler = NewHandler(registry);

  struct Case {
    const char* method;
    const char* target;
    int code;
    std::string body;
  };
  // The single Inc makes the sample 1. Bodies are compared to the byte, final newline included.
  const std::string exposed = "# HELP hits_total Hits.\n# TYPE hits_total counter\nhits_total 1\n";
  const Case cases[] = {
      {"GET", "/metrics", 200, exposed},
      {"GET", "/metrics?x=1", 200, exposed},
      {"HEAD", "/metrics", 200, ""},
      {"POST", "/metrics", 405, "405 method not allowed\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/", 404, "404 page not found\n"},
      {"GET", "/authorize", 404, "404 page not found\n"},
      {"GET", "/.well-known/openid-configuration", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    http::testing::ResponseRecorder w;
    auto r = MakeRequest(c.method, c.target);
    handler->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
    // HEAD is checked here too: its body is empty, yet it must announce the 63 bytes of the full
    // text.
    if (c.code == 200) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), kTextContentType);
      EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(exposed.size()));
    }
    if (c.code == 405) {
      EXPECT_EQ(w.SentHeader().Get("Allow"), "GET, HEAD");
    }
  }
}

}  // namespace
}  // namespace metrics
