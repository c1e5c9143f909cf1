#pragma once

// Coroutine adapters over RelyingParty's asynchronous calls, usable from any
// C++20 coroutine type:
//
//   errors::Result<TokenResponse> tokens = co_await oidc::rp::AwaitExchangeCode(rp, ctx, code, verifier);
//
// The call starts when the coroutine suspends. The coroutine resumes on the
// thread that runs the completion (see Done in rp.hpp: often the HTTP
// client's event-loop thread, so move blocking work elsewhere before doing
// it), or does not suspend at all when the call completed inline. The
// RelyingParty must outlive the await; the other arguments are copied into
// the awaiter.

#include <atomic>
#include <coroutine>
#include <optional>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "oidc/rp/rp.hpp"

namespace oidc::rp {

// Awaits one asynchronous call that delivers an errors::Result<T> to a
// Done<T>. Await it once.
template <class T>
class [[nodiscard]] ResultAwaiter {
 public:
  // Starts the call, handing it the completion.
  using Start = std::move_only_function<void(Done<T>)>;

  explicit ResultAwaiter(Start start) : start_(std::move(start)) {}
  ResultAwaiter(const ResultAwaiter&) = delete;
  ResultAwaiter& operator=(const ResultAwaiter&) = delete;

  [[nodiscard]] bool await_ready() const noexcept { return false; }

  // Starts the call; false (do not suspend) when its completion has run
  // already, inline or on another thread.
  bool await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    std::exchange(start_, nullptr)([this](errors::Result<T> result) { Complete(std::move(result)); });
    // Whichever of this and Complete comes second resumes the coroutine:
    // here by not suspending, there by resuming it.
    return state_.exchange(kSuspended, std::memory_order_acq_rel) != kCompleted;
  }

  errors::Result<T> await_resume() { return std::move(*result_); }

 private:
  enum State { kStarting, kSuspended, kCompleted };

  void Complete(errors::Result<T> result) noexcept {
    result_.emplace(std::move(result));
    // Nothing of this object may be touched after the exchange: the
    // coroutine may already be running on, and destroy the awaiter.
    if (state_.exchange(kCompleted, std::memory_order_acq_rel) == kSuspended) awaiting_.resume();
  }

  Start start_;
  std::coroutine_handle<> awaiting_;
  std::optional<errors::Result<T>> result_;
  std::atomic<State> state_{kStarting};
};

// co_await AwaitExchangeCode(...) gives what rp.ExchangeCode(ctx, code, code_verifier) returns.
[[nodiscard]] inline ResultAwaiter<TokenResponse> AwaitExchangeCode(const RelyingParty& rp, const context::Context& ctx,
                                                                    std::string code, std::string code_verifier) {
  return ResultAwaiter<TokenResponse>(
      [&rp, ctx, code = std::move(code), code_verifier = std::move(code_verifier)](Done<TokenResponse> done) {
        rp.ExchangeCodeAsync(ctx, code, code_verifier, std::move(done));
      });
}

// co_await AwaitVerifyIDToken(...) gives what rp.VerifyIDToken(ctx, id_token,
// expected_nonce, access_token) returns.
[[nodiscard]] inline ResultAwaiter<IDTokenClaims> AwaitVerifyIDToken(const RelyingParty& rp,
                                                                     const context::Context& ctx, std::string id_token,
                                                                     std::string expected_nonce,
                                                                     std::string access_token) {
  return ResultAwaiter<IDTokenClaims>([&rp, ctx, id_token = std::move(id_token),
                                       expected_nonce = std::move(expected_nonce),
                                       access_token = std::move(access_token)](Done<IDTokenClaims> done) {
    rp.VerifyIDTokenAsync(ctx, id_token, expected_nonce, access_token, std::move(done));
  });
}

// co_await AwaitUserInfo(...) gives what rp.UserInfo(ctx, access_token) returns.
[[nodiscard]] inline ResultAwaiter<ClaimSet> AwaitUserInfo(const RelyingParty& rp, const context::Context& ctx,
                                                           std::string access_token) {
  return ResultAwaiter<ClaimSet>([&rp, ctx, access_token = std::move(access_token)](Done<ClaimSet> done) {
    rp.UserInfoAsync(ctx, access_token, std::move(done));
  });
}

}  // namespace oidc::rp
