#pragma once

// Request-scoped cancellation and values, passed by value down call chains.
//
// A Context is an immutable handle (one shared pointer): copying it is cheap
// and every copy observes the same cancellation. Children made with
// WithCancel/WithTimeout are cancelled when their parent is; cancelling a
// child never touches the parent. Values are looked up by key from the
// innermost context outwards. All operations are thread-safe.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.hpp"

namespace context {

inline constexpr errors::Sentinel ErrCanceled{"context canceled"};
inline constexpr errors::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct CancelState;
struct Node;
struct ContextAccess;
}  // namespace detail

// Cancels the context it came with; idempotent and thread-safe.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The empty root: never cancelled, holds no values.
  [[nodiscard]] static Context Background();

  // True once the context (or an ancestor) has been cancelled.
  [[nodiscard]] bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  [[nodiscard]] std::optional<errors::Error> Err() const;
  // A token that is stopped when the context is done (never, for Background).
  [[nodiscard]] std::stop_token StopToken() const;
  // Blocks until done or until `timeout` passed; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until done. Must not be called on a context that is never cancelled.
  void Wait() const;

  // The value stored under `key` when it holds a T, else nullptr.
  template <class T>
  [[nodiscard]] const T* Value(std::string_view key) const {
    const std::any* v = FindValue(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  // A child that carries `value` under `key`, sharing this context's cancellation.
  [[nodiscard]] Context WithValue(std::string key, std::any value) const;

 private:
  explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  [[nodiscard]] const std::any* FindValue(std::string_view key) const;

  friend struct detail::ContextAccess;

  std::shared_ptr<const detail::Node> node_;
};

// A child that is done when `cancel` is called or the parent is done.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, and also done (with ErrDeadlineExceeded) after `timeout`; at
// once when `timeout` is not positive. Every deadline of the process is kept
// by one shared timer thread, started by the first call: a timeout costs a
// queue entry, not a thread, and a cancelled or destroyed context gives its
// entry back at once.
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace context
