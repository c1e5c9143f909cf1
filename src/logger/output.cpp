#include "logger/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

namespace logger {

namespace {

class SystemClockImpl final : public Clock {
 public:
  SystemClockImpl() { ::tzset(); }

  // Clock
  Time Now() const override { return std::chrono::system_clock::now(); }

  std::chrono::seconds UtcOffset(Time time) const override {
    // Zone rules change on whole seconds, so the offset found for a second
    // holds for all of it; most entries of a thread fall in the same second
    // as the previous one and skip localtime_r.
    struct Cache {
      std::int64_t second = std::numeric_limits<std::int64_t>::min();
      long offset = 0;
    };
    thread_local Cache cache;
    const std::int64_t second = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    if (second != cache.second) {
      const auto t = static_cast<std::time_t>(second);
      std::tm tm{};
      if (::localtime_r(&t, &tm) == nullptr) return std::chrono::seconds(0);
      cache = {second, tm.tm_gmtoff};
    }
    return std::chrono::seconds(cache.offset);
  }
};

}  // namespace

errors::Status FdSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      char text[256];
      return errors::Fail(errors::Errorf("write {}: {}", name_, ::strerror_r(errno, text, sizeof text)));
    }
    if (n == 0) return errors::Fail(errors::Errorf("write {}: short write", name_));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return errors::Ok();
}

void FdSink::Flush() {
  std::lock_guard lock(mu_);
  (void)::fsync(fd_);
}

std::shared_ptr<Sink> StandardOutput() {
  // Never destroyed: threads may still log while the process exits.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
  return *sink;
}

std::shared_ptr<Sink> StandardError() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr"));
  return *sink;
}

std::shared_ptr<const Clock> SystemClock() {
  static auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClockImpl>());
  return *clock;
}

}  // namespace logger
