#pragma once

// The process-wide levelled logger `L`.
//
// Every entry is one console line on the entry output (standard output):
//
//   2024-10-06T11:28:26.042+0200<TAB>ESC[34mINFOESC[0m<TAB>serve/serve.cpp:42<TAB>message
//
// (time, coloured capital level, "dir/file:line" caller, raw message), plus a
// stack trace from error level up. Two forms per level:
//
//   L.Info("Server listening on", port);  // print form: values in their text form
//   L.Infof("Waiting {} for all daemons to stop", timeout);  // fmt placeholders
//
// Print form: no value gives the empty message, one text value is the message
// unchanged, otherwise the values' default text forms are concatenated with
// one blank between two neighbours only when neither is a text (std::string,
// std::string_view or a C string). Format form: fmt-style placeholders checked
// at compile time (fmt::runtime(...) for a format known only at run time);
// with no values the format text itself is the message, so braces and
// percent signs pass through.
//
// An entry below the configured level costs one atomic load: nothing is
// formatted and no stack is captured. Fatal entries are always written, then
// the process ends with status 1 without clean-up.
//
// With Options::format set to JSON every entry is instead one JSON object on
// one line, members in this order:
//
//   {"ts":"2024-10-06T09:28:26.042Z","level":"info","caller":"serve/serve.cpp:42","msg":"message"}
//
// (UTC time with milliseconds, lower-case level, caller, message), then the
// fields of a *w call as members, then from error level up "stacktrace": the
// console trace as one string. No colour. Text is escaped as JSON needs:
// quotes, backslashes and control characters, and every byte that is not part
// of valid UTF-8 becomes U+FFFD, so a line is valid JSON whatever the message
// holds. Level rules, the single write per entry and the fatal exit are the
// same in both formats.
//
// The *w forms (Infow and so on) take a text message and fields:
//
//   L.Infow("access", {logger::Field::Text("method", r.method), logger::Field::Int("status", 200)});
//
// In the console format the fields follow the message as a JSON object, as
// bridge attributes do ({"method": "GET", "status": 200}).
//
// Logging before Init is accepted: entries at info and above are written in
// the same format to standard output. All log calls are thread-safe; Init is
// not synchronised with them (call it before other threads log).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/level.hpp"
#include "config/log_format.hpp"
#include "logger/encode.hpp"
#include "logger/output.hpp"

namespace logger {

// Outputs, clock and line format of the logger; an empty member takes the
// default.
struct Options {
  std::shared_ptr<Sink> out{};           // entries; default StandardOutput()
  std::shared_ptr<Sink> errors{};        // the logger's own errors; default StandardError()
  std::shared_ptr<const Clock> clock{};  // entry times; default SystemClock()
  // Console lines (the default) or JSON lines, for L and the bridges.
  config::LogFormat format = config::LogFormat::kConsole;
};

// One named value of a *w entry. Holds views: what they show must live until
// the logging call returns.
struct Field {
  enum class Kind : std::uint8_t { kText, kInt, kFloat };

  [[nodiscard]] static constexpr Field Text(std::string_view key, std::string_view value) noexcept {
    return Field{key, Kind::kText, value, 0, 0};
  }
  [[nodiscard]] static constexpr Field Int(std::string_view key, std::int64_t value) noexcept {
    return Field{key, Kind::kInt, {}, value, 0};
  }
  // NaN and the infinities are written as the strings "NaN", "+Inf", "-Inf".
  [[nodiscard]] static constexpr Field Float(std::string_view key, double value) noexcept {
    return Field{key, Kind::kFloat, {}, 0, value};
  }

