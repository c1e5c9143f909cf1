#pragma once

// GoogleTest matchers for Error, Result<T> and Status. Include from tests only.
//
//   EXPECT_THAT(store.Get(id), IsOk());
//   EXPECT_THAT(store.Get(id), IsOkAndHolds(Field(&Client::name, "app")));
//   EXPECT_THAT(store.Get(id), IsErr(ErrNotFound));                 // by identity
//   EXPECT_THAT(store.Get(id), IsSentinel(ErrNotFound));            // and unwrapped
//   EXPECT_THAT(Open(path), HasErrText("open .: no such file or directory"));
//
// IsErr, IsSentinel and HasErrText match a Result (which must hold an error) or an Error
// itself. Error texts are compared exactly: HasErrText takes a string or any
// string matcher (HasErrText(StartsWith("failed to "))) when only part of the
// text is the behaviour under test. On a mismatch the explanation names the
// error's text or the value's state, so a failing test says what it got.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"

namespace errors::testing {
namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// The error held by `value` (a Result or an Error), or nullptr when it is a
// Result holding a value.
template <class V>
const Error* ErrorOf(const V& value) {
  if constexpr (std::is_same_v<V, Error>) {
    return &value;
  } else {
    static_assert(IsResult<V>::value, "expects an errors::Error or an errors::Result<T>");
    return value.has_value() ? nullptr : &value.error();
  }
}

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    static_assert(IsResult<R>::value, "IsOk() expects an errors::Result<T>");
    if (result.has_value()) return true;
    *listener << "which is an error: " << result.error().Text();
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

// With `unwrapped`, the error must be the sentinel itself (Identity()),
// otherwise the sentinel anywhere in its chain (Is()).
class IsErrMatcher {
 public:
  IsErrMatcher(const Sentinel& sentinel, bool unwrapped) : sentinel_(&sentinel), unwrapped_(unwrapped) {}

  template <class V>
  bool MatchAndExplain(const V& value, ::testing::MatchResultListener* listener) const {
    const Error* err = ErrorOf(value);
    if (err == nullptr) {
      *listener << "which is OK";
      return false;
    }
    if (unwrapped_ ? err->Identity() == sentinel_ : Is(*err, *sentinel_)) return true;
    *listener << "which is the error \"" << err->Text() << "\"";
    if (unwrapped_ && Is(*err, *sentinel_)) *listener << ", that sentinel wrapped";
    return false;
  }
  void DescribeTo(std::ostream* os) const { Describe(os, "is"); }
  void DescribeNegationTo(std::ostream* os) const { Describe(os, "is not"); }

 private:
  void Describe(std::ostream* os, std::string_view verb) const {
    *os << verb << " the sentinel \"" << sentinel_->text << "\" (by identity" << (unwrapped_ ? ", unwrapped)" : ")");
  }

  const Sentinel* sentinel_;
  bool unwrapped_;
};

class HasErrTextMatcher {
 public:
  explicit HasErrTextMatcher(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}

  template <class V>
  bool MatchAndExplain(const V& value, ::testing::MatchResultListener* listener) const {
    const Error* err = ErrorOf(value);
    if (err == nullptr) {
      *listener << "which is OK";
      return false;
    }
    *listener << "whose text is \"" << err->Text() << "\"";
    return text_.Matches(err->Text());
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

// Converts to a Matcher of any Result<T>, casting the inner matcher to T.
template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT(google-explicit-constructor)
    using ResultType = std::remove_cvref_t<R>;
    static_assert(IsResult<ResultType>::value, "IsOkAndHolds() expects an errors::Result<T>");
    using Value = typename ResultType::value_type;
    return ::testing::Matcher<R>(new Impl<R>(::testing::SafeMatcherCast<const Value&>(inner_)));
  }

 private:
  template <class R>
  class Impl : public ::testing::MatcherInterface<R> {
   public:
    using Value = typename std::remove_cvref_t<R>::value_type;
    explicit Impl(::testing::Matcher<const Value&> inner) : inner_(std::move(inner)) {}

    bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
      if (!result.has_value()) {
        *listener << "which is an error: " << result.error().Text();
        return false;
      }
      ::testing::StringMatchResultListener inner_listener;
      const bool matched = inner_.MatchAndExplain(*result, &inner_listener);
      const std::string explanation = inner_listener.str();
      *listener << "which is OK and holds " << ::testing::PrintToString(*result);
      if (!explanation.empty()) *listener << ", " << explanation;
      return matched;
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "is OK and holds a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or holds a value that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const Value&> inner_;
  };

  Inner inner_;
};

}  // namespace internal

// Matches a Result or Status that holds a value.
inline ::testing::PolymorphicMatcher<internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher());
}

// Matches a Result holding a value that matches `inner` (a matcher or a value
// compared with ==).
template <class Inner>
internal::IsOkAndHoldsMatcher<std::decay_t<Inner>> IsOkAndHolds(Inner&& inner) {
  return internal::IsOkAndHoldsMatcher<std::decay_t<Inner>>(std::forward<Inner>(inner));
}

// Matches an error (or a Result holding one) for which Is(err, sentinel)
// holds. `sentinel` must outlive the matcher (sentinels are constexpr objects).
inline ::testing::PolymorphicMatcher<internal::IsErrMatcher> IsErr(const Sentinel& sentinel) {
  return ::testing::MakePolymorphicMatcher(internal::IsErrMatcher(sentinel, /*unwrapped=*/false));
}

// Matches an error (or a Result holding one) that is `sentinel` itself, with
// no context around it: what a layer that passes a sentinel up unwrapped
// returns.
inline ::testing::PolymorphicMatcher<internal::IsErrMatcher> IsSentinel(const Sentinel& sentinel) {
  return ::testing::MakePolymorphicMatcher(internal::IsErrMatcher(sentinel, /*unwrapped=*/true));
}

// Matches an error (or a Result holding one) whose full text, causes included,
// matches `text`: a string (compared exactly) or a string matcher.
template <class TextMatcher>
::testing::PolymorphicMatcher<internal::HasErrTextMatcher> HasErrText(TextMatcher&& text) {
  return ::testing::MakePolymorphicMatcher(
      internal::HasErrTextMatcher(::testing::SafeMatcherCast<const std::string&>(std::forward<TextMatcher>(text))));
}

}  // namespace errors::testing
