#include "http/server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/date.hpp"
#include "http/header.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;

// Body bytes a response buffers before it starts streaming.
constexpr std::size_t kFlushThreshold = 64 * 1024;
// After answering a request we will not read further (an error, a refused
// body), the connection is half-closed and the client's remaining bytes are
// read and dropped for a short while, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

// A fixed set of threads running queued tasks in order of arrival.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Drops the tasks not yet started and waits for the running ones.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      dropped.swap(tasks_);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

// The Date field for now, formatted once per second per thread.
const std::string& DateNow() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_second = second;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

// "1.2.3.4:5", "[::1]:5", "" for a Unix peer.
std::string RemoteText(const Protocol::endpoint& ep) {
  const sockaddr* sa = ep.data();
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += ::if_indextoname(in6->sin6_scope_id, name) != nullptr ? std::string(name)
                                                                    : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return {};
}

// Accept failures worth retrying: resource exhaustion and errors of the
// connection being accepted rather than of the listening socket.
bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Host field values: a reg-name, an IP literal, an optional port.
bool ValidHost(std::string_view host) {
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>' || c == '{' || c == '}' ||
        c == '|' || c == '^' || c == '`' || c == '#' || c == '?') {
      return false;
    }
  }
  return true;
}

// Collects a request straight into our own types. (Beast's own message
// container caps a field value at 64 KiB; ours only has the header limit.)
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  std::string body;

 private:
  // Bytes reserved up front for a declared body; it grows from there as the
  // bytes arrive, so a large announced length costs nothing by itself.
  static constexpr std::uint64_t kReserveMax = 64 * 1024;

  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str, int v,
                       error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(std::min(*length, kReserveMax)));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

class Conn;

// Everything a Server is; Server::Impl only gives it the header's name.
class ServerCore {
 public:
  ServerCore(HandlerPtr handler, ServerOptions options);
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;
  ~ServerCore();

  errors::Status Serve(const context::Context& ctx, Listener& listener);
  void Shutdown();

  [[nodiscard]] const ServerOptions& options() const { return options_; }
  [[nodiscard]] Handler& handler() const { return *handler_; }
  [[nodiscard]] const std::shared_ptr<const ErrorLog>& error_log() const { return error_log_; }
  void Log(std::string_view line) const { (*error_log_)(line); }
  void Submit(std::function<void()> task) { pool_.Submit(std::move(task)); }
  [[nodiscard]] context::Context BaseContext() {
    std::lock_guard lock(mu_);
    return base_ctx_;
  }
  void Register(Conn* c) {
    std::lock_guard lock(conns_mu_);
    conns_.insert(c);
  }
  void Unregister(Conn* c) {
    std::lock_guard lock(conns_mu_);
    conns_.erase(c);
  }

 private:
  void Accept();
  void OnAccept(const error_code& ec, Socket socket);
  void CloseAcceptorAndConns();

  ServerOptions options_;
  HandlerPtr handler_;
  std::shared_ptr<const ErrorLog> error_log_;

  std::mutex mu_;
  bool serving_ = false;                                        // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
  context::CancelFunc serve_cancel_;                            // guarded by mu_
  context::Context base_ctx_ = context::Context::Background();  // guarded by mu_
  std::optional<errors::Error> accept_error_;                   // guarded by mu_

  std::mutex conns_mu_;
  std::unordered_set<Conn*> conns_;  // guarded by conns_mu_

  // Touched on the acceptor's strand only.
  std::chrono::milliseconds accept_delay_{0};

  WorkerPool pool_;
  // Declared last and torn down explicitly in ~Impl: destroying it destroys
  // the sessions still queued in it, which unregister from conns_.
  std::unique_ptr<asio::io_context> ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  // Runs the acceptor and its retry timer.
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_timer_;
};

