#include "http/forwarded.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace http {
namespace {

constexpr std::string_view kUnixEntry = "unix";
constexpr std::string_view kContextKey = "http.forwarded_client";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  return IsDigit(c) || IsAlpha(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 7239 obfuscated identifiers: "_" 1*(ALPHA / DIGIT / "." / "_" / "-").
bool IsObfuscated(std::string_view s) {
  if (s.size() < 2 || s.front() != '_') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return IsDigit(c) || IsAlpha(c) || c == '.' || c == '_' || c == '-'; });
}

// 1 to 5 digits worth at most 65535, or an obfuscated port.
bool IsPort(std::string_view s) {
  if (IsObfuscated(s)) return true;
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), IsDigit)) return false;
  unsigned value = 0;
  for (const char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// The address and whether the text was IPv6 (an IPv4-mapped address is held
// as IPv4 but was written as IPv6).
struct ParsedIP {
  IPAddress address;
  bool written_v6 = false;
};

std::optional<ParsedIP> ParseIPText(std::string_view text) noexcept {
  // inet_pton wants a terminated string; no address text is longer than the
  // longest IPv6 form with an IPv4 tail.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  // Only the characters of the two forms: inet_pton would stop at a NUL and
  // take the text before it, and callers log what was accepted.
  const auto address_char = [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  };
  if (!std::all_of(text.begin(), text.end(), address_char)) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  ParsedIP parsed;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buffer, parsed.address.bytes.data()) != 1) return std::nullopt;
    return parsed;
  }
  if (::inet_pton(AF_INET6, buffer, parsed.address.bytes.data()) != 1) return std::nullopt;
  parsed.written_v6 = true;
  constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(parsed.address.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(parsed.address.bytes.data(), parsed.address.bytes.data() + 12, 4);
    std::fill(parsed.address.bytes.begin() + 4, parsed.address.bytes.end(), std::uint8_t{0});
  } else {
    parsed.address.v6 = true;
  }
  return parsed;
}

// The host of a server-made peer address ("1.2.3.4:5", "[::1]:5"), zone
// included; empty when it has no such shape.
std::string_view PeerHost(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    const std::size_t close = remote_addr.find(']');
    if (close == std::string_view::npos) return {};
    return remote_addr.substr(1, close - 1);
  }
  const std::size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  return remote_addr.substr(0, colon);
}

// One node of a forwarding chain ("1.2.3.4", "1.2.3.4:80", "::1",
// "[::1]", "[::1]:80"): its address text without brackets or port, and the
// address. nullopt when it is none of these.
struct Node {
  std::string_view host;
  IPAddress address;
};

std::optional<Node> ParseNode(std::string_view s) {
  std::string_view host = s;
  bool bracketed = false;
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
    bracketed = true;
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    const std::size_t colon = s.find(':');
    if (!IsPort(s.substr(colon + 1))) return std::nullopt;
    host = s.substr(0, colon);
  }
  // Brackets hold IPv6 only. Unbracketed, one colon separates an IPv4
  // address from its port and more colons are an IPv6 address without one.
  auto parsed = ParseIPText(host);
  if (!parsed || (bracketed && !parsed->written_v6)) return std::nullopt;
  return Node{host, parsed->address};
}

// The lower-case scheme when `s` is "http" or "https" in any case.
std::string SchemeOf(std::string_view s) {
  if (EqualFold(s, "http")) return "http";
  if (EqualFold(s, "https")) return "https";
  return {};
}

// The outcome of walking a chain from the right.
enum class Walk { kAbsent, kFound, kMalformed };

// X-Forwarded-For: every field's comma-separated nodes, right to left, the
// right-most untrusted one (or the left-most) into `address`.
Walk WalkForwardedFor(const TrustedProxies& trusted, const Header& header, std::string& address) {
  std::size_t trusted_hops = 0;
  std::optional<std::string_view> leftmost;
  for (auto field = header.end(); field != header.begin();) {
    --field;
    if (!EqualFold(field->first, "X-Forwarded-For")) continue;
    std::string_view rest = field->second;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view item = TrimOWS(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (item.empty()) continue;  // empty list elements are allowed (RFC 9110 §5.6.1)
      const auto node = ParseNode(item);
      if (!node) return Walk::kMalformed;
      if (!trusted.Trusts(node->address)) {
        address = std::string(node->host);
        return Walk::kFound;
      }
      if (++trusted_hops > kMaxForwardedHops) return Walk::kMalformed;
      leftmost = node->host;
    }
  }
  if (!leftmost) return Walk::kAbsent;
  address = std::string(*leftmost);
  return Walk::kFound;
}

