#pragma once

// A request multiplexer over plain path patterns.
//
// A pattern is a path beginning with "/". A pattern ending in "/" names a
// subtree: it matches every path it is a prefix of; any other pattern matches
// its path only. An exact match wins; otherwise the longest matching subtree
// pattern does. Before matching, every method except CONNECT has its path
// put in canonical form ("." and ".." segments and repeated slashes removed,
// a trailing slash kept); a request whose path is not canonical is
// redirected (301) to the canonical path, query kept. A request for "/tree"
// when only "/tree/" is registered is redirected (301) to "/tree/". Nothing
// matching answers 404 "404 page not found". A request whose target is "*"
// is answered 400 (with "Connection: close" from HTTP/1.1 on).
//
// Thread-safe: Handle may be called while requests are being served.

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "http/handler.hpp"

namespace http {

// The canonical form of a request path (see above); "" becomes "/".
[[nodiscard]] std::string CanonicalRequestPath(std::string_view path);

class ServeMux final : public Handler {
 public:
  // Registers `handler` for `pattern`. Fails on an empty pattern, one that
  // does not begin with "/", a null handler, or a pattern registered twice
  // ("http: multiple registrations for /x").
  [[nodiscard]] errors::Status Handle(std::string pattern, HandlerPtr handler);
  [[nodiscard]] errors::Status HandleFunc(std::string pattern, HandlerFunc::Func f);

  // The handler that would serve `r` (possibly a redirect or a 404 handler)
  // and the pattern it matched ("" when none).
  [[nodiscard]] std::pair<HandlerPtr, std::string> Match(const Request& r) const;

  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    HandlerPtr handler;
  };
  // Looks `path` up: exact match first, then the longest subtree pattern.
  [[nodiscard]] const Entry* Find(std::string_view path) const;
  [[nodiscard]] bool ShouldRedirectToSlash(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> exact_;  // guarded by mu_
  std::vector<Entry> subtrees_;                      // guarded by mu_; longest pattern first
};

}  // namespace http
