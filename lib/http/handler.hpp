#pragma once

// The handler interfaces: a handler answers a request through a
// ResponseWriter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.hpp"
#include "http/body_file.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "http/task.hpp"

namespace http {

// What Write accepted: the bytes taken and, when it failed, why.
struct WriteResult {
  std::size_t count = 0;
  std::optional<errors::Error> error;
};

inline constexpr errors::Sentinel ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
inline constexpr errors::Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
inline constexpr errors::Sentinel ErrConnectionClosed{"http: connection closed"};

// The response side of one request. Used from the thread running the
// handler only (for a handler coroutine: whichever thread it runs on, one at
// a time).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header fields. Changing them after WriteHeader (or the
  // first Write) has no effect on the response.
  virtual http::Header& Header() = 0;
  // Sends the status line and the header fields. Only the first call counts;
  // a Write without it sends 200.
  virtual void WriteHeader(int status_code) = 0;
  // Appends body bytes. Without a Content-Type field, the type is detected
  // from the first 512 bytes written. Fails with ErrBodyNotAllowed for
  // statuses without a body (1xx, 204, 304), ErrContentLength past a declared
  // Content-Length, or a connection error once the client is gone.
  virtual WriteResult Write(std::string_view data) = 0;

  // Write, taking the bytes over: the server's writer queues a large body
  // as it is instead of copying it. A wrapper that counts or changes bytes
  // forwards to the writer it wraps (or leaves this default, a Write).
  virtual WriteResult WriteOwned(std::string data) { return Write(data); }
  // Writes `length` bytes of `file` from `offset`, as Write would (the count
  // falls short when the file ends first). The server's writer sends a large
  // range from the file on the I/O thread (sendfile) once the header fields
  // are out, when the header declares a Content-Length and a Content-Type;
  // this default reads the bytes and calls Write (CopyFileBody).
  virtual WriteResult WriteFile(const BodyFilePtr& file, std::int64_t offset, std::int64_t length) {
    return CopyFileBody<WriteResult>([this](std::string_view data) { return Write(data); }, *file, offset, length);
  }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers `r` through `w`; called concurrently for different requests.
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;

  // True when serving `r` waits on nothing but the CPU: no database, no lock
  // another request may hold for long, no peer other than the client, no
  // file large or slow to read. The server then runs ServeHTTP on the I/O
  // thread that read the request instead of handing it to a worker, which
  // saves a thread hand-over per request; while it runs, that thread's
  // other connections wait, so a wrong "true" stalls them. Asked on the I/O
  // thread before every request: must be cheap, must not block, and is
  // called concurrently. A wrapper that never blocks itself answers what
  // the handler it wraps answers. The default is false.
  [[nodiscard]] virtual bool NonBlocking(const Request& r) const {
    (void)r;
    return false;
  }

  // True when serving `r` may wait for something without holding a thread:
  // the server then runs ServeHTTPAsync instead of ServeHTTP. Asked before
  // every request (on the thread that will start the handler): must be
  // cheap, must not block, and is called concurrently. A wrapper answers
  // what the handler it wraps answers. The default is false, and a request
  // for which it is false costs nothing more than ServeHTTP (no coroutine).
  [[nodiscard]] virtual bool MaySuspend(const Request& r) const {
    (void)r;
    return false;
  }

  // Answers `r` through `w` as a coroutine that may suspend (co_await)
  // without holding a thread; `w` and `r` stay valid until it finishes, and
  // the answer is completed then, as when ServeHTTP returns. While it is
  // suspended the request counts as being served (the server's stop waits
  // for it; no time-out of the connection applies). It may be resumed on any
  // thread; `co_await ResumeOnWorker(r)` goes back to a worker for blocking
  // work. What it throws is treated as what ServeHTTP throws. A wrapper
  // forwards it (co_await inner->ServeHTTPAsync(w, r)) so that what it does
  // after the inner handler happens when that has really finished. The
  // default runs ServeHTTP and finishes.
  virtual Task ServeHTTPAsync(ResponseWriter& w, Request& r) {
    ServeHTTP(w, r);
    co_return;
  }
};

using HandlerPtr = std::shared_ptr<Handler>;

// A handler made of a callable.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  Func f_;
};

[[nodiscard]] inline HandlerPtr MakeHandler(HandlerFunc::Func f) { return std::make_shared<HandlerFunc>(std::move(f)); }

}  // namespace http
