/*
 * Helpers for logging, error text, the Date field and sizing by CPU count. They keep no state
 * between calls except DateNow's cache, which is per thread and so needs no lock.
 */
#include "http/internal/common.hpp"

#include <sched.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include "http/date.hpp"

namespace http::internal {

void LogTo(const ErrorLog& log, std::string_view line) noexcept {
  try {
    log(line);
    return;
  } catch (...) {
  }
  // LogTo is noexcept, so an exception escaping here would terminate the process; a second failure
  // is dropped.
  try {
    LogToStderr(line);
  } catch (...) {
  }
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

const std::string& DateNow() {
  // No current time equals -1, so a thread's first call formats.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_second = second;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace http::internal
