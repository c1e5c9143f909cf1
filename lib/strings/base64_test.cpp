/*
 * Checks the encoder and decoder against each other and against fixed texts. One table pins known
 * pairs in both directions, a second lists texts the decoder must take or refuse under a given
 * alphabet and padding policy, and a loop round-trips growing data through each combination of
 * alphabet and padding. Failures print the text concerned, since the table rows have no names.
 */
#include "strings/base64.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace strings {
namespace {

constexpr auto kStd = Base64Alphabet::kStandard;
constexpr auto kURL = Base64Alphabet::kURL;

TEST(Base64, EncodesRFC4648Vectors) {
  struct Case {
    std::string_view raw, padded, unpadded;
  };
  // The lengths run from 0 to 6, so each remainder modulo 3, and with it each padding length,
  // occurs at least twice.
  static constexpr Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EncodeBase64(c.raw, kStd, true), c.padded) << c.raw;
    EXPECT_EQ(EncodeBase64(c.raw, kStd, false), c.unpadded) << c.raw;
    EXPECT_EQ(DecodeBase64(c.padded, kStd, Base64Padding::kRequired), std::string(c.raw)) << c.padded;
    // Reading standard text with the URL alphabet works here because none of these vectors
    // contains digit 62 or 63.
    EXPECT_EQ(DecodeBase64(c.unpadded, kURL, Base64Padding::kNone), std::string(c.raw)) << c.unpadded;
  }
  // The two alphabets differ in the last two digits only.
  EXPECT_EQ(EncodeBase64("\xfb\xff\xbf", kStd, false), "+/+/");
  // The bits of FB FF BF split into 62, 63, 62, 63, so the output consists solely of the digits
  // that differ.
  EXPECT_EQ(EncodeBase64("\xfb\xff\xbf", kURL, false), "-_-_");
}

// Every byte string has exactly one accepted text: the unused low bits of the
// last digit must be zero, whichever alphabet and padding the reader uses.
TEST(Base64, DecodesOnlyCanonicalTexts) {
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    // nullopt means the text must be refused, which is distinct from "", a successful decode to no
    // bytes.
    std::optional<std::string_view> want;
  };
  // Spare bits worked out: 'h' is 33, binary 100001, and its low four bits are not zero; '9' is
  // 61, binary 111101, and leaves 01 after two bytes, where '8' (60) leaves 00. In "Z=g=" only the
  // last '=' counts as padding, so the count fits but the inner one is refused as a digit.
  static constexpr Case kCases[] = {
      // "Zg" is "f"; "Zh".."Zv" carry the same byte with non-zero spare bits.
      {"Zg", kURL, Base64Padding::kNone, "f"},
      {"Zh", kURL, Base64Padding::kNone, std::nullopt},
      {"Zv", kURL, Base64Padding::kNone, std::nullopt},
      {"Zg==", kStd, Base64Padding::kRequired, "f"},
      {"Zh==", kStd, Base64Padding::kRequired, std::nullopt},
      {"Zm8", kURL, Base64Padding::kNone, "fo"},
      {"Zm9", kURL, Base64Padding::kNone, std::nullopt},
      {"Zm9=", kStd, Base64Padding::kRequired, std::nullopt},
      {"Zm8=", kStd, Base64Padding::kOptional, "fo"},
      {"Zm9", kStd, Base64Padding::kOptional, std::nullopt},
      // Padding policy.
      {"Zg", kStd, Base64Padding::kRequired, std::nullopt},
      {"Zg=", kStd, Base64Padding::kRequired, std::nullopt},
      {"Zg===", kStd, Base64Padding::kRequired, std::nullopt},
      {"Zg==", kURL, Base64Padding::kNone, std::nullopt},
      {"Zg", kStd, Base64Padding::kOptional, "f"},
      {"Zg=", kStd, Base64Padding::kOptional, std::nullopt},
      {"Zm9v=", kStd, Base64Padding::kOptional, std::nullopt},
      {"Zm9v====", kStd, Base64Padding::kOptional, std::nullopt},
      {"====", kStd, Base64Padding::kRequired, std::nullopt},
      {"Z=g=", kStd, Base64Padding::kRequired, std::nullopt},
      // Lengths no encoding has, characters outside the alphabet.
      {"Z", kURL, Base64Padding::kNone, std::nullopt},
      {"Zm9vY", kURL, Base64Padding::kNone, std::nullopt},
      {"-_8", kURL, Base64Padding::kNone, "\xfb\xff"},
      {"-_8=", kStd, Base64Padding::kRequired, std::nullopt},
      {"+/8=", kStd, Base64Padding::kRequired, "\xfb\xff"},
      {"+/8", kURL, Base64Padding::kNone, std::nullopt},
      {"Zm 9v", kStd, Base64Padding::kOptional, std::nullopt},
      {"Zm9v\n", kStd, Base64Padding::kOptional, std::nullopt},
      {"", kStd, Base64Padding::kRequired, ""},
  };
  for (const Case& c : kCases) {
    const auto got = DecodeBase64(c.text, c.alphabet, c.padding);
    if (c.want) {
      // Comparing the optional itself makes an unexpected refusal a plain test failure instead of
      // a read of an empty optional.
      EXPECT_EQ(got, std::string(*c.want)) << c.text;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int i = 0; i < 256; ++i) {
    // Grows the data by one byte a round, from 255 down to 0, so lengths 1 to 256 are tried and
    // the last round holds every byte value, NUL included.
    data.push_back(static_cast<char>(255 - i));
    for (const auto alphabet : {kStd, kURL}) {
      for (const bool pad : {false, true}) {
        const std::string text = EncodeBase64(data, alphabet, pad);
        const auto padding = pad ? Base64Padding::kRequired : Base64Padding::kNone;
        ASSERT_EQ(DecodeBase64(text, alphabet, padding), data) << text;
        // The optional policy has to accept both the padded and the unpadded spelling.
        ASSERT_EQ(DecodeBase64(text, alphabet, Base64Padding::kOptional), data) << text;
      }
    }
  }
}

}  // namespace
}  // namespace strings
