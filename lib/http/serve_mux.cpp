/*
 * Routes requests by path, using a table that is not changed once published. Handle copies the
 * current table, adds the new pattern and swaps the pointer, so requests read without taking a
 * lock. Matching, serving and the scheduling queries all go through Resolve, which yields a
 * registered entry, a redirect target or neither; neither means a 404. The request-target "*" is
 * dealt with before routing when serving or answering a scheduling query.
 */
#include "http/serve_mux.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace http {

// Tests whole path elements, so "/a/./b" and "/a//b" fail while "/.hidden" and "/..." pass.
bool IsCanonicalRequestPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // No empty, "." or ".." element; a trailing slash is kept as it is.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/')) return false;
    if (rest == "." || rest.starts_with("./")) return false;
    if (rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}

std::string CanonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // Declared outside the block because p views it for the rest of the function.
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = CleanPath(p);
  // CleanPath drops the trailing slash; a subtree request keeps it.
  if (p.back() == '/' && np != "/") {
    // When only the trailing slash was dropped, p is already the answer. "/a//b/" is not such a
    // case: it cleans to "/a/b" and gets its slash back below.
    if (p.size() == np.size() + 1 && p.starts_with(np)) return std::string(p);
    np.push_back('/');
  }
  return np;
}

// Starting with an empty table means table_ can be dereferenced without a null check.
ServeMux::ServeMux() : table_(new Table()) {}

ServeMux::~ServeMux() { delete table_.load(); }

errors::Status ServeMux::Handle(std::string pattern, HandlerPtr handler, RouteOptions options) {
  if (pattern.empty()) return errors::Fail(errors::New("http: invalid pattern"));
  if (pattern.front() != '/') return errors::Fail(errors::Errorf("http: invalid pattern {}", errors::Quote(pattern)));
  if (!handler) return errors::Fail(errors::New("http: nil handler"));
  // Writers take turns; two copies made from the same old table would lose one of the
  // registrations.
  std::lock_guard lock(write_mu_);
  const Table* old = table_.load();
  if (old->exact.contains(pattern)) {
    return errors::Fail(errors::Errorf("http: multiple registrations for {}", pattern));
  }
  auto next = std::make_unique<Table>(*old);
  Entry entry{pattern, std::move(handler), std::move(options)};
  if (pattern.back() == '/') {
    // Inserting before the first shorter pattern keeps the list longest first, which Find relies
    // on: "/a/b/" goes ahead of "/a/", and "/" comes last.
    auto pos = std::find_if(next->subtrees.begin(), next->subtrees.end(),
                            [&](const Entry& e) { return e.pattern.size() < entry.pattern.size(); });
    // The entry is copied here and moved into exact below, so this must come first. A subtree
    // pattern lives in both containers, which lets the duplicate check look at exact alone.
    next->subtrees.insert(pos, entry);
  }
  next->exact.emplace(pattern, std::move(entry));
  // Published before read_ is looked at, and readers set read_ before they
  // load the table (both sequentially consistent): a reader that could
  // still hold `old` has set read_ before this load, so seeing it unset
  // means no reader ever will.
  table_.store(next.release());
  if (read_.load()) {
    // A request may still be using an entry of the old table, so it is kept. Patterns registered
    // before the first request leave nothing behind.
    retired_.emplace_back(old);
  } else {
    delete old;
  }
  return errors::Ok();
}

errors::Status ServeMux::HandleFunc(std::string pattern, HandlerFunc::Func f, RouteOptions options) {
  return Handle(std::move(pattern), MakeHandler(std::move(f)), std::move(options));
}

const ServeMux::Table& ServeMux::Current() const {
  // Checking before storing spares later requests a write to memory that all threads share. The
  // flag must be set before the table is loaded, as Handle depends on that order.
  if (!read_.load()) read_.store(true);
  return *table_.load();
}