// One Forwarded element's parameters of interest, as views into the field.
struct Element {
  std::optional<std::string_view> for_node;
  std::optional<std::string_view> proto;
};

// Keeps the last elements of a Forwarded chain: one more than the hops a
// walk may pass, so a walk that runs out of kept elements has passed too
// many anyway.
class ElementTail {
 public:
  void Push(const Element& e) {
    ring_[total_ % ring_.size()] = e;
    ++total_;
  }
  [[nodiscard]] std::size_t Kept() const { return std::min(total_, ring_.size()); }
  [[nodiscard]] bool Complete() const { return total_ <= ring_.size(); }
  // The i-th element from the right, i < Kept().
  [[nodiscard]] const Element& FromRight(std::size_t i) const { return ring_[(total_ - 1 - i) % ring_.size()]; }

 private:
  std::array<Element, kMaxForwardedHops + 1> ring_{};
  std::size_t total_ = 0;
};

std::size_t SkipOWS(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Parses one Forwarded field (RFC 7239 §4) onto `tail`; false when it does
// not follow the grammar. Blanks are tolerated around ";" and "," as senders
// write them. A quoted for= or proto= value holding an escape is refused:
// no address or scheme needs one.
bool ParseForwardedField(std::string_view s, ElementTail& tail) {
  std::size_t i = 0;
  Element element;
  bool any_pair = false;
  for (;;) {
    i = SkipOWS(s, i);
    if (i == s.size() || s[i] == ',') {
      if (any_pair) tail.Push(element);
      element = Element{};
      any_pair = false;
      if (i == s.size()) return true;
      ++i;
      continue;
    }
    if (s[i] == ';') {
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < s.size() && IsTokenChar(s[i])) ++i;
    const std::string_view name = s.substr(name_start, i - name_start);
    if (name.empty() || i == s.size() || s[i] != '=') return false;
    ++i;
    std::string_view value;
    bool escaped = false;
    if (i < s.size() && s[i] == '"') {
      const std::size_t value_start = ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') {
          escaped = true;
          ++i;
          if (i == s.size()) return false;
        }
        ++i;
      }
      if (i == s.size()) return false;  // unterminated
      value = s.substr(value_start, i - value_start);
      ++i;
    } else {
      const std::size_t value_start = i;
      while (i < s.size() && IsTokenChar(s[i])) ++i;
      value = s.substr(value_start, i - value_start);
      if (value.empty()) return false;
    }
    std::optional<std::string_view>* slot = nullptr;
    if (EqualFold(name, "for")) slot = &element.for_node;
    if (EqualFold(name, "proto")) slot = &element.proto;
    if (slot != nullptr) {
      // A parameter occurs at most once per element (RFC 7239 §4).
      if (slot->has_value() || escaped) return false;
      *slot = value;
    }
    any_pair = true;
    i = SkipOWS(s, i);
    if (i < s.size() && s[i] != ';' && s[i] != ',') return false;
  }
}

// Forwarded: the for= nodes right to left, as WalkForwardedFor; `chosen` is
// the element that named the client.
Walk WalkForwarded(const TrustedProxies& trusted, const Header& header, std::string& address, Element& chosen) {
  ElementTail tail;
  bool present = false;
  for (const auto& [name, value] : header) {
    if (!EqualFold(name, "Forwarded")) continue;
    present = true;
    if (!ParseForwardedField(value, tail)) return Walk::kMalformed;
  }
  if (!present || tail.Kept() == 0) return Walk::kAbsent;
  std::size_t trusted_hops = 0;
  for (std::size_t i = 0; i < tail.Kept(); ++i) {
    const Element& e = tail.FromRight(i);
    // A proxy that does not know or will not tell where the request came
    // from ends what can be learnt.
    if (!e.for_node || EqualFold(*e.for_node, "unknown")) {
      chosen = e;
      address.clear();
      return Walk::kFound;
    }
    if (e.for_node->starts_with('_')) {
      std::string_view nodename = *e.for_node;
      const std::size_t colon = nodename.find(':');
      if (colon != std::string_view::npos && !IsPort(nodename.substr(colon + 1))) return Walk::kMalformed;
      nodename = nodename.substr(0, colon);
      if (!IsObfuscated(nodename)) return Walk::kMalformed;
      chosen = e;
      address = std::string(nodename);
      return Walk::kFound;
    }
    const auto node = ParseNode(*e.for_node);
    if (!node) return Walk::kMalformed;
    const bool last = i + 1 == tail.Kept();
    if (trusted.Trusts(node->address)) {
      if (++trusted_hops > kMaxForwardedHops) return Walk::kMalformed;
      // Every node trusted: the left-most is the best there is, provided
      // the tail holds the whole chain.
      if (!last) continue;
      if (!tail.Complete()) return Walk::kMalformed;
    }
    chosen = e;
    address = std::string(node->host);
    return Walk::kFound;
  }
  return Walk::kAbsent;  // not reached: the tail is not empty
}

