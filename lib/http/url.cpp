/*
 * Turns request targets into URL values and back, and holds the escaping, path cleaning, query and
 * host:port helpers that go with them. ParseRequestURI splits off scheme and authority and leaves
 * the rest to SetPathAndQuery, which stores a decoded path and, when re-escaping would not
 * reproduce the received text, that text as raw_path. EscapedPath and String later use raw_path
 * only while it still matches the path. Boost.URL does the percent coding and authority parsing,
 * and its failures are reworded by URLError. The query stays encoded in the URL until ParseQuery
 * splits it into Values.
 */
#include "http/url.hpp"

#include <algorithm>

#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/error.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>

#include "strings/strings.hpp"

namespace http {
namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

// The bytes each encoding leaves as they are; everything else becomes %XX
// (upper-case hex), and a query component writes a space as '+'.
constexpr grammar::lut_chars kQueryChars = grammar::lut_chars(grammar::alnum_chars) + "-_.~";
// Each set extends the one before. A slash, comma or semicolon is escaped inside a single segment
// but kept in a whole path, where it may be a separator.
constexpr grammar::lut_chars kSegmentChars = kQueryChars + "$&+:=@";
constexpr grammar::lut_chars kPathChars = kSegmentChars + ",/;";
// What a path received from a client may hold unescaped and still be kept as
// its escaped form: the path bytes plus the remaining reserved characters.
constexpr grammar::lut_chars kReceivedPathChars = kPathChars + "!'()*[]%";
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
constexpr grammar::lut_chars kSchemeChars = grammar::lut_chars(grammar::alnum_chars) + "+-.";

constexpr std::string_view kInvalidURI = "invalid URI for request";

// Our text for a failure Boost.URL reports on `input`. A malformed escape
// names the escape itself, as far as it goes: `invalid URL escape "%zz"`;
// any other failure is a request-target we do not take.
errors::Error URLError(std::string_view input, boost::system::error_code ec) {
  // The error code tells that an escape is bad but not which one, so the input is scanned again
  // for the first '%' without two hex digits after it. For "a%20b%2" the scan skips "%20" and
  // reports "%2", cut short by the end of the input.
  if (ec == urls::error::bad_pct_hexdig || ec == urls::error::incomplete_encoding) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '%') continue;
      if (i + 2 < input.size() && grammar::hexdig_chars(input[i + 1]) && grammar::hexdig_chars(input[i + 2])) {
        i += 2;
        continue;
      }
      return errors::Errorf("invalid URL escape {}", errors::Quote(input.substr(i, 3)));
    }
  }
  return errors::New(std::string(kInvalidURI));
}

// With `space_as_plus`, `keep` must not hold '+': a literal plus then becomes %2B and can be told
// from an encoded space.
std::string Escape(std::string_view s, const grammar::lut_chars& keep, bool space_as_plus = false) {
  urls::encoding_opts opts;
  opts.space_as_plus = space_as_plus;
  return urls::encode(s, keep, opts);
}

errors::Result<std::string> Unescape(std::string_view s, bool plus_as_space) {
  // Most query values and paths hold nothing to decode. One search per byte
  // value: find_first_of with a set of two calls memchr over the set for
  // every byte of `s`, which made a 1 MiB form value cost milliseconds.
  const bool plain = s.find('%') == std::string_view::npos && (!plus_as_space || s.find('+') == std::string_view::npos);
  if (plain) return std::string(s);
  // Checks every escape up front, so the decoding below works on valid input. "a+b%20c" gives "a b
  // c" with `plus_as_space` and "a+b c" without.
  const auto valid = urls::make_pct_string_view(s);
  if (!valid) return errors::Fail(URLError(s, valid.error()));
  urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  return valid->decode(opts);
}

// Encodes straight onto the end of `out`, which spares Values::Encode a temporary string for each
// key and value.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  urls::encode(s, kQueryChars, opts, urls::string_token::append_to(out));
}

// True for an empty string as well: the search then returns the end at once.
bool AllIn(std::string_view s, const grammar::lut_chars& chars) {
  return grammar::find_if_not(s.data(), s.data() + s.size(), chars) == s.data() + s.size();
}

}  // namespace

