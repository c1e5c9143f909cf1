/*
 * Builds a fresh directory tree for each test, asks the file server for paths in it and compares
 * status, body and chosen headers with what is expected. All but the last test call the handler
 * directly and read the answer from a ResponseRecorder; the last one sends requests over a
 * connection to a running server. The tree has a part below the served root and a part beside it,
 * so a test can tell a refused file from one that does not exist. Modification times are fixed
 * after the tree is written, which makes Last-Modified and the conditional requests predictable.
 * Tests that need links, other permissions or large files add them to this tree.
 */
#include "http/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/unprivileged.hpp"
#include "http/date.hpp"
#include "http/responses.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ResponseRecorder;
using ::testing::StartsWith;

// 2024-10-06T09:28:26.5Z
constexpr std::int64_t kModSeconds = 1728206906;
// HTTP dates carry whole seconds, so the half second of the files' modification time is cut off
// here. A client that sends this date back must still count as up to date.
constexpr char kLastModified[] = "Sun, 06 Oct 2024 09:28:26 GMT";

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's tree.
    base_ = fs::temp_directory_path() / ("http-fs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a tree under the same name; its files would
    // show up in the listings.
    fs::remove_all(base_);
    // The served root lies one level below base_, so that "../outside.txt" seen from the root
    // names a file that really exists. A 404 for it then means refused, not merely absent.
    root_ = base_ / "root";
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "list" / "sub");
    fs::create_directories(root_ / "static" / "css");
    Write(base_ / "outside.txt", "secret outside the root\n");
    Write(root_ / "a", "hello world\n");
    Write(root_ / "style.css", "body { color: red }\n");
    Write(root_ / "page", "<html><body>x</body></html>");
    // The length is passed because the data starts with a zero byte: built from the bare literal,
    // the string would be empty.
    Write(root_ / "blob", std::string("\x00\x01\x02", 3));
    Write(root_ / "empty", "");
    Write(root_ / "dir" / "index.html", "<!doctype html><title>dir</title>");
    Write(root_ / "list" / "b.txt", "b");
    // The names in this directory exercise the listing's escaping: "&" and "<" need it in HTML,
    // "<" and the space also in the link, and "x:y" could be read as a URL with scheme "x".
    Write(root_ / "list" / "a&b<.txt", "x");
    Write(root_ / "list" / "x:y", "x");
    Write(root_ / "list" / "sp ace", "x");
    Write(root_ / "static" / "css" / "index.html", "<p>css</p>");
    Write(root_ / "static" / "x.css", "p{}");
    // Runs after all the writes, since creating an entry in a directory changes that directory's
    // own modification time. The iterator does not yield the root itself, which is why it is
    // stamped separately afterwards.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) SetMTime(entry.path());
    SetMTime(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // the next step stamps or serves it. An existing file is truncated first.
  static void Write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

  // Sets access and modification time alike. The half second is there to show that comparisons
  // ignore fractions. A failed ASSERT leaves only this helper, not the test that called it.
  static void SetMTime(const fs::path& p) {
    timespec times[2] = {{kModSeconds, 500000000}, {kModSeconds, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // Runs one request through a newly made handler, without a socket. The target goes through
  // ParseRequestURI, so cases may write queries and percent escapes as a client would; fields are
  // added in the order given.
  ResponseRecorder Get(const std::string& target, std::vector<std::pair<std::string, std::string>> fields = {},
                       const std::string& method = "GET") {
    Request r;
    r.method = method;
    r.request_uri = target;
    r.url = ParseRequestURI(target).value();
    for (const auto& [k, v] : fields) r.header.Add(k, v);
    ResponseRecorder w;
    FileServer(root_.string())->ServeHTTP(w, r);
    return w;
  }

  // Holds the root and whatever must stay out of reach beside it; TearDown removes it as a whole.
  fs::path base_;
  fs::path root_;
};

// The expected answer. Only the header fields listed are compared, so a case names just those it
// is about.
struct Want {
  int code;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;  // "" means absent
};

// Uses EXPECT throughout, so one wrong case does not hide the ones after it; `what` tells in the
// failure message which case it was. As an empty value stands for an absent field, a field that is
// present but empty fails the check.
void Check(const ResponseRecorder& w, const Want& want, const std::string& what) {
  EXPECT_EQ(w.Code(), want.code) << what;
  EXPECT_EQ(w.Body(), want.body) << what;
  for (const auto& [k, v] : want.fields) {
    if (v.empty()) {
      EXPECT_FALSE(w.SentHeader().Has(k)) << what << ": " << k;
    } else {
      EXPECT_EQ(w.SentHeader().Get(k), v) << what << ": " << k;
    }
  }
}

// Covers plain answers, redirects, listings and path cleaning, with targets that need no fields in
// the request.
TEST_F(FileServerTest, Answers) {
  struct Case {
    std::string target;
    Want want;
  };
  const std::string kNotFound = "404 page not found\n";
  // Redirects are relative to the request: "../a" seen from "/a/" is "/a", and "dir/" seen from
  // "/dir" is "/dir/". Dot segments are resolved before the lookup: "/list/../../outside.txt"
  // becomes "/outside.txt", which the root lacks, while "/../../a" becomes "/a" and is served. The
  // listing is sorted by name, marks the directory with a slash and writes the link to "x:y" as
  // "./x:y" so that it stays a relative path.
  const Case cases[] = {
      {"/a",
       {200,
        "hello world\n",
        {{"Content-Length", "12"},
         {"Content-Type", "text/plain; charset=utf-8"},
         {"Last-Modified", kLastModified},
         {"Accept-Ranges", "bytes"}}}},
      {"/style.css", {200, "body { color: red }\n", {{"Content-Type", "text/css; charset=utf-8"}}}},
      {"/page", {200, "<html><body>x</body></html>", {{"Content-Type", "text/html; charset=utf-8"}}}},
      {"/blob", {200, std::string("\x00\x01\x02", 3), {{"Content-Type", "application/octet-stream"}}}},
      {"/empty", {200, "", {{"Content-Length", "0"}}}},
      {"/missing",
       {404,
        kNotFound,
        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Last-Modified", ""}}}},
      {"/a/x", {404, kNotFound, {}}},  // through a plain file
      {"/a/", {301, "", {{"Location", "../a"}}}},
      {"/a/?v=2", {301, "", {{"Location", "../a?v=2"}}}},
      {"/dir", {301, "", {{"Location", "dir/"}}}},
      {"/dir?x=1", {301, "", {{"Location", "dir/?x=1"}}}},
      {"/dir/", {200, "<!doctype html><title>dir</title>", {{"Content-Type", "text/html; charset=utf-8"}}}},
      {"/dir/index.html", {301, "", {{"Location", "./"}}}},
      {"/index.html", {301, "", {{"Location", "./"}}}},
      {"/dir//", {200, "<!doctype html><title>dir</title>", {}}},
      {"/list/",
       {200,
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
        "<a href=\"a&amp;b%3C.txt\">a&amp;b&lt;.txt</a>\n"
        "<a href=\"b.txt\">b.txt</a>\n"
        "<a href=\"sp%20ace\">sp ace</a>\n"
        "<a href=\"sub/\">sub/</a>\n"
        "<a href=\"./x:y\">x:y</a>\n"
        "</pre>\n",
        {{"Content-Type", "text/html; charset=utf-8"}, {"Last-Modified", kLastModified}}}},
      {"/list/sub/",
       {200, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n", {}}},
      // Dot segments never leave the root.
      {"/../outside.txt", {404, kNotFound, {}}},
      {"/list/../../outside.txt", {404, kNotFound, {}}},
      {"/../../a", {200, "hello world\n", {}}},
      {"/%2e%2e/outside.txt", {404, kNotFound, {}}},
      {"/a%00", {500, "500 Internal Server Error\n", {{"X-Content-Type-Options", "nosniff"}}}},
  };
  for (const Case& c : cases) Check(Get(c.target), c.want, c.target);
}

// Links that resolve out of the root must look like missing files, and those that resolve inside
// it must work, whether their targets are absolute or relative.
TEST_F(FileServerTest, SymbolicLinksStayBelowTheRoot) {
  fs::create_directories(base_ / "outdir");
  Write(base_ / "outdir" / "f.txt", "outside dir\n");
  // Out of the root: absolute and relative, to files and to directories.
  fs::create_symlink(base_ / "outside.txt", root_ / "abs-out");
  // A relative target counts from the directory that holds the link, here the root, so one ".."
  // reaches base_. The links made in "list" below need two to get there.
  fs::create_symlink("../outside.txt", root_ / "rel-out");
  fs::create_symlink(base_ / "outdir", root_ / "dir-out");
  fs::create_symlink("..", root_ / "up");
  fs::create_symlink("/etc", root_ / "etclink");
  fs::create_symlink("../../outside.txt", root_ / "list" / "deep-out");
  // Goes down into "sub" first and then up three levels: list, root, base_. Counting only the
  // leading ".." of the target would miss that it leaves.
  fs::create_symlink("sub/../../../outside.txt", root_ / "list" / "dots-out");
  // A link to a link that leaves, and a directory whose index leaves.
  fs::create_symlink("rel-out", root_ / "chain-out");
  fs::create_directories(root_ / "idx");
  // With its index out of reach, the directory is expected to answer with a listing. That shows
  // the name index.html but not the text behind the link.
  fs::create_symlink(base_ / "outside.txt", root_ / "idx" / "index.html");
  // Inside the root: followed, however they are written.
  fs::create_symlink("a", root_ / "rel-in");
  // An absolute target is judged by where it ends, so this one is followed although it does not
  // start from the root as the client sees it.
  fs::create_symlink(root_ / "a", root_ / "abs-in");
  fs::create_symlink("../a", root_ / "list" / "up-in");
  fs::create_symlink("dir", root_ / "dir-in");
  fs::create_symlink(root_ / "list", root_ / "abs-dir-in");
  fs::create_symlink("rel-in", root_ / "chain-in");

  const std::string kNotFound = "404 page not found\n";
  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  // The path is cleaned as text before links are looked at: "/up/../../outside.txt" turns into
  // "/outside.txt" without "up" ever being followed, and the root has no such file.
  const Case cases[] = {
      {"/abs-out", 404, kNotFound},
      {"/rel-out", 404, kNotFound},
      {"/dir-out/f.txt", 404, kNotFound},
      {"/dir-out/", 404, kNotFound},
      {"/up/outside.txt", 404, kNotFound},
      {"/etclink/hostname", 404, kNotFound},
      {"/etclink/", 404, kNotFound},
      {"/list/deep-out", 404, kNotFound},
      {"/list/dots-out", 404, kNotFound},
      {"/chain-out", 404, kNotFound},
      {"/list/../rel-out", 404, kNotFound},
      {"/up/../../outside.txt", 404, kNotFound},
      {"/idx/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"index.html\">index.html</a>\n</pre>\n"},
      {"/rel-in", 200, "hello world\n"},
      {"/abs-in", 200, "hello world\n"},
      {"/list/up-in", 200, "hello world\n"},
      {"/chain-in", 200, "hello world\n"},
      {"/dir-in/", 200, "<!doctype html><title>dir</title>"},
      {"/abs-dir-in/b.txt", 200, "b"},
      // A walk that steps out and back in ends below the root: served.
      {"/up/root/a", 200, "hello world\n"},
  };
  for (const Case& c : cases) {
    const ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.Code(), c.code) << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.target;
  }
}

TEST_F(FileServerTest, RootThatIsALinkIsFollowed) {
  // Only what lies below the root counts; the root itself may be a link.
  fs::create_symlink(root_, base_ / "root-link");
  // Following the root's own link must not loosen the check for links below it, hence this one
  // that still has to answer 404.
  fs::create_symlink(base_ / "outside.txt", root_ / "abs-out");
  Request r;
  r.method = "GET";
  for (const auto& [path, code] : {std::pair<std::string, int>{"/a", 200}, {"/abs-out", 404}}) {
    r.url.path = path;
    ResponseRecorder w;
    FileServer((base_ / "root-link").string())->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), code) << path;
  }
}

// The path is set by hand, without ParseRequestURI, to leave out the slash; "a" must be served
// just as "/a" is.
TEST_F(FileServerTest, PathWithoutLeadingSlash) {
  Request r;
  r.method = "GET";
  r.url.path = "a";
  ResponseRecorder w;
  FileServer(root_.string())->ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "hello world\n");
}

// Root reads every file: run as root, the request is served by a child
// process that runs as an unprivileged user.
TEST_F(FileServerTest, PermissionDenied) {
  // Removing a file takes rights on its directory, not on the file, so TearDown can still delete
  // it.
  fs::permissions(root_ / "a", fs::perms::none);
  // The callback reports by its return value, empty when all is as expected and a description
  // otherwise. It may run in a child process, where a failed EXPECT would not be counted in this
  // one.
  e2e::ExpectUnprivileged(base_, [&]() -> std::string {
    const ResponseRecorder w = Get("/a");
    const std::string nosniff = w.SentHeader().Get("X-Content-Type-Options");
    if (w.Code() == 403 && w.Body() == "403 Forbidden\n" && nosniff == "nosniff") return "";
    return "answered " + std::to_string(w.Code()) + " " + w.Body() + " (X-Content-Type-Options: " + nosniff + ")";
  });
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    Want want;
  };
  const Case cases[] = {
      {"bytes=0-4", {206, "hello", {{"Content-Range", "bytes 0-4/12"}, {"Content-Length", "5"}}}},
      {"bytes=-6", {206, "world\n", {{"Content-Range", "bytes 6-11/12"}}}},
      {"bytes=6-", {206, "world\n", {{"Content-Range", "bytes 6-11/12"}}}},
      {"bytes=6-1000", {206, "world\n", {{"Content-Range", "bytes 6-11/12"}}}},
      {"bytes=100-",
       {416,
        "invalid range: failed to overlap\n",
        {{"Content-Range", "bytes */12"}, {"Content-Type", "text/plain; charset=utf-8"}}}},
      {"bytes=5-2", {416, "invalid range\n", {{"Content-Range", "bytes */12"}}}},
      {"bytes=-0", {416, "invalid range: failed to overlap\n", {{"Content-Range", "bytes */12"}}}},
      // More bytes than the file: sent once, whole.
      {"bytes=0-7,0-7", {200, "hello world\n", {{"Content-Range", ""}, {"Content-Length", "12"}}}},
      {"items=0-1", {200, "hello world\n", {{"Content-Range", ""}}}},
  };
  for (const Case& c : cases) Check(Get("/a", {{"Range", c.range}}), c.want, c.range);
  // An empty file ignores the range.
  Check(Get("/empty", {{"Range", "bytes=0-10"}}), {200, "", {{"Content-Length", "0"}}}, "empty");
  // Ranges apply to GET only.
  Check(Get("/a", {{"Range", "bytes=0-4"}}, "HEAD"), {200, "", {{"Content-Length", "12"}, {"Content-Range", ""}}},
        "HEAD");
}

TEST_F(FileServerTest, MultipleRanges) {
  ResponseRecorder w = Get("/a", {{"Range", "bytes=0-1, 6-7"}});
  ASSERT_EQ(w.Code(), 206);
  std::string ctype = w.SentHeader().Get("Content-Type");
  // Must hold before the boundary is cut out: substr throws if the type is shorter than the
  // prefix.
  ASSERT_THAT(ctype, StartsWith("multipart/byteranges; boundary="));
  std::string boundary = ctype.substr(std::string("multipart/byteranges; boundary=").size());
  EXPECT_EQ(boundary.size(), 60u);
  // The boundary differs between answers, so the expected body is built around the one received.
  // The first delimiter has no line break before it, the later ones do, and the last ends in "--".
  // Offsets 0-1 of the file are "he" and 6-7 are "wo".
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe"
                     "\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 6-7/12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nwo"
                     "\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(w.Body(), want);
  // The length counts the delimiters and part headers too, not just the four bytes of the file.
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(want.size()));
  // With several ranges, each part carries its own Content-Range, and the answer itself has none.
  EXPECT_FALSE(w.SentHeader().Has("Content-Range"));
}

TEST_F(FileServerTest, Conditionals) {
  // One second to either side of the file's date, the smallest step an HTTP date can express.
  const std::string before = "Sun, 06 Oct 2024 09:28:25 GMT";
  const std::string after = "Sun, 06 Oct 2024 09:28:27 GMT";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string method;
    Want want;
  };
  // "ims_equal" gives 304 only because the fraction is dropped: 26.5 seconds would otherwise be
  // later than 26. An entity tag condition wins over the date beside it, so "inm_other_tag"
  // answers 200 although its date alone would give 304. No Etag is set here, so "im_tag" fails
  // with 412 and "if_range_etag" gets the whole file.
  const Case cases[] = {
      {"ims_equal",
       {{"If-Modified-Since", kLastModified}},
       "GET",
       {304, "", {{"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", kLastModified}}}},
      {"ims_later", {{"If-Modified-Since", after}}, "GET", {304, "", {}}},
      {"ims_earlier", {{"If-Modified-Since", before}}, "GET", {200, "hello world\n", {}}},
      {"ims_bad_date", {{"If-Modified-Since", "yesterday"}}, "GET", {200, "hello world\n", {}}},
      {"ims_ignored_for_post", {{"If-Modified-Since", kLastModified}}, "POST", {200, "hello world\n", {}}},
      {"ius_earlier", {{"If-Unmodified-Since", before}}, "GET", {412, "", {{"Last-Modified", kLastModified}}}},
      {"ius_equal", {{"If-Unmodified-Since", kLastModified}}, "GET", {200, "hello world\n", {}}},
      {"inm_star", {{"If-None-Match", "*"}}, "GET", {304, "", {}}},
      {"inm_star_post", {{"If-None-Match", "*"}}, "POST", {412, "", {}}},
      {"inm_other_tag",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastModified}},
       "GET",
       {200, "hello world\n", {}}},
      {"im_star", {{"If-Match", "*"}}, "GET", {200, "hello world\n", {}}},
      {"im_tag", {{"If-Match", "\"abc\""}}, "GET", {412, "", {}}},
      {"im_wins_over_ius", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, "GET", {200, "hello world\n", {}}},
      {"if_range_date_matches",
       {{"Range", "bytes=0-4"}, {"If-Range", kLastModified}},
       "GET",
       {206, "hello", {{"Content-Range", "bytes 0-4/12"}}}},
      {"if_range_date_stale",
       {{"Range", "bytes=0-4"}, {"If-Range", before}},
       "GET",
       {200, "hello world\n", {{"Content-Range", ""}}}},
      {"if_range_etag", {{"Range", "bytes=0-4"}, {"If-Range", "\"abc\""}}, "GET", {200, "hello world\n", {}}},
  };
  for (const Case& c : cases) Check(Get("/a", c.fields, c.method), c.want, c.name);
  // Directory listings honour If-Modified-Since too.
  Check(Get("/list/", {{"If-Modified-Since", kLastModified}}), {304, "", {}}, "listing");
}