  std::string_view key;
  Kind kind;
  std::string_view text;
  std::int64_t integer;
  double real;
};

using Fields = std::initializer_list<Field>;

namespace detail {

class Core;

// The threshold before Init: info.
inline constinit const std::atomic<int> kPreInitLevel{static_cast<int>(config::Level::kInfo)};

// Return addresses of the logging call's stack, the caller's frame first.
struct Stack {
  std::vector<const void*> frames;
};

// Captures the stack of the function that calls CaptureStack, which must be
// the logging call site itself (hence the always-inline entry points).
[[gnu::noinline]] Stack CaptureStack() noexcept;

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// The default text form of one print-form value.
template <class T>
void AppendValue(std::string& out, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<V> && kIsText<V>) {
    // A character array holds a C string, or is full to its last element.
    out.append(value, std::find(value, value + std::extent_v<V>, '\0'));
  } else if constexpr (std::is_pointer_v<V> && kIsText<V>) {
    if (value != nullptr) out += value;
  } else if constexpr (kIsText<V>) {
    out += value;
  } else if constexpr (std::is_same_v<V, config::Level>) {
    AppendLevelName(out, value);
  } else if constexpr (IsDuration<V>::value) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

template <class T>
void AppendErased(std::string& out, const void* value) {
  AppendValue(out, *static_cast<const T*>(value));
}

// The first value of a print-form call, which also carries the caller's
// location (a default argument is evaluated at the call site).
class First {
 public:
  template <class T>
  First(const T& value,  // NOLINT(google-explicit-constructor)
        std::source_location location = std::source_location::current()) noexcept
      : value_(std::addressof(value)), append_(&AppendErased<T>), is_text_(kIsText<T>), location_(location) {}

  void Append(std::string& out) const { append_(out, value_); }
  [[nodiscard]] bool IsText() const noexcept { return is_text_; }
  [[nodiscard]] const std::source_location& Location() const noexcept { return location_; }

 private:
  const void* value_;  // Lives until the end of the logging call's full expression.
  void (*append_)(std::string&, const void*);
  bool is_text_;
  std::source_location location_;
};

// The format text of a format-form call without values, and the caller.
struct TextAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> TextAt(
      const S& text,  // NOLINT(google-explicit-constructor)
      std::source_location location = std::source_location::current())
  noexcept : text(text), location(location) {}

  std::string_view text;
  std::source_location location;
};

// A checked format string and the caller.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& text,  // NOLINT(google-explicit-constructor)
                     std::source_location location = std::source_location::current())
      : format(text), location(location) {}
  FormatAt(decltype(fmt::runtime(std::string_view())) text,  // NOLINT(google-explicit-constructor)
           std::source_location location = std::source_location::current())
      : format(text), location(location) {}

  fmt::format_string<Args...> format;
  std::source_location location;
};

// The calling thread's reusable line buffer. A nested entry on the same
// thread (a value whose formatter logs) gets a private buffer instead.
class LineBuffer {
 public:
  LineBuffer() noexcept;
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  [[nodiscard]] std::string& Get() noexcept { return *buf_; }

 private:
  std::string own_;
  std::string* buf_;
  bool pooled_;
};

// One entry of L being built: the constructor writes time, level and caller;
// the caller of Entry appends the message; Write finishes and writes the line.
class Entry {
 public:
  Entry(config::Level level, const std::source_location& location, Stack stack) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  [[nodiscard]] std::string& Message() noexcept { return line_.Get(); }
  // Replaces what was appended of the message with a note on the failure.
  void MessageFailed(std::string_view what) noexcept;
  // Appends `fields`, the stack trace and the line end, writes the line,
  // flushes above error and reports a failed write. Does not end the process.
  void Write(Fields fields = {}) noexcept;

 private:
  Core& core_;
  const config::Level level_;
  const bool json_;
  Clock::Time time_;
  LineBuffer line_;
  std::size_t message_start_ = 0;
  Stack stack_;
};

[[noreturn]] void ExitFatal() noexcept;

inline void AppendSeparated(std::string& out, bool& previous_text, const First& value) {
  value.Append(out);
  previous_text = value.IsText();
}

template <class T>
void AppendSeparated(std::string& out, bool& previous_text, const T& value) {
  constexpr bool text = kIsText<T>;
  if (!previous_text && !text) out += ' ';
  AppendValue(out, value);
  previous_text = text;
}

template <class... Rest>
void Print(config::Level level, Stack stack, const First& first, const Rest&... rest) noexcept {
  Entry entry(level, first.Location(), std::move(stack));
  try {
    bool previous_text = true;
    AppendSeparated(entry.Message(), previous_text, first);
    (AppendSeparated(entry.Message(), previous_text, rest), ...);
  } catch (const std::exception& e) {
    entry.MessageFailed(e.what());
  } catch (...) {
    entry.MessageFailed("unknown exception");
  }
  entry.Write();
}

void PrintText(config::Level level, Stack stack, const std::source_location& location, std::string_view text) noexcept;

void PrintFields(config::Level level, Stack stack, const std::source_location& location, std::string_view text,
                 Fields fields) noexcept;

