/*
 * Checks error values from construction through to the propagation macros: identity, wrapping,
 * marking, numeric codes, errno texts, quoting and fmt output. The tests share two sentinels with
 * equal text and a private code domain, so a match by text or in the wrong domain would show up as
 * a failure. The ERR_ macros expand to return statements, so small functions returning a Result or
 * Status host them, and the tests inspect what those functions hand back.
 */
#include "errors/errors.hpp"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

inline constexpr errors::Sentinel kNotFound{"not found"};
// Same text as kNotFound, so only the address can tell the two apart.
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
  // Pass a copy of cause, not std::move(cause): argument evaluation order is unspecified, so a
  // move could empty it before cause.Text() runs.
  auto err = errors::Wrapf(cause, "no migration found for version {}: {}", 3, cause.Text());
  EXPECT_EQ(err.Text(), "no migration found for version 3: not found");
  EXPECT_TRUE(errors::Is(err, kNotFound));
}

TEST(Errors, CodeIsFoundThroughTheChain) {
  auto err = errors::Wrap("insert client", errors::Error::WithCode("UNIQUE constraint failed", kDomain, 1555));
  EXPECT_EQ(errors::CodeIn(err, kDomain), 1555);
  EXPECT_EQ(errors::CodeIn(errors::New("x"), kDomain), std::nullopt);
}

TEST(Errors, MarkAddsAClassAndKeepsTextSentinelsAndCodes) {
  const auto coded = errors::Error::WithCode("unable to open database file", kDomain, 14);
  const auto marked = errors::Mark(kNotFound, errors::Wrap("open", coded));
  EXPECT_EQ(marked.Text(), "open: unable to open database file");
  EXPECT_TRUE(errors::Is(marked, kNotFound));
  // The mark is a new outermost node, so Identity() finds the sentinel without walking the chain;
  // Wrap's nodes have none.
  EXPECT_EQ(marked.Identity(), &kNotFound);
  EXPECT_EQ(errors::CodeIn(marked, kDomain), 14) << "the cause's code stays reachable";
  ASSERT_TRUE(marked.Cause().has_value());
  EXPECT_EQ(marked.Cause()->Text(), "open: unable to open database file");

  // Marked twice, both classes hold; wrapping keeps them.
  const auto twice = errors::Wrap("lookup", errors::Mark(kOtherNotFound, marked));
  EXPECT_EQ(twice.Text(), "lookup: open: unable to open database file");
  EXPECT_TRUE(errors::Is(twice, kNotFound));
  EXPECT_TRUE(errors::Is(twice, kOtherNotFound));
  EXPECT_FALSE(errors::Is(coded, kNotFound)) << "the original is unchanged";
}

errors::Status FailsWith(errors::Error err) { return errors::Fail(std::move(err)); }
errors::Result<int> Chain() {
  // std::unexpected carries no value type, so the error of a Status can leave through a
  // Result<int>.
  ERR_TRY(FailsWith(kNotFound));
  return 1;
}

TEST(Errors, TryReturnsEarly) {
  auto r = Chain();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), kNotFound));
}

