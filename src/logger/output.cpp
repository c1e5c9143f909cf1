#include "logger/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

constexpr std::uint32_t kGateClosed = 1u << 31;

// How many bytes one write(2) to `fd` may carry and still be kept whole by
// the kernel against every other write to the same output.
std::size_t LockFreeLimit(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return std::numeric_limits<std::size_t>::max();
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return PIPE_BUF;
  // Stream sockets may split even a short write among several segments that
  // other writers' segments can come between.
  return 0;
}

}  // namespace

FdSink::FdSink(int fd, std::string name)
    : fd_(fd),
      name_(std::move(name)),
      lock_free_limit_(LockFreeLimit(fd)),
      gated_(lock_free_limit_ != 0 && lock_free_limit_ != std::numeric_limits<std::size_t>::max()) {}

errors::Status FdSink::Write(std::string_view data) {
  if (data.size() <= lock_free_limit_) {
    if (!gated_) return WriteAll(data);
    if ((gate_.fetch_add(1, std::memory_order_acquire) & kGateClosed) == 0) {
      errors::Status written = WriteAll(data);
      LeaveGate();
      return written;
    }
    LeaveGate();
    // An exclusive write is running: wait for it behind mu_. The write below
    // stays whole by itself, so it need not close the gate.
    std::lock_guard lock(mu_);
    return WriteAll(data);
  }
  return WriteExclusive(data);
}

errors::Status FdSink::WriteExclusive(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!gated_) return WriteAll(data);
  std::uint32_t gate = gate_.fetch_or(kGateClosed, std::memory_order_acq_rel) | kGateClosed;
  while (gate != kGateClosed) {
    gate_.wait(gate, std::memory_order_acquire);
    gate = gate_.load(std::memory_order_acquire);
  }
  errors::Status written = WriteAll(data);
  gate_.fetch_and(~kGateClosed, std::memory_order_release);
  return written;
}

void FdSink::LeaveGate() noexcept {
  // Only the last writer out of a closed gate has someone to wake.
  if (gate_.fetch_sub(1, std::memory_order_acq_rel) == (kGateClosed | 1)) gate_.notify_all();
}

errors::Status FdSink::WriteAll(std::string_view data) const {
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

void FdSink::Flush() { (void)::fsync(fd_); }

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
