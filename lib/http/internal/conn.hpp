#pragma once

// One HTTP connection: reading and parsing requests on its I/O thread,
// handing each to a worker, and getting the answer to the client.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/body_file.hpp"
#include "http/handler.hpp"
#include "http/internal/common.hpp"
#include "http/internal/event_loop.hpp"
#include "http/internal/request_parser.hpp"
#include "http/internal/worker_pool.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

namespace http::internal {

// After answering a request we will not read further (an error, a refused
// body), the connection is half-closed and the client's remaining bytes are
// read and dropped for a short while, so that closing does not reset the
// connection before the client has read the answer.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 256 * 1024;

// One piece of an answer on its way out: bytes owned by the piece, or a
// range of an open file (sent with sendfile by the loop).
struct OutPiece {
  std::string bytes;  // when file is null: sent from `offset` on
  BodyFilePtr file;   // else: `length` bytes of it from `offset`
  std::int64_t offset = 0;
  std::int64_t length = 0;

  [[nodiscard]] std::size_t left() const {
    return file ? static_cast<std::size_t>(length) : bytes.size() - static_cast<std::size_t>(offset);
  }
};
using OutPieces = std::vector<OutPiece>;

// A worker's view of the serving context: requests derive theirs from it,
// so that making one does not contend on the server-wide context.
struct WorkerSlot {
  std::uint64_t generation = 0;
  context::Context ctx = context::Context::Background();
  // An already cancelled child of ctx: the context of a request whose
  // handler never asked for one, once the handler has returned.
  context::Context cancelled = context::Context::Background();
};

// What a connection needs of the server that accepted it. The options, the
// handler and the log are fixed at construction and read from any thread;
// the virtual members are the server's to implement, each thread-safe as
// stated. Outlives every connection.
class ConnHost {
 public:
  [[nodiscard]] const ServerOptions& options() const { return options_; }
  [[nodiscard]] Handler& handler() const { return *handler_; }
  [[nodiscard]] const std::shared_ptr<const ErrorLog>& error_log() const { return error_log_; }
  // Any thread.
  void Log(std::string_view line) const noexcept { LogTo(*error_log_, line); }
  // Whether the server is draining: answers from now on close their
  // connection. Any thread.
  [[nodiscard]] bool Draining() const { return draining_.load(std::memory_order_acquire); }

  // Hands `task` to a worker. False when the pool cannot take it now
  // (`task` is then unchanged). Any thread.
  virtual bool Submit(std::shared_ptr<PoolTask>& task) = 0;
  // Counts a request refused because the pool was full. Any thread.
  virtual void NoteRejected() = 0;
  // The serving context as worker `index` sees it. Worker `index` only; the
  // slots past the workers' are the I/O threads' (EventLoop::slot()), for
  // the handlers they run themselves, each used by its loop's thread only.
  virtual const WorkerSlot& Slot(std::size_t index) = 0;
  // Hands `task`, a coroutine to resume, to a worker; unlike Submit, a task
  // queued here is never dropped (WorkerPool::SubmitKept). False when it was
  // not queued: the caller runs it. Any thread.
  virtual bool SubmitResumption(std::shared_ptr<PoolTask>& task) = 0;
  // A handler coroutine has begun, and has ended (its exchange complete, the
  // connection handed back): the server's stop waits for every one begun to
  // end, after the workers have stopped and before the loops do. Any
  // thread; a thread other than a worker or a loop touches neither the
  // connection nor the server after HandlerCoroutineEnded.
  virtual void HandlerCoroutineBegan() noexcept = 0;
  virtual void HandlerCoroutineEnded() noexcept = 0;

 protected:
  // An empty `options.error_log` logs to standard error.
  ConnHost(HandlerPtr handler, ServerOptions options);
  ~ConnHost() = default;
  ConnHost(const ConnHost&) = delete;
  ConnHost& operator=(const ConnHost&) = delete;

