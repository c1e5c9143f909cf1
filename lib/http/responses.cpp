/*
 * Writes short, complete answers through a ResponseWriter and wraps them as handlers. An answer
 * sets its header fields first, then calls WriteHeader, then writes the body if it has one.
 * NotFound goes through Error and the redirect handler through Redirect, so fields and wording are
 * decided in one place. The prefix-stripping handler answers only the 404 itself and otherwise
 * hands an edited copy of the request to the handler it wraps.
 */
#include "http/responses.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "http/status.hpp"
#include "http/url.hpp"

namespace http {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether `url` names a scheme or a host, so that it must not be resolved
// against the request path. nullopt when it does not parse as a URL at all.
std::optional<bool> HasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  // The scan ends at the first character a scheme cannot hold, so only a colon before that counts:
  // "mailto:x" names a scheme, while "a/b:c" stops at the slash and is relative.
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      return true;
    }
    if (!IsSchemeChar(c, i == 0)) return false;
  }
  return false;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A '%' is copied as it is, which keeps
// escapes already in the URL from being escaped twice.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

class RedirectHandlerImpl final : public Handler {
 public:
  RedirectHandlerImpl(std::string url, int code) : url_(std::move(url)), code_(code) {}
  // url_ is an lvalue, so this picks the string_view overload, which copies it and leaves it whole
  // for the next request.
  void ServeHTTP(ResponseWriter& w, Request& r) override { Redirect(w, r, url_, code_); }

 private:
  std::string url_;
  int code_;
};

class StripPrefixHandler final : public Handler {
 public:
  StripPrefixHandler(std::string prefix, HandlerPtr h) : prefix_(std::move(prefix)), h_(std::move(h)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& p = r.url.path;
    const std::string& rp = r.url.raw_path;
    const bool path_ok = p.size() >= prefix_.size() && p.starts_with(prefix_) && !prefix_.empty();
    // An empty raw_path needs no stripping. Otherwise it must start with the same bytes: for
    // prefix "/api", the raw path "/%61pi/x" is refused although it decodes to "/api/x".
    const bool raw_ok = rp.empty() || (rp.starts_with(prefix_) && !prefix_.empty());
    if (!path_ok || !raw_ok) {
      NotFound(w, r);
      return;
    }
    // p and rp refer to the original request, so they stay intact while the copy is edited. With
    // prefix "/static", "/static/a.css" becomes "/a.css"; with "/static/" it becomes "a.css".
    Request copy = r;
    copy.url.path = p.substr(prefix_.size());
    if (!rp.empty()) copy.url.raw_path = rp.substr(prefix_.size());
    h_->ServeHTTP(w, copy);
  }

 private:
  std::string prefix_;
  HandlerPtr h_;
};

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Header();
  // A length set for some other body would not match the text written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const Request& /*r*/) { Error(w, "404 page not found", kStatusNotFound); }

HandlerPtr NotFoundHandler() {
  return MakeHandler([](ResponseWriter& w, Request& r) { NotFound(w, r); });
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  Redirect(w, r, std::string(url), code);
}

void Redirect(ResponseWriter& w, const Request& r, std::string&& url_in, int code) {
  std::string url = std::move(url_in);
  // Both nullopt and true leave the URL as given. Otherwise "../c?x=1" asked from "/a/b/d" is
  // joined to "/a/b/../c?x=1" and ends as "/a/c?x=1".
  if (auto absolute = HasSchemeOrHost(url); absolute.has_value() && !*absolute) {
    std::string old_path = r.url.path.empty() ? "/" : r.url.path;
    if (url.empty() || url.front() != '/') {
      // Relative: resolve against the directory of the request path.
      url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    }
    // The query is set aside so that CleanPath cannot rewrite slashes and dots inside it, as in
    // "/x?next=/a/../b".
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = url.ends_with('/');
    url = CleanPath(url);
    if (trailing && !url.ends_with('/')) url.push_back('/');
    url += query;
  }
  Header& h = w.Header();
  const bool had_content_type = h.Has("Content-Type");
  // Built before the URL is moved into the Location field.
  std::string body;
  if (!had_content_type && r.method == "GET") {
    constexpr std::string_view kOpen = "<a href=\"";
    constexpr std::string_view kMiddle = "\">";
    constexpr std::string_view kClose = "</a>.\n\n";
    const std::string_view text = StatusText(code);
    body.reserve(kOpen.size() + HTMLEscapedSize(url) + kMiddle.size() + text.size() + kClose.size());
    body += kOpen;
    // Escaping keeps a quote in the URL from ending the href attribute.
    AppendHTMLEscaped(body, url);
    body += kMiddle;
    body += text;
    body += kClose;
  }
  const bool ascii = std::ranges::none_of(url, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  h.SetValue("Location", ascii ? std::move(url) : HexEscapeNonASCII(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!body.empty()) (void)w.WriteOwned(std::move(body));
}

HandlerPtr RedirectHandler(std::string url, int code) {
  return std::make_shared<RedirectHandlerImpl>(std::move(url), code);
}

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return std::make_shared<StripPrefixHandler>(std::move(prefix), std::move(h));
}

}  // namespace http
