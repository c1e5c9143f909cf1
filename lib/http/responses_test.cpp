/*
 * Runs the answer helpers and handler wrappers against a ResponseRecorder, then compares status,
 * body and sent headers with literal values. MakeRequest turns a method and a target into the
 * request that the redirect and prefix tests start from. The table-driven tests use a new recorder
 * for each row, so nothing written for one row reaches the next.
 */
#include "http/responses.hpp"

#include <gtest/gtest.h>

#include "http/testing.hpp"

namespace http {
namespace {

using testing::ResponseRecorder;

// Keeps the raw target in request_uri beside the parsed url, so a test can tell a rewritten url
// from the untouched request line. The target must parse, since value() is taken without a check.
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.request_uri = target;
  r.url = ParseRequestURI(target).value();
  return r;
}

TEST(Error, PlainTextWithNosniff) {
  ResponseRecorder w;
  // Both headers are set beforehand to conflict with the answer: the body is 17 bytes with its
  // line feed, not 99, and is not JSON.
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  Error(w, "something failed", 418);
  EXPECT_EQ(w.Code(), 418);
  EXPECT_EQ(w.Body(), "something failed\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
}

TEST(NotFound, Text) {
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/nothing");
  NotFoundHandler()->ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(Redirect, Cases) {
  struct Case {
    std::string method, target, url;
    int code;
    std::string location, body, content_type;
  };
  // Relative rows resolve against the directory of the request path: "c" from "/a/b" gives "/a/c",
  // and "../c/" from "/a/b/" gives "/a/c/". Escaping differs by place: "&" becomes "&amp;" in the
  // body but stays as it is in Location, while the two bytes of "é" are percent-encoded in
  // Location but not in the body.
  const Case cases[] = {
      {"GET", "/a/b", "/static/", 301, "/static/", "<a href=\"/static/\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8"},
      {"GET", "/a/b", "c", 302, "/a/c", "<a href=\"/a/c\">Found</a>.\n\n", "text/html; charset=utf-8"},
      {"GET", "/a/b/", "../c/?x=1&y=2", 302, "/a/c/?x=1&y=2", "<a href=\"/a/c/?x=1&amp;y=2\">Found</a>.\n\n",
       "text/html; charset=utf-8"},
      {"GET", "/a", "https://idp.example/auth?state=s&x=\"", 302, "https://idp.example/auth?state=s&x=\"",
       "<a href=\"https://idp.example/auth?state=s&amp;x=&#34;\">Found</a>.\n\n", "text/html; charset=utf-8"},
      {"GET", "/a", "//other/x", 307, "//other/x", "<a href=\"//other/x\">Temporary Redirect</a>.\n\n",
       "text/html; charset=utf-8"},
      {"GET", "/a", "/caf\xc3\xa9", 302, "/caf%C3%A9", "<a href=\"/caf\xc3\xa9\">Found</a>.\n\n",
       "text/html; charset=utf-8"},
      {"HEAD", "/a", "/b", 301, "/b", "", "text/html; charset=utf-8"},
      {"POST", "/a", "/b", 303, "/b", "", ""},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = MakeRequest(c.method, c.target);
    Redirect(w, r, c.url, c.code);
    EXPECT_EQ(w.Code(), c.code) << c.url;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.url;
    EXPECT_EQ(w.Body(), c.body) << c.url;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.content_type) << c.url;
  }
}

// A Content-Type set beforehand turns off the HTML body as well as the default type, so even a GET
// gets an empty body.
TEST(Redirect, KeepsAContentTypeAndWritesNoBody) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/json");
  Request r = MakeRequest("GET", "/");
  Redirect(w, r, "/x", 302);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

TEST(StripPrefix, StripsPathAndRawPath) {
  // Captured by reference, so the inner handler leaves its copy of the request here for the checks
  // after ServeHTTP returns.
  Request seen;
  auto inner = MakeHandler([&](ResponseWriter& w, Request& r) {
    seen = r;
    (void)w.Write("inner");
  });
  // The prefix ends in a slash, so what remains has no leading one, and "/static" is too short to
  // match.
  auto h = StripPrefix("/static/", inner);
  struct Case {
    std::string target;
    int code;
    std::string path, raw_path;
  };
  for (const Case& c :
       {Case{"/static/css/a.css?v=1", 200, "css/a.css", ""}, Case{"/static/", 200, "", ""},
        Case{"/static/a%2Fb", 200, "a/b", "a%2Fb"}, Case{"/static", 404, "", ""}, Case{"/other/static/x", 404, "", ""},
        // The decoded path has the prefix but the escaped one does not.
        Case{"/static%2Fx", 404, "", ""}}) {
    ResponseRecorder w;
    Request r = MakeRequest("GET", c.target);
    // Cleared for each row so that a handler that was not called cannot pass on the previous row's
    // request.
    seen = Request{};
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.code) << c.target;
    if (c.code == 200) {
      EXPECT_EQ(seen.url.path, c.path) << c.target;
      EXPECT_EQ(seen.url.raw_path, c.raw_path) << c.target;
      // Stripping changes the url alone; request_uri still holds the full target.
      EXPECT_EQ(seen.request_uri, c.target) << c.target;
      // The caller's request is unchanged.
      EXPECT_EQ(r.url.path, ParseRequestURI(c.target)->path);
    } else {
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace http
