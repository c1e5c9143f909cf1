#pragma once

// Error values: a message, an optional cause, an optional identity.
//
// An Error is cheap to copy (one shared pointer) and immutable. Identity is
// carried by Sentinel objects: a sentinel is a constexpr object whose address
// is its identity, so two sentinels with the same text are still different
// errors. Is() walks the cause chain comparing addresses, never text.
//
//   inline constexpr errors::Sentinel ErrNotFound{"backend not found"};
//   return errors::Wrap("failed to insert in DB", cause);  // "failed to insert in DB: <cause>"
//   if (errors::Is(err, ErrNotFound)) ...
//
// A Domain tags an error with a numeric code from an outside system (an SQLite
// extended result code, an errno): CodeIn() finds it anywhere in the chain.
// System errors are made once, by FromErrno(), in the one kErrnoDomain.
//
// Propagation helpers, for functions returning Result or Status:
//
//   ERR_TRY(Step());                                   // pass the error up as is
//   ERR_TRY_WRAP(Step(), "failed to step");            // "failed to step: <cause>"
//   ERR_ASSIGN_OR_RETURN(auto row, Read(), "read row"); // row is the value

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace errors {

// A named error constant. Define as `inline constexpr Sentinel kX{"text"};`
struct Sentinel {
  std::string_view text;
};

// A family of numeric codes (for instance "sqlite" or "errno").
struct Domain {
  std::string_view name;
};

class [[nodiscard]] Error {
 public:
  // The sentinel itself, unwrapped; Is(err, s) holds.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A fresh error with the given text and no identity.
  [[nodiscard]] static Error New(std::string text);
  // An error whose text is `text` (which normally already includes the cause's
  // text) and whose cause, kept for Is() and CodeIn(), is `cause`.
  [[nodiscard]] static Error WithCause(std::string text, Error cause);
  // An error with a code in `domain`, for instance an SQLite result code.
  [[nodiscard]] static Error WithCode(std::string text, const Domain& domain, std::int64_t code);
  // `cause` with the same text, in the chain of `sentinel` too (see Mark).
  [[nodiscard]] static Error Marked(const Sentinel& sentinel, Error cause);

  // The full text, causes included.
  [[nodiscard]] const std::string& Text() const { return node_->text; }
  [[nodiscard]] const char* c_str() const { return node_->text.c_str(); }
  // The wrapped cause, or nullopt.
  [[nodiscard]] std::optional<Error> Cause() const;
  // The sentinel this very error is (not its causes), or nullptr.
  [[nodiscard]] const Sentinel* Identity() const { return node_->sentinel; }

 private:
  struct Node {
    std::string text;
    const Sentinel* sentinel = nullptr;
    const Domain* domain = nullptr;
    std::int64_t code = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend bool Is(const Error& err, const Sentinel& target);
  friend std::optional<std::int64_t> CodeIn(const Error& err, const Domain& domain);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// A successful Status.
[[nodiscard]] inline Status Ok() { return {}; }

[[nodiscard]] inline Error New(std::string text) { return Error::New(std::move(text)); }

// "context: cause"; the cause stays reachable.
[[nodiscard]] Error Wrap(std::string_view context, Error cause);

// Formats like fmt::format and keeps `cause` reachable; the format decides
// where the cause's text goes (pass cause.Text() among the arguments).
template <class... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::WithCause(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// `cause` classified as `sentinel`, its text unchanged: Is(result, sentinel)
// holds, and so does everything that held for `cause` (its sentinels, its
// codes). For a layer that adds a class to an error it passes on without a
// word of its own ("the database could not be reached").
[[nodiscard]] inline Error Mark(const Sentinel& sentinel, Error cause) {
  return Error::Marked(sentinel, std::move(cause));
}

// True when `err` or any of its causes is `target` (by address).
[[nodiscard]] bool Is(const Error& err, const Sentinel& target);

// The code of the first error in the chain tagged with `domain`.
[[nodiscard]] std::optional<std::int64_t> CodeIn(const Error& err, const Domain& domain);

// Codes of system errors (errno values), attached by FromErrno.
inline constexpr Domain kErrnoDomain{"errno"};

// The system's text for errno `code` with its first letter in lower case, the
// way texts are chained ("no such file or directory"); the rest is the
// system's own ("remote I/O error"). Thread-safe: uses strerror_r.
[[nodiscard]] std::string ErrnoText(int code);

// "<op>: <ErrnoText(code)>" carrying `code` in kErrnoDomain; an empty `op`
// gives ErrnoText(code) alone. Thread-safe.
//   errors::FromErrno("open /x", EACCES).Text() == "open /x: permission denied"
[[nodiscard]] Error FromErrno(std::string_view op, int code);

// Shorthand for std::unexpected(err) in functions returning Result.
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// The text in double quotes, with backslash escapes for quotes, backslashes
// and non-printable bytes; valid UTF-8 is kept as is. Error texts show a
// user's input this way, so that blanks and control bytes stay visible.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace errors

// Returns the error of a Result/Status expression from the enclosing function.
#define ERR_TRY(expr)                                             \
  do {                                                            \
    auto&& err_try_result_ = (expr);                              \
    if (!err_try_result_) {                                       \
      return std::unexpected(std::move(err_try_result_).error()); \
    }                                                             \
  } while (0)

// Returns the error of a Result/Status expression from the enclosing function,
// wrapped with `context` ("context: cause"; the cause stays reachable).
// `context` is anything errors::Wrap takes (a literal, a fmt::format(...)) and
// is evaluated only on failure.
#define ERR_TRY_WRAP(expr, context)                                                          \
  do {                                                                                       \
    auto&& err_try_result_ = (expr);                                                         \
    if (!err_try_result_) {                                                                  \
      return std::unexpected(::errors::Wrap((context), std::move(err_try_result_).error())); \
    }                                                                                        \
  } while (0)

// Evaluates `expr` (a Result<T>); on failure returns its error wrapped with
// `context` from the enclosing function, otherwise moves the value into `lhs`,
// which is a declaration (`auto x`, `const std::string s`) or an existing
// lvalue. Expands to several statements: do not use it as the body of an if
// without braces. `context` is evaluated only on failure.
#define ERR_ASSIGN_OR_RETURN(lhs, expr, context) \
  ERR_ASSIGN_OR_RETURN_IMPL_(ERR_CONCAT_(err_assign_result_, __LINE__), lhs, expr, context)

#define ERR_CONCAT_INNER_(a, b) a##b
#define ERR_CONCAT_(a, b) ERR_CONCAT_INNER_(a, b)
#define ERR_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr, context)                               \
  auto result = (expr);                                                                      \
  if (!result) return std::unexpected(::errors::Wrap((context), std::move(result).error())); \
  lhs = std::move(result).value()

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