// raw_path is a hint that must still agree with `path`. With raw_path "/a%2Fb" and path "/a/b" the
// received form is returned; if a caller has since set path to "/c", the stale hint fails the
// comparison and "/c" is escaped afresh.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && AllIn(raw_path, kReceivedPathChars)) {
    auto decoded = Unescape(raw_path, false);
    if (decoded && *decoded == path) return raw_path;
  }
  // '*' is not among the path bytes, so Escape would turn the server-wide target into "%2A".
  if (path == "*") return "*";
  return Escape(path, kPathChars);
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
  // Without the slash a relative path would run into the host: host "h" and path "a" must give
  // "//h/a", not "//ha".
  if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
  if (out.empty()) {
    // A first segment with a colon would read as a scheme.
    std::string_view first = std::string_view(p).substr(0, p.find('/'));
    // Reached with neither scheme nor host written. "a:b/c" becomes "./a:b/c", while "a/b:c" stays
    // as it is, since its colon comes after the first slash.
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  out += p;
  // The query is already encoded and is copied as it is. An empty one leaves no trace, so "/a?" is
  // written back as "/a".
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

namespace {

// Fills path, raw_path and raw_query from "path?query".
errors::Status SetPathAndQuery(URL& u, std::string_view rest) {
  // Splits at the first '?', so later ones belong to the query: "/a?b?c" gives path "/a" and query
  // "b?c".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Most paths hold no escape: they are their own decoding, and they are
  // kept as received only when we would have escaped some byte of them.
  if (rest.find('%') == std::string_view::npos) {
    u.path = std::string(rest);
    if (!AllIn(rest, kPathChars)) u.raw_path = u.path;
    return errors::Ok();
  }
  auto decoded = Unescape(rest, false);
  if (!decoded) return errors::Fail(std::move(decoded).error());
  u.path = std::move(*decoded);
  // Keeps the received form when our own escaping would differ. "/a%2Fb" decodes to "/a/b", which
  // escapes to itself, so the original must be stored or the escaped slash is lost. "/a%20b" comes
  // back unchanged and needs no raw_path.
  if (Escape(u.path, kPathChars) != rest) u.raw_path = std::string(rest);
  return errors::Ok();
}

bool HasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without the cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

// Takes four forms: "*", a path starting with '/', an absolute URI, and, when `connect` is set, a
// bare authority such as "example.com:443". The control character check comes before all of them,
// so no part of the result can hold a CR or LF taken literally from the target.
errors::Result<URL> ParseRequestURI(std::string_view target, bool connect) {
  URL u;
  if (HasCTL(target)) return errors::Fail(errors::New("invalid control character in URL"));
  if (target == "*") {
    u.path = "*";
    return u;
  }
  if (target.empty()) return errors::Fail(errors::New("empty url"));
  // A leading slash settles it: "//h/p" is a path here, not a host followed by a path.
  if (target.front() == '/') {
    ERR_TRY(SetPathAndQuery(u, target));
    return u;
  }
  std::string_view rest = target;
  // A CONNECT target has no scheme. Looking for one would take the host in "example.com:443" for
  // it.
  if (!connect) {
    const std::size_t colon = rest.find(':');
    // The first byte is checked apart from the rest because kSchemeChars also admits digits and
    // signs, which may not begin a scheme. A colon further on, as in "a/b:c", fails because of the
    // slash before it.
    if (colon == 0 || colon == std::string_view::npos || !grammar::alpha_chars(rest.front()) ||
        !AllIn(rest.substr(0, colon), kSchemeChars)) {
      return errors::Fail(errors::New(std::string(kInvalidURI)));
    }
    u.scheme = strings::ToLowerAscii(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with('/')) return errors::Fail(errors::New(std::string(kInvalidURI)));
    // A single slash means there is no authority: "http:/p" gives path "/p" and an empty host.
    if (!rest.starts_with("//")) {
      ERR_TRY(SetPathAndQuery(u, rest));
      return u;
    }
    rest.remove_prefix(2);
  }
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority_text = rest.substr(0, end);
  const auto authority = urls::parse_authority(authority_text);
  if (!authority) return errors::Fail(URLError(authority_text, authority.error()));
  // Takes host and port alone, so user information is dropped: "user@h:80" is stored as "h:80".
  u.host = std::string(authority->encoded_host_and_port());
  if (end != std::string_view::npos) ERR_TRY(SetPathAndQuery(u, rest.substr(end)));
  return u;
}

// Works on the text alone, in one pass, with `out` holding the cleaned path so far. "/a/../../b"
// gives "/b", because the root has no parent; "a/../../b" gives "../b". Repeated and trailing
// slashes disappear, since a separator is written just before a following element.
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
      // Reading path[i + 1] is within bounds: a dot at the very end was taken by the branch above.
      i += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element, but not past `dotdot`. For "/a/b", `cut`
        // goes from 3 to 2 and leaves "/a"; for "/a" it stays at 1 and leaves the root.
        std::size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the limit past this "..", so that a further ".." is appended instead of removing
        // it: "../.." stays "../..".
        dotdot = out.size();
      }
    } else {
      // A rooted `out` of length 1 is the root slash itself, which already separates; an empty
      // relative one needs no separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  // A relative path whose elements cancel out, such as "a/..", ends up empty and stands for the
  // current directory.
  if (out.empty()) return ".";
  return out;
}

