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
// Thread-safe: Handle may be called while requests are being served. Serving
// takes no lock: the routes are an immutable table that Handle replaces (see
// the members).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "http/handler.hpp"

namespace http {

// The canonical form of a request path (see above); "" becomes "/".
[[nodiscard]] std::string CanonicalRequestPath(std::string_view path);
// Whether `path` is its own canonical form (CanonicalRequestPath(path) ==
// path), without making it.
[[nodiscard]] bool IsCanonicalRequestPath(std::string_view path);

// How the server may run a route's requests (see Handler::NonBlocking).
struct RouteOptions {
  // Every request of the route waits on nothing but the CPU.
  bool non_blocking = false;
  // When set (and non_blocking is false), decides per request; must be
  // cheap, never block, and be safe to call concurrently. When neither is
  // set, the route's handler answers for itself.
  std::function<bool(const Request&)> non_blocking_if;
};

class ServeMux final : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern`. Fails on an empty pattern, one that
  // does not begin with "/", a null handler, or a pattern registered twice
  // ("http: multiple registrations for /x").
  [[nodiscard]] errors::Status Handle(std::string pattern, HandlerPtr handler, RouteOptions options = {});
  [[nodiscard]] errors::Status HandleFunc(std::string pattern, HandlerFunc::Func f, RouteOptions options = {});

  // The handler that would serve `r` (possibly a redirect or a 404 handler)
  // and the pattern it matched ("" when none).
  [[nodiscard]] std::pair<HandlerPtr, std::string> Match(const Request& r) const;

  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // The matched route's options decide; the mux's own answers (redirects,
  // 404, the 400 for "*") never block.
  [[nodiscard]] bool NonBlocking(const Request& r) const override;
  // The matched route's handler answers; the mux's own answers never
  // suspend. One route lookup, as for NonBlocking.
  [[nodiscard]] bool MaySuspend(const Request& r) const override;
  // The matched route's handler's ServeHTTPAsync, as it is (the mux adds no
  // coroutine of its own); the mux's own answers as ServeHTTP gives them.
  Task ServeHTTPAsync(ResponseWriter& w, Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    HandlerPtr handler;
    RouteOptions options;
  };
  struct Table {
    std::map<std::string, Entry, std::less<>> exact;
    std::vector<Entry> subtrees;  // longest pattern first
  };
  // What a request resolves to: an entry, or the mux's own answer.
  struct Resolved {
    const Entry* entry = nullptr;  // null: redirect when !redirect_to.empty(), else 404
    std::string redirect_to;
    std::string redirect_pattern;  // for Match
  };
  // Looks `path` up: exact match first, then the longest subtree pattern.
  [[nodiscard]] static const Entry* Find(const Table& t, std::string_view path);
  [[nodiscard]] static bool ShouldRedirectToSlash(const Table& t, std::string_view path);
  [[nodiscard]] static Resolved Resolve(const Table& t, const Request& r);
  // The current table, for a reader.
  [[nodiscard]] const Table& Current() const;

  // The table readers use. Handle publishes a new one and never changes a
  // published one. A table replaced before any reader looked (registration
  // before serving, the usual case) is freed at once; one replaced later is
  // kept in retired_ until the mux is destroyed, since a reader may still
  // hold it. Readers so take no lock and touch no shared counter.
  std::atomic<const Table*> table_;
  // Set by the first reader: from then on replaced tables are retired.
  mutable std::atomic<bool> read_{false};
  std::mutex write_mu_;                                // serialises Handle
  std::vector<std::unique_ptr<const Table>> retired_;  // GUARDED_BY(write_mu_)
};

}  // namespace http
