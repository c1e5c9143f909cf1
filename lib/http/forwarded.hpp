#pragma once

// Who a request is really from when it reached the server through reverse
// proxies: the client address and scheme that the proxies pass on in
// X-Forwarded-For / X-Forwarded-Proto (the common convention) or in
// Forwarded (RFC 7239).
//
// Those fields are only as honest as whoever wrote them, so they count only
// when the immediate peer is a proxy the operator trusts (TrustedProxies),
// and then only up to the first address that is not itself a trusted proxy:
// each proxy appends the address it received the request from, so the
// right-most untrusted entry is the last one a trusted proxy vouches for,
// and anything left of it may be the client's own invention.
//
//   trusted: 10.0.0.0/8, unix
//   peer "" (Unix socket), X-Forwarded-For: 1.2.3.4, 198.51.100.7, 10.0.0.5
//     -> client 198.51.100.7 (10.0.0.5 is a trusted hop; 1.2.3.4 is unverified)
//
// Malformed values are ignored (the field counts as absent), never trusted
// in part; the work on a field is linear in its size and the hops walked are
// bounded (kMaxForwardedHops).
//
// Thread-safety: TrustedProxies is immutable once parsed; every function here
// is safe for concurrent use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/header.hpp"

namespace http {

// An IPv4 or IPv6 address in network byte order. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is held as the IPv4 address, so that either form matches
// an IPv4 range.
struct IPAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// The dotted-quad or RFC 4291 text of an address, nothing around it: no
// brackets, no port, no zone ("%eth0"). nullopt for anything else.
[[nodiscard]] std::optional<IPAddress> ParseIP(std::string_view text) noexcept;

// A range of addresses: "10.0.0.0/8", "2001:db8::/32"; a bare address is the
// range of that address alone (/32, /128). Bits beyond the prefix length are
// ignored ("10.1.2.3/8" is 10.0.0.0/8).
class IPPrefix {
 public:
  // nullopt unless `text` is an address, optionally followed by "/" and a
  // decimal prefix length of at most 32 (IPv4) or 128 (IPv6).
  [[nodiscard]] static std::optional<IPPrefix> Parse(std::string_view text) noexcept;

  [[nodiscard]] bool Contains(const IPAddress& address) const noexcept;

 private:
  IPAddress base_;
  int bits_ = 0;
};

// A trusted-proxy entry that is neither an address, a range nor "unix".
inline constexpr errors::Sentinel ErrInvalidTrustedProxy{"invalid trusted proxy"};

// The peers whose forwarding fields are believed.
class TrustedProxies {
 public:
  // Trusts nobody.
  TrustedProxies() = default;

  // Each entry an IPPrefix text or the word "unix" (every peer without an
  // address: those of a Unix-socket listener). Fails on the first other
  // entry with ErrInvalidTrustedProxy:
  //   invalid trusted proxy "x": want an IP address, a CIDR range or "unix"
  [[nodiscard]] static errors::Result<TrustedProxies> Parse(std::span<const std::string> entries);

  // True when nobody is trusted.
  [[nodiscard]] bool Empty() const noexcept { return !unix_ && prefixes_.empty(); }
  [[nodiscard]] bool Trusts(const IPAddress& address) const noexcept;
  // Whether the peer at `remote_addr` is trusted; the form is that of
  // Request::remote_addr ("host:port", "[v6]:port", "" for a peer without an
  // address). A zone on an IPv6 peer is ignored.
  [[nodiscard]] bool TrustsPeer(std::string_view remote_addr) const noexcept;

 private:
  std::vector<IPPrefix> prefixes_;
  bool unix_ = false;
};

// The trusted hops walked over in one field before it is given up as
// malformed: far beyond any real chain of proxies.
inline constexpr std::size_t kMaxForwardedHops = 64;

// The client of a request from a trusted peer.
struct ForwardedClient {
  // The client's address: the right-most X-Forwarded-For entry (all those
  // fields joined in order) that is not a trusted proxy, or the left-most
  // when all are; without a usable X-Forwarded-For, the same walk over the
  // for= parameters of the Forwarded elements (an "unknown" or obfuscated
  // node, or an element without for=, ends the walk as the client); without
  // either, the peer's own host. An IPv6 address without brackets or port.
  // Empty when nothing names an address (a Unix-socket peer that forwarded
  // nothing, or an "unknown" node).
  std::string address;
  // "http" or "https": the first X-Forwarded-Proto entry, else the proto= of
  // the Forwarded element that named the client; empty when neither says.
  std::string scheme;

  friend bool operator==(const ForwardedClient&, const ForwardedClient&) = default;
};

// The client of a request from the peer at `remote_addr` with fields
// `header`; nullopt when the peer is not trusted (its fields are then
// meaningless and must be ignored).
[[nodiscard]] std::optional<ForwardedClient> ResolveForwarded(const TrustedProxies& trusted,
                                                              std::string_view remote_addr, const Header& header);

// A child of `ctx` carrying `client`, for the handlers of the request.
[[nodiscard]] context::Context WithForwardedClient(const context::Context& ctx, ForwardedClient client);
// The client attached by WithForwardedClient, or null when there is none.
[[nodiscard]] const ForwardedClient* ForwardedClientOf(const context::Context& ctx);

}  // namespace http
