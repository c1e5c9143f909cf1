#include "http/internal/conn.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header.hpp"
#include "http/internal/conn_writer.hpp"
#include "http/internal/event_loop.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace http::internal {

namespace bhttp = boost::beast::http;

// Bytes asked of the socket per read into a connection's own buffer.
constexpr std::size_t kReadChunk = 16 * 1024;

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

ConnHost::ConnHost(HandlerPtr handler, ServerOptions options)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      error_log_(std::make_shared<const ErrorLog>(options_.error_log ? options_.error_log : ErrorLog(LogToStderr))) {}

namespace {

// Byte pieces gathered into one sendmsg.
constexpr std::size_t kMaxGather = 64;
// A file range's bytes per sendfile call.
constexpr std::int64_t kMaxSendfile = std::int64_t{1} << 30;

struct Sent {
  std::size_t done = 0;  // pieces sent completely; the next one may be in part
  int error = 0;         // errno of a failure; EPIPE also when a file ended early
  bool progressed = false;
};

// Sends pieces[0, count) in order while the socket takes them: bytes with
// sendmsg, file ranges with sendfile (when `files`; otherwise it stops at
// the first one). Advances the offsets of what went out.
Sent SendSome(int fd, OutPiece* pieces, std::size_t count, bool files) {
  Sent r;
  std::size_t& i = r.done;
  while (i < count) {
    OutPiece& p = pieces[i];
    if (p.file) {
      if (!files) return r;
      while (p.length > 0) {
        off_t off = static_cast<off_t>(p.offset);
        const ssize_t n =
            ::sendfile(fd, p.file->fd(), &off, static_cast<std::size_t>(std::min(p.length, kMaxSendfile)));
        if (n > 0) {
          p.offset += n;
          p.length -= n;
          r.progressed = true;
          continue;
        }
        if (n == 0) {  // the file is shorter than the range announced
          r.error = EPIPE;
          return r;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) r.error = errno;
        return r;
      }
      ++i;
      continue;
    }
    if (p.left() == 0) {
      ++i;
      continue;
    }
    std::array<iovec, kMaxGather> iov{};
    std::size_t k = 0;
    for (std::size_t j = i; j < count && k < iov.size() && !pieces[j].file; ++j) {
      OutPiece& q = pieces[j];
      if (q.left() == 0) continue;
      iov[k].iov_base = q.bytes.data() + q.offset;
      iov[k].iov_len = q.left();
      ++k;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) r.error = errno;
      return r;
    }
    r.progressed = r.progressed || n > 0;
    auto sent = static_cast<std::size_t>(n);
    while (sent > 0) {
      OutPiece& q = pieces[i];
      const std::size_t left = q.left();
      const std::size_t take = std::min(left, sent);
      q.offset += static_cast<std::int64_t>(take);
      sent -= take;
      if (take == left) ++i;
    }
  }
  return r;
}

// What `pieces` hold: bytes in memory and bytes in all.
std::pair<std::size_t, std::size_t> Totals(const OutPiece* pieces, std::size_t count) {
  std::size_t mem = 0;
  std::size_t all = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t left = pieces[i].left();
    all += left;
    if (!pieces[i].file) mem += left;
  }
  return {mem, all};
}

}  // namespace

// The exchange of a handler coroutine: what must outlive the stack of the
// thread that started it. Made only for a request whose handler may suspend.
// It is the coroutine's TaskDone (told when it finishes), the Request's
// Resumer (ResumeOnWorker) and, while a resumption waits for a worker, that
// worker's task. Owned by the connection's Exchange; used by one thread at a
// time, the one running the coroutine, but for `turn`.
class AsyncExchange final : public detail::TaskDone, public detail::Resumer, public PoolTask {
 public:
  AsyncExchange(Conn& conn, const WorkerSlot& slot)
      : parent(slot.ctx), cancelled(slot.cancelled), writer(conn, conn.ex_->req, conn.ex_->keep_alive), conn_(conn) {}

  // Who completes the exchange: the thread that started the coroutine, once
  // it is back from starting it, or the one that finishes the coroutine,
  // whichever comes second.
  enum Turn : int { kRunning, kStarterBack, kFinished };
  std::atomic<int> turn{kRunning};
  // The connection, kept while the coroutine may be suspended (the loop
  // drops its reference when the connection closes meanwhile).
  std::shared_ptr<Conn> self;
  // The request context's parent and its cancelled child: copies of the
  // starting thread's slot, which that thread goes on to change.
  context::Context parent;
  context::Context cancelled;
  ConnWriter writer;
  Task task;
  std::exception_ptr error;        // what the coroutine threw
  std::coroutine_handle<> resume;  // a ResumeOnWorker waiting for a worker