// One connection: an asynchronous session whose socket operations all run on
// the connection's strand. While a handler runs (on a worker thread) the
// session does nothing but wait; the worker owns the request until it posts
// the end of the response back to the strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& srv, Socket socket, std::string remote_addr)
      : srv_(srv), socket_(std::move(socket)), timer_(socket_.get_executor()), remote_addr_(std::move(remote_addr)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { srv_.Unregister(this); }

  void Start() {
    srv_.Register(this);
    ReadHeader();
  }

  // Posts a close onto the strand; safe from any thread.
  void CloseAsync() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Worker side: sends `data` now and waits until it is written.
  errors::Status WriteBlocking(std::string_view data);

  [[nodiscard]] const std::string& remote_addr() const { return remote_addr_; }

 private:
  struct Exchange {
    Request req;
    bool keep_alive = false;  // as far as the request allows
  };

  void ArmTimer(std::chrono::milliseconds d) {
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      self->Close();
    });
  }

  void DisarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void ReadHeader() {
    const ServerOptions& opts = srv_.options();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(opts.max_body_bytes);
    ArmTimer(opts.read_header_timeout);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const error_code& ec);
  // Whether the buffered request line ends in a well-formed version other
  // than 1.x ("HTTP/2.0"), which the parser refuses like any malformed one.
  [[nodiscard]] bool IsOtherHTTPVersion() const {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = data.substr(0, eol);
    if (line.size() < 8) return false;
    std::string_view version = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' && digit(version[7]) &&
           version[5] != '1' && (line.size() == 8 || line[line.size() - 9] == ' ');
  }
  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnBody(ec); });
  }
  void OnBody(const error_code& ec);
  // Answers a request that is not handed to a handler and closes afterwards.
  void FailRequest(int code, std::string_view detail);
  void Dispatch();
  void RunHandler();
  void WriteFinal(std::string bytes, bool close);
  void WaitForNext();
  void GracefulClose();
  void Drain();
  void Close() {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    error_code ignored;
    socket_.close(ignored);
  }

  ServerCore& srv_;
  Socket socket_;  // its executor is this connection's strand
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<Exchange> ex_;
  std::string out_;        // bytes being written by WriteFinal
  std::string drain_buf_;  // scratch for GracefulClose
  std::size_t drained_ = 0;
  std::string remote_addr_;
  bool closed_ = false;
};

