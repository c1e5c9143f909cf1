/*
 * Runs DecodeHex and ParseDecimal over tables of input and expected result, so a new case is one
 * more row and a failing row prints its input. The digit helpers are checked by static_assert, so
 * a wrong value there stops the build instead of failing a test.
 */
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "strings/hex.hpp"
#include "strings/number.hpp"

namespace strings {
namespace {

using namespace std::string_view_literals;

TEST(Hex, Decodes) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  // An empty text must give an engaged but empty result, not nullopt. The second row needs the sv
  // suffix because its expected bytes start with NUL, where a plain literal would end.
  static constexpr Case kCases[] = {
      {"", ""},
      {"00ff7F", "\x00\xff\x7f"sv},
      {"DeadBeef", "\xde\xad\xbe\xef"},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 00", std::nullopt},
      {"0x00", std::nullopt},
  };
  for (const Case& c : kCases) {
    const auto got = DecodeHex(c.text);
    if (c.want) {
      EXPECT_EQ(got, std::string(*c.want)) << c.text;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
  static_assert(HexDigitValue('a') == 10 && HexDigitValue('F') == 15 && HexDigitValue('9') == 9);
  // '/' and ':' are the ASCII neighbours of '0' and '9', and 'G' follows 'F', so a range bound
  // that is off by one shows up here.
  static_assert(HexDigitValue('G') == -1 && HexDigitValue('/') == -1 && HexDigitValue(':') == -1);
  static_assert(HexByteValue('7', 'f') == 0x7F && HexByteValue('x', '0') == -1);
}

TEST(ParseDecimal, DigitsOnly) {
  struct Case {
    std::string_view text;
    std::expected<std::int64_t, NumberError> want;
  };
  // The last row is a digit outside ASCII: both of its UTF-8 bytes fall outside '0'..'9', so it is
  // a syntax error.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::unexpected(NumberError::kRange)},
      {"99999999999999999999999", std::unexpected(NumberError::kRange)},
      {"", std::unexpected(NumberError::kSyntax)},
      {"-0", std::unexpected(NumberError::kSyntax)},
      {"+1", std::unexpected(NumberError::kSyntax)},
      {" 1", std::unexpected(NumberError::kSyntax)},
      {"1 ", std::unexpected(NumberError::kSyntax)},
      {"0x10", std::unexpected(NumberError::kSyntax)},
      {"1_000", std::unexpected(NumberError::kSyntax)},
      {"١", std::unexpected(NumberError::kSyntax)},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal<std::int64_t>(c.text), c.want) << c.text;
  EXPECT_EQ(ParseDecimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(ParseDecimal<std::uint16_t>("65536"), std::unexpected(NumberError::kRange));
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace strings
