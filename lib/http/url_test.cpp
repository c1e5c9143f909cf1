/*
 * Checks the URL helpers from the outside: path cleaning, parsing of HTTP request targets,
 * percent-encoding and decoding, query strings, and host:port splitting. Most tests are tables of
 * inputs with expected results, looped over with the input usually streamed into the failure
 * message so that the failing row can be found. Parsers return either a value or an error, so each
 * loop asserts which one it got before reading it. The round-trip test ties the encoders, the
 * decoders and the parser together.
 */
#include "http/url.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace http {
namespace {

// A ".." cancels the segment before it. In "/a/../../b" the first one removes "a", the second
// finds the root and is dropped, giving "/b". A relative path has no root to stop at, so "a/../.."
// keeps the surplus as "..". When nothing is left the result is ".", not an empty string. Names
// that merely contain dots, such as "..a" or "c..", are ordinary segments.
TEST(CleanPath, Cases) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c :
       {Case{"", "."}, Case{"/", "/"}, Case{"abc", "abc"}, Case{"abc/def/", "abc/def"}, Case{"a//b", "a/b"},
        Case{"./a", "a"}, Case{"a/./b", "a/b"}, Case{"a/../b", "b"}, Case{"/../a", "/a"}, Case{"/a/../../b", "/b"},
        Case{"..", ".."}, Case{"../../a", "../../a"}, Case{"a/../..", ".."}, Case{"/a/b/..", "/a"},
        Case{"//a///b//", "/a/b"}, Case{"/a/../static/x.css", "/static/x.css"}, Case{"/..a/.b/c..", "/..a/.b/c.."},
        Case{"a/..", "."}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

// raw_path is filled only when the target's spelling differs from the default encoding of the
// decoded path. "/a%20b" decodes to "/a b", which encodes back to the same text, so nothing is
// kept. "/a%2fb" decodes to "/a/b", which would encode with a plain slash, so the original is
// kept.
TEST(ParseRequestURI, Forms) {
  struct Case {
    std::string target;
    // With connect set, a target without a leading slash is read as an authority, so
    // "example.com:443" lands in host rather than being taken for a scheme. A target starting with
    // a slash is still a path.
    bool connect;
    std::string scheme, host, path, raw_path, raw_query;
  };
  for (const Case& c : {
           Case{"/", false, "", "", "/", "", ""},
           Case{"/a/b?x=1&y", false, "", "", "/a/b", "", "x=1&y"},
           Case{"/a%20b", false, "", "", "/a b", "", ""},
           Case{"/a%2fb", false, "", "", "/a/b", "/a%2fb", ""},
           Case{"/a(b)", false, "", "", "/a(b)", "/a(b)", ""},
           Case{"/a+b", false, "", "", "/a+b", "", ""},
           Case{"//double/slash", false, "", "", "//double/slash", "", ""},
           Case{"/p?", false, "", "", "/p", "", ""},
           Case{"*", false, "", "", "*", "", ""},
           Case{"HTTP://Example.com:8080/x?q", false, "http", "Example.com:8080", "/x", "", "q"},
           Case{"http://user@h/x", false, "http", "h", "/x", "", ""},
           Case{"http://h", false, "http", "h", "", "", ""},
           Case{"http:/only/path", false, "http", "", "/only/path", "", ""},
           Case{"example.com:443", true, "", "example.com:443", "", "", ""},
           Case{"/tunnel", true, "", "", "/tunnel", "", ""},
       }) {
    auto u = ParseRequestURI(c.target, c.connect);
    // ASSERT, not EXPECT: the lines below dereference the result, so the test must stop here on an
    // error.
    ASSERT_TRUE(u) << c.target << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.target;
  }
  struct Bad {
    std::string target, error;
  };
  for (const Bad& b :
       {Bad{"relative", "invalid URI for request"}, Bad{"mailto:x", "invalid URI for request"},
        Bad{"1http://h/", "invalid URI for request"}, Bad{"", "empty url"}, Bad{"/%zz", "invalid URL escape \"%zz\""},
        Bad{"/a%2", "invalid URL escape \"%2\""}, Bad{"/a\x01", "invalid control character in URL"}}) {
    auto u = ParseRequestURI(b.target);
    ASSERT_FALSE(u) << b.target;
    EXPECT_EQ(u.error().Text(), b.error);
  }
}

TEST(URL, EscapedPathAndString) {
  URL u;
  u.path = "/a b/c?d";
  // The question mark belongs to the path here and must be escaped, or a reader would take it for
  // the start of the query.
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c%3Fd");
  u.raw_query = "x=1";
  EXPECT_EQ(u.String(), "/a%20b/c%3Fd?x=1");
  // A raw form that decodes to the path is kept.
  URL raw = *ParseRequestURI("/a%2Fb");
  EXPECT_EQ(raw.EscapedPath(), "/a%2Fb");
  // Only path is changed; raw_path still holds "/a%2Fb". It no longer decodes to the path, so it
  // is ignored and the path is encoded afresh.
  raw.path = "/changed";
  EXPECT_EQ(raw.EscapedPath(), "/changed");
  // A relative path whose first segment has a colon gets "./".
  URL colon;
  // Without the prefix, "a:b" would read back as scheme "a" followed by "b".
  colon.path = "a:b";
  EXPECT_EQ(colon.String(), "./a:b");
  URL abs;
  abs.scheme = "https";
  abs.host = "h";
  abs.path = "/p";
  EXPECT_EQ(abs.String(), "https://h/p");
}

TEST(Escaping, Functions) {
  // PathEscape encodes a single segment, so a slash inside it is escaped; EscapePath takes a whole
  // path and leaves the separators alone.
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(EscapePath("/a b/c;d"), "/a%20b/c;d");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryUnescape("a+b%26").value(), "a b&");
  // A plus sign means a space only in a query; in a path it stands for itself.
  EXPECT_EQ(PathUnescape("a+b%2F").value(), "a+b/");
  EXPECT_FALSE(QueryUnescape("%g0"));
  EXPECT_EQ(HTMLEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(ParseRequestURI, EdgeInputs) {
  struct Case {
    std::string target;
    bool connect;
    std::string scheme, host, path, raw_path, raw_query, error;
  };
  // An escape is judged as the three characters starting at the percent sign, so "/%%41" reports
  // "%%4". Lower-case hex digits count as a non-default spelling: "%e2%82%ac" is kept in raw_path,
  // while "%E2%82%AC" is not.
  const Case cases[] = {
      // Escapes: malformed ones are named as far as they go.
      {"/%", false, "", "", "", "", "", "invalid URL escape \"%\""},
      {"/%4", false, "", "", "", "", "", "invalid URL escape \"%4\""},
      {"/%41%", false, "", "", "", "", "", "invalid URL escape \"%\""},
      {"/%%41", false, "", "", "", "", "", "invalid URL escape \"%%4\""},
      {"/a%20b%2", false, "", "", "", "", "", "invalid URL escape \"%2\""},
      {"/%G1", false, "", "", "", "", "", "invalid URL escape \"%G1\""},
      {"/a%41", false, "", "", "/aA", "/a%41", "", ""},
      {"/%e2%82%ac", false, "", "", "/\xe2\x82\xac", "/%e2%82%ac", "", ""},
      {"/%E2%82%AC", false, "", "", "/\xe2\x82\xac", "", "", ""},
      {"/a%3Fb", false, "", "", "/a?b", "", "", ""},
      {"/a%2Bb", false, "", "", "/a+b", "/a%2Bb", "", ""},
      // The query is kept as received, escapes and all.
      {"/?%zz", false, "", "", "/", "", "%zz", ""},
      {"/p?a=1?b", false, "", "", "/p", "", "a=1?b", ""},
      // Bytes we would escape are kept as received.
      {"/a b", false, "", "", "/a b", "/a b", "", ""},
      {"/\xc3\xa9", false, "", "", "/\xc3\xa9", "/\xc3\xa9", "", ""},
      {"/a\"b", false, "", "", "/a\"b", "/a\"b", "", ""},
      {"/a;b,c", false, "", "", "/a;b,c", "", "", ""},
      {"/\x7f", false, "", "", "", "", "", "invalid control character in URL"},
      {"/a?\n", false, "", "", "", "", "", "invalid control character in URL"},
      // Absolute form.
      {"h1+x.y-z://h/p", false, "h1+x.y-z", "h", "/p", "", "", ""},
      {"HTTPS://H", false, "https", "H", "", "", "", ""},
      {"http://h?x", false, "http", "h", "", "", "x", ""},
      {"http://[::1]:8080/x", false, "http", "[::1]:8080", "/x", "", "", ""},
      {"http://u:p@h:1/", false, "http", "h:1", "/", "", "", ""},
      {"http:///x", false, "http", "", "/x", "", "", ""},
      {"http://h/%zz", false, "", "", "", "", "", "invalid URL escape \"%zz\""},
      {"http://a b/", false, "", "", "", "", "", "invalid URI for request"},
      {"http://[::1/", false, "", "", "", "", "", "invalid URI for request"},
      {"+x://h/", false, "", "", "", "", "", "invalid URI for request"},
      {"a/b:c", false, "", "", "", "", "", "invalid URI for request"},
      {"http:", false, "", "", "", "", "", "invalid URI for request"},
      {"http:x", false, "", "", "", "", "", "invalid URI for request"},
      {":/x", false, "", "", "", "", "", "invalid URI for request"},
      // CONNECT's authority form.
      {"[::1]:443", true, "", "[::1]:443", "", "", "", ""},
      {"h:443/x", true, "", "h:443", "/x", "", "", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseRequestURI(c.target, c.connect);
    // A row with an error text must fail, and its other expected fields are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(u) << c.target;
      EXPECT_EQ(u.error().Text(), c.error) << c.target;
      continue;
    }
    ASSERT_TRUE(u) << c.target << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.target;
  }
}

// Which bytes each encoding leaves alone; every other byte is %XX in upper
// case (a space is '+' in a query component).
TEST(Escaping, EveryByte) {
  const std::string unreserved = "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  struct Case {
    std::string (*escape)(std::string_view);
    std::string kept;
  };
  const Case cases[] = {
      {QueryEscape, unreserved},
      {PathEscape, unreserved + "$&+:=@"},
      {EscapePath, unreserved + "$&+,/:;=@"},
  };
  for (const Case& c : cases) {
    // An int counter, because a char could not reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      // The count constructor gives a one-byte string even for byte 0, where a C string would be
      // empty and would be found in any kept set.
      const std::string in(1, static_cast<char>(b));
      const std::string got = c.escape(in);
      if (c.kept.find(in) != std::string::npos) {
        EXPECT_EQ(got, in) << b;
      } else if (b == ' ' && c.escape == QueryEscape) {
        EXPECT_EQ(got, "+");
      } else {
        EXPECT_EQ(got, fmt::format("%{:02X}", b)) << b;
      }
    }
  }
}

// Decoding undoes encoding for any bytes, and a path sent in its default
// encoding parses back to itself with no raw form kept.
TEST(Escaping, RoundTrips) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short cycles.
    return static_cast<char>(seed >> 16);
  };
  for (int n = 0; n < 500; ++n) {
    std::string s;
    // Lengths run from 0 to 39, so the empty string is covered too.
    for (int i = 0; i < n % 40; ++i) s.push_back(next());
    EXPECT_EQ(QueryUnescape(QueryEscape(s)).value(), s);
    EXPECT_EQ(PathUnescape(PathEscape(s)).value(), s);
    EXPECT_EQ(PathUnescape(EscapePath(s)).value(), s);
    // The leading slash makes the target a path whatever bytes follow; control characters and
    // question marks in s reach the parser escaped.
    const std::string path = "/" + s;
    auto u = ParseRequestURI(EscapePath(path));
    ASSERT_TRUE(u) << EscapePath(path);
    EXPECT_EQ(u->path, path);
    EXPECT_EQ(u->raw_path, "");
    EXPECT_EQ(u->EscapedPath(), EscapePath(path));
  }
}

