#include "http/url.hpp"

#include <algorithm>

namespace http {
namespace {

enum class Mode { kPath, kPathSegment, kQueryComponent };

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent:
          return true;
      }
      return true;
    default:
      return true;
  }
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

errors::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return errors::Fail(errors::Errorf("invalid URL escape {}", errors::Quote(bad)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether `s` is an acceptable escaped form of a path as received.
bool ValidEncodedPath(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty()) {
    out += "//";
    out += host;
  }
  std::string p = EscapedPath();
  if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
  if (out.empty()) {
    // A first segment with a colon would read as a scheme.
    std::string_view first = std::string_view(p).substr(0, p.find('/'));
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  out += p;
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

namespace {

// Fills path, raw_path and raw_query from "path?query".
errors::Status SetPathAndQuery(URL& u, std::string_view rest) {
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = Unescape(rest, Mode::kPath);
  if (!decoded) return errors::Fail(decoded.error());
  u.path = std::move(*decoded);
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return errors::Ok();
}

bool HasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

errors::Result<URL> ParseRequestURI(std::string_view target, bool connect) {
  URL u;
  if (HasCTL(target)) return errors::Fail(errors::New("invalid control character in URL"));
  if (target == "*") {
    u.path = "*";
    return u;
  }
  if (target.empty()) return errors::Fail(errors::New("empty url"));
  if (target.front() == '/') {
    ERR_TRY(SetPathAndQuery(u, target));
    return u;
  }
  std::string_view rest = target;
  if (!connect) {
    // scheme ":" hier-part, where the scheme is ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
    std::size_t colon = 0;
    while (colon < rest.size() && rest[colon] != ':') {
      char c = rest[colon];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && !(colon > 0 && other)) return errors::Fail(errors::New("invalid URI for request"));
      ++colon;
    }
    if (colon == 0 || colon == rest.size()) return errors::Fail(errors::New("invalid URI for request"));
    u.scheme = std::string(rest.substr(0, colon));
    for (char& c : u.scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with('/')) return errors::Fail(errors::New("invalid URI for request"));
    if (!rest.starts_with("//")) {
      ERR_TRY(SetPathAndQuery(u, rest));
      return u;
    }
    rest.remove_prefix(2);
  }
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.host = std::string(authority);
  if (end != std::string_view::npos) ERR_TRY(SetPathAndQuery(u, rest.substr(end)));
  return u;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` that ".." may not remove (the root, or leading ".."s of a
  // relative path).
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        std::size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

errors::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }
errors::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

void Values::Add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }

void Values::Set(std::string key, std::string value) {
  Del(key);
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

std::string Values::Encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out;
  for (const Entry* e : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(e->first);
    out.push_back('=');
    out += QueryEscape(e->second);
  }
  return out;
}

Values ParseQuery(std::string_view query, std::optional<errors::Error>* first_error) {
  Values out;
  auto note = [&](errors::Error err) {
    if (first_error != nullptr && !first_error->has_value()) *first_error = std::move(err);
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(errors::New("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    if (hostport.empty()) return errors::Fail(errors::New(std::string(why)));
    return errors::Fail(errors::Errorf("address {}: {}", hostport, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace http