  const ServerOptions options_;
  const HandlerPtr handler_;
  const std::shared_ptr<const ErrorLog> error_log_;
  // Set once, by the server, when it starts draining.
  std::atomic<bool> draining_{false};
};

class AsyncExchange;
class ConnWriter;

// One connection. The loop owns it: reading, parsing, the server's own
// answers, closing and time-outs all happen on the loop's thread. A request
// whose handler declares it never blocks (Handler::NonBlocking) is served
// right there on the loop's thread, as a worker would serve it, and the loop
// goes on with the next request. While a handler runs, a worker owns the exchange and writes the response straight
// to the socket as far as the socket takes it without waiting; the rest is
// queued (queued_) and the loop sends it when the socket has room, so a
// worker never waits on a client. The loop meanwhile only watches for
// readability. The hand back is one atomic step (state_): when the worker
// finishes first with nothing queued, the watch already armed carries on
// with the next request and nothing is posted; when the client spoke first
// (a pipelined request, or it closed) or bytes are still queued, the worker
// posts a continuation to the loop, which reads nothing more until the
// queue is empty.
//
// A handler that may suspend (Handler::MaySuspend) runs as a coroutine
// (AsyncExchange, conn.cpp): when it suspends, the thread that started it
// goes back to other work as if the handler had returned, but the
// connection stays the handler's (state_) until the coroutine finishes;
// whichever thread finishes it completes the answer and hands the
// connection back, exactly as a worker does when ServeHTTP returns. The
// exchange holds a reference to the connection meanwhile.
//
// Thread-safety: members are marked by who may touch them: "loop thread
// only", GUARDED_BY(out_mu_), atomics shared by the loop and the worker, and
// ex_, which belongs to whoever holds the connection (state_). Owned by its
// loop (and, while queued or running, by the worker pool's reference).
class Conn final : public PoolTask, public std::enable_shared_from_this<Conn> {
 public:
  Conn(ConnHost& srv, EventLoop& loop, Socket socket, std::string remote_addr)
      : srv_(srv),
        loop_(loop),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        remote_addr_(std::move(remote_addr)) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Loop thread: the first request's header is awaited from now on.
  void Start() {
    Guarded([this] {
      error_code ignored;
      socket_.non_blocking(true, ignored);
      loop_.Add(shared_from_this());
      BeginRequest();
      Pump();
    });
  }

  // Loop thread. Idempotent.
  void Close();

  // Loop thread: true when the deadline has passed while the loop holds
  // the connection (a running handler is never timed out).
  [[nodiscard]] bool Expired(std::int64_t now) const {
    if (state_.load(std::memory_order_acquire) != kIo) return false;
    const std::int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && now >= d;
  }

  // Loop thread: no handler has a request of this connection and no answer
  // is being sent: it waits for a request or is reading one. What a drain
  // closes at once.
  [[nodiscard]] bool AwaitsRequest() const {
    if (closed_ || state_.load(std::memory_order_acquire) != kIo) return false;
    // kHandler with the connection back on the loop: the handler is done
    // and its answer out; the loop waits for the next request.
    return phase_ == Phase::kIdle || phase_ == Phase::kHeader || phase_ == Phase::kBody || phase_ == Phase::kHandler;
  }

  // Worker side: sends `pieces` to the client in order, and queues (moves)
  // what the socket does not take now; never waits. Bytes go straight to
  // the socket when nothing is queued; file ranges are always sent by the
  // loop. Fails once the connection is closed, or when bytes are queued
  // already and the queued bytes would pass max_queued_answer_bytes (the
  // connection then closes): an answer handed over while nothing waits is
  // taken whole, since its bytes exist already and queueing them copies
  // nothing. `pieces` is left in an unspecified state.
  errors::Status SendFromWorker(OutPieces& pieces);

  // Catches whatever the whole task throws: the exchange fails, the
  // connection closes, serving goes on.
  void RunTask(std::size_t worker) noexcept override;

  [[nodiscard]] const std::string& remote_addr() const { return remote_addr_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] ConnHost& server() const { return srv_; }

  // Loop's bookkeeping.
  std::size_t loop_index = 0;

 private:
  friend class AsyncExchange;
  struct Exchange {
    // Made when the request header is complete: that is the request's
    // arrival time.
    Exchange();
    ~Exchange();
    Request req;
    bool keep_alive = false;  // as far as the request allows
    // Set while a handler coroutine serves the request.
    std::unique_ptr<AsyncExchange> async;
  };
  // Who holds the connection (shared between the loop and a worker).
  enum State : int {
    kIo,               // the loop
    kHandler,          // a worker; the loop waits for readability
    kHandlerReadable,  // a worker; the client has spoken meanwhile
  };
  // What the loop is doing (loop thread only).
  enum class Phase {
    kIdle,     // between requests, nothing buffered
    kHeader,   // a request header is arriving
    kBody,     // its body is arriving
    kWriting,  // the server's own answer is being written
    kHandler,  // a handler has the request
    kFlush,    // the handler is done; its queued answer bytes are being sent
    kDrain,    // half-closed, dropping what the client still sends
  };
  enum class Fed { kNeedMore, kDone };
  enum class Read { kData, kWouldBlock, kEnd };

  void BeginRequest() {
    const ServerOptions& opts = srv_.options();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(opts.max_body_bytes);
    header_bytes_ = 0;
    phase_ = Phase::kHeader;
    deadline_.store(TicksAfter(opts.read_header_timeout), std::memory_order_relaxed);
  }

  // Runs `f` (a step on the loop thread); what it throws is logged and
  // closes this connection only.
  template <class F>
  void Guarded(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      LogCurrentException();
      try {
        Close();
      } catch (...) {
      }
    }
  }
  // Inside a catch block: logs what was caught, for this connection.
  void LogCurrentException() const noexcept {
    try {
      srv_.Log(fmt::format("http: error serving {}: {}", remote_addr_, ExceptionText(std::current_exception())));
    } catch (...) {
      srv_.Log("http: error serving a connection");
    }
  }