// The ResponseWriter of one request; lives on the stack of the worker thread
// running the handler and is used from that thread only.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, const Request& req, bool keep_alive)
      : conn_(conn), req_(req), head_(req.method == "HEAD"), keep_alive_(keep_alive) {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) {
      req_.LogError("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) {
      req_.LogError(fmt::format("http: invalid WriteHeader code {}", code));
      code = kStatusInternalServerError;
    }
    // Interim answers are not supported; the final status is still to come.
    if (code < 200) return;
    wrote_header_ = true;
    status_ = code;
    committed_ = header_;
    if (std::string cl = committed_.Get("Content-Length"); !cl.empty()) {
      std::int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
        declared_length_ = v;
      } else {
        req_.LogError(fmt::format("http: invalid Content-Length of {}", errors::Quote(cl)));
        committed_.Del("Content-Length");
      }
    }
  }

  WriteResult Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (failure_) return {0, failure_};
    if (!BodyAllowed()) return {0, errors::Error(ErrBodyNotAllowed)};
    if (declared_length_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_length_) {
      return {0, errors::Error(ErrContentLength)};
    }
    written_ += static_cast<std::int64_t>(data.size());
    if (head_) {
      // The body of a HEAD answer is never sent; keep enough to sniff.
      if (!header_sent_ && sniff_.size() < kSniffLen) sniff_.append(data.substr(0, kSniffLen - sniff_.size()));
      return {data.size(), std::nullopt};
    }
    body_.append(data);
    if (body_.size() >= kFlushThreshold) {
      Flush();
      if (failure_) return {0, failure_};
    }
    return {data.size(), std::nullopt};
  }

  // Called when the handler threw: the connection closes after whatever can
  // still be said.
  void Abort() { aborted_ = true; }

  // Completes the response once the handler has returned: the bytes still to
  // send and whether the connection must close after them.
  std::pair<std::string, bool> Finish() {
    if (aborted_) {
      if (header_sent_) return {std::string(), true};
      std::string text = "500 Internal Server Error";
      return {fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\nContent-Length: {}\r\nDate: {}\r\n\r\n{}",
                          text.size(), DateNow(), text),
              true};
    }
    if (!wrote_header_) WriteHeader(kStatusOK);
    std::string out;
    if (!header_sent_) {
      // The whole body is here: its length is known.
      std::int64_t length = declared_length_;
      if (length < 0 && BodyAllowed() && !(head_ && written_ == 0)) length = written_;
      out = HeaderBlock(length, /*chunked=*/false);
      if (!head_) out += body_;
    } else if (chunked_) {
      AppendChunk(out, body_);
      out += "0\r\n\r\n";
    } else {
      out = std::move(body_);
    }
    body_.clear();
    // A body shorter than declared leaves the client waiting for the rest.
    if (!head_ && BodyAllowed() && declared_length_ >= 0 && written_ < declared_length_) close_ = true;
    return {std::move(out), close_};
  }

 private:
  [[nodiscard]] bool BodyAllowed() const { return status_ != kStatusNoContent && status_ != kStatusNotModified; }

  static void AppendChunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
  }

  // Sends the header (first time) and the buffered body, then waits for the
  // client to take it.
  void Flush() {
    std::string out;
    if (!header_sent_) {
      if (declared_length_ < 0 && req_.ProtoAtLeast(1, 1)) {
        chunked_ = true;
      }
      out = HeaderBlock(declared_length_, chunked_);
    }
    if (chunked_) {
      AppendChunk(out, body_);
    } else {
      out += body_;
    }
    body_.clear();
    if (auto st = conn_.WriteBlocking(out); !st) failure_ = st.error();
  }

  // The status line and header fields. `length` is the body length to
  // announce (-1: none); marks header_sent_.
  std::string HeaderBlock(std::int64_t length, bool chunked) {
    header_sent_ = true;
    const std::string& handler_conn = committed_.Get("Connection");
    // HTTP/1.0 without a length can only end the body by closing.
    if (!keep_alive_ || HasToken(handler_conn, "close") ||
        (!req_.ProtoAtLeast(1, 1) && length < 0 && BodyAllowed() && !head_)) {
      close_ = true;
    }
    std::string out;
    out.reserve(256);
    std::string_view text = StatusText(status_);
    if (text.empty()) {
      fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} status code {}\r\n", status_, status_);
    } else {
      fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status_, text);
    }
    bool has_type = false;
    for (const auto& [key, value] : committed_) {
      if (!ValidHeaderFieldName(key)) continue;
      if (EqualFold(key, "Transfer-Encoding")) continue;
      if (EqualFold(key, "Connection") && (close_ || !req_.ProtoAtLeast(1, 1))) continue;
      if (EqualFold(key, "Content-Length") && (status_ == kStatusNoContent || chunked)) continue;
      if (EqualFold(key, "Content-Type")) has_type = true;
      out += key;
      out += ": ";
      // A line break in a value would start a new field.
      for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
    if (!has_type && BodyAllowed() && written_ > 0 && committed_.Get("Content-Encoding").empty()) {
      out += "Content-Type: ";
      out += DetectContentType(head_ ? sniff_ : body_);
      out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (close_) {
      if (req_.ProtoAtLeast(1, 1)) out += "Connection: close\r\n";
    } else if (!req_.ProtoAtLeast(1, 1)) {
      out += "Connection: keep-alive\r\n";
    }
    if (!committed_.Has("Date")) {
      out += "Date: ";
      out += DateNow();
      out += "\r\n";
    }
    if (declared_length_ < 0 && length >= 0 && BodyAllowed()) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
    }
    out += "\r\n";
    return out;
  }

  Conn& conn_;
  const Request& req_;
  const bool head_;
  const bool keep_alive_;
  http::Header header_;
  http::Header committed_;  // header_ as it was at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool aborted_ = false;
  std::optional<errors::Error> failure_;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;  // body bytes accepted
  std::string body_;          // accepted, not yet sent
  std::string sniff_;         // HEAD only: the first bytes written
};

