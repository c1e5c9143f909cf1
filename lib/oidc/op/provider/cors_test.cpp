/*
 * Runs WithCORS around a small counting handler and checks both sides of the split: what the
 * client receives, and whether the wrapped handler was called. Preflights are tested from a table
 * and must leave the count at zero. Other requests share one fixture, so their count adds up.
 */
#include "oidc/op/provider/cors.hpp"

#include <gtest/gtest.h>

#include "oidc/op/provider/test_fakes.hpp"

namespace oidc::op {
namespace {

// The lambda holds this, so a copied or moved Fixture would go on counting in the old object.
// Create it in place.
struct Fixture {
  int calls = 0;
  http::HandlerPtr handler = WithCORS(http::MakeHandler([this](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.WriteHeader(200);
  }));
};

TEST(CORSTest, PreflightAnsweredHere) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
    const char* allow_headers;
  };
  const Case cases[] = {
      {"plain", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}}, true, ""},
      {"lower-case method", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "get"}}, true, ""},
      {"allowed headers",
       {{"Origin", "https://a.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "authorization, content-type,X-Requested-With"}},
       true,
       "authorization, content-type,X-Requested-With"},
      {"method not allowed", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "DELETE"}}, false, ""},
      {"header not allowed",
       {{"Origin", "https://a.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Custom"}},
       false,
       ""},
      {"no origin", {{"Access-Control-Request-Method", "GET"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the count from carrying over.
    Fixture f;
    auto a = testing::Serve(*f.handler, "OPTIONS", "/authorize", c.headers);
    EXPECT_EQ(a.code, 204);
    EXPECT_EQ(f.calls, 0);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(a.header.Get("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_FALSE(a.header.Has("Access-Control-Max-Age"));
    if (c.allowed) {
      EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "https://a.example");
      EXPECT_EQ(a.header.Get("Access-Control-Allow-Credentials"), "true");
      // Get is compared with "" where no headers were requested, so an empty allow_headers in the
      // table means that nothing is echoed.
      EXPECT_EQ(a.header.Get("Access-Control-Allow-Headers"), c.allow_headers);
      EXPECT_FALSE(a.header.Get("Access-Control-Allow-Methods").empty());
    } else {
      // A refused preflight has the same 204 and Vary; only these missing headers tell the browser
      // no.
      EXPECT_FALSE(a.header.Has("Access-Control-Allow-Origin"));
      EXPECT_FALSE(a.header.Has("Access-Control-Allow-Credentials"));
    }
  }
}

TEST(CORSTest, ActualRequests) {
  Fixture f;
  auto options = testing::Serve(*f.handler, "OPTIONS", "/x", {{"Origin", "https://a.example"}});
  EXPECT_EQ(f.calls, 1) << "OPTIONS without Access-Control-Request-Method is an actual request";
  EXPECT_EQ(options.header.Get("Vary"), "Origin");
  EXPECT_FALSE(options.header.Has("Access-Control-Allow-Origin"));

  // Browsers send the literal origin "null" from sandboxed pages, for example. It is not empty, so
  // it is echoed like any other.
  auto get = testing::Serve(*f.handler, "GET", "/x", {{"Origin", "null"}});
  EXPECT_EQ(get.header.Get("Access-Control-Allow-Origin"), "null") << "echoed, never *";
  EXPECT_EQ(get.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(get.header.Get("Access-Control-Expose-Headers"), "Location, Content-Length");
  // One call from the OPTIONS request above and one from this GET.
  EXPECT_EQ(f.calls, 2);
}

}  // namespace
}  // namespace oidc::op
