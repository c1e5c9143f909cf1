/*
 * Checks static file serving from both sides: what a client receives over a real connection, and
 * which requests the controller declares fit for the I/O thread. The fixture writes a small tree
 * into a temporary directory and starts a server on it; its tests send raw requests and compare
 * status, headers and body. Two tests outside the fixture build their own directories, one because
 * it must start empty, the other because it calls NonBlocking directly without a server.
 */
#include "controller/ui/static.hpp"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/unprivileged.hpp"
#include "helpers/testing.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"

namespace controller::ui {
namespace {

using helpers::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCSS = "body { color: #333; }\n";
// Written next to the static directory, not into it; the marker text inside is what the traversal
// test looks for in the answers.
constexpr std::string_view kSecret = "{\"crypto\": {\"key\": \"do-not-serve\"}}";

class StaticControllerTest : public ::testing::Test {
 protected:
  // Runs after server_ has been built, so the files appear under a server that already exists.
  // That works because the controller looks files up per request.
  StaticControllerTest() {
    dir_.Write("config.json", kSecret);
    dir_.Write("static/css/main.css", kCSS);
    // Makes css a directory with an index page. The static directory itself gets none, which is
    // why "/static/" yields a listing.
    dir_.Write("static/css/index.html", "<p>css index</p>");
    dir_.Write("static/img/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    dir_.Write("static/robots.txt", "User-agent: *\n");
  }

  // One request on a fresh connection, sent byte for byte.
  http::testing::RawResponse Get(std::string_view target) {
    auto conn = server_.Connect();
    EXPECT_TRUE(conn.ok());
    // The target is not normalised on the way out, so dot segments and percent escapes reach the
    // server exactly as a test spells them.
    EXPECT_TRUE(conn.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = conn.ReadResponse();
    EXPECT_TRUE(r) << target;
    // A missing response has already been recorded as a failure; the empty one lets the caller go
    // on to its own checks without dereferencing nothing.
    return r ? *r : http::testing::RawResponse{};
  }

  // Must stay declared before server_, whose initializer reads this path. Destruction runs in
  // reverse, so the server is gone before the directory.
  TempDir dir_;
  // A trailing slash on the base directory is kept as given: "<D>//static".
  http::testing::TestServer server_{std::make_shared<StaticController>(dir_.str() + "/")};
};

TEST_F(StaticControllerTest, ServesFilesWithTypeFromExtension) {
  auto r = Get("/static/css/main.css");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, kCSS);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(r.header.Has("Last-Modified"));

  EXPECT_EQ(Get("/static/img/logo.svg").header.Get("Content-Type"), "image/svg+xml");
}

TEST_F(StaticControllerTest, Redirects) {
  struct Case {
    std::string_view target;
    std::string_view location;
  };
  // Locations are relative to the request. "./" on /static/css/index.html leads to /static/css/,
  // "css/" on /static/css leads to the same place, and "../main.css" on /static/css/main.css/
  // leads to /static/css/main.css.
  const Case cases[] = {
      {"/static/css/index.html", "./"},
      {"/static/css", "css/"},
      {"/static/css/main.css/", "../main.css"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.code, 301) << c.target;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.target;
  }
}

TEST_F(StaticControllerTest, DirectoryIndexOrListing) {
  EXPECT_EQ(Get("/static/css/").body, "<p>css index</p>");

  auto listing = Get("/static/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_EQ(listing.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The whole body is compared, so the order of the entries and the slash after directory names
  // are fixed as well.
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"robots.txt\">robots.txt</a>\n"
            "</pre>\n");
}

// The targets climb by plain and by percent-encoded dots or slashes. Cleaned against the static
// root, each names <D>/static/config.json, which the fixture never writes, so the answer equals
// that for any missing file.
TEST_F(StaticControllerTest, NeverLeavesTheStaticRoot) {
  for (std::string_view target : {"/static/../config.json", "/static/..%2fconfig.json", "/static/%2e%2e/config.json",
                                  "/static/css/../../config.json"}) {
    auto r = Get(target);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_THAT(r.body, Not(HasSubstr("do-not-serve"))) << target;
  }
}

TEST_F(StaticControllerTest, ErrorAnswers) {
  auto missing = Get("/static/nope.css");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header.Get("X-Content-Type-Options"), "nosniff");