  // detail::TaskDone
  void TaskFinished(std::exception_ptr e) noexcept override {
    error = std::move(e);
    // Last: completing destroys this object.
    if (turn.exchange(kFinished, std::memory_order_acq_rel) == kStarterBack) conn_.FinishSuspended();
  }

  // detail::Resumer
  bool ResumeOnWorker(std::coroutine_handle<> h) noexcept override {
    resume = h;
    // Shares the connection's ownership, as the connection's own task does.
    std::shared_ptr<PoolTask> t(self, this);
    if (conn_.srv_.SubmitResumption(t)) return true;  // a worker may run it already
    resume = {};
    return false;
  }

  // PoolTask. The coroutine may finish inside, destroying this object.
  void RunTask(std::size_t) noexcept override { std::exchange(resume, {}).resume(); }
  // The pool stops: the coroutine goes on here rather than never.
  void Dropped() noexcept override { std::exchange(resume, {}).resume(); }

 private:
  Conn& conn_;
};

Conn::Exchange::Exchange() = default;
Conn::Exchange::~Exchange() = default;
Conn::~Conn() = default;

errors::Status Conn::SendFromWorker(OutPieces& pieces) {
  auto fail = [this](errors::Error why) {
    if (shut_.load(std::memory_order_relaxed)) why = errors::New("operation canceled");
    return errors::Fail(errors::Wrap(ErrConnectionClosed.text, std::move(why)));
  };
  std::size_t first = 0;
  // Nothing queued: the loop is not sending, so the socket is ours. This is
  // the common case, a client that reads its answers, and takes no lock.
  if (queued_bytes_.load(std::memory_order_acquire) == 0) {
    const Sent r = SendSome(fd_, pieces.data(), pieces.size(), /*files=*/false);
    if (r.error != 0) {
      std::lock_guard lock(out_mu_);
      out_dead_ = true;
      queued_bytes_.store(kOutDead, std::memory_order_release);
      return fail(errors::FromErrno("", r.error));
    }
    first = r.done;
    if (first == pieces.size()) return errors::Ok();
  }
  const auto [mem, all] = Totals(pieces.data() + first, pieces.size() - first);
  bool kick = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_dead_) return fail(errors::New("answer not sent"));
    if (!queued_.empty() && queued_mem_ + mem > srv_.options().max_queued_answer_bytes) {
      // The client does not take its answer: rather than hold the bytes
      // (or the worker) for it, give up on the connection.
      out_dead_ = true;
      abandoned_ = true;
      OutPieces().swap(queued_);
      queued_mem_ = 0;
      queued_bytes_.store(kOutDead, std::memory_order_release);
      return fail(errors::New("client does not read its answer"));
    }
    kick = queued_.empty();
    const std::size_t before = kick ? 0 : queued_bytes_.load(std::memory_order_relaxed);
    for (std::size_t i = first; i < pieces.size(); ++i) {
      if (pieces[i].left() != 0) queued_.push_back(std::move(pieces[i]));
    }
    queued_mem_ += mem;
    queued_bytes_.store(before + all, std::memory_order_release);
  }
  // The loop sends from now on; it is told once per filling of the queue.
  if (kick) asio::post(loop_.ioc(), [self = shared_from_this()] { self->Guarded([&] { self->WaitWritable(); }); });
  return errors::Ok();
}

bool Conn::FlushQueued() {
  bool failed = false;
  bool progressed = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_dead_) return false;
    const Sent r = SendSome(fd_, queued_.data(), queued_.size(), /*files=*/true);
    progressed = r.progressed;
    failed = r.error != 0;
    if (failed) {
      out_dead_ = true;
      OutPieces().swap(queued_);
      queued_mem_ = 0;
      queued_bytes_.store(kOutDead, std::memory_order_release);
    } else if (r.done == queued_.size()) {
      // An idle connection keeps no answer buffer.
      OutPieces().swap(queued_);
      queued_mem_ = 0;
      queued_bytes_.store(0, std::memory_order_release);
    } else {
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(r.done));
      const auto [mem, all] = Totals(queued_.data(), queued_.size());
      queued_mem_ = mem;
      queued_bytes_.store(all, std::memory_order_release);
    }
  }
  if (failed) {
    Close();
    return false;
  }
  // While a handler runs the worker holds the deadline (and none applies).
  if (progressed && phase_ == Phase::kFlush) {
    deadline_.store(TicksAfter(srv_.options().write_timeout), std::memory_order_relaxed);
  }
  return true;
}

