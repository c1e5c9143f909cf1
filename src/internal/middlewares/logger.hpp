#pragma once

// The access-log middleware: one info line per request, written after the
// wrapped handler has returned.
//
//   127.0.0.1 - [2024-10-06T09:28:26Z] "GET /static/css/main.css HTTP/1.1" 200 2048
//
// (client address, UTC time in whole seconds, method, request-target as
// received with secret-bearing query values redacted by
// helpers::RedactRequestTarget, protocol, status, body bytes). A handler that
// wrote nothing is logged with status -1. A handler coroutine
// (ServeHTTPAsync) is logged when it has finished, its suspensions included.
//
// When the logger writes JSON lines (log.format "json") the access entry is
// the message "access" with the request's details as members instead:
//
//   {"ts":…,"level":"info","caller":…,"msg":"access","remote":"127.0.0.1",
//    "method":"GET","target":"/static/css/main.css","proto":"HTTP/1.1",
//    "status":200,"bytes":2048,"duration_ms":0.412,"user_agent":"curl/8.0",
//    "request_id":"3f2c…"}
//
// and every request gets an identifier: its X-Request-Id header when that is
// a sane token (see SaneRequestID), else a fresh random one; the response
// carries it back in X-Request-Id (set before the handler runs). With console
// lines, the default, no identifier is made and responses are untouched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/forwarded.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "logger/logger.hpp"

namespace internal::middlewares {

// Wraps the server's response writer for one request and records what the
// handler sent. Used on the request's thread only.
class loggedResponseWriter final : public http::ResponseWriter {
 public:
  explicit loggedResponseWriter(http::ResponseWriter& w) : w_(w) {}

  // http::ResponseWriter
  // The header fields of the wrapped writer.
  http::Header& Header() override;
  // Records `status_code`, then passes it on.
  void WriteHeader(int status_code) override;
  // Records 200 first when no status is recorded yet, passes the bytes on and
  // adds the count the wrapped writer reports; returns its answer unchanged.
  http::WriteResult Write(std::string_view data) override;
  // As Write, passed on as they are, so that the wrapped writer can hand the
  // bytes or the file over without copying them.
  http::WriteResult WriteOwned(std::string data) override;
  http::WriteResult WriteFile(const http::BodyFilePtr& file, std::int64_t offset, std::int64_t length) override;

  // -1 until a status is recorded.
  [[nodiscard]] std::int64_t StatusCode() const { return statusCode_; }
  // Body bytes the wrapped writer accepted.
  [[nodiscard]] std::int64_t ContentLength() const { return contentLength_; }

 private:
  http::ResponseWriter& w_;
  std::int64_t statusCode_ = -1;
  std::int64_t contentLength_ = 0;
};

// Serves through `h` and writes the access line through `l`. An address
// without a port (peers of a Unix socket) is logged as "unknown", after an
// error entry "Failed to read remote IP: {}" (the cause).
//
// Behind reverse proxies (`trusted` given and not empty): a request whose
// peer is a trusted proxy is logged with the client the proxy forwarded
// (http::ResolveForwarded: the right-most X-Forwarded-For or Forwarded
// address that is not a trusted proxy, else the peer's own host), never with
// the error entry; a trusted Unix-socket peer that forwarded no address is
// "unknown". The handlers find that client, scheme included, with
// http::ForwardedClientOf(r.Context()). Requests from other peers are served
// and logged exactly as without proxies, their forwarding fields ignored.
//
// Built once, immutable: thread-safe.
class LoggerMiddleware final : public http::Handler {
 public:
  // `l` must outlive the middleware; `h` must not be null; `trusted` may be
  // null (nobody trusted).
  LoggerMiddleware(const logger::Logger& l, http::HandlerPtr h,
                   std::shared_ptr<const http::TrustedProxies> trusted = nullptr);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // What the wrapped handler answers.
  [[nodiscard]] bool MaySuspend(const http::Request& r) const override;
  // The wrapped handler's coroutine; the access line is written once it has
  // finished.
  http::Task ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) override;

 private:
  // The access entry as a JSON line's members, with a request identifier.
  void ServeJSON(http::ResponseWriter& w, http::Request& r);
  // JSON: the request's identifier, also set on the response.
  static std::string TagRequest(http::ResponseWriter& w, const http::Request& r);
  // The client a trusted proxy forwarded, also attached to `r`'s context;
  // nullopt when the peer is not trusted.
  std::optional<http::ForwardedClient> Forwarded(http::Request& r) const;
  // The access entry of `r`, once its handler is done.
  void LogConsole(const http::Request& r, const loggedResponseWriter& lw,
                  const std::optional<http::ForwardedClient>& forwarded) const;
  void LogJSON(const http::Request& r, const loggedResponseWriter& lw, const std::string& id,
               std::chrono::steady_clock::duration elapsed,
               const std::optional<http::ForwardedClient>& forwarded) const;

  const logger::Logger* const l_;
  const http::HandlerPtr h_;
  const std::shared_ptr<const http::TrustedProxies> trusted_;  // null: nobody (also for an empty set)
};

// Wraps `h` in a LoggerMiddleware over `l`, believing the proxies in `trusted`.
[[nodiscard]] http::HandlerPtr NewLoggerMiddleware(const logger::Logger& l, http::HandlerPtr h,
                                                   std::shared_ptr<const http::TrustedProxies> trusted = nullptr);

// Whether a client's X-Request-Id can be logged and echoed as is: 1 to 128
// bytes of printable ASCII without space, quotes or backslash.
[[nodiscard]] bool SaneRequestID(std::string_view id) noexcept;

// A fresh request identifier: 32 lower-case hex digits, two outputs of a
// per-thread generator seeded with 64 bits of the system's entropy (unique,
// not secret). Thread-safe.
[[nodiscard]] std::string NewRequestID();

// `t` in UTC as RFC 3339 with whole seconds: "2024-10-06T09:28:26Z".
[[nodiscard]] std::string FormatAccessTime(std::chrono::system_clock::time_point t);

}  // namespace internal::middlewares
