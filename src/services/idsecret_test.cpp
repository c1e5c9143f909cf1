/*
 * Checks the hex generator against two kinds of source. Tests through GenerateRandomHex read the
 * operating system's random source, so they can check only length, alphabet and that results
 * differ. Those through GenerateRandomHexFrom pass a captureless lambda, which makes the digits
 * and error texts predictable: one fills the buffer, one fails and one reports a short read.
 */
#include "services/idsecret.hpp"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "errors/errors.hpp"

namespace services {
namespace {

constexpr errors::Sentinel kBroken{"entropy source unavailable"};

bool IsLowerHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(GenerateRandomHex, AnswersTwoLowerCaseDigitsPerByteAndDiffersEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto hex = GenerateRandomHex(32);
    ASSERT_TRUE(hex) << hex.error().Text();
    EXPECT_EQ(hex->size(), 64u);
    EXPECT_TRUE(IsLowerHex(*hex)) << *hex;
    seen.insert(*hex);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(GenerateRandomHex, ZeroBytesIsEmpty) {
  auto hex = GenerateRandomHex(0);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, "");
}

TEST(GenerateRandomHex, LargeRequestIsFilledCompletely) {
  // 65536 bytes give 131072 digits. getrandom may deliver a request this large in pieces, so the
  // read loop has to carry on until the buffer is full.
  auto hex = GenerateRandomHex(1 << 16);
  ASSERT_TRUE(hex) << hex.error().Text();
  EXPECT_EQ(hex->size(), std::size_t{1} << 17);
}

TEST(GenerateRandomHexFrom, WritesHighHalfFirst) {
  auto hex = detail::GenerateRandomHexFrom(
      [](unsigned char* buffer, std::size_t n) -> errors::Result<std::size_t> {
        static constexpr unsigned char kBytes[] = {0x00, 0x0f, 0xa5, 0xf0, 0xff, 0x19};
        // n must not exceed the six bytes of kBytes. 0x0f becomes "0f", keeping its leading zero.
        std::memcpy(buffer, kBytes, n);
        return n;
      },
      6);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, "000fa5f0ff19");
}

TEST(GenerateRandomHexFrom, ReadFailureIsWrappedAndKeepsItsCause) {
  auto hex = detail::GenerateRandomHexFrom(
      [](unsigned char*, std::size_t) -> errors::Result<std::size_t> { return errors::Fail(kBroken); }, 32);
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().Text(), "failed to read from random generator: entropy source unavailable");
  EXPECT_TRUE(errors::Is(hex.error(), kBroken));
}

TEST(GenerateRandomHexFrom, ShortReadNamesTheCounts) {
  // Reports 32 - 29 = 3 bytes without touching the buffer; the count alone makes the call fail.
  auto hex = detail::GenerateRandomHexFrom(
      [](unsigned char*, std::size_t n) -> errors::Result<std::size_t> { return n - 29; }, 32);
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().Text(), "failed to read from random generator (3/32)");
}

}  // namespace
}  // namespace services