errors::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
// For one segment, so "a/b" becomes "a%2Fb"; EscapePath below keeps the slash as a separator.
std::string PathEscape(std::string_view s) { return Escape(s, kSegmentChars); }
std::string EscapePath(std::string_view path) { return Escape(path, kPathChars); }
errors::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
// "a b+c" becomes "a+b%2Bc", which QueryUnescape turns back into the original.
std::string QueryEscape(std::string_view s) { return Escape(s, kQueryChars, true); }

std::size_t HTMLEscapedSize(std::string_view s) {
  std::size_t n = s.size();
  for (char c : s) {
    switch (c) {
      case '&':
      case '<':
      case '>':
        n += 3;
        break;
      case '"':
      case '\'':
        n += 4;
        break;
      default:
        break;
    }
  }
  return n;
}

// Goes through the input once, so the '&' of a replacement is not escaped again. Input that is
// already escaped does gain a level: "&lt;" becomes "&amp;lt;".
void AppendHTMLEscaped(std::string& out, std::string_view s) {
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
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(HTMLEscapedSize(s));
  AppendHTMLEscaped(out, s);
  return out;
}

// Returns the first value in entry order. A missing key and an empty value look the same here; Has
// tells them apart.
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
  // Removes every entry of the key before adding the new one, which therefore moves to the end.
  // The key must be moved from after this call, not before.
  Del(key);
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

// Sorts pointers, so the strings are not copied and the entries keep their own order. The sort is
// stable, so values of one key stay in the order added: b=2, a=1, b=1 gives "a=1&b=2&b=1".
std::string Values::Encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out;
  for (const Entry* e : sorted) {
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, e->first);
    out.push_back('=');
    AppendQueryEscaped(out, e->second);
  }
  return out;
}

// A bad pair is skipped and the rest are still read, so the result can be partial. `first_error`
// may be null; otherwise it receives the first problem, and an error it already holds is kept.
Values ParseQuery(std::string_view query, std::optional<errors::Error>* first_error) {
  Values out;
  auto note = [&](errors::Error err) {
    if (first_error != nullptr && !first_error->has_value()) *first_error = std::move(err);
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Tested before decoding, so an escaped %3B is accepted as data while a literal ';' rejects
    // its whole pair.
    if (pair.find(';') != std::string_view::npos) {
      note(errors::New("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first '=': "a=b=c" gives "a" and "b=c". A pair without one, such as "a", has
    // an empty value.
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

// Divides at the last colon and removes the brackets around an IPv6 host: "[::1]:80" gives "::1"
// and "80". The port is not checked, and either side may be empty: ":80" and "h:" both succeed.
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
    // The closing bracket must stand right before the last colon. "[::1]:80:1" has a colon after
    // the bracket but a later one too, hence too many; in "[::1]80" the last colon lies inside the
    // brackets, so the port is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches below start past the one bracket pair already accepted, so that any further
    // bracket is an error. Without brackets both start at 0.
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

// Reverses SplitHostPort: "::1" and "80" give "[::1]:80". Pass the host without brackets, because
// its colons alone decide, and "[::1]" would be wrapped a second time.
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