  void Pump();
  Read ReadSome(std::string_view& got);
  Fed Feed(std::string_view data, std::size_t& used);
  Fed OnHeaderDone();
  void FailParse(const error_code& ec, std::string_view data);
  void WaitReadable();
  void OnReadable(const error_code& ec);
  void Drain();
  // Header bytes still allowed: a chunked body's trailer section counts
  // against the header limit.
  [[nodiscard]] std::size_t TrailerBudget() const {
    const std::size_t limit = srv_.options().max_header_bytes;
    return limit > header_bytes_ ? limit - header_bytes_ : 0;
  }

  // Answers a request that is not handed to a handler and closes afterwards.
  // `fields`: extra header lines, each ending in CRLF.
  void FailRequest(int code, std::string_view detail, std::string_view fields = {});
  void Dispatch();
  // Whether the handler may run on this thread; false when asking throws.
  [[nodiscard]] bool RunsInline() const noexcept;
  // Loop: serves the dispatched request on this thread, then carries on as
  // the worker's hand-back would. False when the handler is suspended (the
  // connection stays the handler's).
  bool ServeInline();
  // After Dispatch, once leftover bytes are stored: true when the worker is
  // done already and the loop goes on with the next request.
  bool AwaitHandler();
  // Loop: the server's own answer.
  void WriteFinal(std::string bytes, bool close);
  void GracefulClose();
  // Worker: gives the connection back to the loop.
  void HandBack(bool failed, bool close);
  // HandBack, or when even that fails, ends the exchange for the client and
  // leaves the connection to the loop's sweep.
  void HandBackOrAbandon(bool failed, bool close) noexcept;
  // Worker: the exchange itself, from the handler to the last bytes. False
  // when the handler suspended: whoever finishes it completes the exchange
  // (FinishSuspended), and the caller touches ex_ no more.
  bool Serve(std::size_t worker, bool& failed, bool& close);
  // Whether the handler may suspend on `ex_->req`; false when asking throws.
  [[nodiscard]] bool MaySuspend() const noexcept;
  bool ServeAsync(const WorkerSlot& slot, bool& failed, bool& close);
  // After the handler (ServeHTTP returned, or its coroutine finished): ends
  // the request's context and sends what the writer still holds.
  void EndHandler(ConnWriter& w, const context::Context& cancelled, bool& failed, bool& close);
  // Inside a catch block, or with what a handler coroutine threw: logs the
  // handler's panic.
  void LogPanic(const std::exception_ptr& e) const noexcept;
  // Any thread: a handler coroutine finished after the thread that started
  // it had gone on; completes the exchange and hands the connection back.
  void FinishSuspended() noexcept;
  // Loop: sends queued answer bytes while the socket takes them; false when
  // the connection failed (and is closed).
  bool FlushQueued();
  void WaitWritable();
  void OnWritable(const error_code& ec);
  // Loop: the queue is empty after the handler returned.
  void FinishFlush();

  ConnHost& srv_;
  EventLoop& loop_;
  Socket socket_;
  const int fd_;
  const std::string remote_addr_;

  std::atomic<int> state_{kIo};
  // Steady-clock ticks after which the loop closes the connection; 0: none.
  // Written by whoever holds the connection.
  std::atomic<std::int64_t> deadline_{0};
  // Set by Close; tells a worker why its writes fail.
  std::atomic<bool> shut_{false};

  // Answer pieces not sent yet, in order; a worker appends, the loop sends
  // (the front piece's offset and length say what of it is left).
  std::mutex out_mu_;
  OutPieces queued_;            // GUARDED_BY(out_mu_)
  std::size_t queued_mem_ = 0;  // GUARDED_BY(out_mu_): bytes of queued_ in memory
  // GUARDED_BY(out_mu_): sending has failed or the connection is closed;
  // nothing more is sent.
  bool out_dead_ = false;
  // GUARDED_BY(out_mu_): answer bytes were dropped; the connection is reset.
  bool abandoned_ = false;
  // Bytes of queued_ not sent yet (file ranges included), or kOutDead:
  // written under out_mu_, read without it by the worker, which sends
  // straight to the socket only when nothing is queued.
  std::atomic<std::size_t> queued_bytes_{0};
  static constexpr std::size_t kOutDead = SIZE_MAX;

  // Loop thread only.
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  bool wait_pending_ = false;
  bool write_wait_pending_ = false;
  bool close_after_flush_ = false;
  // Dispatch chose to serve the request on this thread; Pump does it once
  // the bytes after the request are stored.
  bool serve_inline_ = false;
  std::size_t header_bytes_ = 0;  // of the request being parsed
  // The last read filled what it was offered: the socket may hold more.
  bool maybe_more_ = false;
  boost::beast::flat_buffer buffer_;  // bytes read and not yet parsed
  std::optional<RequestParser> parser_;
  std::string out_;  // the server's own answer being written
  std::size_t drained_ = 0;

  // The request being answered: built on the loop, then the worker's until
  // it hands the connection back.
  std::unique_ptr<Exchange> ex_;
};

}  // namespace http::internal
