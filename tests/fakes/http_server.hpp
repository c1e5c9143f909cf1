#pragma once

// A scripted HTTP/1.1 server for tests, standing in for an upstream service.
//
// It listens on 127.0.0.1 on a port chosen by the kernel and answers each
// request by looking its path (the request-target without the query) up in a
// table of routes: a scripted answer (Set) or a handler computing one (Handle);
// an unrouted path gets 404 with the body "no answer scripted for <path>".
// Every connection is closed after one answer. The server runs on its own
// thread from construction to destruction; all member functions are
// thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

// A port on which nothing listens: the socket is bound (so no one else gets
// the port while the test runs) but not listening, so connections to it are
// refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct Answer {
  enum class Mode {
    kNormal,            // status line, headers, Content-Length, body
    kNeverAnswer,       // read the request, then keep the connection open silently
    kHangAfterHeaders,  // send the head (with Content-Length of `body`), then nothing
    kCloseMidBody,      // send the head and half of `body`, then close
  };

  int status = 200;
  // The reason phrase; when empty, the status line has none ("HTTP/1.1 299").
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::kNormal;
  // When false the head has no Content-Length: the body ends when the
  // connection closes.
  bool content_length = true;
  // How long the server waits, after reading the request, before it starts
  // on the answer (whatever the mode). The wait is a timer on the server's
  // event loop: other connections are served meanwhile.
  std::chrono::milliseconds delay{0};

  [[nodiscard]] static Answer Json(std::string body, int status = 200, std::string reason = "OK");
  [[nodiscard]] static Answer Text(int status, std::string reason, std::string body);
  [[nodiscard]] static Answer NeverAnswer();
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body (bodies up to 1 MiB are read; a larger one ends the
  // connection unanswered).
  std::string body;

  // The value of the first header field named `name` (ASCII case-insensitive),
  // or "" when there is none.
  [[nodiscard]] std::string Header(const std::string& name) const;
};

class HttpServer {
 public:
  HttpServer();
  // Listens on 127.0.0.1:`port` (0: a free port); throws when it is taken.
  explicit HttpServer(std::uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string URL(const std::string& path = "") const;

  // Computes the answer to one request. Called on the server's thread, one
  // request at a time, without any of the server's locks held (a handler may
  // call the server's member functions). Whatever it shares with the test
  // must be guarded by the handler's owner. An exception escaping it becomes
  // a 500 answer carrying its message.
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  // Scripts (or replaces) the answer for `path`; replaces a handler as well.
  void Set(const std::string& path, Answer answer);
  // Routes `path` to `handler`, replacing a scripted answer or an earlier
  // handler: for each path the latest registration wins.
  void Handle(const std::string& path, Handler handler);

  // Every request read so far, in arrival order.
  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  // Blocks until at least `n` requests have been read or `timeout` passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  friend struct Impl;

  [[nodiscard]] std::optional<Handler> Lookup(const std::string& path) const;
  void Record(ReceivedRequest request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler> routes_;  // a scripted answer is a handler returning a copy
  std::vector<ReceivedRequest> requests_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace fakes
