/*
 * Reads the text forms of the login settings: booleans and durations become values, while a scope
 * list is only checked and stays as written. The functions share no state and can be called in any
 * order. Each refusal quotes the whole input and goes through one helper, so callers can test for
 * a single sentinel whatever the cause.
 */
#include "config/login.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "strings/number.hpp"

namespace config {
namespace {

// The finished message is passed as an argument, not as the format, because quoted input may
// contain braces.
errors::Error Invalid(std::string text) { return errors::Wrapf(ErrInvalidLoginSetting, "{}", std::move(text)); }

}  // namespace

errors::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return errors::Fail(Invalid(fmt::format("invalid boolean {}", errors::Quote(text))));
}

errors::Result<std::chrono::seconds> ParseDuration(std::string_view text, std::chrono::seconds minimum,
                                                   std::chrono::seconds maximum) {
  const auto invalid = [&] { return errors::Fail(Invalid(fmt::format("invalid duration {}", errors::Quote(text)))); };
  std::int64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 24 * 3600;
        break;
      default:
        // Zero means that the last character is no unit and stays in the number: "3600" keeps its
        // final digit, and "1w" goes to the number parser whole and fails there.
        unit = 0;
    }
    if (unit != 0) digits.remove_suffix(1);
    if (unit == 0) unit = 1;
  }
  // Refuses a sign and a unit without a number: "-5m" leaves "-5", and "m" leaves nothing.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return invalid();
  const auto parsed = strings::ParseDecimal<std::int64_t>(digits);
  // Too many digits for int64 is still a duration, just out of range.
  if (!parsed && parsed.error() == strings::NumberError::kSyntax) return invalid();
  // A number too large for int64 becomes the largest value, so it ends in the range error below.
  const std::int64_t value = parsed.value_or(INT64_MAX);
  // Dividing first detects an overflow before the multiplication could cause it. "90d" gives 90 *
  // 86400 = 7776000.
  const std::int64_t seconds = value > INT64_MAX / unit ? INT64_MAX : value * unit;
  if (seconds < minimum.count() || seconds > maximum.count()) {
    return errors::Fail(Invalid(
        fmt::format("duration {} is out of range [{}s, {}s]", errors::Quote(text), minimum.count(), maximum.count())));
  }
  return std::chrono::seconds(seconds);
}

errors::Status ValidateUpstreamScopes(std::string_view text) {
  bool openid = false;
  std::size_t start = 0;
  // The "<=" allows one more round at the very end, so empty text and a trailing space both yield
  // an empty token, which is refused.
  while (start <= text.size()) {
    std::size_t space = text.find(' ', start);
    // The last token runs to the end of the text; start then becomes size + 1, which ends the
    // loop.
    if (space == std::string_view::npos) space = text.size();
    const std::string_view token = text.substr(start, space - start);
    // scope-token = 1*( %x21 / %x23-5B / %x5D-7E )
    bool valid = !token.empty();
    for (const char c : token) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || byte > 0x7E || byte == '"' || byte == '\\') valid = false;
    }
    if (!valid) return errors::Fail(Invalid(fmt::format("invalid upstream scopes {}", errors::Quote(text))));
    openid = openid || token == "openid";
    start = space + 1;
  }
  if (!openid) return errors::Fail(Invalid(fmt::format("upstream scopes {} must include openid", errors::Quote(text))));
  return errors::Ok();
}

}  // namespace config
