/*
 * Decides whether a metrics address has the form host:port, without resolving the name or opening
 * a socket. The text is split once, at its last colon, and both halves must pass their own check.
 * Every refusal gives the same message.
 */
#include "config/metrics.hpp"

#include <arpa/inet.h>

#include <string>

namespace config {

namespace {

bool IsPort(std::string_view text) {
  // Five digits are at most 99999, so the sum cannot overflow. Longer texts are refused even when
  // the extra digits are leading zeros.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool IsName(std::string_view text) {
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsHost(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    // The shortest bracketed host has one character inside, so "[]" stops here.
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  // An IPv4 address passes as a name, since digits and dots are allowed; its numbers are not
  // checked.
  return IsName(host);
}

}  // namespace

errors::Status ValidateMetricsListen(std::string_view text) {
  if (text.empty()) return errors::Ok();
  // The port follows the last colon; an IPv6 host has its colons inside
  // brackets, so a bare one ("::1:9464") is refused as a name.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && IsPort(text.substr(colon + 1)) && IsHost(text.substr(0, colon))) {
    return errors::Ok();
  }
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidMetricsListen),
                                    "{} {}: want host:port, such as \"127.0.0.1:9464\"", ErrInvalidMetricsListen.text,
                                    errors::Quote(text)));
}

}  // namespace config
