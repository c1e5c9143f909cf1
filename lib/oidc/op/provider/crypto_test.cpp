#include "oidc/op/provider/crypto.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace oidc::op {
namespace {

const std::string kKey(kSymmetricKeySize, '\x2a');

TEST(CryptoTest, AccessTokenRoundTrip) {
  auto token = EncryptAccessToken("token-1", "user:with:colons", kKey);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << "base64url without padding";
  auto back = DecryptAccessToken(*token, kKey);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->first, "token-1");
  EXPECT_EQ(back->second, "user:with:colons");

  auto empty = EncryptToken("", kKey);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(DecryptToken(*empty, kKey).value(), "");
}

TEST(CryptoTest, FreshNonceEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(EncryptToken("same", kKey).value());
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CryptoTest, OnlyGenuineTokensDecrypt) {
  const std::string token = EncryptAccessToken("t", "s", kKey).value();
  auto sealed = Base64URLDecode(token).value();
  // Any changed byte (nonce, ciphertext or tag) is refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto r = DecryptToken(Base64URLEncode(changed), kKey);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidToken));
  }
  const std::string other_key(kSymmetricKeySize, 'x');
  EXPECT_FALSE(DecryptToken(token, other_key).has_value());
  for (const char* bad : {"", "AAAA", "not base64!", "A", "====", "QUJD="}) {
    auto r = DecryptToken(bad, kKey);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidToken));
  }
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
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.raw);
  }
  EXPECT_FALSE(Base64URLDecode("Zg==").has_value()) << "padding is not base64url here";
  EXPECT_EQ(Base64StdDecode("YXBwOnNlY3JldA==").value(), "app:secret");
  EXPECT_FALSE(Base64StdDecode("YXBwOnNlY3JldA").has_value());
  EXPECT_FALSE(Base64StdDecode("-_8=").has_value());
}

}  // namespace
}  // namespace oidc::op
