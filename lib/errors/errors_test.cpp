#include "errors/errors.hpp"

#include <gtest/gtest.h>

namespace {

inline constexpr errors::Sentinel kNotFound{"not found"};
inline constexpr errors::Sentinel kOtherNotFound{"not found"};
inline constexpr errors::Domain kDomain{"test"};

TEST(Errors, SentinelIdentityIsByAddressNotText) {
  errors::Error err = kNotFound;
  EXPECT_EQ(err.Text(), "not found");
  EXPECT_TRUE(errors::Is(err, kNotFound));
  EXPECT_FALSE(errors::Is(err, kOtherNotFound));
  EXPECT_FALSE(errors::Is(errors::New("not found"), kNotFound));
}

TEST(Errors, WrapKeepsCauseReachable) {
  auto err = errors::Wrap("outer", errors::Wrap("failed to insert in DB", kNotFound));
  EXPECT_EQ(err.Text(), "outer: failed to insert in DB: not found");
  EXPECT_TRUE(errors::Is(err, kNotFound));
  ASSERT_TRUE(err.Cause().has_value());
  EXPECT_EQ(err.Cause()->Text(), "failed to insert in DB: not found");
  EXPECT_EQ(err.Identity(), nullptr);
}

TEST(Errors, WrapfPlacesCauseWhereTheFormatSays) {
  errors::Error cause = kNotFound;
  auto err = errors::Wrapf(cause, "no migration found for version {}: {}", 3, cause.Text());
  EXPECT_EQ(err.Text(), "no migration found for version 3: not found");
  EXPECT_TRUE(errors::Is(err, kNotFound));
}

TEST(Errors, CodeIsFoundThroughTheChain) {
  auto err = errors::Wrap("insert client", errors::Error::WithCode("UNIQUE constraint failed", kDomain, 1555));
  EXPECT_EQ(errors::CodeIn(err, kDomain), 1555);
  EXPECT_EQ(errors::CodeIn(errors::New("x"), kDomain), std::nullopt);
}

errors::Status FailsWith(errors::Error err) { return errors::Fail(std::move(err)); }
errors::Result<int> Chain() {
  ERR_TRY(FailsWith(kNotFound));
  return 1;
}

TEST(Errors, TryReturnsEarly) {
  auto r = Chain();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), kNotFound));
}

TEST(Errors, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(errors::Quote("abc"), "\"abc\"");
  EXPECT_EQ(errors::Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(errors::Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(errors::Quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");
  EXPECT_EQ(errors::Quote("\xff"), R"("\xff")");
  EXPECT_EQ(errors::Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(errors::Quote(""), "\"\"");
}

TEST(Errors, FormatsThroughFmt) { EXPECT_EQ(fmt::format("[{}]", errors::Error(kNotFound)), "[not found]"); }

}  // namespace
