#pragma once

// Coroutine adapters over HttpFetcher's asynchronous calls, usable from any
// C++20 coroutine type:
//
//   errors::Result<Response> res = co_await httpclient::AwaitGet(fetcher, ctx, url, options);
//
// The request starts when the coroutine suspends. The coroutine resumes on
// the thread that runs the completion (for CurlHttpFetcher, its event-loop
// thread: move blocking work elsewhere before doing it), or does not suspend
// at all when the fetcher completed inline. The fetcher must outlive the
// await; the context, URL, body and options are copied into the awaiter.

#include <atomic>
#include <coroutine>
#include <optional>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"

namespace httpclient {

// The awaitable AwaitGet and AwaitPost give. Await it once.
class [[nodiscard]] FetchAwaiter {
 public:
  // A GET when `body` is nullopt, else a POST of `*body`.
  FetchAwaiter(HttpFetcher& fetcher, const context::Context& ctx, std::string url, std::optional<std::string> body,
               Options options)
      : fetcher_(fetcher), ctx_(ctx), url_(std::move(url)), body_(std::move(body)), options_(std::move(options)) {}
  FetchAwaiter(const FetchAwaiter&) = delete;
  FetchAwaiter& operator=(const FetchAwaiter&) = delete;

  [[nodiscard]] bool await_ready() const noexcept { return false; }

  // Starts the request; false (do not suspend) when its completion has run
  // already, inline or on another thread.
  bool await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    Callback done = [this](errors::Result<Response> result) { Complete(std::move(result)); };
    if (body_) {
      fetcher_.PostAsync(ctx_, std::move(url_), std::move(*body_), std::move(options_), std::move(done));
    } else {
      fetcher_.GetAsync(ctx_, std::move(url_), std::move(options_), std::move(done));
    }
    // Whichever of this and Complete comes second resumes the coroutine: here
    // by not suspending, there by resuming it.
    return state_.exchange(kSuspended, std::memory_order_acq_rel) != kCompleted;
  }

  errors::Result<Response> await_resume() { return std::move(*result_); }

 private:
  enum State { kStarting, kSuspended, kCompleted };

  void Complete(errors::Result<Response> result) noexcept {
    result_.emplace(std::move(result));
    // Nothing of this object may be touched after the exchange: the
    // coroutine may already be running on, and destroy the awaiter.
    if (state_.exchange(kCompleted, std::memory_order_acq_rel) == kSuspended) awaiting_.resume();
  }

  HttpFetcher& fetcher_;
  const context::Context ctx_;
  std::string url_;
  std::optional<std::string> body_;
  Options options_;
  std::coroutine_handle<> awaiting_;
  std::optional<errors::Result<Response>> result_;
  std::atomic<State> state_{kStarting};
};

// co_await AwaitGet(...) gives what fetcher.Get(ctx, url, options) returns.
[[nodiscard]] inline FetchAwaiter AwaitGet(HttpFetcher& fetcher, const context::Context& ctx, std::string url,
                                           Options options = {}) {
  return FetchAwaiter(fetcher, ctx, std::move(url), std::nullopt, std::move(options));
}

// co_await AwaitPost(...) gives what fetcher.Post(ctx, url, body, options) returns.
[[nodiscard]] inline FetchAwaiter AwaitPost(HttpFetcher& fetcher, const context::Context& ctx, std::string url,
                                            std::string body, Options options = {}) {
  return FetchAwaiter(fetcher, ctx, std::move(url), std::move(body), std::move(options));
}

}  // namespace httpclient
