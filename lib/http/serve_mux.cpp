#include "http/serve_mux.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace http {

std::string CanonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = CleanPath(p);
  // CleanPath drops the trailing slash; a subtree request keeps it.
  if (p.back() == '/' && np != "/") {
    if (p.size() == np.size() + 1 && p.starts_with(np)) return std::string(p);
    np.push_back('/');
  }
  return np;
}

errors::Status ServeMux::Handle(std::string pattern, HandlerPtr handler) {
  if (pattern.empty()) return errors::Fail(errors::New("http: invalid pattern"));
  if (pattern.front() != '/') return errors::Fail(errors::Errorf("http: invalid pattern {}", errors::Quote(pattern)));
  if (!handler) return errors::Fail(errors::New("http: nil handler"));
  std::unique_lock lock(mu_);
  if (exact_.contains(pattern)) return errors::Fail(errors::Errorf("http: multiple registrations for {}", pattern));
  Entry entry{pattern, std::move(handler)};
  if (pattern.back() == '/') {
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const Entry& e) { return e.pattern.size() < entry.pattern.size(); });
    subtrees_.insert(pos, entry);
  }
  exact_.emplace(pattern, std::move(entry));
  return errors::Ok();
}

errors::Status ServeMux::HandleFunc(std::string pattern, HandlerFunc::Func f) {
  return Handle(std::move(pattern), MakeHandler(std::move(f)));
}

const ServeMux::Entry* ServeMux::Find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry& e : subtrees_) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

bool ServeMux::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact_.find(path) != exact_.end()) return false;
  std::string with_slash(path);
  with_slash.push_back('/');
  return exact_.find(with_slash) != exact_.end();
}

std::pair<HandlerPtr, std::string> ServeMux::Match(const Request& r) const {
  std::shared_lock lock(mu_);
  const bool is_connect = r.method == "CONNECT";
  const std::string path = is_connect ? r.url.path : CanonicalRequestPath(r.url.path);

  if (ShouldRedirectToSlash(path)) {
    URL target;
    target.path = path + "/";
    target.raw_query = r.url.raw_query;
    return {RedirectHandler(target.String(), kStatusMovedPermanently), target.path};
  }
  if (!is_connect && path != r.url.path) {
    const Entry* e = Find(path);
    URL target;
    target.path = path;
    target.raw_query = r.url.raw_query;
    return {RedirectHandler(target.String(), kStatusMovedPermanently), e != nullptr ? e->pattern : std::string()};
  }
  if (const Entry* e = Find(path)) return {e->handler, e->pattern};
  return {NotFoundHandler(), std::string()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.request_uri == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(kStatusBadRequest);
    return;
  }
  auto [handler, pattern] = Match(r);
  handler->ServeHTTP(w, r);
}

}  // namespace http
