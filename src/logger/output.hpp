#pragma once

// Where log lines go and where their time comes from. Both are interfaces so
// that a process writes to its standard streams with the wall clock while a
// test captures lines and fixes the time.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace logger {

// A destination for whole log lines.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes `data` as one unit: concurrent calls never interleave their bytes.
  // Fails with the cause of the failed write. Thread-safe.
  [[nodiscard]] virtual errors::Status Write(std::string_view data) = 0;
  // Pushes written data to its final destination; failures are ignored.
  // Thread-safe.
  virtual void Flush() = 0;
};

// A sink over a file descriptor it does not own. Each Write is one write(2)
// call made under the sink's own lock (retried only for the remainder of a
// short write or after EINTR), so lines from different threads never mix.
// Errors read "write <name>: <system error text>".
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // Sink
  [[nodiscard]] errors::Status Write(std::string_view data) override;
  // fsync(2); fails silently on pipes and terminals.
  void Flush() override;

 private:
  const int fd_;
  const std::string name_;
  std::mutex mu_;  // The output's lock: held for the whole of one Write.
};

// The process's standard output and standard error (fds 1 and 2, named
// "/dev/stdout" and "/dev/stderr"). Every caller gets the same object, hence
// the same lock.
[[nodiscard]] std::shared_ptr<Sink> StandardOutput();
[[nodiscard]] std::shared_ptr<Sink> StandardError();

// The time source of log entries.
class Clock {
 public:
  using Time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // The current wall-clock time. Thread-safe.
  [[nodiscard]] virtual Time Now() const = 0;
  // The offset east of UTC of the local zone at `time`. Thread-safe.
  [[nodiscard]] virtual std::chrono::seconds UtcOffset(Time time) const = 0;
};

// The system wall clock and the process's local zone (TZ, else
// /etc/localtime), read once at first use.
[[nodiscard]] std::shared_ptr<const Clock> SystemClock();

}  // namespace logger
