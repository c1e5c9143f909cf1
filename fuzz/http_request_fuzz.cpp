// The HTTP/1.x request parser of http::Server, reached the way a client
// reaches it (the parser is the server's own, not a public function): each
// input is written to a fresh loopback connection of one in-process server,
// the sending side is shut, and the answer is read until the server closes.
// Inputs may hold several pipelined requests, bodies (declared or chunked),
// Expect: 100-continue and anything else a peer can send. The handler reads
// the form, so that bodies and queries go through what the system's
// handlers use.
//
// Property: whatever the server sends is an HTTP/1.x answer. A connection
// that the server neither answers nor closes within kExchangeLimit is given
// up (not a finding here: the time-outs are the server's business).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "check.hpp"
#include "context/context.hpp"
#include "http/form.hpp"
#include "http/handler.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(5);

void Answer(http::ResponseWriter& w, http::Request& r) {
  auto form = http::ParseForm(r);
  std::string body = r.method + ' ' + r.url.String() + ' ' + r.host + ' ' + std::to_string(r.body.size());
  body += form ? " form " + std::to_string(form->size()) : " no form";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(body);
}

// One server for the whole run, on 127.0.0.1 at a free port. Never destroyed:
// the process ends while it serves, and its threads end with the process.
class Harness {
 public:
  Harness() : listener_(Listen()), server_(http::MakeHandler(Answer), Options()) {
    serving_ = std::thread([this] { (void)server_.Serve(context::Context::Background(), listener_); });
  }

  [[nodiscard]] int Port() const { return listener_.Port(); }

 private:
  static http::Listener Listen() {
    auto listener = http::ListenTCP("127.0.0.1:0");
    fuzz::Check(listener.has_value(), "listening on 127.0.0.1");
    return std::move(*listener);
  }
  static http::ServerOptions Options() {
    http::ServerOptions options;
    // Short, so that an input ending inside a request does not hold its
    // connection for long; small pools, as the requests are small.
    options.read_header_timeout = std::chrono::milliseconds(500);
    options.idle_timeout = std::chrono::milliseconds(500);
    options.io_threads = 1;
    options.worker_threads = 2;
    // The server's own complaints about hostile input are expected.
    options.error_log = [](std::string_view) {};
    return options;
  }

  http::Listener listener_;
  http::Server server_;
  std::thread serving_;
};

Harness& TheHarness() {
  static Harness* harness = new Harness;
  return *harness;
}

// Writes `input`, shuts the sending side, and collects what comes back until
// the server closes, the exchange limit passes or the connection breaks.
std::string Exchange(int port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::Check(fd >= 0, "a client socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz::Check(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0, "connecting to the server");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string answer;
  std::size_t sent = 0;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  char buf[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && sending) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sending = false;  // the server closed first
      if (sent == input.size()) sending = false;
      if (!sending) ::shutdown(fd, SHUT_WR);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer = Exchange(TheHarness().Port(), fuzz::Text(data, size));
  fuzz::Check(answer.empty() || answer.starts_with("HTTP/1."), "the server answers in HTTP/1.x");
  return 0;
}