// A bad pair is dropped without losing the others: "bad" and "semi" are absent, yet "c" after them
// is parsed. The error reported is that of "bad", the earlier of the two.
TEST(ParseQuery, Values) {
  std::optional<errors::Error> err;
  Values v = ParseQuery("b=2&a=1&a=x+y&empty=&novalue&bad=%zz&semi=1;2&&c=%41", &err);
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.GetAll("a"), (std::vector<std::string>{"1", "x y"}));
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("novalue"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  EXPECT_EQ(v.Get("c"), "A");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "invalid URL escape \"%zz\"");
  // Keys come out sorted, while the values of one key keep their order. A key without a value
  // gains an equals sign, and "%41" comes back as plain "A".
  EXPECT_EQ(v.Encode(), "a=1&a=x+y&b=2&c=A&empty=&novalue=");
}

// Brackets are stripped from the host and are required when it contains colons, since "::1:80"
// does not show where the port starts. The port may be empty but its colon may not be missing, and
// it must directly follow the closing bracket.
TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, error;
  };
  for (const Case& c : {
           Case{"127.0.0.1:40000", "127.0.0.1", "40000", ""},
           Case{"[::1]:40000", "::1", "40000", ""},
           Case{":5000", "", "5000", ""},
           Case{"host:", "host", "", ""},
           Case{"", "", "", "missing port in address"},
           Case{"@", "", "", "address @: missing port in address"},
           Case{"/tmp/s.sock", "", "", "address /tmp/s.sock: missing port in address"},
           Case{"::1:80", "", "", "address ::1:80: too many colons in address"},
           Case{"[::1]", "", "", "address [::1]: missing port in address"},
           Case{"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
           Case{"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
           Case{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           Case{"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
           Case{"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Joining puts the brackets back around a host with colons, so the result can be split again.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace http
