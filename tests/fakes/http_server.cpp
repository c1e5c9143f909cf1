/*
 * Plays a scripted HTTP peer for tests on 127.0.0.1. One background thread runs the io_context; a
 * session per connection parses one request, records it, looks up the handler for its path and
 * writes the answer in the mode that answer names. Test threads set routes and read recorded
 * requests while the io thread serves, so both collections are guarded by one mutex. A session
 * lives only as long as a pending asynchronous operation holds its shared pointer, which is why
 * shutdown stops the io_context, joins the thread and only then destroys the handlers.
 */
#include "fakes/http_server.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <exception>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fakes {

// The socket is bound but never listens, so connecting to the port is refused, while the open
// descriptor keeps the port reserved until destruction.
RefusingPort::RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port; getsockname below reads back
  // which one.
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { close(fd_); }

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Answer Answer::Json(std::string body, int status, std::string reason) {
  Answer a;
  a.status = status;
  a.reason = std::move(reason);
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::Text(int status, std::string reason, std::string body) {
  Answer a;
  a.status = status;
  a.reason = std::move(reason);
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::NeverAnswer() {
  Answer a;
  a.mode = Mode::kNeverAnswer;
  return a;
}

std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    // The sizes must match first: comparing only name.size() characters would accept
    // "Content-Type-X" for "Content-Type".
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
  }
  return "";
}

namespace {

std::string Head(const Answer& a) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status);
  if (!a.reason.empty()) head += " " + a.reason;
  head += "\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  // Counts the whole body even in the modes that send only part of it or none, so the client knows
  // that bytes are outstanding. Without this field the closing of the connection marks the end of
  // the body.
  if (a.content_length) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

struct HttpServer::Impl {
  // One connection: read one request, answer as scripted, close.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket socket, HttpServer& server)
        : socket_(std::move(socket)), server_(server), timer_(socket_.get_executor()) {}

    void Start() {
      // A body over 1 MiB (1 << 20 bytes) makes the read fail, so the request is neither recorded
      // nor answered.
      parser_.body_limit(1 << 20);
      http::async_read(socket_, buffer_, parser_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

   private:
    void OnRead(beast::error_code ec) {
      // Returning without starting another operation drops the last reference to the session,
      // which closes its socket.
      if (ec) return;
      const auto& req = parser_.get();
      ReceivedRequest received;
      received.method = std::string(req.method_string());
      received.target = std::string(req.target());
      for (const auto& field : req) {
        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      received.body = req.body();
      // Routes match without the query: "/a?x=1" looks up "/a". With no '?', find gives npos and
      // substr keeps the whole target. The recorded target keeps its query.
      const std::string path = received.target.substr(0, received.target.find('?'));
      // Recorded before the handler runs and before any delay, so WaitForRequests can return while
      // the answer is still pending.
      server_.Record(received);

      answer_ = Compute(path, received);
      if (answer_.delay.count() > 0) {
        timer_.expires_after(answer_.delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
          if (!wait_ec) self->Respond();
        });
        return;
      }
      Respond();
    }

    Answer Compute(const std::string& path, const ReceivedRequest& received) {
      // Lookup returns a copy and releases the mutex, so a handler may itself call Set or Requests
      // without deadlocking.
      const auto handler = server_.Lookup(path);
      if (!handler) return Answer::Text(404, "Not Found", "no answer scripted for " + path);
      // The test's code runs on the io thread: an exception must not end it.
      try {
        return (*handler)(received);
      } catch (const std::exception& e) {
        return Answer::Text(500, "Internal Server Error", std::string("handler threw: ") + e.what());
      } catch (...) {
        return Answer::Text(500, "Internal Server Error", "handler threw");
      }
    }

    void Respond() {
      switch (answer_.mode) {
        case Answer::Mode::kNormal:
          out_ = Head(answer_) + answer_.body;
          WriteThen(&Session::Close);
          break;
        case Answer::Mode::kNeverAnswer:
          DrainUntilPeerCloses();
          break;
        case Answer::Mode::kHangAfterHeaders:
          out_ = Head(answer_);
          WriteThen(&Session::DrainUntilPeerCloses);
          break;
        case Answer::Mode::kCloseMidBody:
          // For a 10-byte body the head announces 10 and only 5 bytes follow before the close.
          out_ = Head(answer_) + answer_.body.substr(0, answer_.body.size() / 2);
          WriteThen(&Session::Close);
          break;
      }
    }

    void WriteThen(void (Session::*next)()) {
      // asio::buffer only refers to out_, so the text must be a member, kept alive by self until
      // the write completes. A failed write skips the next step and ends the session.
      asio::async_write(socket_, asio::buffer(out_),
                        [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                          if (!ec) ((*self).*next)();
                        });
    }

    void Close() {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      socket_.close(ignored);
    }

    // Holds the connection (and this session) until the client goes away or
    // the server stops.
    void DrainUntilPeerCloses() {
      // Bytes that arrive are overwritten unread; end of file or an error ends the chain and
      // releases the session.
      socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->DrainUntilPeerCloses();
      });
    }

    tcp::socket socket_;
    HttpServer& server_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    asio::steady_timer timer_;  // delays the answer; cancelled with the io_context
    Answer answer_;
    std::string out_;
    std::array<char, 512> scratch_{};
  };

  Impl(HttpServer& server, std::uint16_t port) : server_(server), acceptor_(ioc_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    // Lets a fixed port be bound again while connections of an earlier server still linger in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

  void Accept() {
    // Each accept starts the next one, which also keeps run() from returning for lack of work.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), server_)->Start();
      Accept();
    });
  }

  HttpServer& server_;
  asio::io_context ioc_;  // declared before the acceptor: destroyed after it
  tcp::acceptor acceptor_;
};

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>(*this, port)) {
  port_ = impl_->acceptor_.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when nothing is pending.
  impl_->Accept();
  thread_ = std::thread([this] { impl_->ioc_.run(); });
}

HttpServer::~HttpServer() {
  impl_->ioc_.stop();
  thread_.join();
  // Destroying the io_context destroys the pending handlers, which own the
  // open sessions; their sockets close with them.
  impl_.reset();
}

std::string HttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Set(const std::string& path, Answer answer) {
  // The handler keeps its own copy of the answer and returns it for every request to the path
  // until the route is replaced.
  Handle(path, [answer = std::move(answer)](const ReceivedRequest&) { return answer; });
}

void HttpServer::Handle(const std::string& path, Handler handler) {
  const std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

std::vector<ReceivedRequest> HttpServer::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all requests since construction, so ones that came before the call satisfy it at once;
  // false means the timeout passed first.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::optional<HttpServer::Handler> HttpServer::Lookup(const std::string& path) const {
  const std::lock_guard lock(mu_);
  const auto it = routes_.find(path);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void HttpServer::Record(ReceivedRequest request) {
  {
    const std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
}

}  // namespace fakes
