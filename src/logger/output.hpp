#pragma once

// Where log lines go and where their time comes from. Both are interfaces so
// that a process writes to its standard streams with the wall clock while a
// test captures lines and fixes the time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// call (retried only for the remainder of a short write or after EINTR), so
// lines from different threads never mix. Where the kernel itself keeps a
// single write whole against every other write to the same output, the call
// is made without any lock of ours, so that many threads logging at once
// never queue behind each other in user space:
//
//   - a regular file: any size (every write to it is serialised in full by
//     the kernel, O_APPEND or not);
//   - a pipe, FIFO or character device (terminal, /dev/null): up to PIPE_BUF
//     bytes; a longer entry is written under the sink's lock while shorter
//     ones wait for it, since the kernel may split it when the pipe is full;
//   - anything else (a socket, an unknown kind): under the sink's lock.
//
// The kind of output is read once, when the sink is made; an fd later
// pointed elsewhere with dup2 keeps the treatment of its first kind.
// Errors read "write <name>: <system error text>".
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name);

  // Sink
  [[nodiscard]] errors::Status Write(std::string_view data) override;
  // fsync(2); fails silently on pipes and terminals.
  void Flush() override;

 private:
  // Writes the whole of `data`, looping over short writes and EINTR.
  [[nodiscard]] errors::Status WriteAll(std::string_view data) const;
  // Writes `data` holding mu_ and, when some writes bypass it, with the gate
  // closed, so that no lock-free write lands between its pieces.
  [[nodiscard]] errors::Status WriteExclusive(std::string_view data);
  // Ends a pass through the gate; wakes a writer waiting for the last one.
  void LeaveGate() noexcept;

  const int fd_;
  const std::string name_;
  // Entries up to this many bytes are written without mu_ (0: none).
  const std::size_t lock_free_limit_;
  // Whether a longer entry can be split by the kernel, so that it must shut
  // out the lock-free writers (pipes and devices; not regular files).
  const bool gated_;
  std::mutex mu_;  // Serialises the writes that do not bypass it.
  // Lock-free writes in flight (low bits) and kGateClosed while an exclusive
  // write runs; lock-free writers that find it closed take mu_ instead.
  std::atomic<std::uint32_t> gate_{0};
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
