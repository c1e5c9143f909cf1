#pragma once

// URL pieces of HTTP requests, percent-encoding, path cleaning, query
// parsing and host:port splitting.
//
// Everything here is a pure function or a plain value type; thread-safe for
// distinct objects.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace http {

// The parsed request-target of a request.
struct URL {
  std::string scheme;  // absolute-form targets only ("http")
  std::string host;    // absolute-form and CONNECT authority-form targets only
  std::string path;    // percent-decoded
  // The escaped form as received, kept only when it differs from the default
  // encoding of `path` (for instance "/a%2Fb" for the path "/a/b"); else "".
  std::string raw_path;
  std::string raw_query;  // after the '?', not decoded

  // raw_path when it is a valid encoding of path, else the default encoding.
  [[nodiscard]] std::string EscapedPath() const;
  // The URL as text: [scheme "://" host] escaped path ["?" raw_query].
  [[nodiscard]] std::string String() const;
};

// Parses a request-target as received on a request line: "*", an
// origin-form path ("/a%20b?x=1"), an absolute-form URL
// ("http://host/a?x"), or, for CONNECT (`connect` true), an authority
// ("host:443"). The authority of the last two must be a valid RFC 3986
// authority (the host is kept with its port, the user information dropped);
// the path may hold any byte but a control character. Fails on anything else
// ("invalid URI for request") and on a malformed escape in the path
// (`invalid URL escape "%zz"`).
[[nodiscard]] errors::Result<URL> ParseRequestURI(std::string_view target, bool connect = false);

// Lexical path cleaning: repeated slashes become one, "." elements go, ".."
// removes the element before it and cannot climb above the root. The result
// has no trailing slash unless it is "/"; "" becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// Percent-decodes a path ('+' stays '+'). Fails on a malformed escape with
// the text `invalid URL escape "%zz"`.
[[nodiscard]] errors::Result<std::string> PathUnescape(std::string_view s);
// Escapes `s` for use as one path segment ('/' becomes %2F).
[[nodiscard]] std::string PathEscape(std::string_view s);
// Escapes a whole path, keeping '/' and the reserved characters paths allow.
[[nodiscard]] std::string EscapePath(std::string_view path);
// Form-decodes a query component: '+' is a space, %XX a byte. Fails like
// PathUnescape.
[[nodiscard]] errors::Result<std::string> QueryUnescape(std::string_view s);
// Form-encodes a query component (space becomes '+').
[[nodiscard]] std::string QueryEscape(std::string_view s);

// Escapes the five characters that are special in HTML (& < > " ').
[[nodiscard]] std::string HTMLEscape(std::string_view s);
// HTMLEscape(s).size(), and HTMLEscape appended to `out`, for a caller that
// builds one buffer.
[[nodiscard]] std::size_t HTMLEscapedSize(std::string_view s);
void AppendHTMLEscaped(std::string& out, std::string_view s);

// Parsed query or form values: an ordered multimap, keys compared exactly.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The first value of `key`, or "" when absent.
  [[nodiscard]] std::string Get(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> GetAll(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=2" with keys in ascending byte order (values of one key keep their
  // order), form-encoded.
  [[nodiscard]] std::string Encode() const;

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=2" (application/x-www-form-urlencoded). Pairs that do not
// decode, or that hold a ';', are skipped; the first such problem is stored
// in `*first_error` when given ("invalid semicolon separator in query" or
// the escape error).
[[nodiscard]] Values ParseQuery(std::string_view query, std::optional<errors::Error>* first_error = nullptr);

// Splits "host:port", "[v6]:port" or ":port". Errors read like
// "address 1.2.3.4: missing port in address" (the "address X: " part only
// when the input is not empty); other reasons: "too many colons in address",
// "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address".
[[nodiscard]] errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets when the host holds a colon.
[[nodiscard]] std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace http
