#pragma once

// The metrics setting (metrics.listen in the file,
// HEARTHBRAIDGATE_METRICS_LISTEN in the environment): where `serve` answers
// Prometheus scrapes, on a listener of its own. Empty (the default): no
// listener, and nothing is collected.

#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace config {

// A metrics address that is not host:port.
inline constexpr errors::Sentinel ErrInvalidMetricsListen{"invalid metrics address"};

struct MetricsConfig {
  std::string Listen;  // metrics.listen, METRICS_LISTEN: "127.0.0.1:9464"; empty: off

  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

// Empty, or "host:port": the host an IPv4 address, an IPv6 address in
// brackets, a name (letters, digits, "-", "." and "_") or empty (every
// interface); the port decimal, 0 to 65535 (0 picks a free port). Error, in
// ErrInvalidMetricsListen's chain:
// `invalid metrics address "<text>": want host:port, such as "127.0.0.1:9464"`.
[[nodiscard]] errors::Status ValidateMetricsListen(std::string_view text);

}  // namespace config
