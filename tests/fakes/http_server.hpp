#pragma once

// A scripted HTTP/1.1 server for tests, standing in for an upstream service.
//
// It listens on 127.0.0.1 on a port chosen by the kernel and answers each
// request by looking its path (the request-target without the query) up in a
// table of scripted answers; an unscripted path gets 404 with the body
// "no answer scripted for <path>". Every connection is closed after one
// answer. The server runs on its own thread from construction to
// destruction; all member functions are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

  [[nodiscard]] static Answer Json(std::string body, int status = 200, std::string reason = "OK");
  [[nodiscard]] static Answer Text(int status, std::string reason, std::string body);
  [[nodiscard]] static Answer NeverAnswer();
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string URL(const std::string& path = "") const;

  // Scripts (or replaces) the answer for `path`.
  void Set(const std::string& path, Answer answer);

  // Every request read so far, in arrival order.
  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  // Blocks until at least `n` requests have been read or `timeout` passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  friend struct Impl;

  [[nodiscard]] std::optional<Answer> Lookup(const std::string& path) const;
  void Record(ReceivedRequest request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<ReceivedRequest> requests_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace fakes
