/*
 * Makes and ends a request's context, and sends error lines to the request's log or else to
 * standard error.
 */
#include "http/request.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace http {

namespace detail {

// Clearing parent_ marks the context as made, so later calls to Get return this same one.
void RequestContext::Make() const {
  auto [ctx, cancel] = context::WithCancel(*parent_);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  parent_ = nullptr;
}

void RequestContext::Finish(const context::Context& cancelled) {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  } else if (parent_ != nullptr) {
    // The context was never asked for, so there is nothing to cancel. If a handler replaced it
    // before it was made, neither branch runs and the replacement stays.
    ctx_ = cancelled;
  }
  parent_ = nullptr;
}

}  // namespace detail

void Request::LogError(std::string_view line) const {
  if (error_log_ && *error_log_) {
    (*error_log_)(line);
  } else {
    LogToStderr(line);
  }
}

void LogToStderr(std::string_view line) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, line);
  // One write, so that concurrent lines do not interleave.
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace http