void Conn::WaitWritable() {
  if (closed_ || write_wait_pending_) return;
  if (!FlushQueued()) return;
  if (queued_bytes_.load(std::memory_order_acquire) == 0) {
    if (phase_ == Phase::kFlush) FinishFlush();
    return;
  }
  write_wait_pending_ = true;
  socket_.async_wait(Socket::wait_write, [self = shared_from_this()](const error_code& ec) {
    self->Guarded([&] { self->OnWritable(ec); });
  });
}

void Conn::OnWritable(const error_code& ec) {
  write_wait_pending_ = false;
  if (closed_) return;
  if (ec) return Close();
  WaitWritable();
}

void Conn::FinishFlush() {
  if (close_after_flush_) return GracefulClose();
  phase_ = Phase::kIdle;
  deadline_.store(TicksAfter(srv_.options().idle_timeout), std::memory_order_relaxed);
  Pump();
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  shut_.store(true, std::memory_order_relaxed);
  deadline_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(out_mu_);
    // Answer bytes are being given up on (the client stopped taking them, or
    // a handler got too far ahead): reset the connection rather than leave
    // them, and a FIN the client would never see, to the kernel.
    if (abandoned_ || (queued_bytes_.load(std::memory_order_relaxed) != 0 && !out_dead_) || phase_ == Phase::kFlush ||
        phase_ == Phase::kWriting) {
      const linger reset{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    out_dead_ = true;
    OutPieces().swap(queued_);
    queued_mem_ = 0;
    queued_bytes_.store(kOutDead, std::memory_order_release);
  }
  error_code ignored;
  if (state_.load(std::memory_order_acquire) == kIo) {
    socket_.close(ignored);
  } else {
    // A worker may be writing: end its writes now and let the descriptor
    // go with the connection, so that it cannot be reused under the worker.
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }
  loop_.Remove(this);
}

// Parses what is buffered and reads what the socket has, until the request
// is handed on, an answer is under way, or the socket has nothing more.
void Conn::Pump() {
  // Whether the buffered bytes have changed since they were last parsed.
  bool fresh = true;
  while (!closed_) {
    if (phase_ == Phase::kDrain) return Drain();
    Fed fed = Fed::kNeedMore;
    if (fresh && buffer_.size() > 0) {
      if (phase_ == Phase::kIdle) BeginRequest();
      std::size_t used = 0;
      fed = Feed(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()), used);
      if (closed_) return;
      buffer_.consume(used);
    } else {
      std::string_view got;
      switch (ReadSome(got)) {
        case Read::kData:
          break;
        case Read::kWouldBlock:
          return WaitReadable();
        case Read::kEnd:
          // The client went away, cleanly or in the middle of a request.
          return Close();
      }
      if (got.empty()) {  // appended to the buffer
        fresh = true;
        continue;
      }
      // Parsed straight from the loop's scratch buffer; what is left over
      // (a partial message, the next pipelined one) is kept.
      if (phase_ == Phase::kIdle) BeginRequest();
      std::size_t used = 0;
      fed = Feed(got, used);
      if (closed_) return;
      if (used < got.size()) {
        auto room = buffer_.prepare(got.size() - used);
        std::memcpy(room.data(), got.data() + used, got.size() - used);
        buffer_.commit(got.size() - used);
      }
    }
    // Buffered bytes left after kNeedMore were offered already.
    fresh = false;
    if (fed == Fed::kNeedMore) continue;
    if (phase_ != Phase::kHandler) return;  // an answer of our own is being written
    if (serve_inline_) {
      serve_inline_ = false;
      if (!ServeInline()) {
        // The handler suspended: the loop waits for it as for a worker.
        if (!AwaitHandler()) return;
        fresh = true;
        continue;
      }
      // Idle: on with the next request; otherwise the answer is still going
      // out (or the connection closed) and that path reads on.
      if (closed_ || phase_ != Phase::kIdle) return;
      fresh = true;
      continue;
    }
    if (!AwaitHandler()) return;
    fresh = true;
  }
}

