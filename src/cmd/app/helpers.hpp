#pragma once

// Pieces of the `app` commands: filling the client ID and secret, and the
// property lines of their output.

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace cmd::app {

// What `app show` prints instead of a non-empty client secret, unless asked
// for secrets in clear text.
inline constexpr std::string_view kMaskedSecret = "********";

// Draws n random bytes as 2n hexadecimal digits (services::GenerateRandomHex).
using HexGenerator = std::function<errors::Result<std::string>(std::size_t)>;

// The value-filling rule for the client ID and secret:
//   1. a non-empty `current` is answered unchanged, without a prompt;
//   2. when `interactive`, "Enter value for <name>, use an empty value to
//      automatically generate it.\n" is written on `out`, one line is read
//      from `in` and its first blank-separated word answered; the rest of
//      the line is discarded. An empty or blank line, the end of input or a
//      read error falls through to
//   3. `generate(32)`: 64 hexadecimal digits. Its failure is answered as
//      "failed to generate <name>: <cause>".
[[nodiscard]] errors::Result<std::string> generateSecret(bool interactive, std::string_view current,
                                                         std::string_view name, std::istream& in, std::ostream& out,
                                                         const HexGenerator& generate);
// The same with the operating system's random source.
[[nodiscard]] errors::Result<std::string> generateSecret(bool interactive, std::string_view current,
                                                         std::string_view name, std::istream& in, std::ostream& out);

// One property line: `indent` tabs, "- ", "<key>: " when the key is not
// empty, the value and a line feed.
void printProperty(std::ostream& out, std::string_view key, std::string_view value, int indent);

}  // namespace cmd::app