  // Outside the prefix: the prefix remover answers.
  auto outside = Get("/other/main.css");
  EXPECT_EQ(outside.code, 404);
  EXPECT_EQ(outside.body, "404 page not found\n");
}

// Root reads every file: run as root, the server answers from a child
// process that runs as an unprivileged user.
TEST_F(StaticControllerTest, UnreadableFileIsForbidden) {
  std::filesystem::permissions(dir_.path() / "static/css/main.css", std::filesystem::perms::none);
  // The callback reports by text: empty when the answer was the expected 403, otherwise a
  // description of what came instead.
  e2e::ExpectUnprivileged(dir_.path(), [&]() -> std::string {
    const auto forbidden = Get("/static/css/main.css");
    if (forbidden.code == 403 && forbidden.body == "403 Forbidden\n") return "";
    return "answered " + std::to_string(forbidden.code) + " " + forbidden.body;
  });
}

TEST_F(StaticControllerTest, ConditionalAndRangeRequests) {
  auto full = Get("/static/css/main.css");
  auto conn = server_.Connect();
  // Both requests go out in one write without "Connection: close", so the second is answered only
  // if the server keeps the connection open and reads on after the first. The responses must come
  // back in request order.
  ASSERT_TRUE(conn.Send(
      "GET /static/css/main.css HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + full.header.Get("Last-Modified") +
      "\r\n\r\nGET /static/css/main.css HTTP/1.1\r\nHost: x\r\n" + "Range: bytes=0-3\r\n\r\n"));
  auto not_modified = conn.ReadResponse();
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->code, 304);
  auto partial = conn.ReadResponse();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->code, 206);
  // Byte ranges include both ends: 0-3 is four bytes, here "body".
  EXPECT_EQ(partial->body, kCSS.substr(0, 4));
}

TEST(StaticControllerFilesTest, FilesAddedLaterAreServed) {
  TempDir dir;
  http::testing::TestServer server(std::make_shared<StaticController>(dir.str()));
  // Returns 0 when no response arrives, which matches neither expected status.
  auto get = [&] {
    auto conn = server.Connect();
    EXPECT_TRUE(conn.Send("GET /static/new.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = conn.ReadResponse();
    return r ? r->code : 0;
  };
  // Not even the static directory has been written yet; that too must be a plain 404.
  EXPECT_EQ(get(), 404);
  dir.Write("static/new.txt", "fresh");
  EXPECT_EQ(get(), 200);
}

}  // namespace
}  // namespace controller::ui

namespace controller::ui {
namespace {

// Small files and missing names are answered on the I/O thread; directories
// and large files go to a worker.
TEST(StaticControllerNonBlocking, SmallFilesOnly) {
  helpers::testing::TempDir dir;
  dir.Write("static/css/main.css", "body {}\n");
  // One byte over the limit, 65537, while edge.bin below has exactly 65536: together they pin the
  // comparison as "at most", not "less than".
  dir.Write("static/big.bin", std::string(StaticController::kInlineFileBytes + 1, 'x'));
  dir.Write("static/edge.bin", std::string(StaticController::kInlineFileBytes, 'x'));
  const StaticController c(dir.str());
  struct Case {
    const char* target;
    bool want;
  };
  // The two names that cannot exist fail differently: missing.css with ENOENT, main.css/x with
  // ENOTDIR since main.css is a file. Both count as a quick 404. "/other" is decided by the prefix
  // alone, before any stat.
  const Case cases[] = {
      {"/static/css/main.css", true},   {"/static/edge.bin", true}, {"/static/big.bin", false},
      {"/static/css/", false},          {"/static/css", false},     {"/static/missing.css", true},
      {"/static/css/main.css/x", true}, {"/other", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    http::Request r;
    r.method = "GET";
    r.request_uri = k.target;
    // NonBlocking reads only the parsed path, so this is the field that decides the result.
    r.url = http::ParseRequestURI(k.target).value();
    EXPECT_EQ(c.NonBlocking(r), k.want);
  }
}

}  // namespace
}  // namespace controller::ui
