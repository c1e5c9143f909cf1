#pragma once

// Small pieces shared by the HTTP controllers: request-context keys of our
// own and HandleResponse, which answers with a complete body in one piece.

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "logger/logger.hpp"

namespace helpers {

// A key for values this system puts into request contexts.
//
// context::Context keys are plain texts, so a ContextKey is stored under its
// name behind a prefix that begins with a NUL byte: no key written as an
// ordinary text (which never holds a NUL) can find a ContextKey's value or
// overwrite it, and a ContextKey never finds a value stored under a plain
// text with the same letters. Values are reached only through Value and
// WithValue below.
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}

  [[nodiscard]] constexpr std::string_view Name() const { return name_; }
  // The text under which context::Context stores this key's value.
  [[nodiscard]] std::string StorageKey() const;

  friend constexpr bool operator==(const ContextKey&, const ContextKey&) = default;

 private:
  std::string_view name_;
};

// The value stored under `key` when it holds a T, else nullptr.
template <class T>
[[nodiscard]] const T* Value(const context::Context& ctx, const ContextKey& key) {
  return ctx.Value<T>(key.StorageKey());
}

// A child of `ctx` carrying `value` under `key`.
[[nodiscard]] context::Context WithValue(const context::Context& ctx, const ContextKey& key, std::any value);

// What HandleResponse answered.
struct ResponseInfo {
  std::int64_t ReturnCode = 0;     // the status code written
  std::int64_t ContentLength = 0;  // the length of the body it was asked to write

  friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};

// The key of the ResponseInfo that HandleResponse attaches to a request.
inline constexpr ContextKey kResponseInfoKey{"response_info"};

// Writes `status_code`, then `body` in one Write. A write error is logged at
// error level through `l` as "Failed to write content to response: {}" (the
// error's text, quoted); a count different from the body's length as "Failed
// to write the entire response ({}/{})" (written, length). Then replaces the context of `r` in place with one that
// carries ResponseInfo{status_code, body length} under kResponseInfoKey, so
// everyone holding `r` sees it. Never fails. Runs on the request's thread.
void HandleResponse(http::ResponseWriter& w, http::Request& r, int status_code, std::string_view body,
                    const logger::Logger& l);

}  // namespace helpers