// Reads once. With nothing buffered, the bytes land in the loop's scratch
// buffer and come back in `got`; otherwise they are appended to the
// connection's buffer and `got` stays empty. An idle connection so holds no
// buffer of its own.
Conn::Read Conn::ReadSome(std::string_view& got) {
  got = {};
  const bool scratch = buffer_.size() == 0;
  char* into = nullptr;
  std::size_t room = 0;
  if (scratch) {
    into = loop_.scratch();
    room = kScratchSize;
  } else {
    auto b = buffer_.prepare(kReadChunk);
    into = static_cast<char*>(b.data());
    room = b.size();
  }
  ssize_t n;
  do {
    n = ::recv(fd_, into, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Read::kWouldBlock : Read::kEnd;
  if (n == 0) return Read::kEnd;
  const auto size = static_cast<std::size_t>(n);
  maybe_more_ = size == room;
  if (phase_ == Phase::kBody) deadline_.store(TicksAfter(srv_.options().body_timeout), std::memory_order_relaxed);
  if (scratch) {
    got = std::string_view(into, size);
  } else {
    buffer_.commit(size);
  }
  return Read::kData;
}

void Conn::WaitReadable() {
  if (wait_pending_) return;
  wait_pending_ = true;
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->Guarded([&] { self->OnReadable(ec); });
  });
}

void Conn::OnReadable(const error_code& ec) {
  wait_pending_ = false;
  if (closed_) return;
  if (ec) return Close();
  // The answer goes out first; FinishFlush reads on.
  if (phase_ == Phase::kFlush) return;
  if (phase_ == Phase::kHandler) {
    int expected = kHandler;
    // The worker posts a continuation when it is done.
    if (state_.compare_exchange_strong(expected, kHandlerReadable, std::memory_order_acq_rel)) return;
    // It is done already.
    phase_ = Phase::kIdle;
  }
  Pump();
}

bool Conn::AwaitHandler() {
  if (buffer_.size() == 0 && !maybe_more_) {
    WaitReadable();
    return false;
  }
  // Bytes are waiting already: the worker continues when it is done, unless
  // it is done already.
  int expected = kHandler;
  if (state_.compare_exchange_strong(expected, kHandlerReadable, std::memory_order_acq_rel)) return false;
  phase_ = Phase::kIdle;
  return true;
}

// Runs the parser over `data` (`used`: the bytes it took). kDone when the
// request went to a handler or an answer of ours is under way; kNeedMore
// when it wants more bytes.
Conn::Fed Conn::Feed(std::string_view data, std::size_t& used) {
  used = 0;
  while (true) {
    if (phase_ == Phase::kHeader) {
      error_code ec;
      const std::string_view rest = data.substr(used);
      const std::size_t n = parser_->put(asio::buffer(rest.data(), rest.size()), ec);
      used += n;
      header_bytes_ += n;
      if (ec == bhttp::error::need_more) return Fed::kNeedMore;
      if (ec) {
        FailParse(ec, rest);
        return Fed::kDone;
      }
      if (!parser_->is_header_done()) {
        if (n == 0) return Fed::kNeedMore;
        continue;
      }
      deadline_.store(0, std::memory_order_relaxed);
      if (OnHeaderDone() == Fed::kDone) return Fed::kDone;
      continue;
    }
    if (phase_ != Phase::kBody) return Fed::kDone;
    if (parser_->is_done()) {
      Dispatch();
      return Fed::kDone;
    }
    if (used == data.size()) return Fed::kNeedMore;
    const std::string_view rest = data.substr(used);
    ChunkWindow window{rest.size(), 0};
    if (parser_->chunked()) {
      window = ChunkAllowance(parser_->chunk_left, rest, TrailerBudget());
      if (window.bytes == 0) {
        FailRequest(window.refuse, "");
        return Fed::kDone;
      }
    }
    error_code ec;
    const std::size_t n = parser_->put(asio::buffer(rest.data(), window.bytes), ec);
    used += n;
    if (ec && ec != bhttp::error::need_more) {
      FailParse(ec, {});
      return Fed::kDone;
    }
    if (parser_->is_done()) continue;
    if (window.bytes < rest.size()) {
      // More bytes were held back than offered: go on with the next window,
      // unless the parser took nothing of this one.
      if (n > 0) continue;
      FailRequest(window.refuse, "");
      return Fed::kDone;
    }
    if (ec == bhttp::error::need_more || n == 0) return Fed::kNeedMore;
  }
}