errors::Status Conn::WriteBlocking(std::string_view data) {
  std::promise<error_code> done;
  auto result = done.get_future();
  asio::post(socket_.get_executor(), [this, data, &done] {
    if (closed_) {
      done.set_value(asio::error::operation_aborted);
      return;
    }
    asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                      [&done](const error_code& ec, std::size_t) { done.set_value(ec); });
  });
  error_code ec = result.get();
  if (ec) return errors::Fail(errors::Wrap(ErrConnectionClosed.text, errors::New(LowerFirst(ec.message()))));
  return errors::Ok();
}

void Conn::OnHeader(const error_code& ec) {
  DisarmTimer();
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return FailRequest(kStatusRequestHeaderFieldsTooLarge, "");
    if (ec == bhttp::error::body_limit) return FailRequest(kStatusRequestEntityTooLarge, "");
    // The client went away, cleanly or in the middle of a request.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
    if (ec == bhttp::error::bad_version && IsOtherHTTPVersion()) return FailRequest(kStatusHTTPVersionNotSupported, "");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return FailRequest(kStatusBadRequest, "");
    }
    return Close();
  }

  RequestParser& p = *parser_;
  const int version = p.version;
  if (version / 10 != 1) return FailRequest(kStatusHTTPVersionNotSupported, "");

  auto ex = std::make_unique<Exchange>();
  Request& req = ex->req;
  req.method = std::move(p.method);
  req.request_uri = std::move(p.target);
  req.proto_major = version / 10;
  req.proto_minor = version % 10;
  req.proto = fmt::format("HTTP/{}.{}", req.proto_major, req.proto_minor);
  std::vector<std::string> hosts = p.header.Values("Host");
  p.header.Del("Host");
  req.header = std::move(p.header);
  if (hosts.size() > 1) return FailRequest(kStatusBadRequest, "too many Host headers");
  if (hosts.empty() && req.ProtoAtLeast(1, 1)) return FailRequest(kStatusBadRequest, "missing required Host header");
  if (!hosts.empty() && !ValidHost(hosts[0])) return FailRequest(kStatusBadRequest, "malformed Host header");
  auto url = ParseRequestURI(req.request_uri, req.method == "CONNECT");
  if (!url) return FailRequest(kStatusBadRequest, "");
  req.url = std::move(*url);
  req.host = !req.url.host.empty() ? req.url.host : (hosts.empty() ? std::string() : hosts[0]);
  req.remote_addr = remote_addr_;

  const std::string connection = req.header.Get("Connection");
  ex->keep_alive = req.ProtoAtLeast(1, 1) ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

  bool send_continue = false;
  if (std::string expect = req.header.Get("Expect"); !expect.empty()) {
    if (!HasToken(expect, "100-continue")) return FailRequest(kStatusExpectationFailed, "");
    send_continue = req.ProtoAtLeast(1, 1) && !parser_->is_done();
  }
  ex_ = std::move(ex);
  if (parser_->is_done()) return Dispatch();
  if (!send_continue) return ReadBody();
  asio::async_write(socket_, asio::buffer(k100Continue.data(), k100Continue.size()),
                    [self = shared_from_this()](const error_code& write_ec, std::size_t) {
                      if (write_ec || self->closed_) return self->Close();
                      self->ReadBody();
                    });
}

void Conn::OnBody(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::body_limit) return FailRequest(kStatusRequestEntityTooLarge, "");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return FailRequest(kStatusBadRequest, "");
    }
    return Close();
  }
  Dispatch();
}

void Conn::FailRequest(int code, std::string_view detail) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n"
      "Date: {}\r\n\r\n{}",
      code, StatusText(code), text.size(), DateNow(), text);
  parser_.reset();
  ex_.reset();
  WriteFinal(std::move(out), true);
}

