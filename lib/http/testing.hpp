#pragma once

// Test helpers for code built on lib/http: an in-memory ResponseWriter, a
// raw-socket client that reads answers byte for byte, and a server on a
// loopback port. Header-only; for tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "context/context.hpp"
#include "http/handler.hpp"
#include "http/header.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/task.hpp"

namespace http::testing {

// Records what a handler answers.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (code_ != 0) return;
    code_ = code;
    sent_header_ = header_;
  }
  WriteResult Write(std::string_view data) override {
    if (code_ == 0) WriteHeader(200);
    body_ += data;
    return {data.size(), std::nullopt};
  }

  // 0 until the handler sets a status or writes.
  [[nodiscard]] int Code() const { return code_; }
  // The fields as they were when the status was set.
  [[nodiscard]] const http::Header& SentHeader() const { return code_ == 0 ? header_ : sent_header_; }
  [[nodiscard]] const std::string& Body() const { return body_; }

 private:
  http::Header header_;
  http::Header sent_header_;
  int code_ = 0;
  std::string body_;
};

struct RawResponse {
  int code = 0;
  std::string status_line;  // without CRLF
  http::Header header;
  std::string body;  // de-chunked
  std::string raw;   // the bytes as received
};

// A blocking client socket with a generous safety time-out on every read, so
// that a broken server fails a test instead of hanging it.
class RawConn {
 public:
  static constexpr std::chrono::milliseconds kSafety{10000};

  static RawConn TCP(int port) {
    RawConn c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) c.Reset();
    return c;
  }

  static RawConn Unix(const std::string& path) {
    RawConn c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) c.Reset();
    return c;
  }

  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}
  RawConn& operator=(RawConn&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(pending_, o.pending_);
    return *this;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { Reset(); }

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer. `head`: the request was HEAD (no body follows).
  // nullopt when the connection ends before a complete answer.
  std::optional<RawResponse> ReadResponse(bool head = false) {
    RawResponse r;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head_block = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    r.raw = head_block;
    std::size_t line_end = head_block.find("\r\n");
    r.status_line = head_block.substr(0, line_end);
    if (r.status_line.size() >= 12) r.code = std::atoi(r.status_line.substr(9, 3).c_str());
    std::size_t pos = line_end + 2;
    while (pos < end) {
      std::size_t next = head_block.find("\r\n", pos);
      std::string line = head_block.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header.Add(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head || r.code == 204 || r.code == 304 || (r.code >= 100 && r.code < 200)) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      while (true) {
        std::size_t crlf;
        while ((crlf = pending_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(pending_.substr(0, crlf), nullptr, 16);
        while (pending_.size() < crlf + 2 + size + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.raw += pending_.substr(0, crlf + 2 + size + 2);
        r.body += pending_.substr(crlf + 2, size);
        pending_.erase(0, crlf + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (r.header.Has("Content-Length")) {
      std::size_t size = std::stoul(r.header.Get("Content-Length"));
      while (pending_.size() < size) {
        if (!Fill()) return std::nullopt;
      }
      r.body = pending_.substr(0, size);
      pending_.erase(0, size);
    } else {
      while (Fill()) {
      }
      r.body = std::move(pending_);
      pending_.clear();
    }
    r.raw += r.body;
    return r;
  }

  // Reads exactly `n` bytes (or fewer when the connection ends).
  std::string ReadN(std::size_t n) {
    while (pending_.size() < n && Fill()) {
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }

  // Everything until the peer closes.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(pending_, {});
  }

  // True once the peer has closed (or reset) the connection; false when the
  // safety time-out passes first. Data received meanwhile is kept.
  bool WaitClosed(std::chrono::milliseconds safety = kSafety) {
    char buf[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(safety.count()));
      if (rc == 0) return false;
      if (rc < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(kSafety.count()));
    if (rc <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// Runs a handler coroutine's Task as a server would, outside one.
class TaskRunner final : private detail::TaskDone {
 public:
  explicit TaskRunner(Task task) : task_(std::move(task)) {}
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs the task until it finishes or first suspends. Once.
  void Start() { task_.Start(*this); }
  [[nodiscard]] bool Finished() const { return finished_.load(); }
  // What the coroutine threw; null when it returned. After Finished.
  [[nodiscard]] std::exception_ptr Error() const { return error_; }

 private:
  void TaskFinished(std::exception_ptr error) noexcept override {
    error_ = std::move(error);
    finished_.store(true);
  }

  Task task_;
  std::exception_ptr error_;
  std::atomic<bool> finished_{false};
};

// Coroutines waiting until the test resumes them, from whichever thread
// calls ResumeAll (a thread that is neither a worker nor an I/O thread, in
// the tests). Thread-safe.
class ParkingLot {
 public:
  struct Awaiter {
    ParkingLot& lot;
    [[nodiscard]] bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(lot.mu_);
      lot.parked_.push_back(h);
      lot.cv_.notify_all();
    }
    void await_resume() const noexcept {}
  };
  // co_await Wait() parks the awaiting coroutine.
  Awaiter Wait() { return Awaiter{*this}; }

  // Waits until `n` coroutines are parked.
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return parked_.size() >= n; });
  }
  // Resumes, on this thread and in the order they parked, the coroutines
  // parked now.
  void ResumeAll() {
    std::deque<std::coroutine_handle<>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(parked_);
    }
    for (auto h : now) h.resume();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::coroutine_handle<>> parked_;
};

// A handler that may suspend on every request: its coroutine waits until
// the test resumes it, then answers with `answer` on the resuming thread.
// ServeHTTP answers at once. Thread-safe.
class SuspendingHandler final : public Handler {
 public:
  using Answer = std::function<void(ResponseWriter&, Request&)>;
  explicit SuspendingHandler(Answer answer) : answer_(std::move(answer)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override { answer_(w, r); }
  [[nodiscard]] bool MaySuspend(const Request&) const override { return true; }
  Task ServeHTTPAsync(ResponseWriter& w, Request& r) override {
    co_await lot_.Wait();
    answer_(w, r);
  }

  // Waits until `n` coroutines are suspended.
  void WaitFor(std::size_t n) { lot_.WaitFor(n); }
  // Resumes, on this thread and in the order they came, the coroutines
  // suspended now.
  void ResumeAll() { lot_.ResumeAll(); }

 private:
  const Answer answer_;
  ParkingLot lot_;
};

// A Server on 127.0.0.1 with a free port, serving on its own thread until
// destroyed.
class TestServer {
 public:
  explicit TestServer(HandlerPtr handler, ServerOptions options = {}, std::string address = "127.0.0.1:0")
      : server_(std::move(handler), std::move(options)), listener_(Open(address)) {
    thread_ = std::thread([this] { result_ = server_.Serve(context::Context::Background(), listener_); });
  }
  TestServer(HandlerPtr handler, ServerOptions options, Listener listener)
      : server_(std::move(handler), std::move(options)), listener_(std::move(listener)) {
    thread_ = std::thread([this] { result_ = server_.Serve(context::Context::Background(), listener_); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }

  void Stop() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] int port() const { return listener_.Port(); }
  [[nodiscard]] RawConn Connect() const { return RawConn::TCP(port()); }
  [[nodiscard]] Server& server() { return server_; }
  // What Serve returned; valid after Stop.
  [[nodiscard]] const errors::Status& result() const { return result_; }

 private:
  static Listener Open(const std::string& address) {
    auto l = ListenTCP(address);
    if (!l) std::abort();
    return std::move(*l);
  }

  Server server_;
  Listener listener_;
  errors::Status result_;
  std::thread thread_;
};

}  // namespace http::testing
