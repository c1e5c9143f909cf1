#pragma once

// One HTTP request as a handler sees it.
//
// The server fills every field before the handler runs; the body has been
// read completely (up to the server's body limit). Handlers may change any
// field, and middleware may replace the context in place with SetContext so
// that everyone holding the same Request sees the new one. Not thread-safe:
// a Request belongs to the thread serving it.

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "http/header.hpp"
#include "http/url.hpp"

namespace http {

namespace detail {

// The parsed form kept on a request (form.cpp).
struct FormCache;

// The context of a request served by a Server. Made on first use: most
// requests never look at it, and making one costs a cancellable state that
// is linked into the server's. Copies share the one context (a copy makes it
// first), so the server's cancellation after the handler reaches every copy.
// Not thread-safe, like the Request that holds it.
class RequestContext {
 public:
  RequestContext() = default;
  RequestContext(const RequestContext& other) : ctx_(other.Get()) {}
  RequestContext& operator=(const RequestContext& other) {
    if (this != &other) {
      ctx_ = other.Get();
      parent_ = nullptr;
    }
    return *this;
  }
  ~RequestContext() = default;

  [[nodiscard]] const context::Context& Get() const {
    if (parent_ != nullptr) Make();
    return ctx_;
  }
  void Set(context::Context ctx) {
    ctx_ = std::move(ctx);
    parent_ = nullptr;
  }

  // Server side: the context is to be a cancellable child of `*parent`,
  // which must stay valid until Finish.
  void Defer(const context::Context* parent) { parent_ = parent; }
  // Server side, once the handler has returned: cancels the context made
  // from the parent, or, when none was made, puts `cancelled` (an already
  // cancelled child of the same parent) in its place.
  void Finish(const context::Context& cancelled);

 private:
  void Make() const;

  mutable context::Context ctx_ = context::Context::Background();
  mutable const context::Context* parent_ = nullptr;
  mutable context::CancelFunc cancel_;
};

// Where ResumeOnWorker sends a coroutine: the workers of the server serving
// the request. Implemented by the server; valid while the request's handler
// runs (suspended or not).
class Resumer {
 public:
  // Queues `h` to be resumed on a worker. False when it cannot be queued
  // (the queue is full, or the server is stopping): the caller then resumes
  // it itself. Any thread.
  virtual bool ResumeOnWorker(std::coroutine_handle<> h) noexcept = 0;

 protected:
  ~Resumer() = default;
};

}  // namespace detail

// Receives the server's own error lines ("http: ..."). Must be thread-safe.
using ErrorLog = std::function<void(std::string_view)>;

class Request {
 public:
  std::string method;       // "GET"
  std::string request_uri;  // the request-target exactly as on the request line
  URL url;                  // the request-target parsed; url.path is decoded
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;  // every field except Host
  std::string body;
  // The host the request is for: the authority of an absolute-form target,
  // else the Host header.
  std::string host;
  // The peer as "host:port" ("[::1]:40000" for IPv6); "" for a peer without
  // an address, such as one connected over a Unix socket.
  std::string remote_addr;

  [[nodiscard]] bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

  // Cancelled when the server stops serving or the handler has returned.
  [[nodiscard]] const context::Context& Context() const { return ctx_.Get(); }
  void SetContext(context::Context ctx) { ctx_.Set(std::move(ctx)); }

  // Writes to the serving server's error log (standard error when the
  // request did not come from a server).
  void LogError(std::string_view line) const;
  void SetErrorLog(std::shared_ptr<const ErrorLog> log) { error_log_ = std::move(log); }

  // When the request's header had fully arrived: the server makes the
  // Request then (a Request made elsewhere: when it was made). Deadlines counted from arrival
  // include the time the request waited for a worker.
  [[nodiscard]] std::chrono::steady_clock::time_point ArrivalTime() const { return arrival_; }

  // The server's hold on the context; not for handlers.
  [[nodiscard]] detail::RequestContext& ServerContext() { return ctx_; }
  // Server side; not for handlers.
  void SetResumer(detail::Resumer* resumer) { resumer_ = resumer; }
  [[nodiscard]] detail::Resumer* resumer() const { return resumer_; }

  // Drops the form that ParseForm keeps (see there); for a handler that
  // rewrites the body in place, keeping its length.
  void ResetForm() { form_.reset(); }

 private:
  friend errors::Result<const Values*> Form(const Request& r);

  detail::RequestContext ctx_;
  // The form as first parsed, with what it was parsed from; see ParseForm.
  mutable std::shared_ptr<const detail::FormCache> form_;
  std::shared_ptr<const ErrorLog> error_log_;
  std::chrono::steady_clock::time_point arrival_ = std::chrono::steady_clock::now();
  detail::Resumer* resumer_ = nullptr;  // null: not served by a server
};

// Writes "YYYY/MM/DD hh:mm:ss <line>\n" to standard error.
void LogToStderr(std::string_view line);

}  // namespace http
