/*
 * Checks the challenge against known digests, and the random values for alphabet, length and
 * freshness.
 */
#include "oidc/rp/pkce.hpp"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace oidc::rp {
namespace {

using ::testing::MatchesRegex;

TEST(CodeChallengeS256, MatchesTheWorkedExample) {
  // RFC 7636 Appendix B.
  EXPECT_EQ(CodeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(CodeChallengeS256(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(NewCodeVerifier, FreshFortyThreeCharactersOfTheVerifierAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto verifier = NewCodeVerifier();
    ASSERT_TRUE(verifier.has_value()) << verifier.error().Text();
    EXPECT_THAT(*verifier, MatchesRegex("[A-Za-z0-9_-]{43}"));
    // A SHA-256 digest has 32 bytes, so its challenge is as long as a verifier.
    EXPECT_EQ(CodeChallengeS256(*verifier).size(), 43u);
    seen.insert(*verifier);
  }
  // The set drops duplicates, so 64 entries mean that no two draws were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(NewRandomValue, LengthFollowsTheByteCount) {
  // Without padding, n bytes take 8n/6 characters, rounded up: 16 bytes are 128 bits and need 22.
  for (const auto& [bytes, chars] : {std::pair{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}, {64, 86}}) {
    const auto value = NewRandomValue(static_cast<std::size_t>(bytes));
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(value->size(), static_cast<std::size_t>(chars)) << bytes;
  }
}

}  // namespace
}  // namespace oidc::rp
