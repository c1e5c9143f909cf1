#pragma once

// An open file that response bodies are sent from. Header-only, so that a
// module that only implements handlers needs no link to the server.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// Owns one read-only descriptor and closes it when destroyed. Shared by
// whoever still sends from it (a cache, a queued answer), so that the
// descriptor outlives every use. Immutable: thread-safe.
class BodyFile {
 public:
  // Takes over `fd` (>= 0).
  explicit BodyFile(int fd) : fd_(fd) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() { ::close(fd_); }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  const int fd_;
};

using BodyFilePtr = std::shared_ptr<const BodyFile>;

// Writes `length` bytes of `file` from `offset` through `write` (a callable
// taking a std::string_view and returning a WriteResult), in chunks of 32
// KiB read with pread; stops early when the file ends or a write fails. The
// count is the bytes written. What ResponseWriter::WriteFile does unless the
// writer sends files itself.
template <class Result, class WriteFn>
Result CopyFileBody(WriteFn&& write, const BodyFile& file, std::int64_t offset, std::int64_t length) {
  constexpr std::int64_t kChunk = 32 * 1024;
  Result total;
  std::string buf;
  while (length > 0) {
    buf.resize(static_cast<std::size_t>(std::min(length, kChunk)));
    const ssize_t n = ::pread(file.fd(), buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Result res = write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total.count += res.count;
    if (res.error) {
      total.error = std::move(res.error);
      break;
    }
    offset += n;
    length -= n;
  }
  return total;
}

}  // namespace http