TEST(Errors, FromErrnoPrefixesTheOperationAndCarriesTheCode) {
  struct Case {
    std::string_view op;
    int code;
    std::string_view text;
  };
  // The expected texts rest on the C library's own messages, so a different wording or locale
  // would fail here.
  static constexpr Case kCases[] = {
      {"open .", ENOENT, "open .: no such file or directory"},
      {"open /x", EACCES, "open /x: permission denied"},
      {"read", EISDIR, "read: is a directory"},
      // Only the first letter is lowered: the rest is the system's own.
      {"write", EREMOTEIO, "write: remote I/O error"},
      {"", ENOENT, "no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const errors::Error err = errors::FromErrno(c.op, c.code);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(errors::CodeIn(err, errors::kErrnoDomain), c.code);
    // Context added above keeps the code reachable.
    EXPECT_EQ(errors::CodeIn(errors::Wrap("outer", err), errors::kErrnoDomain), c.code);
  }
  EXPECT_EQ(errors::ErrnoText(EACCES), "permission denied");
  // The number alone is not enough: EACCES is stored under kErrnoDomain, so a lookup in kDomain
  // finds nothing.
  EXPECT_EQ(errors::CodeIn(errors::FromErrno("x", EACCES), kDomain), std::nullopt);
}

errors::Result<int> Parse(bool ok) {
  if (!ok) return errors::Fail(errors::Wrap("bad digit", kNotFound));
  return 42;
}

// unique_ptr cannot be copied, so Unbox compiles only while the macro moves the value out.
errors::Result<std::unique_ptr<int>> MakeBox(bool ok) {
  if (!ok) return errors::Fail(kNotFound);
  return std::make_unique<int>(7);
}

errors::Result<int> SumOfParses(bool first, bool second) {
  // Each use names its hidden result variable after __LINE__, so two uses in one scope must stay
  // on separate lines. This one declares its target; the next assigns to an existing variable.
  ERR_ASSIGN_OR_RETURN(const int a, Parse(first), "failed to parse first");
  int b = 0;
  ERR_ASSIGN_OR_RETURN(b, Parse(second), "failed to parse second");
  return a + b;
}

errors::Result<int> Unbox(bool ok, int* contexts_built) {
  // The outer parentheses keep the comma expression a single macro argument; the increment counts
  // how often the context is evaluated.
  ERR_ASSIGN_OR_RETURN(auto box, MakeBox(ok), (++*contexts_built, std::string("failed to unbox")));
  return *box;
}

errors::Status Step() {
  ERR_TRY_WRAP(FailsWith(kNotFound), "failed to step");
  return errors::Ok();
}

errors::Status StepThrough(errors::Status inner) {
  // The macro's auto&& binds to the parameter itself, which lives until the function returns.
  ERR_TRY_WRAP(std::move(inner), fmt::format("step {}", 3));
  return errors::Ok();
}

TEST(Errors, AssignOrReturnAssignsOrWrapsTheError) {
  // A Result equals a plain int only when it holds a value, so this checks success as well as 42 +
  // 42 = 84.
  EXPECT_EQ(SumOfParses(true, true), 84);

  const auto first = SumOfParses(false, true);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "failed to parse first: bad digit: not found");
  EXPECT_TRUE(errors::Is(first.error(), kNotFound));

  const auto second = SumOfParses(true, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "failed to parse second: bad digit: not found");
}

TEST(Errors, AssignOrReturnMovesTheValueAndBuildsTheContextOnlyOnFailure) {
  int contexts_built = 0;
  EXPECT_EQ(Unbox(true, &contexts_built), 7);
  EXPECT_EQ(contexts_built, 0);

  const auto failed = Unbox(false, &contexts_built);
  EXPECT_EQ(contexts_built, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to unbox: not found");
  EXPECT_TRUE(errors::Is(failed.error(), kNotFound));
}

TEST(Errors, TryWrapWrapsOnlyFailures) {
  const auto failed = Step();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to step: not found");
  EXPECT_TRUE(errors::Is(failed.error(), kNotFound));
  // The wrapping node has no sentinel of its own, though Is() still reaches kNotFound below it.
  EXPECT_EQ(failed.error().Identity(), nullptr);

  EXPECT_TRUE(StepThrough(errors::Ok()).has_value());
  const auto formatted = StepThrough(errors::Fail(errors::FromErrno("read", EIO)));
  ASSERT_FALSE(formatted.has_value());
  EXPECT_EQ(formatted.error().Text(), "step 3: read: input/output error");
  EXPECT_EQ(errors::CodeIn(formatted.error(), errors::kErrnoDomain), EIO);
}

TEST(Errors, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(errors::Quote("abc"), "\"abc\"");
  EXPECT_EQ(errors::Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(errors::Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(errors::Quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");
  // A lone 0xFF is never valid UTF-8, so it is shown as a hex escape.
  EXPECT_EQ(errors::Quote("\xff"), R"("\xff")");
  // Valid UTF-8 but still escaped: E2 80 A8 decodes to U+2028, a line separator, which is not
  // printable.
  EXPECT_EQ(errors::Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(errors::Quote(""), "\"\"");
}

// The explicit Error is needed because the formatter is specialised for Error, not for Sentinel.
TEST(Errors, FormatsThroughFmt) { EXPECT_EQ(fmt::format("[{}]", errors::Error(kNotFound)), "[not found]"); }

}  // namespace