// An exact pattern wins; otherwise the first subtree that matches is the longest. With "/" and
// "/img/" registered, "/img/a.png" goes to "/img/".
const ServeMux::Entry* ServeMux::Find(const Table& t, std::string_view path) {
  if (auto it = t.exact.find(path); it != t.exact.end()) return &it->second;
  for (const Entry& e : t.subtrees) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

bool ServeMux::ShouldRedirectToSlash(const Table& t, std::string_view path) {
  if (path.empty() || path.back() == '/') return false;
  auto it = t.exact.lower_bound(path);
  if (it != t.exact.end() && it->first == path) return false;
  // Looks for path + "/" without making it: of the patterns that extend
  // `path`, those going on with a byte below '/' sort first, then path + "/"
  // (before anything longer under it).
  for (; it != t.exact.end() && std::string_view(it->first).starts_with(path); ++it) {
    // The pattern is longer than path here, since an equal one was ruled out above, so the index
    // is in range. For "/a", the patterns "/a-b" and "/a.txt" are skipped and "/a/" gives true; if
    // "/a/b" comes first instead, "/a/" is not registered.
    const auto next = static_cast<unsigned char>(it->first[path.size()]);
    if (next == '/') return it->first.size() == path.size() + 1;
    if (next > '/') return false;
  }
  return false;
}

ServeMux::Resolved ServeMux::Resolve(const Table& t, const Request& r) {
  const bool is_connect = r.method == "CONNECT";
  // Most paths are canonical already: they are looked up without a copy.
  std::string cleaned;
  std::string_view path = r.url.path;
  if (!is_connect && !IsCanonicalRequestPath(path)) {
    cleaned = CanonicalRequestPath(path);
    path = cleaned;
  }
  Resolved out;
  // Checked before Find, or a shorter subtree such as "/" would take the request. Because the path
  // is already cleaned, "/x/../a" reaches "/a/" in one redirect.
  if (ShouldRedirectToSlash(t, path)) {
    URL target;
    target.path = std::string(path) + "/";
    target.raw_query = r.url.raw_query;
    out.redirect_to = target.String();
    out.redirect_pattern = target.path;
    return out;
  }
  if (!is_connect && path != r.url.path) {
    // The redirect is sent even when nothing matches the cleaned path; the pattern then stays
    // empty. "/a/../b?q=1" goes to "/b?q=1".
    const Entry* e = Find(t, path);
    URL target;
    target.path = std::string(path);
    target.raw_query = r.url.raw_query;
    out.redirect_to = target.String();
    if (e != nullptr) out.redirect_pattern = e->pattern;
    return out;
  }
  out.entry = Find(t, path);
  return out;
}

std::pair<HandlerPtr, std::string> ServeMux::Match(const Request& r) const {
  Resolved found = Resolve(Current(), r);
  if (found.entry != nullptr) return {found.entry->handler, found.entry->pattern};
  if (!found.redirect_to.empty()) {
    return {RedirectHandler(std::move(found.redirect_to), kStatusMovedPermanently), std::move(found.redirect_pattern)};
  }
  return {NotFoundHandler(), std::string()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.request_uri == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(kStatusBadRequest);
    return;
  }
  Resolved found = Resolve(Current(), r);
  // The entry's table stays alive while the mux does (see table_).
  if (found.entry != nullptr) return found.entry->handler->ServeHTTP(w, r);
  if (!found.redirect_to.empty()) return Redirect(w, r, found.redirect_to, kStatusMovedPermanently);
  NotFound(w, r);
}

Task ServeMux::ServeHTTPAsync(ResponseWriter& w, Request& r) {
  if (r.request_uri != "*") {
    const Resolved found = Resolve(Current(), r);
    // The task may still be running after this call returns. Its handler stays registered in a
    // table that is kept, even if Handle publishes a new one meanwhile.
    if (found.entry != nullptr) return found.entry->handler->ServeHTTPAsync(w, r);
  }
  return Handler::ServeHTTPAsync(w, r);
}

bool ServeMux::MaySuspend(const Request& r) const {
  if (r.request_uri == "*") return false;
  const Resolved found = Resolve(Current(), r);
  return found.entry != nullptr && found.entry->handler->MaySuspend(r);
}

bool ServeMux::NonBlocking(const Request& r) const {
  if (r.request_uri == "*") return true;
  const Resolved found = Resolve(Current(), r);
  // Redirects and 404s only write a short answer, so they count as non-blocking.
  if (found.entry == nullptr) return true;
  const RouteOptions& o = found.entry->options;
  if (o.non_blocking) return true;
  // The route's predicate has the last word: when it says false, the handler is not asked.
  if (o.non_blocking_if) return o.non_blocking_if(r);
  return found.entry->handler->NonBlocking(r);
}

}  // namespace http