TEST_F(FileServerTest, EtagSetByAWrapper) {
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    // Has to be set before the file server runs, which compares the request's tags with the Etag
    // already in the response header.
    w.Header().Set("Etag", "\"v1\"");
    FileServer(root_.string())->ServeHTTP(w, r);
  });
  auto run = [&](std::vector<std::pair<std::string, std::string>> fields) {
    Request r;
    r.method = "GET";
    r.url.path = "/a";
    for (const auto& [k, v] : fields) r.header.Add(k, v);
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    return w;
  };
  // If-None-Match compares weakly, so W/"v1" matches "v1" and the answer is 304, here without
  // Last-Modified. If-Match compares strongly: the same weak tag gives 412 further down.
  Check(run({{"If-None-Match", "W/\"v1\""}}), {304, "", {{"Last-Modified", ""}, {"Etag", "\"v1\""}}}, "inm weak");
  Check(run({{"If-Match", "\"v0\", \"v1\""}}), {200, "hello world\n", {}}, "im list");
  Check(run({{"If-Match", "W/\"v1\""}}), {412, "", {}}, "im weak never matches");
  Check(run({{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}), {206, "h", {}}, "if-range tag");
}

TEST_F(FileServerTest, BehindStripPrefix) {
  // The prefix includes its trailing slash, so taking it off "/static/x.css" leaves "x.css", a
  // path without a leading slash.
  auto h = StripPrefix("/static/", FileServer((root_ / "static").string()));
  auto run = [&](const std::string& target) {
    Request r;
    r.method = "GET";
    r.request_uri = target;
    r.url = ParseRequestURI(target).value();
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    return w;
  };
  Check(run("/static/x.css"), {200, "p{}", {{"Content-Type", "text/css; charset=utf-8"}}}, "x.css");
  Check(run("/static/css/index.html"), {301, "", {{"Location", "./"}}}, "index");
  // The relative Location works behind a prefix: the client resolves "css/" against "/static/css"
  // and gets "/static/css/", while the handler need not know the prefix.
  Check(run("/static/css"), {301, "", {{"Location", "css/"}}}, "css dir");
  Check(run("/static/css/"), {200, "<p>css</p>", {}}, "css index");
  // What follows the prefix is "../a", which is cleaned to "/a" below "static". There is no such
  // file there, although the directory above has one.
  Check(run("/static/../a"), {404, "404 page not found\n", {}}, "escape");
  Check(run("/stat"), {404, "404 page not found\n", {}}, "no prefix");
  ResponseRecorder listing = run("/static/");
  EXPECT_EQ(listing.Code(), 200);
  EXPECT_THAT(listing.Body(), HasSubstr("<a href=\"css/\">css/</a>\n<a href=\"x.css\">x.css</a>\n"));
}

