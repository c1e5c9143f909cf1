#pragma once

// Small standard answers and handler wrappers.

#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace http {

// Answers `code` with `text` and a line feed as text/plain; charset=utf-8,
// with X-Content-Type-Options: nosniff; drops a Content-Length the handler
// had set. The handler should write nothing else.
void Error(ResponseWriter& w, std::string_view text, int code);

// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, const Request& r);
[[nodiscard]] HandlerPtr NotFoundHandler();

// Answers with a redirect to `url` (status 3xx). A URL without scheme and
// host is made absolute against the request's path first ("b" from "/a/x"
// gives "/a/b"; dot segments are cleaned, a trailing slash kept). Non-ASCII
// bytes of the Location are percent-encoded. Unless the handler already set a
// Content-Type, GET and HEAD answers get text/html; charset=utf-8 and GET
// answers the body `<a href="URL">Status Text</a>.` followed by two line
// feeds. The answer's bytes are made once: a URL given as a std::string
// rvalue becomes the Location value itself when it needs no escaping, and
// the body is built in one buffer and handed over (WriteOwned).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
void Redirect(ResponseWriter& w, const Request& r, std::string&& url, int code);
inline void Redirect(ResponseWriter& w, const Request& r, const char* url, int code) {
  Redirect(w, r, std::string_view(url), code);
}
[[nodiscard]] HandlerPtr RedirectHandler(std::string url, int code);

// Serves requests whose path starts with `prefix` by passing `h` a copy of
// the request with the prefix removed from url.path and, when set, from
// url.raw_path too; answers 404 (NotFound) when the prefix cannot be removed
// from both. The caller's request is not changed.
[[nodiscard]] HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace http