void Conn::Dispatch() {
  ex_->req.body = std::move(parser_->body);
  parser_.reset();
  if (ex_->req.request_uri == "*" && ex_->req.method == "OPTIONS") {
    const bool close = !ex_->keep_alive;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    if (close && ex_->req.ProtoAtLeast(1, 1)) out += "Connection: close\r\n";
    if (!close && !ex_->req.ProtoAtLeast(1, 1)) out += "Connection: keep-alive\r\n";
    out += "Date: " + DateNow() + "\r\n\r\n";
    return WriteFinal(std::move(out), close);
  }
  srv_.Submit([self = shared_from_this()] { self->RunHandler(); });
}

void Conn::RunHandler() {
  Request& req = ex_->req;
  auto [ctx, cancel] = context::WithCancel(srv_.BaseContext());
  req.SetContext(ctx);
  req.SetErrorLog(srv_.error_log());
  ConnWriter w(*this, req, ex_->keep_alive);
  try {
    srv_.handler().ServeHTTP(w, req);
  } catch (const std::exception& e) {
    srv_.Log(fmt::format("http: panic serving {}: {}", remote_addr_, e.what()));
    w.Abort();
  } catch (...) {
    srv_.Log(fmt::format("http: panic serving {}: unknown exception", remote_addr_));
    w.Abort();
  }
  cancel();
  auto [bytes, close] = w.Finish();
  asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), close = close]() mutable {
    self->WriteFinal(std::move(bytes), close);
  });
}

void Conn::WriteFinal(std::string bytes, bool close) {
  if (closed_) return;
  out_ = std::move(bytes);
  asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), close](const error_code& ec, std::size_t) {
    std::string().swap(self->out_);
    self->ex_.reset();
    if (ec || self->closed_) return self->Close();
    if (close) return self->GracefulClose();
    self->WaitForNext();
  });
}

void Conn::WaitForNext() {
  // A pipelined request may already be buffered.
  if (buffer_.size() > 0) return ReadHeader();
  // An idle connection keeps no read buffer.
  buffer_.shrink_to_fit();
  ArmTimer(srv_.options().idle_timeout);
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->ReadHeader();
  });
}

void Conn::GracefulClose() {
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) return Close();
  ArmTimer(kLingerTime);
  drain_buf_.resize(4096);
  Drain();
}

void Conn::Drain() {
  socket_.async_read_some(asio::buffer(drain_buf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (ec || self->closed_) return self->Close();
    self->drained_ += n;
    if (self->drained_ > kLingerBytes) return self->Close();
    self->Drain();
  });
}

ServerCore::ServerCore(HandlerPtr handler, ServerOptions options)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      error_log_(std::make_shared<const ErrorLog>(options_.error_log ? options_.error_log : ErrorLog(LogToStderr))),
      pool_(std::max<std::size_t>(1, options_.worker_threads)),
      ioc_(std::make_unique<asio::io_context>()),
      accept_strand_(asio::make_strand(*ioc_)) {
  work_.emplace(ioc_->get_executor());
  std::size_t n = options_.io_threads;
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (std::size_t i = 0; i < n; ++i) io_threads_.emplace_back([this] { ioc_->run(); });
}

ServerCore::~ServerCore() {
  Shutdown();
  // Closes whatever Serve had not closed yet.
  CloseAcceptorAndConns();
  // Running handlers finish (their writes fail fast on closed sockets while
  // the I/O threads still run); queued ones are dropped.
  pool_.Stop();
  work_.reset();
  ioc_->stop();
  for (auto& t : io_threads_) t.join();
  accept_timer_.reset();
  acceptor_.reset();
  // A strand must not outlive its io_context.
  accept_strand_.reset();
  ioc_.reset();
}

void ServerCore::Shutdown() {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = serve_cancel_;
  }
  if (cancel) cancel();
}