void Conn::FailParse(const error_code& ec, std::string_view data) {
  if (ec == bhttp::error::header_limit) return FailRequest(kStatusRequestHeaderFieldsTooLarge, "");
  if (ec == bhttp::error::body_limit) return FailRequest(kStatusRequestEntityTooLarge, "");
  if (ec == bhttp::error::bad_version && IsOtherHTTPVersion(data)) {
    return FailRequest(kStatusHTTPVersionNotSupported, "");
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return FailRequest(kStatusBadRequest, "");
  }
  Close();
}

Conn::Fed Conn::OnHeaderDone() {
  RequestParser& p = *parser_;
  const int version = p.version;
  if (version / 10 != 1) {
    FailRequest(kStatusHTTPVersionNotSupported, "");
    return Fed::kDone;
  }

  auto ex = std::make_unique<Exchange>();
  Request& req = ex->req;
  req.method = std::move(p.method);
  req.request_uri = std::move(p.target);
  req.proto_major = version / 10;
  req.proto_minor = version % 10;
  req.proto = "HTTP/1.0";
  req.proto.back() = static_cast<char>('0' + req.proto_minor);
  req.header = std::move(p.header);
  if (p.host_count > 1) {
    FailRequest(kStatusBadRequest, "too many Host headers");
    return Fed::kDone;
  }
  if (p.host_count == 0 && req.ProtoAtLeast(1, 1)) {
    FailRequest(kStatusBadRequest, "missing required Host header");
    return Fed::kDone;
  }
  if (p.host_count == 1 && !ValidHost(p.host)) {
    FailRequest(kStatusBadRequest, "malformed Host header");
    return Fed::kDone;
  }
  // Framing that two readers could take differently (one seeing a body
  // where the other sees the next request) is refused, and the connection
  // closes with it.
  if (p.has_transfer_encoding) {
    const Codings codings = ClassifyTransferEncoding(p.transfer_encoding);
    if (!req.ProtoAtLeast(1, 1) || p.has_content_length || codings == Codings::kMalformed) {
      FailRequest(kStatusBadRequest, "");
      return Fed::kDone;
    }
    if (codings == Codings::kUnsupported) {
      FailRequest(kStatusNotImplemented, "");
      return Fed::kDone;
    }
  }
  auto url = ParseRequestURI(req.request_uri, req.method == "CONNECT");
  if (!url) {
    FailRequest(kStatusBadRequest, "");
    return Fed::kDone;
  }
  req.url = std::move(*url);
  req.host = !req.url.host.empty() ? req.url.host : std::move(p.host);
  req.remote_addr = remote_addr_;

  const std::string connection = req.header.Get("Connection");
  ex->keep_alive = req.ProtoAtLeast(1, 1) ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

  bool send_continue = false;
  if (std::string expect = req.header.Get("Expect"); !expect.empty()) {
    if (!HasToken(expect, "100-continue")) {
      FailRequest(kStatusExpectationFailed, "");
      return Fed::kDone;
    }
    send_continue = req.ProtoAtLeast(1, 1) && !parser_->is_done();
  }
  ex_ = std::move(ex);
  phase_ = Phase::kBody;
  if (parser_->is_done()) {
    Dispatch();
    return Fed::kDone;
  }
  parser_->eager(true);
  deadline_.store(TicksAfter(srv_.options().body_timeout), std::memory_order_relaxed);
  if (!send_continue) return Fed::kNeedMore;
  phase_ = Phase::kWriting;
  asio::async_write(socket_, asio::buffer(k100Continue.data(), k100Continue.size()),
                    [self = shared_from_this()](const error_code& write_ec, std::size_t) {
                      self->Guarded([&] {
                        if (self->closed_) return;
                        if (write_ec) return self->Close();
                        self->phase_ = Phase::kBody;
                        self->deadline_.store(TicksAfter(self->srv_.options().body_timeout), std::memory_order_relaxed);
                        self->Pump();
                      });
                    });
  return Fed::kDone;
}

