/*
 * Drives a ServeMux without sockets: requests are built in memory, passed to ServeHTTP, and the
 * answer is read back from a ResponseRecorder. Each route's handler writes a fixed name, so the
 * recorded body tells which route was chosen. The tests cover path canonicalisation, routing and
 * redirects, the pattern Match reports, the mux's own 400 and 404 answers, and the errors of
 * Handle.
 */
#include "http/serve_mux.hpp"

#include <gtest/gtest.h>

#include "http/testing.hpp"

namespace http {
namespace {

using testing::ResponseRecorder;

HandlerPtr Named(std::string name) {
  return MakeHandler([name](ResponseWriter& w, Request&) { (void)w.Write(name); });
}

// The target must parse, since the result is unwrapped unchecked. Only "HTTP/1.0" changes the
// protocol fields; any other `proto` leaves the defaults of Request.
Request MakeRequest(std::string method, std::string target, std::string proto = "HTTP/1.1") {
  Request r;
  r.method = std::move(method);
  r.request_uri = target;
  // Reads r.method because `method` has been moved from by now.
  r.url = ParseRequestURI(target, r.method == "CONNECT").value();
  if (proto == "HTTP/1.0") {
    r.proto = proto;
    r.proto_minor = 0;
  }
  return r;
}

TEST(CanonicalRequestPath, Cases) {
  struct Case {
    std::string in, want;
  };
  // In "/a/../b/" the ".." drops "a" and the final slash stays, giving "/b/"; in "/.." there is
  // nothing left to drop, so the result stops at the root.
  for (const Case& c : {Case{"", "/"}, Case{"a", "/a"}, Case{"/a/./b", "/a/b"}, Case{"/a/../b/", "/b/"},
                        Case{"//x", "/x"}, Case{"/x//", "/x/"}, Case{"/..", "/"}, Case{"/a/", "/a/"}}) {
    EXPECT_EQ(CanonicalRequestPath(c.in), c.want) << c.in;
  }
}

// The routes are registered out of length order, so "/api/v1/x" reaching "v1" shows that the
// longest prefix decides, not the order of registration. "/static/" has no "/static" beside it and
// so redirects, while "/both" and "/both/" each answer for themselves. With "/" present, no
// ordinary path ends in a 404.
class Mux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("/static/", Named("static")));
    ASSERT_TRUE(mux_.Handle("/", Named("index")));
    ASSERT_TRUE(mux_.Handle("/api/", Named("api")));
    ASSERT_TRUE(mux_.Handle("/api/v1/", Named("v1")));
    ASSERT_TRUE(mux_.Handle("/exact", Named("exact")));
    ASSERT_TRUE(mux_.Handle("/both", Named("both")));
    ASSERT_TRUE(mux_.Handle("/both/", Named("both-tree")));
  }
  ServeMux mux_;
};

TEST_F(Mux, Routing) {
  struct Case {
    std::string method, target;
    int code;
    std::string body, location;
  };
  // "/static" redirects although the subtree "/" also matches it. The query's "&" is escaped in
  // the HTML body but stays raw in Location. "/static/../config.json" is redirected before any
  // handler runs, so the "static" route never sees it. The uncleaned CONNECT path has only "/" as
  // a matching prefix.
  const Case cases[] = {
      {"GET", "/", 200, "index", ""},
      {"GET", "/authorize?x=1", 200, "index", ""},
      {"GET", "/static/x.css", 200, "static", ""},
      {"GET", "/static/", 200, "static", ""},
      {"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/"},
      {"GET", "/static?v=1&w=2", 301, "<a href=\"/static/?v=1&amp;w=2\">Moved Permanently</a>.\n\n",
       "/static/?v=1&w=2"},
      {"GET", "/a/../static/x.css", 301, "<a href=\"/static/x.css\">Moved Permanently</a>.\n\n", "/static/x.css"},
      {"GET", "//static//x.css?q", 301, "<a href=\"/static/x.css?q\">Moved Permanently</a>.\n\n", "/static/x.css?q"},
      {"GET", "/static/../config.json", 301, "<a href=\"/config.json\">Moved Permanently</a>.\n\n", "/config.json"},
      {"HEAD", "/static", 301, "", "/static/"},
      {"GET", "/api/v1/x", 200, "v1", ""},
      {"GET", "/api/v2", 200, "api", ""},
      {"GET", "/exact", 200, "exact", ""},
      {"GET", "/exact/more", 200, "index", ""},
      {"GET", "/both", 200, "both", ""},
      {"GET", "/both/x", 200, "both-tree", ""},
      {"GET", "/with%20space/../x", 301, "<a href=\"/x\">Moved Permanently</a>.\n\n", "/x"},
      // CONNECT is not canonicalised.
      {"CONNECT", "/a/../static/x", 200, "index", ""},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = MakeRequest(c.method, c.target);
    mux_.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.method << " " << c.target;
  }
}