void ServerCore::CloseAcceptorAndConns() {
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(*accept_strand_, [this, &closed] {
    if (acceptor_) {
      error_code ignored;
      acceptor_->close(ignored);
    }
    if (accept_timer_) accept_timer_->cancel();
    closed.set_value();
  });
  done.wait();
  // The last reference may go here, and ~Conn takes conns_mu_: collect under
  // the lock, act after it.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(conns_mu_);
    live.reserve(conns_.size());
    for (Conn* c : conns_) {
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& c : live) c->CloseAsync();
}

errors::Status ServerCore::Serve(const context::Context& ctx, Listener& listener) {
  context::Context serve_ctx = ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrServerClosed);
    if (serving_) return errors::Fail(errors::New("http: Server already serving"));
    serving_ = true;
    accept_error_.reset();
    auto [c, cancel] = context::WithCancel(ctx);
    serve_ctx = c;
    serve_cancel_ = cancel;
    base_ctx_ = c;
  }

  errors::Status started = errors::Ok();
  {
    std::promise<errors::Status> ready;
    auto result = ready.get_future();
    asio::post(*accept_strand_, [this, &listener, &ready] {
      const int fd = ::dup(listener.NativeHandle());
      if (fd < 0) {
        ready.set_value(errors::Fail(errors::Errorf("accept: {}", LowerFirst(std::strerror(errno)))));
        return;
      }
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      const int family = addr.ss_family;
      const int protocol = family == AF_UNIX ? 0 : IPPROTO_TCP;
      acceptor_ = std::make_unique<Acceptor>(*accept_strand_);
      accept_timer_ = std::make_unique<asio::steady_timer>(*accept_strand_);
      accept_delay_ = std::chrono::milliseconds(0);
      error_code ec;
      acceptor_->assign(Protocol(family, protocol), fd, ec);
      if (ec) {
        ::close(fd);
        ready.set_value(errors::Fail(errors::Errorf("accept: {}", LowerFirst(ec.message()))));
        return;
      }
      Accept();
      ready.set_value(errors::Ok());
    });
    started = result.get();
  }
  if (started) serve_ctx.Wait();

  CloseAcceptorAndConns();
  std::lock_guard lock(mu_);
  serving_ = false;
  serve_cancel_ = nullptr;
  if (!started) return started;
  if (accept_error_) return errors::Fail(*accept_error_);
  return errors::Fail(ErrServerClosed);
}

void ServerCore::Accept() {
  acceptor_->async_accept(asio::any_io_executor(asio::make_strand(*ioc_)), [this](const error_code& ec, Socket socket) {
    // Completion runs on accept_strand_ (the acceptor's executor).
    OnAccept(ec, std::move(socket));
  });
}

void ServerCore::OnAccept(const error_code& ec, Socket socket) {
  if (!acceptor_->is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    if (IsTemporaryAcceptError(ec)) {
      accept_delay_ = accept_delay_.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min<std::chrono::milliseconds>(accept_delay_ * 2, std::chrono::seconds(1));
      Log(fmt::format("http: Accept error: {}; retrying in {}", LowerFirst(ec.message()), DurationText(accept_delay_)));
      accept_timer_->expires_after(accept_delay_);
      accept_timer_->async_wait([this](const error_code& wait_ec) {
        if (wait_ec || !acceptor_->is_open()) return;
        Accept();
      });
      return;
    }
    context::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      accept_error_ = errors::Errorf("accept: {}", LowerFirst(ec.message()));
      cancel = serve_cancel_;
    }
    if (cancel) cancel();
    return;
  }
  accept_delay_ = std::chrono::milliseconds(0);
  error_code ep_ec;
  auto peer = socket.remote_endpoint(ep_ec);
  std::string remote = ep_ec ? std::string() : RemoteText(peer);
  if (!ep_ec && (peer.data()->sa_family == AF_INET || peer.data()->sa_family == AF_INET6)) {
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::make_shared<Conn>(*this, std::move(socket), std::move(remote))->Start();
  Accept();
}

}  // namespace

class Server::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(HandlerPtr handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

errors::Status Server::Serve(const context::Context& ctx, Listener& listener) { return impl_->Serve(ctx, listener); }

void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace http