void Conn::FailRequest(int code, std::string_view detail, std::string_view fields) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\nContent-Length: {}\r\n"
      "Date: {}\r\n\r\n{}",
      code, StatusText(code), fields, text.size(), DateNow(), text);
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
  phase_ = Phase::kHandler;
  deadline_.store(0, std::memory_order_relaxed);
  state_.store(kHandler, std::memory_order_release);
  if (RunsInline()) {
    serve_inline_ = true;
    return;
  }
  std::shared_ptr<PoolTask> task = shared_from_this();
  if (srv_.Submit(task)) return;
  // Every worker is busy and the queue is full: holding the request here
  // would only move the queue into memory without bound.
  state_.store(kIo, std::memory_order_release);
  srv_.NoteRejected();
  FailRequest(kStatusServiceUnavailable, "", "Retry-After: 1\r\n");
}

bool Conn::RunsInline() const noexcept {
  try {
    const auto& decide = srv_.options().non_blocking;
    return decide ? decide(ex_->req) : srv_.handler().NonBlocking(ex_->req);
  } catch (...) {
    LogCurrentException();
    return false;
  }
}

bool Conn::ServeInline() {
  bool failed = false;
  bool close = false;
  try {
    if (!Serve(loop_.slot(), failed, close)) return false;
  } catch (...) {
    LogCurrentException();
    failed = true;
  }
  ex_.reset();
  state_.store(kIo, std::memory_order_release);
  if (closed_) return true;
  if (failed) {
    Close();
    return true;
  }
  const bool queued = queued_bytes_.load(std::memory_order_acquire) != 0;
  if (queued) {
    // No further request is read until the answer is out. Writing it is
    // left to a posted step, as for a worker's answer, so that finishing it
    // does not re-enter Pump from inside Pump.
    phase_ = Phase::kFlush;
    close_after_flush_ = close;
    deadline_.store(TicksAfter(srv_.options().write_timeout), std::memory_order_relaxed);
    asio::post(loop_.ioc(), [self = shared_from_this()] { self->Guarded([&] { self->WaitWritable(); }); });
    return true;
  }
  if (close) {
    GracefulClose();
    return true;
  }
  phase_ = Phase::kIdle;
  deadline_.store(TicksAfter(srv_.options().idle_timeout), std::memory_order_relaxed);
  return true;
}

void Conn::WriteFinal(std::string bytes, bool close) {
  if (closed_) return;
  phase_ = Phase::kWriting;
  deadline_.store(TicksAfter(srv_.options().write_timeout), std::memory_order_relaxed);
  out_ = std::move(bytes);
  asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), close](const error_code& ec, std::size_t) {
    self->Guarded([&] {
      std::string().swap(self->out_);
      self->ex_.reset();
      if (ec || self->closed_) return self->Close();
      if (close) return self->GracefulClose();
      self->phase_ = Phase::kIdle;
      self->deadline_.store(TicksAfter(self->srv_.options().idle_timeout), std::memory_order_relaxed);
      self->Pump();
    });
  });
}

void Conn::GracefulClose() {
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) return Close();
  phase_ = Phase::kDrain;
  drained_ = 0;
  deadline_.store(TicksAfter(kLingerTime), std::memory_order_relaxed);
  Drain();
}

void Conn::Drain() {
  char* scratch = loop_.scratch();
  while (!closed_) {
    const ssize_t n = ::recv(fd_, scratch, kScratchSize, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitReadable();
      return Close();
    }
    if (n == 0) return Close();
    drained_ += static_cast<std::size_t>(n);
    if (drained_ > kLingerBytes) return Close();
  }
}

void Conn::HandBack(bool failed, bool close) {
  const bool queued = queued_bytes_.load(std::memory_order_acquire) != 0;
  if (failed || close || queued) {
    asio::post(loop_.ioc(), [self = shared_from_this(), failed, close] {
      self->Guarded([&] {
        self->state_.store(kIo, std::memory_order_release);
        if (self->closed_) return;
        if (failed) return self->Close();
        // No further request is read until the answer is out.
        self->phase_ = Phase::kFlush;
        self->close_after_flush_ = close;
        self->deadline_.store(TicksAfter(self->srv_.options().write_timeout), std::memory_order_relaxed);
        self->WaitWritable();
      });
    });
    return;
  }
  deadline_.store(TicksAfter(srv_.options().idle_timeout), std::memory_order_relaxed);
  int expected = kHandler;
  // The loop's watch for the next request is armed: it carries on.
  if (state_.compare_exchange_strong(expected, kIo, std::memory_order_acq_rel)) return;
  // The client has spoken meanwhile: the loop is told.
  state_.store(kIo, std::memory_order_release);
  asio::post(loop_.ioc(), [self = shared_from_this()] {
    self->Guarded([&] {
      if (self->closed_) return;
      self->phase_ = Phase::kIdle;
      self->Pump();
    });
  });
}

