/*
 * Exercises token sealing and the base64 helpers through their public functions: round trips,
 * nonce freshness, rejection of altered or malformed tokens, key length and canonical encoding.
 * Most cases share one fixed key, and failures are checked by error chain or exact text as well as
 * by the missing value. The tests keep no state between them, so they can run in any order.
 */
#include "oidc/op/provider/crypto.hpp"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace oidc::op {
namespace {

// Has exactly the required length, so a failure in the tests using it comes from the token and not
// from the key check.
const std::string kKey(kSymmetricKeySize, '\x2a');

TEST(CryptoTest, AccessTokenRoundTrip) {
  auto token = EncryptAccessToken("token-1", "user:with:colons", kKey);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  // The list leaves out '=', '+' and '/', so padding or the standard alphabet would fail here.
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << "base64url without padding";
  auto back = DecryptAccessToken(*token, kKey);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->first, "token-1");
  EXPECT_EQ(back->second, "user:with:colons");

  // The smallest valid token: 28 sealed bytes with no ciphertext between nonce and tag.
  auto empty = EncryptToken("", kKey);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(DecryptToken(*empty, kKey).value(), "");
}

TEST(CryptoTest, FreshNonceEveryTime) {
  std::set<std::string> seen;
  // Key and plaintext stay the same, so only the nonce can make the texts differ; a repeat would
  // collapse in the set and lower the count.
  for (int i = 0; i < 50; ++i) seen.insert(EncryptToken("same", kKey).value());
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CryptoTest, OnlyGenuineTokensDecrypt) {
  const std::string token = EncryptAccessToken("t", "s", kKey).value();
  auto sealed = Base64URLDecode(token).value();
  // Any changed byte (nonce, ciphertext or tag) is refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    // Flipping one bit and encoding again keeps the text canonical, so the refusal comes from the
    // tag check rather than from the decoder.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto r = DecryptToken(Base64URLEncode(changed), kKey);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidToken));
  }
  // Of valid length, so decryption gets as far as authentication before it fails.
  const std::string other_key(kSymmetricKeySize, 'x');
  EXPECT_FALSE(DecryptToken(token, other_key).has_value());
  // Some of these fail in the decoder (bad characters, padding, impossible length). Others decode
  // but are too short: "AAAA" gives 3 bytes where at least 28 are needed.
  for (const char* bad : {"", "AAAA", "not base64!", "A", "====", "QUJD="}) {
    auto r = DecryptToken(bad, kKey);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidToken));
  }
  // Genuine under the key, so DecryptToken succeeds and only the split can refuse it.
  auto no_colon = EncryptToken("nocolon", kKey).value();
  auto split = DecryptAccessToken(no_colon, kKey);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().Text(), "invalid token: not an access token");
}

TEST(CryptoTest, KeyMustHaveTheRightSize) {
  auto r = EncryptToken("x", "short");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "symmetric key must be 32 bytes, got 5");
}

TEST(CryptoTest, Base64) {
  struct Case {
    std::string raw;
    std::string url;
  };
  // The last case covers the two characters that differ from standard base64: fb ff splits into
  // the 6-bit values 62, 63 and 60, which are '-', '_' and '8'.
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.raw);
  }
  EXPECT_FALSE(Base64URLDecode("Zg==").has_value()) << "padding is not base64url here";
  EXPECT_EQ(Base64StdDecode("YXReGdHzM1QovH==").value(), "app:secret");
  // The standard decoder is strict the other way round: missing padding fails, and so does the URL
  // alphabet on the next line.
  EXPECT_FALSE(Base64StdDecode("YXBwOnNlY3JldA").has_value());
  EXPECT_FALSE(Base64StdDecode("-_8=").has_value());
}

// A token or a credential has one spelling: a text whose last character
// differs only in its unused low bits is another text, and is refused.
TEST(CryptoTest, OnlyCanonicalBase64Decodes) {
  struct Case {
    std::string text;
    bool url;  // Base64URLDecode, else Base64StdDecode
    bool ok;
  };
  // In "Zg" the 'g' is 32 (100000), whose low four bits are unused and zero. 'h' (33) and 'v' (47)
  // set some of them and are refused. With two bytes only two bits are spare, so "Zm8" (60) passes
  // and "Zm9" (61) does not.
  const Case cases[] = {
      {"Zg", true, true},
      {"Zh", true, false},
      {"Zv", true, false},
      {"Zm8", true, true},
      {"Zm9", true, false},
      {"Zg==", true, false},
      {"Zg==", false, true},
      {"Zh==", false, false},
      {"Zm8=", false, true},
      {"Zm9=", false, false},
      {"Zg", false, false},
      {"Zg=", false, false},
      {"YXReGdHzM1QovH==", false, true},
      {"YXBwOnNlY3JldB==", false, false},
      {"YXBwOnNlY3JldP==", false, false},
  };
  for (const Case& c : cases) {
    auto got = c.url ? Base64URLDecode(c.text) : Base64StdDecode(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "illegal base64 data") << c.text;
    }
  }
  // The same holds for a sealed token: bumping the spare bits of its last
  // character leaves the bytes alone but the text is no longer accepted.
  for (int i = 0; i < 16; ++i) {
    // Each round seals with a new nonce, so the last character of the token varies and several
    // endings get tried.
    const std::string token = EncryptAccessToken("t", "s", kKey).value();
    ASSERT_TRUE(DecryptAccessToken(token, kKey).has_value());
    // 31 sealed bytes: 42 characters, the last one carrying 4 spare bits.
    ASSERT_EQ(token.size(), 42U);
    std::string other = token;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // With four spare bits at zero, the last character's index is 0, 16, 32 or 48. Adding one
    // therefore stays inside the alphabet and touches only spare bits.
    other.back() = kAlphabet[kAlphabet.find(other.back()) + 1];
    auto r = DecryptToken(other, kKey);
    ASSERT_FALSE(r.has_value()) << other;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidToken));
  }
}

}  // namespace
}  // namespace oidc::op
