/*
 * Feeds ParseCryptoKey tables of texts and checks the resulting key byte for byte, or the exact
 * error. The accepted texts are compared with two keys built by plain loops, so the expected
 * values do not depend on any decoder. The rejected texts are mostly a valid text with one thing
 * changed.
 */
#include "config/crypto_key.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// Gives bytes 0x00 to 0x1f. Their base64 form holds no character that differs between the two
// alphabets, so this key cannot tell them apart; HighKey does that.
config::SymmetricKey CountingKey() {
  config::SymmetricKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Bytes 0xfb 0xff 0xff … exercise the two alphabet-specific characters.
config::SymmetricKey HighKey() {
  config::SymmetricKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xfb : 0xff);
  return key;
}

struct Accepted {
  std::string text;
  config::SymmetricKey want;
};

TEST(ParseCryptoKey, AcceptsHexAndBothBase64Alphabets) {
  const Accepted cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", CountingKey()},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", CountingKey()},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", CountingKey()},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", CountingKey()},
  };
  for (const auto& c : cases) {
    auto got = config::ParseCryptoKey(c.text);
    // ASSERT leaves the test on failure, which keeps the next line from dereferencing a result
    // that holds no key.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // 0xfb 0xff 0xff repeated encodes as "+///" (standard) or "-___" (URL-safe).
  std::string standard;
  for (int i = 0; i < 10; ++i) standard += "+///";
  // Ten groups of 3 bytes leave 2 of the 32, 0xfb 0xff: bits 111110 111111 1111 plus two zero bits
  // give values 62, 63 and 60, the last being "8". The text is 43 characters, or 44 with its "=".
  standard += "+/8";
  std::string url;
  for (int i = 0; i < 10; ++i) url += "-___";
  url += "-_8";
  for (const std::string& text : {standard, standard + "=", url, url + "="}) {
    auto got = config::ParseCryptoKey(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, HighKey()) << text;
  }
}

TEST(ParseCryptoKey, RejectsEverythingElse) {
  const std::string hex(64, 'a');
  // CountingKey without padding, 43 characters. The final "8" is 111100, whose low two bits are
  // unused and zero; the "9" put there below is 111101, which sets one of them.
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string cases[] = {
      "",
      hex.substr(1),                                                        // 63 digits
      hex + "a",                                                            // 65 digits
      hex.substr(1) + "g",                                                  // not a hex digit
      " " + hex.substr(1),                                                  // blank inside the length
      hex + "\n",                                                           // trailing newline
      b64.substr(1),                                                        // 42 characters: 31 bytes
      b64 + "A",                                                            // 44 characters without padding: 33 bytes
      b64 + "==",                                                           // too much padding
      "=" + b64,                                                            // padding in front
      b64.substr(0, 42) + "9",                                              // non-zero trailing bits
      b64.substr(0, 10) + "+" + b64.substr(11, 10) + "_" + b64.substr(22),  // mixed alphabets
      b64.substr(0, 42) + "*",                                              // not base64
      std::string(32, 'k'),                                                 // 32 raw characters
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8fIA==",                   // base64 of 34 bytes
  };
  for (const std::string& text : cases) {
    auto got = config::ParseCryptoKey(text);
    ASSERT_FALSE(got.has_value()) << "accepted " << text;
    EXPECT_TRUE(errors::Is(got.error(), config::ErrInvalidCryptoKey));
    // Comparing the whole text also shows that the rejected input is not echoed.
    EXPECT_EQ(got.error().Text(), "invalid crypto key: expected 64 hexadecimal digits or the base64 form of 32 bytes");
  }
}

}  // namespace