// The redirect to a subtree's pattern, with patterns that sort between
// "/t" and "/t/" (bytes below '/' after the path) or after it.
TEST(MuxSlashRedirect, FindsTheSubtreeAmongNeighbours) {
  ServeMux mux;
  // '!', '-' and '.' sort below '/', so "/t!", "/t-x" and "/t.y" all stand between "/t" and "/t/":
  // looking only at the entry right after "/t" would miss the subtree.
  for (const char* p : {"/", "/t-x", "/t.y", "/t!", "/t/", "/t/deeper", "/u-x", "/u0", "/v/x", "/w\xc3\xa9", "/w/"}) {
    ASSERT_TRUE(mux.Handle(p, Named(p)));
  }
  struct Case {
    const char* target;
    const char* location;  // "" when not redirected
  };
  // "/u" has neighbours on both sides of where "/u/" would be, and "/v" has only the deeper
  // "/v/x"; neither may redirect, so both fall to "/".
  for (const Case& c : {Case{"/t", "/t/"}, Case{"/u", ""}, Case{"/v", ""}, Case{"/w", "/w/"}, Case{"/t-x", ""}}) {
    ResponseRecorder w;
    Request r = MakeRequest("GET", c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.target;
  }
}

TEST_F(Mux, MatchReportsThePattern) {
  EXPECT_EQ(mux_.Match(MakeRequest("GET", "/static/a")).second, "/static/");
  EXPECT_EQ(mux_.Match(MakeRequest("GET", "/zzz")).second, "/");
  // For a slash redirect the pattern is that of the redirect's destination, not an empty string.
  EXPECT_EQ(mux_.Match(MakeRequest("GET", "/static")).second, "/static/");
}

TEST_F(Mux, Asterisk) {
  ResponseRecorder w;
  Request r = MakeRequest("GET", "*");
  mux_.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.SentHeader().Get("Connection"), "close");
  ResponseRecorder w10;
  Request r10 = MakeRequest("DELETE", "*", "HTTP/1.0");
  mux_.ServeHTTP(w10, r10);
  EXPECT_EQ(w10.Code(), 400);
  // Has is used because the field must be absent, which comparing with an empty value would not
  // prove.
  EXPECT_FALSE(w10.SentHeader().Has("Connection"));
}

TEST(MuxNoRoot, UnknownIs404) {
  // Without a "/" subtree an unmatched path has nothing to fall back on.
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/only", Named("only")));
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/other");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(MuxRegistration, Errors) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/a", Named("a")));
  auto dup = mux.Handle("/a", Named("b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "http: multiple registrations for /a");
  auto empty = mux.Handle("", Named("x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "http: invalid pattern");
  auto host = mux.Handle("example.com/", Named("x"));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(), "http: invalid pattern \"example.com/\"");
  // The pattern is valid and new here, so only the null handler can cause the failure.
  auto null = mux.Handle("/n", nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), "http: nil handler");
}

}  // namespace
}  // namespace http