template <class... Args>
void Format(config::Level level, Stack stack, const std::source_location& location, fmt::format_string<Args...> format,
            Args&&... args) noexcept {
  Entry entry(level, location, std::move(stack));
  try {
    fmt::format_to(std::back_inserter(entry.Message()), format, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    entry.MessageFailed(e.what());
  } catch (...) {
    entry.MessageFailed("unknown exception");
  }
  entry.Write();
}

}  // namespace detail

class Logger;
void Init(const config::LevelCell* level, Options options);

// The type of L. Thread-safe; see the file comment for the forms.
class Logger {
 public:
  constexpr Logger() noexcept = default;

  // Whether an entry at `level` would be written: one atomic load.
  [[nodiscard]] bool Enabled(config::Level level) const noexcept {
    return level >= config::Level::kDPanic || static_cast<int>(level) >= level_->load(std::memory_order_relaxed);
  }

  // The line format Init chose (console before Init).
  [[nodiscard]] config::LogFormat Format() const noexcept { return format_; }

  // The *w forms: a text message and fields (see the file comment).
  [[gnu::always_inline]] void Debugw(std::string_view message, Fields fields,
                                     std::source_location location = std::source_location::current()) const noexcept {
    WithFields<config::Level::kDebug>(location, message, fields);
  }
  [[gnu::always_inline]] void Infow(std::string_view message, Fields fields,
                                    std::source_location location = std::source_location::current()) const noexcept {
    WithFields<config::Level::kInfo>(location, message, fields);
  }
  [[gnu::always_inline]] void Warnw(std::string_view message, Fields fields,
                                    std::source_location location = std::source_location::current()) const noexcept {
    WithFields<config::Level::kWarn>(location, message, fields);
  }
  // With the stack trace of the call, as Error.
  [[gnu::always_inline]] void Errorw(std::string_view message, Fields fields,
                                     std::source_location location = std::source_location::current()) const noexcept {
    WithFields<config::Level::kError>(location, message, fields);
  }

  [[gnu::always_inline]] void Debug(std::source_location location = std::source_location::current()) const noexcept {
    Text<config::Level::kDebug>(location, {});
  }
  template <class... Rest>
  [[gnu::always_inline]] void Debug(detail::First first, const Rest&... rest) const noexcept {
    Values<config::Level::kDebug>(first, rest...);
  }
  [[gnu::always_inline]] void Debugf(detail::TextAt text) const noexcept {
    Text<config::Level::kDebug>(text.location, text.text);
  }
  template <class... Args>
  requires(sizeof...(Args) > 0)
      [[gnu::always_inline]] void Debugf(detail::FormatAt<std::type_identity_t<Args>...> format,
                                         Args&&... args) const noexcept {
    Formatted<config::Level::kDebug>(format, std::forward<Args>(args)...);
  }

  [[gnu::always_inline]] void Info(std::source_location location = std::source_location::current()) const noexcept {
    Text<config::Level::kInfo>(location, {});
  }
  template <class... Rest>
  [[gnu::always_inline]] void Info(detail::First first, const Rest&... rest) const noexcept {
    Values<config::Level::kInfo>(first, rest...);
  }
  [[gnu::always_inline]] void Infof(detail::TextAt text) const noexcept {
    Text<config::Level::kInfo>(text.location, text.text);
  }
  template <class... Args>
  requires(sizeof...(Args) > 0)
      [[gnu::always_inline]] void Infof(detail::FormatAt<std::type_identity_t<Args>...> format,
                                        Args&&... args) const noexcept {
    Formatted<config::Level::kInfo>(format, std::forward<Args>(args)...);
  }

  [[gnu::always_inline]] void Warn(std::source_location location = std::source_location::current()) const noexcept {
    Text<config::Level::kWarn>(location, {});
  }
  template <class... Rest>
  [[gnu::always_inline]] void Warn(detail::First first, const Rest&... rest) const noexcept {
    Values<config::Level::kWarn>(first, rest...);
  }
  [[gnu::always_inline]] void Warnf(detail::TextAt text) const noexcept {
    Text<config::Level::kWarn>(text.location, text.text);
  }
  template <class... Args>
  requires(sizeof...(Args) > 0)
      [[gnu::always_inline]] void Warnf(detail::FormatAt<std::type_identity_t<Args>...> format,
                                        Args&&... args) const noexcept {
    Formatted<config::Level::kWarn>(format, std::forward<Args>(args)...);
  }