// The first X-Forwarded-Proto entry of all the fields, when it is a scheme
// we know.
std::string ForwardedProto(const Header& header) {
  for (const auto& [name, value] : header) {
    if (!EqualFold(name, "X-Forwarded-Proto")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = TrimOWS(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!item.empty()) return SchemeOf(item);
    }
  }
  return {};
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) noexcept {
  auto parsed = ParseIPText(text);
  if (!parsed) return std::nullopt;
  return parsed->address;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) noexcept {
  const std::size_t slash = text.find('/');
  auto parsed = ParseIPText(text.substr(0, slash));
  if (!parsed) return std::nullopt;
  const int written_max = parsed->written_v6 ? 128 : 32;
  int bits = written_max;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), IsDigit)) {
      return std::nullopt;
    }
    bits = 0;
    for (const char c : digits) bits = bits * 10 + (c - '0');
    if (bits > written_max) return std::nullopt;
  }
  if (parsed->written_v6 && !parsed->address.v6) {
    // ::ffff:a.b.c.d/n: only the part within the mapped range is IPv4.
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  IPPrefix prefix;
  prefix.base_ = parsed->address;
  prefix.bits_ = bits;
  return prefix;
}

bool IPPrefix::Contains(const IPAddress& address) const noexcept {
  if (address.v6 != base_.v6) return false;
  const auto whole = static_cast<std::size_t>(bits_ / 8);
  if (std::memcmp(address.bytes.data(), base_.bytes.data(), whole) != 0) return false;
  const int rest = bits_ % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (base_.bytes[whole] & mask);
}

errors::Result<TrustedProxies> TrustedProxies::Parse(std::span<const std::string> entries) {
  TrustedProxies trusted;
  for (const std::string& entry : entries) {
    if (entry == kUnixEntry) {
      trusted.unix_ = true;
      continue;
    }
    auto prefix = IPPrefix::Parse(entry);
    if (!prefix) {
      return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidTrustedProxy),
                                        "{} {}: want an IP address, a CIDR range or \"unix\"",
                                        ErrInvalidTrustedProxy.text, errors::Quote(entry)));
    }
    trusted.prefixes_.push_back(*prefix);
  }
  return trusted;
}

bool TrustedProxies::Trusts(const IPAddress& address) const noexcept {
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const IPPrefix& prefix) { return prefix.Contains(address); });
}

bool TrustedProxies::TrustsPeer(std::string_view remote_addr) const noexcept {
  if (remote_addr.empty()) return unix_;
  if (prefixes_.empty()) return false;
  std::string_view host = PeerHost(remote_addr);
  host = host.substr(0, host.find('%'));
  const auto address = ParseIP(host);
  return address && Trusts(*address);
}

std::optional<ForwardedClient> ResolveForwarded(const TrustedProxies& trusted, std::string_view remote_addr,
                                                const Header& header) {
  if (!trusted.TrustsPeer(remote_addr)) return std::nullopt;
  ForwardedClient client;
  Element chosen;
  std::string from_forwarded;
  const Walk forwarded = WalkForwarded(trusted, header, from_forwarded, chosen);
  if (WalkForwardedFor(trusted, header, client.address) != Walk::kFound) {
    if (forwarded == Walk::kFound) {
      client.address = std::move(from_forwarded);
    } else {
      client.address = std::string(PeerHost(remote_addr));
    }
  }
  client.scheme = ForwardedProto(header);
  if (client.scheme.empty() && forwarded == Walk::kFound && chosen.proto) client.scheme = SchemeOf(*chosen.proto);
  return client;
}

context::Context WithForwardedClient(const context::Context& ctx, ForwardedClient client) {
  return ctx.WithValue(std::string(kContextKey), std::move(client));
}

const ForwardedClient* ForwardedClientOf(const context::Context& ctx) {
  return ctx.Value<ForwardedClient>(kContextKey);
}

}  // namespace http