TEST_F(FileServerTest, StreamsLargeFilesThroughTheServer) {
  // The odd 17 bytes keep the size from being a multiple of a buffer size. The pattern repeats
  // every 23 bytes, so blocks of 32 KiB start at different letters and a block lost, doubled or
  // swapped with its neighbour changes the body.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Write(root_ / "big.bin", big);
  testing::TestServer srv(FileServer(root_.string()));
  testing::RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(big.size()));
  // The length is known from the file, so the body must be sent with Content-Length and not in
  // chunked encoding.
  EXPECT_FALSE(r->header.Has("Transfer-Encoding"));
  // Compared as a bool so that a failure does not print megabytes of data.
  EXPECT_TRUE(r->body == big);

  // Goes out on the same connection, so it also shows that the large body before it ended exactly
  // where its length said.
  ASSERT_TRUE(c.Send("HEAD /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The reader has to be told that this answers a HEAD: the Content-Length is that of the file,
  // but no body follows.
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(big.size()));

  // Two tiny ranges at opposite ends of the file, bytes 1-2 and the last three, to check the
  // multipart form over the connection as well.
  ASSERT_TRUE(c.Send("GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=1-2,-3\r\n\r\n"));
  auto multi = c.ReadResponse();
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->code, 206);
  EXPECT_EQ(multi->header.Get("Content-Length"), std::to_string(multi->body.size()));
  EXPECT_THAT(multi->body, HasSubstr("Content-Range: bytes 1-2/" + std::to_string(big.size())));
}

}  // namespace
}  // namespace http
