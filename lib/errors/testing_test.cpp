/*
 * Checks the GoogleTest matchers for errors and results from three sides: which values they
 * accept, how they explain a mismatch and how they describe themselves. The constant results near
 * the top are shared by the tests and cover a value, a wrapped sentinel, an OK status and a plain
 * failure. Explain runs a matcher on a value it should reject and returns the explanation, which
 * the tests compare word for word.
 */
#include "errors/testing.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOk;
using errors::testing::IsOkAndHolds;
using errors::testing::IsSentinel;
using ::testing::DescribeMatcher;
using ::testing::ElementsAre;
using ::testing::ExplainMatchResult;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

inline constexpr errors::Sentinel kNotFound{"not found"};
inline constexpr errors::Sentinel kOtherNotFound{"not found"};

const errors::Result<int> kValue = 3;
// Holds kNotFound one level down, so IsErr(kNotFound) accepts it and IsSentinel(kNotFound) does
// not.
const errors::Result<int> kWrapped = errors::Fail(errors::Wrap("failed to get", kNotFound));
const errors::Status kOk = errors::Ok();
const errors::Status kFailed = errors::Fail(errors::New("boom"));

// The text a matcher gives when it rejects `value`.
template <class M, class V>
std::string Explain(const M& matcher, const V& value) {
  ::testing::StringMatchResultListener listener;
  // Calling Explain is also a check of its own: a matcher that accepts the value records a test
  // failure here.
  EXPECT_FALSE(ExplainMatchResult(matcher, value, &listener));
  return listener.str();
}

TEST(ErrorsTesting, IsOkMatchesValuesAndStatuses) {
  EXPECT_THAT(kValue, IsOk());
  EXPECT_THAT(kOk, IsOk());
  EXPECT_THAT(kWrapped, Not(IsOk()));
  EXPECT_THAT(kFailed, Not(IsOk()));
  EXPECT_EQ(Explain(IsOk(), kWrapped), "which is an error: failed to get: not found");
  // The matcher works for several types, so the type to describe it for has to be spelled out.
  EXPECT_EQ(DescribeMatcher<errors::Status>(IsOk()), "is OK");
  EXPECT_EQ(DescribeMatcher<errors::Status>(IsOk(), /*negation=*/true), "is an error");
}

TEST(ErrorsTesting, IsErrComparesIdentityThroughTheChain) {
  EXPECT_THAT(kWrapped, IsErr(kNotFound));
  EXPECT_THAT(kWrapped.error(), IsErr(kNotFound));
  EXPECT_THAT(errors::Error(kNotFound), IsErr(kNotFound));
  // Same text, another sentinel; and a fresh error with the sentinel's text.
  EXPECT_THAT(kWrapped, Not(IsErr(kOtherNotFound)));
  EXPECT_THAT(errors::New("not found"), Not(IsErr(kNotFound)));
  EXPECT_EQ(Explain(IsErr(kNotFound), kValue), "which is OK");
  EXPECT_EQ(Explain(IsErr(kOtherNotFound), kWrapped), "which is the error \"failed to get: not found\"");
  EXPECT_EQ(DescribeMatcher<errors::Error>(IsErr(kNotFound)), "is the sentinel \"not found\" (by identity)");
}

TEST(ErrorsTesting, IsSentinelRefusesTheSentinelWrapped) {
  const errors::Result<int> bare = errors::Fail(kNotFound);
  EXPECT_THAT(bare, IsSentinel(kNotFound));
  EXPECT_THAT(bare, Not(IsSentinel(kOtherNotFound)));
  EXPECT_THAT(kWrapped, Not(IsSentinel(kNotFound)));
  EXPECT_THAT(kValue, Not(IsSentinel(kNotFound)));
  // The suffix after the comma appears only when the sentinel is in the chain but is not the error
  // itself; it tells this case apart from a different sentinel.
  EXPECT_EQ(Explain(IsSentinel(kNotFound), kWrapped),
            "which is the error \"failed to get: not found\", that sentinel wrapped");
  EXPECT_EQ(DescribeMatcher<errors::Error>(IsSentinel(kNotFound)),
            "is the sentinel \"not found\" (by identity, unwrapped)");
}

TEST(ErrorsTesting, HasErrTextComparesTheWholeTextExactly) {
  EXPECT_THAT(kWrapped, HasErrText("failed to get: not found"));
  EXPECT_THAT(kWrapped, HasErrText(std::string("failed to get: not found")));
  EXPECT_THAT(kFailed.error(), HasErrText("boom"));
  EXPECT_THAT(kWrapped, Not(HasErrText("failed to get")));
  EXPECT_THAT(kWrapped, Not(HasErrText("Failed to get: not found")));
  EXPECT_THAT(kWrapped, HasErrText(StartsWith("failed to ")));
  // An OK result has no text: neither a match nor an empty string.
  EXPECT_THAT(kOk, Not(HasErrText("")));
  // HasSubstr("") accepts every string, so only the check for a held error can cause the rejection
  // here.
  EXPECT_THAT(kOk, Not(HasErrText(HasSubstr(""))));
  EXPECT_EQ(Explain(HasErrText("boom"), kValue), "which is OK");
  EXPECT_EQ(Explain(HasErrText("boom"), kWrapped), "whose text is \"failed to get: not found\"");
  EXPECT_EQ(DescribeMatcher<errors::Status>(HasErrText("boom")), "is an error whose text is equal to \"boom\"");
}

TEST(ErrorsTesting, IsOkAndHoldsAppliesTheInnerMatcherToTheValue) {
  EXPECT_THAT(kValue, IsOkAndHolds(3));
  EXPECT_THAT(kValue, Not(IsOkAndHolds(4)));
  EXPECT_THAT(kWrapped, Not(IsOkAndHolds(3)));
  const errors::Result<std::vector<std::string>> names = std::vector<std::string>{"a", "b"};
  EXPECT_THAT(names, IsOkAndHolds(ElementsAre("a", "b")));
  EXPECT_EQ(Explain(IsOkAndHolds(3), kWrapped), "which is an error: failed to get: not found");
  // The inner equality matcher adds no explanation of its own, so the text ends after the printed
  // value, with no trailing comma.
  EXPECT_EQ(Explain(IsOkAndHolds(4), kValue), "which is OK and holds 3");
  // IsOkAndHolds returns an object that turns into a matcher only by conversion; naming the target
  // type here fixes the result type it is built for.
  const Matcher<const errors::Result<int>&> holds_three = IsOkAndHolds(3);
  EXPECT_EQ(DescribeMatcher<const errors::Result<int>&>(holds_three), "is OK and holds a value that is equal to 3");
}

}  // namespace
