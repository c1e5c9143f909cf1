#pragma once

// A structured-logging interface: a record is a message, a signed level, a
// time and ordered key-value attributes; groups nest attributes. Producers
// hold a Logger; where the records go is decided by a Handler.
//
// Levels are plain integers so that handlers can map any number: debug is -4,
// info 0, warn 4 and error 8, with room in between.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace structlog {

inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

struct Attr;

// A value already encoded as JSON text, written as is.
struct RawJSON {
  std::string json;
};

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using Group = std::vector<Attr>;

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Time, Duration,
                           RawJSON, Group>;

struct Attr {
  std::string key;
  Value value;
};

[[nodiscard]] inline Attr String(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
[[nodiscard]] inline Attr Int(std::string key, std::int64_t v) { return {std::move(key), v}; }
[[nodiscard]] inline Attr Uint(std::string key, std::uint64_t v) { return {std::move(key), v}; }
[[nodiscard]] inline Attr Bool(std::string key, bool v) { return {std::move(key), v}; }
[[nodiscard]] inline Attr Float(std::string key, double v) { return {std::move(key), v}; }
[[nodiscard]] inline Attr TimeAttr(std::string key, Time v) { return {std::move(key), v}; }
[[nodiscard]] inline Attr DurationAttr(std::string key, Duration v) { return {std::move(key), v}; }
[[nodiscard]] inline Attr JSON(std::string key, std::string json) { return {std::move(key), RawJSON{std::move(json)}}; }
[[nodiscard]] inline Attr GroupAttr(std::string key, Group attrs) { return {std::move(key), std::move(attrs)}; }

struct Record {
  Time time;
  int level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Receives records. Implementations must be safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  // Cheap check made before a record is built.
  [[nodiscard]] virtual bool Enabled(int level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // A handler whose records carry `attrs` first, inside the groups opened so far.
  [[nodiscard]] virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler whose later attributes (added or per record) nest inside group `name`.
  [[nodiscard]] virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// The producer side. A Logger without a handler discards everything.
// Copyable; thread-safe when its handler is.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  [[nodiscard]] bool Enabled(int level) const { return handler_ && handler_->Enabled(level); }
  void Log(int level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kLevelDebug, message, std::move(attrs));
  }
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kLevelInfo, message, std::move(attrs));
  }
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kLevelWarn, message, std::move(attrs));
  }
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(kLevelError, message, std::move(attrs));
  }

  [[nodiscard]] Logger With(std::vector<Attr> attrs) const;
  [[nodiscard]] Logger WithGroup(std::string name) const;
  [[nodiscard]] const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

}  // namespace structlog