  // Error entries carry the stack trace of the call.
  [[gnu::always_inline]] void Error(std::source_location location = std::source_location::current()) const noexcept {
    Text<config::Level::kError>(location, {});
  }
  template <class... Rest>
  [[gnu::always_inline]] void Error(detail::First first, const Rest&... rest) const noexcept {
    Values<config::Level::kError>(first, rest...);
  }
  [[gnu::always_inline]] void Errorf(detail::TextAt text) const noexcept {
    Text<config::Level::kError>(text.location, text.text);
  }
  template <class... Args>
  requires(sizeof...(Args) > 0)
      [[gnu::always_inline]] void Errorf(detail::FormatAt<std::type_identity_t<Args>...> format,
                                         Args&&... args) const noexcept {
    Formatted<config::Level::kError>(format, std::forward<Args>(args)...);
  }

  // Fatal entries are written whatever the level, with the stack trace, and
  // flushed; then the process exits with status 1 (no destructors, no atexit).
  [[noreturn, gnu::always_inline]] void Fatal(
      std::source_location location = std::source_location::current()) const noexcept {
    Text<config::Level::kFatal>(location, {});
    detail::ExitFatal();
  }
  template <class... Rest>
  [[noreturn, gnu::always_inline]] void Fatal(detail::First first, const Rest&... rest) const noexcept {
    Values<config::Level::kFatal>(first, rest...);
    detail::ExitFatal();
  }
  [[noreturn, gnu::always_inline]] void Fatalf(detail::TextAt text) const noexcept {
    Text<config::Level::kFatal>(text.location, text.text);
    detail::ExitFatal();
  }
  template <class... Args>
  requires(sizeof...(Args) > 0)
      [[noreturn, gnu::always_inline]] void Fatalf(detail::FormatAt<std::type_identity_t<Args>...> format,
                                                   Args&&... args) const noexcept {
    Formatted<config::Level::kFatal>(format, std::forward<Args>(args)...);
    detail::ExitFatal();
  }

 private:
  friend void Init(const config::LevelCell* level, Options options);

  // These run inlined in the caller's frame, so that CaptureStack sees the
  // caller as its immediate caller and the logger's frames never appear.
  template <config::Level V>
  [[gnu::always_inline]] static detail::Stack StackFor() noexcept {
    if constexpr (V >= config::Level::kError) {
      return detail::CaptureStack();
    } else {
      return {};
    }
  }
  template <config::Level V>
  [[gnu::always_inline]] void Text(const std::source_location& location, std::string_view text) const noexcept {
    if (Enabled(V)) detail::PrintText(V, StackFor<V>(), location, text);
  }
  template <config::Level V>
  [[gnu::always_inline]] void WithFields(const std::source_location& location, std::string_view text,
                                         Fields fields) const noexcept {
    if (Enabled(V)) detail::PrintFields(V, StackFor<V>(), location, text, fields);
  }
  template <config::Level V, class... Rest>
  [[gnu::always_inline]] void Values(const detail::First& first, const Rest&... rest) const noexcept {
    if (Enabled(V)) detail::Print(V, StackFor<V>(), first, rest...);
  }
  template <config::Level V, class Format, class... Args>
  [[gnu::always_inline]] void Formatted(const Format& format, Args&&... args) const noexcept {
    if (Enabled(V)) detail::Format(V, StackFor<V>(), format.location, format.format, std::forward<Args>(args)...);
  }

  // The configured level cell, kept alive by the installed core. Written
  // only by Init.
  const std::atomic<int>* level_ = &detail::kPreInitLevel;
  // Written only by Init.
  config::LogFormat format_ = config::LogFormat::kConsole;
};

// The process-wide logger.
inline constinit Logger L;

// Builds the logger over the shared level cell `level` (kept by reference:
// later changes to the cell, or to any copy of it, move the threshold) and the
// given outputs, and installs it in L. A null `level` prints "failed to init
// logger: missing Level" on the internal-error output and exits with status 1.
// Call it once, before other threads log; bridges made earlier keep writing
// through the logger they were made over.
void Init(const config::LevelCell& level, Options options = {});
void Init(const config::LevelCell* level, Options options = {});

}  // namespace logger