bool Conn::Serve(std::size_t worker, bool& failed, bool& close) {
  Request& req = ex_->req;
  const WorkerSlot& slot = srv_.Slot(worker);
  req.SetErrorLog(srv_.error_log());
  if (MaySuspend()) return ServeAsync(slot, failed, close);
  req.ServerContext().Defer(&slot.ctx);
  ConnWriter w(*this, req, ex_->keep_alive);
  try {
    srv_.handler().ServeHTTP(w, req);
  } catch (...) {
    LogPanic(std::current_exception());
    w.Abort();
  }
  EndHandler(w, slot.cancelled, failed, close);
  return true;
}

bool Conn::MaySuspend() const noexcept {
  try {
    return srv_.handler().MaySuspend(ex_->req);
  } catch (...) {
    LogCurrentException();
    return false;
  }
}

bool Conn::ServeAsync(const WorkerSlot& slot, bool& failed, bool& close) {
  Request& req = ex_->req;
  ex_->async = std::make_unique<AsyncExchange>(*this, slot);
  AsyncExchange& as = *ex_->async;
  req.ServerContext().Defer(&as.parent);
  req.SetResumer(&as);
  as.self = shared_from_this();
  srv_.HandlerCoroutineBegan();
  try {
    as.task = srv_.handler().ServeHTTPAsync(as.writer, req);
  } catch (...) {
    // Thrown before any coroutine ran (by a wrapper that forwards without
    // being one): as if the coroutine had thrown it.
    LogPanic(std::current_exception());
    as.writer.Abort();
  }
  as.task.Start(as);
  // From here on the coroutine may be finishing on another thread, which
  // then completes the exchange: nothing of it is touched unless this
  // thread's turn comes second.
  if (as.turn.exchange(AsyncExchange::kStarterBack, std::memory_order_acq_rel) != AsyncExchange::kFinished) {
    return false;
  }
  if (as.error) {
    LogPanic(as.error);
    as.writer.Abort();
  }
  EndHandler(as.writer, as.cancelled, failed, close);
  as.self.reset();
  srv_.HandlerCoroutineEnded();
  return true;
}

void Conn::FinishSuspended() noexcept {
  AsyncExchange& as = *ex_->async;
  bool failed = false;
  bool close = false;
  try {
    if (as.error) {
      LogPanic(as.error);
      as.writer.Abort();
    }
    EndHandler(as.writer, as.cancelled, failed, close);
  } catch (...) {
    LogCurrentException();
    failed = true;
  }
  std::shared_ptr<Conn> self = std::move(as.self);
  ConnHost& srv = srv_;
  // The coroutine's frame goes with it (it is at its final suspension).
  ex_.reset();
  HandBackOrAbandon(failed, close);
  self.reset();
  srv.HandlerCoroutineEnded();
}

void Conn::EndHandler(ConnWriter& w, const context::Context& cancelled, bool& failed, bool& close) {
  ex_->req.ServerContext().Finish(cancelled);
  OutPieces pieces;
  close = w.Finish(pieces);
  if (!pieces.empty() && !SendFromWorker(pieces)) failed = true;
}

void Conn::LogPanic(const std::exception_ptr& e) const noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      srv_.Log(fmt::format("http: panic serving {}: {}", remote_addr_, ex.what()));
    } catch (...) {
      srv_.Log(fmt::format("http: panic serving {}: unknown exception", remote_addr_));
    }
  } catch (...) {
    srv_.Log("http: panic serving a connection");
  }
}

void Conn::RunTask(std::size_t worker) noexcept {
  bool failed = false;
  bool close = false;
  try {
    if (!Serve(worker, failed, close)) return;
  } catch (...) {
    LogCurrentException();
    failed = true;
  }
  ex_.reset();
  HandBackOrAbandon(failed, close);
}

void Conn::HandBackOrAbandon(bool failed, bool close) noexcept {
  try {
    HandBack(failed, close);
    return;
  } catch (...) {
    LogCurrentException();
  }
  // Not even the hand-back could be posted: end the exchange for the client
  // and let the loop's sweep close the connection at its next pass.
  ::shutdown(fd_, SHUT_RDWR);
  deadline_.store(NowTicks(), std::memory_order_relaxed);
  state_.store(kIo, std::memory_order_release);
}

}  // namespace http::internal
