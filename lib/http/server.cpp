#include "http/server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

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
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<Protocol, Executor>;
using Acceptor = asio::basic_socket_acceptor<Protocol, Executor>;
using Clock = std::chrono::steady_clock;

// Body bytes a response buffers before it starts streaming.
constexpr std::size_t kFlushThreshold = 64 * 1024;
// After answering a request we will not read further (an error, a refused
// body), the connection is half-closed and the client's remaining bytes are
// read and dropped for a short while, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Bytes asked of the socket per read into a connection's own buffer.
constexpr std::size_t kReadChunk = 16 * 1024;
// Per I/O thread: where reads land when the connection has nothing buffered.
constexpr std::size_t kScratchSize = 64 * 1024;
// A chunk-size line of a chunked request body, extensions included, CRLF not.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
// Refused requests are reported at most this often.
constexpr auto kRejectReportEvery = std::chrono::seconds(1);

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

std::int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }
std::int64_t Ticks(std::chrono::milliseconds d) { return std::chrono::duration_cast<Clock::duration>(d).count(); }
std::int64_t TicksAfter(std::chrono::milliseconds d) { return NowTicks() + Ticks(d); }

// Writes `line` to `log`; a log that throws falls back to standard error, so
// that reporting a problem never becomes one.
void LogTo(const ErrorLog& log, std::string_view line) noexcept {
  try {
    log(line);
    return;
  } catch (...) {
  }
  try {
    LogToStderr(line);
  } catch (...) {
  }
}

// What an exception caught at the top of a thread or task says.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Something a worker runs. The pool holds a reference to a queued task.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  // `worker` is the index of the worker thread running the task. Must not
  // throw: the task catches what it calls.
  virtual void RunTask(std::size_t worker) noexcept = 0;

 private:
  friend class WorkerPool;
  // Set while the task is queued: the queue's reference.
  std::shared_ptr<PoolTask> queued_self_;
};

// A bounded multi-producer multi-consumer queue of pointers (a ring of
// cells, each with a sequence number saying whose turn it is).
class TaskRing {
 public:
  explicit TaskRing(std::size_t capacity_pow2) : mask_(capacity_pow2 - 1), cells_(capacity_pow2) {
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool Push(PoolTask* t) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    while (true) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        // Sequentially consistent, so that a worker going to sleep either
        // sees this task or is seen by the submitter (WorkerPool::Submit).
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
          c.task = t;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  PoolTask* Pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    while (true) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          PoolTask* t = c.task;
          c.seq.store(pos + mask_ + 1, std::memory_order_release);
          return t;
        }
      } else if (diff < 0) {
        return nullptr;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  [[nodiscard]] bool MaybeNonEmpty() const {
    return head_.load(std::memory_order_seq_cst) != tail_.load(std::memory_order_seq_cst);
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    PoolTask* task = nullptr;
  };
  const std::size_t mask_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// A fixed set of threads running queued tasks in order of arrival.
//
// Handing a task over takes no lock: the queue is a lock-free ring, and a
// worker that has just finished one spins for a moment before it sleeps,
// so under steady load a submission finds a spinning worker and wakes no
// thread. A sleeping worker is woken only when no worker spins. The ring is
// bounded; Submit reports a full ring and the caller answers for itself.
class WorkerPool {
 public:
  // `capacity`: tasks waiting for a worker, rounded up to a power of two (the
  // ring needs at least two cells).
  WorkerPool(std::size_t threads, std::size_t capacity)
      : ring_(std::bit_ceil(std::clamp<std::size_t>(capacity, 2, std::size_t{1} << 30))),
        max_spinners_(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4)),
        workers_(threads) {
    parked_.reserve(threads);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // False when the pool is full (or stopped); `task` is then left as it was.
  bool Submit(std::shared_ptr<PoolTask>& task) {
    if (stopping_.load(std::memory_order_acquire)) return false;
    PoolTask* t = task.get();
    t->queued_self_ = std::move(task);
    if (!ring_.Push(t)) {
      task = std::move(t->queued_self_);
      return false;
    }
    if (spinners_.load(std::memory_order_seq_cst) == 0) WakeOne();
    return true;
  }

  // Drops the tasks not yet started and waits for the running ones.
  void Stop() {
    {
      std::lock_guard lock(park_mu_);
      if (stopping_.load(std::memory_order_relaxed) && threads_.empty()) return;
      stopping_.store(true, std::memory_order_seq_cst);
      for (Worker* w : parked_) w->wake.release();
      parked_.clear();
      parked_count_.store(0, std::memory_order_seq_cst);
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    while (PoolTask* t = ring_.Pop()) t->queued_self_.reset();
  }

 private:
  struct Worker {
    std::binary_semaphore wake{0};
  };

  // Takes a task; wakes a helper when more are waiting and nobody spins.
  std::shared_ptr<PoolTask> Take() {
    PoolTask* t = ring_.Pop();
    if (t == nullptr) return nullptr;
    std::shared_ptr<PoolTask> task = std::move(t->queued_self_);
    if (spinners_.load(std::memory_order_seq_cst) == 0 && ring_.MaybeNonEmpty()) WakeOne();
    return task;
  }

  void WakeOne() {
    if (parked_count_.load(std::memory_order_seq_cst) == 0) return;
    Worker* w = nullptr;
    {
      std::lock_guard lock(park_mu_);
      if (parked_.empty()) return;
      w = parked_.back();
      parked_.pop_back();
      parked_count_.store(parked_.size(), std::memory_order_seq_cst);
    }
    w->wake.release();
  }

  // Spins while the ring is empty, for a little while; only a few workers
  // spin at a time.
  std::shared_ptr<PoolTask> Spin() {
    if (spinners_.fetch_add(1, std::memory_order_seq_cst) >= max_spinners_) {
      spinners_.fetch_sub(1, std::memory_order_seq_cst);
      return nullptr;
    }
    const auto until = Clock::now() + kSpinTime;
    PoolTask* t = nullptr;
    for (int i = 1;; ++i) {
      if (stopping_.load(std::memory_order_relaxed)) break;
      if ((t = ring_.Pop()) != nullptr) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if ((i & 31) == 0 && Clock::now() >= until) break;
    }
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    if (t == nullptr) return nullptr;
    std::shared_ptr<PoolTask> task = std::move(t->queued_self_);
    // Whoever submitted meanwhile counted on this worker.
    if (spinners_.load(std::memory_order_seq_cst) == 0 && ring_.MaybeNonEmpty()) WakeOne();
    return task;
  }

  void Run(std::size_t index) {
    Worker& self = workers_[index];
    while (!stopping_.load(std::memory_order_acquire)) {
      std::shared_ptr<PoolTask> task = Take();
      if (!task) task = Spin();
      if (!task) {
        {
          std::lock_guard lock(park_mu_);
          if (stopping_.load(std::memory_order_relaxed)) return;
          parked_.push_back(&self);
          parked_count_.store(parked_.size(), std::memory_order_seq_cst);
        }
        // A task submitted before we were listed is seen here; one
        // submitted after finds us listed and wakes us.
        if (ring_.MaybeNonEmpty()) {
          std::lock_guard lock(park_mu_);
          auto it = std::find(parked_.begin(), parked_.end(), &self);
          if (it != parked_.end()) {
            parked_.erase(it);
            parked_count_.store(parked_.size(), std::memory_order_seq_cst);
          }
          // else a waker took us off and will release the semaphore: the
          // next wait returns at once, which is harmless.
        } else {
          self.wake.acquire();
        }
        continue;
      }
      task->RunTask(index);
    }
  }

  // Long enough to cover the gap between requests under load, short enough
  // not to matter when idle.
  static constexpr auto kSpinTime = std::chrono::microseconds(50);

  TaskRing ring_;
  const std::size_t max_spinners_;
  std::vector<Worker> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> spinners_{0};
  std::mutex park_mu_;
  std::vector<Worker*> parked_;  // guarded by park_mu_
  std::atomic<std::size_t> parked_count_{0};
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

// How a request's Transfer-Encoding frames its body (RFC 9112 section 6.1).
enum class Codings {
  kChunked,      // exactly "chunked": the body is chunked
  kMalformed,    // no coding, chunked twice, or a last coding other than chunked
  kUnsupported,  // other codings before a final chunked: we cannot undo them
};

Codings ClassifyTransferEncoding(std::string_view value) {
  bool any = false;
  bool chunked_before = false;
  bool other_before = false;
  bool last_chunked = false;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    if (last_chunked) chunked_before = true;
    if (any && !last_chunked) other_before = true;
    any = true;
    last_chunked = EqualFold(item, "chunked");
  }
  if (!any || !last_chunked || chunked_before) return Codings::kMalformed;
  return other_before ? Codings::kUnsupported : Codings::kChunked;
}

// Collects a request straight into our own types. (Beast's own message
// container caps a field value at 64 KiB; ours only has the header limit.)
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;     // every field but Host
  std::string host;  // the first Host field
  int host_count = 0;
  std::string body;
  // Every Transfer-Encoding value, joined with commas, and whether there
  // was one at all (its value may be empty).
  std::string transfer_encoding;
  bool has_transfer_encoding = false;
  bool has_content_length = false;
  // Data bytes of the current chunk still to come (chunked bodies).
  std::uint64_t chunk_left = 0;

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
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    // Host is not kept among the fields; the request carries it apart.
    if (f == bhttp::field::host) {
      if (host_count++ == 0) host.assign(value.data(), value.size());
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      if (has_transfer_encoding) transfer_encoding += ',';
      transfer_encoding.append(value.data(), value.size());
      has_transfer_encoding = true;
    } else if (f == bhttp::field::content_length) {
      has_content_length = true;
    }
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
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code&) override { chunk_left = size; }
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    chunk_left = remain - data.size();
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

class Conn;
class ServerCore;

// One I/O thread with its own io_context: the connections given to it live
// on this thread only, so their state needs no locking. It also closes the
// connections whose deadline has passed, by sweeping them a few times per
// time-out period (no timer per connection).
class Loop {
 public:
  Loop(std::chrono::milliseconds tick, std::shared_ptr<const ErrorLog> log)
      : ioc_(1),
        work_(ioc_.get_executor()),
        sweep_timer_(ioc_),
        tick_(tick),
        log_(std::move(log)),
        scratch_(kScratchSize) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Start() {
    ArmSweep();
    thread_ = std::thread([this] { Run(); });
  }
  // After Stop the loop runs nothing more; its connections are dropped.
  void Stop() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Connections and timers go before the io_context.
  void Release();

  asio::io_context& ioc() { return ioc_; }
  [[nodiscard]] char* scratch() { return scratch_.data(); }

  // Loop thread only.
  void Add(const std::shared_ptr<Conn>& c);
  void Remove(Conn* c);
  void CloseAll();

 private:
  // Connections catch what their own steps throw and close themselves; what
  // still reaches this far (the sweep, a posted task) is logged and the loop
  // goes on, so that no exception ends the thread and with it the process.
  void Run() noexcept {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        LogTo(*log_, fmt::format("http: I/O loop: {}", ExceptionText(std::current_exception())));
      }
    }
  }
  void ArmSweep() {
    sweep_timer_.expires_after(tick_);
    sweep_timer_.async_wait([this](const error_code& ec) {
      if (ec) return;
      Sweep();
      ArmSweep();
    });
  }
  void Sweep();

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  asio::steady_timer sweep_timer_;
  const std::chrono::milliseconds tick_;
  const std::shared_ptr<const ErrorLog> log_;
  std::vector<char> scratch_;
  std::vector<std::shared_ptr<Conn>> conns_;  // loop thread only
  std::thread thread_;
};

// A worker's view of the serving context: requests derive theirs from it,
// so that making one does not contend on the server-wide context.
struct WorkerSlot {
  std::uint64_t generation = 0;
  context::Context ctx = context::Context::Background();
  // An already cancelled child of ctx: the context of a request whose
  // handler never asked for one, once the handler has returned.
  context::Context cancelled = context::Context::Background();
};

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
  void Log(std::string_view line) const noexcept { LogTo(*error_log_, line); }
  // False when the pool cannot take the task now.
  bool Submit(std::shared_ptr<PoolTask>& task) { return pool_.Submit(task); }
  // Counts a request refused because the pool was full, and reports the
  // count at most once per kRejectReportEvery. Any thread.
  void NoteRejected();
  // Worker `index` only.
  const WorkerSlot& Slot(std::size_t index);

 private:
  void Accept();
  void OnAccept(const error_code& ec, Socket socket, Loop& target);
  void CloseAcceptorAndConns();
  // Runs `f` on `loop` and waits for it.
  template <class F>
  void RunOn(Loop& loop, F f) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(loop.ioc(), [&f, &done] {
      f();
      done.set_value();
    });
    finished.wait();
  }

  ServerOptions options_;
  HandlerPtr handler_;
  std::shared_ptr<const ErrorLog> error_log_;

  std::mutex mu_;
  bool serving_ = false;                                        // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
  context::CancelFunc serve_cancel_;                            // guarded by mu_
  context::Context base_ctx_ = context::Context::Background();  // guarded by mu_
  std::optional<errors::Error> accept_error_;                   // guarded by mu_
  // Bumped (under mu_) whenever base_ctx_ changes; workers compare.
  std::atomic<std::uint64_t> generation_{0};
  // Refused requests not reported yet, and when the last report was made.
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::int64_t> rejected_reported_at_{0};

  std::vector<WorkerSlot> slots_;  // slot i: worker i only
  WorkerPool pool_;
  std::vector<std::unique_ptr<Loop>> loops_;

  // Loop 0's thread only: the acceptor, its retry timer and back-off, the
  // loop the next connection goes to.
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_timer_;
  std::chrono::milliseconds accept_delay_{0};
  std::size_t next_loop_ = 0;
};

// One connection. The loop owns it: reading, parsing, the server's own
// answers, closing and time-outs all happen on the loop's thread. While a
// handler runs, a worker owns the exchange and writes the response straight
// to the socket as far as the socket takes it without waiting; the rest is
// queued (queued_) and the loop sends it when the socket has room, so a
// worker never waits on a client. The loop meanwhile only watches for
// readability. The hand back is one atomic step (state_): when the worker
// finishes first with nothing queued, the watch already armed carries on
// with the next request and nothing is posted; when the client spoke first
// (a pipelined request, or it closed) or bytes are still queued, the worker
// posts a continuation to the loop, which reads nothing more until the
// queue is empty.
class Conn final : public PoolTask, public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& srv, Loop& loop, Socket socket, std::string remote_addr)
      : srv_(srv),
        loop_(loop),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        remote_addr_(std::move(remote_addr)) {}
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

  // Worker side: sends `data` to the client, or queues what the socket does
  // not take now; never waits. Fails once the connection is closed or the
  // queue would pass max_queued_answer_bytes (the connection then closes).
  errors::Status SendFromWorker(std::string_view data);

  // Catches whatever the whole task throws: the exchange fails, the
  // connection closes, serving goes on.
  void RunTask(std::size_t worker) noexcept override;

  [[nodiscard]] const std::string& remote_addr() const { return remote_addr_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] ServerCore& server() const { return srv_; }

  // Loop's bookkeeping.
  std::size_t loop_index = 0;

 private:
  struct Exchange {
    Request req;
    bool keep_alive = false;  // as far as the request allows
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
  // The bytes of `rest` the parser of a chunked body may see now: the rest of
  // the current chunk's data and at most one chunk-size line after it, or at
  // a final chunk its line and the trailer budget. `refuse` is the status to
  // answer when the parser still wants more than that.
  struct ChunkWindow {
    std::size_t bytes = 0;
    int refuse = 0;
  };
  ChunkWindow ChunkAllowance(std::string_view rest) const;
  Fed OnHeaderDone();
  void FailParse(const error_code& ec, std::string_view data);
  void WaitReadable();
  void OnReadable(const error_code& ec);
  void Drain();

  // Whether the request line in `data` ends in a well-formed version other
  // than 1.x ("HTTP/2.0"), which the parser refuses like any malformed one.
  [[nodiscard]] static bool IsOtherHTTPVersion(std::string_view data) {
    std::size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = data.substr(0, eol);
    if (line.size() < 8) return false;
    std::string_view version = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' && digit(version[7]) &&
           version[5] != '1' && (line.size() == 8 || line[line.size() - 9] == ' ');
  }
  // Answers a request that is not handed to a handler and closes afterwards.
  // `fields`: extra header lines, each ending in CRLF.
  void FailRequest(int code, std::string_view detail, std::string_view fields = {});
  void Dispatch();
  // After Dispatch, once leftover bytes are stored: true when the worker is
  // done already and the loop goes on with the next request.
  bool AwaitHandler();
  // Loop: the server's own answer.
  void WriteFinal(std::string bytes, bool close);
  void GracefulClose();
  // Worker: gives the connection back to the loop.
  void HandBack(bool failed, bool close);
  // Worker: the exchange itself, from the handler to the last bytes.
  void Serve(std::size_t worker, bool& failed, bool& close);
  // Loop: sends queued answer bytes while the socket takes them; false when
  // the connection failed (and is closed).
  bool FlushQueued();
  void WaitWritable();
  void OnWritable(const error_code& ec);
  // Loop: the queue is empty after the handler returned.
  void FinishFlush();

  ServerCore& srv_;
  Loop& loop_;
  Socket socket_;
  const int fd_;
  const std::string remote_addr_;

  std::atomic<int> state_{kIo};
  // Steady-clock ticks after which the loop closes the connection; 0: none.
  // Written by whoever holds the connection.
  std::atomic<std::int64_t> deadline_{0};
  // Set by Close; tells a worker why its writes fail.
  std::atomic<bool> shut_{false};

  // Answer bytes not sent yet, in order; a worker appends, the loop sends.
  std::mutex out_mu_;
  std::string queued_;           // guarded by out_mu_
  std::size_t queued_sent_ = 0;  // guarded by out_mu_: prefix of queued_ sent
  // Guarded by out_mu_: sending has failed or the connection is closed;
  // nothing more is sent.
  bool out_dead_ = false;
  // Guarded by out_mu_: answer bytes were dropped; the connection is reset.
  bool abandoned_ = false;
  // Bytes of queued_ not sent yet, or kOutDead: written under out_mu_, read
  // without it by the worker, which sends straight to the socket only when
  // nothing is queued.
  std::atomic<std::size_t> queued_bytes_{0};
  static constexpr std::size_t kOutDead = SIZE_MAX;

  // Loop thread only.
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  bool wait_pending_ = false;
  bool write_wait_pending_ = false;
  bool close_after_flush_ = false;
  std::size_t header_bytes_ = 0;  // of the request being parsed
  // The last read filled what it was offered: the socket may hold more.
  bool maybe_more_ = false;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed
  std::optional<RequestParser> parser_;
  std::string out_;  // the server's own answer being written
  std::size_t drained_ = 0;

  // The request being answered: built on the loop, then the worker's until
  // it hands the connection back.
  std::unique_ptr<Exchange> ex_;
};

void Loop::Add(const std::shared_ptr<Conn>& c) {
  c->loop_index = conns_.size();
  conns_.push_back(c);
}

void Loop::Remove(Conn* c) {
  const std::size_t i = c->loop_index;
  if (i >= conns_.size() || conns_[i].get() != c) return;
  // The caller holds its own reference.
  if (i + 1 != conns_.size()) {
    conns_[i] = std::move(conns_.back());
    conns_[i]->loop_index = i;
  }
  conns_.pop_back();
}

void Loop::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all = conns_;
  for (auto& c : all) c->Close();
}

void Loop::Sweep() {
  const std::int64_t now = NowTicks();
  for (std::size_t i = 0; i < conns_.size();) {
    if (conns_[i]->Expired(now)) {
      std::shared_ptr<Conn> keep = conns_[i];
      keep->Close();  // removes it; another one takes index i
      continue;
    }
    ++i;
  }
}

void Loop::Release() {
  conns_.clear();
  sweep_timer_.cancel();
}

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
    if (auto st = conn_.SendFromWorker(out); !st) failure_ = st.error();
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

errors::Status Conn::SendFromWorker(std::string_view data) {
  auto fail = [this](std::string why) {
    if (shut_.load(std::memory_order_relaxed)) why = "operation canceled";
    return errors::Fail(errors::Wrap(ErrConnectionClosed.text, errors::New(std::move(why))));
  };
  // Nothing queued: the loop is not sending, so the socket is ours. This is
  // the common case, a client that reads its answers, and takes no lock.
  if (queued_bytes_.load(std::memory_order_acquire) == 0) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      std::lock_guard lock(out_mu_);
      out_dead_ = true;
      queued_bytes_.store(kOutDead, std::memory_order_release);
      return fail(LowerFirst(std::strerror(err)));
    }
    if (data.empty()) return errors::Ok();
  }
  bool kick = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_dead_) return fail("answer not sent");
    const std::size_t waiting = queued_.size() - queued_sent_;
    if (waiting + data.size() > srv_.options().max_queued_answer_bytes) {
      // The client does not take its answer: rather than hold the bytes
      // (or the worker) for it, give up on the connection.
      out_dead_ = true;
      abandoned_ = true;
      std::string().swap(queued_);
      queued_sent_ = 0;
      queued_bytes_.store(kOutDead, std::memory_order_release);
      return fail("client does not read its answer");
    }
    if (queued_sent_ > 0) {
      queued_.erase(0, queued_sent_);
      queued_sent_ = 0;
    }
    queued_.append(data);
    kick = waiting == 0;
    queued_bytes_.store(queued_.size(), std::memory_order_release);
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
    while (queued_sent_ < queued_.size()) {
      const ssize_t n = ::send(fd_, queued_.data() + queued_sent_, queued_.size() - queued_sent_, MSG_NOSIGNAL);
      if (n >= 0) {
        queued_sent_ += static_cast<std::size_t>(n);
        progressed = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
      break;
    }
    if (failed) {
      out_dead_ = true;
      std::string().swap(queued_);
      queued_sent_ = 0;
      queued_bytes_.store(kOutDead, std::memory_order_release);
    } else if (queued_sent_ == queued_.size()) {
      // An idle connection keeps no answer buffer.
      std::string().swap(queued_);
      queued_sent_ = 0;
      queued_bytes_.store(0, std::memory_order_release);
    } else {
      queued_bytes_.store(queued_.size() - queued_sent_, std::memory_order_release);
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
    std::string().swap(queued_);
    queued_sent_ = 0;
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
      window = ChunkAllowance(rest);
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

Conn::ChunkWindow Conn::ChunkAllowance(std::string_view rest) const {
  const std::uint64_t left = parser_->chunk_left;
  // Inside a chunk's data: that data, its CRLF and the next line at most.
  if (left > 0) {
    const std::uint64_t most = left + 2 + kMaxChunkLine + 2;
    return {static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), most)), kStatusBadRequest};
  }
  // At a chunk-size line, after the previous chunk's CRLF when there was one.
  const std::size_t start = rest.starts_with("\r\n") ? 2 : 0;
  const std::size_t line_end = rest.substr(0, start + kMaxChunkLine + 2).find("\r\n", start);
  if (line_end == std::string_view::npos) {
    if (rest.size() >= start + kMaxChunkLine + 2) return {0, kStatusBadRequest};
    return {rest.size(), kStatusBadRequest};
  }
  // A size of only zeros is the last chunk: the trailer section follows,
  // which the parser takes in one piece, within what is left of the header
  // limit.
  const std::string_view line = rest.substr(start, line_end - start);
  const std::size_t zeros = line.find_first_not_of('0');
  const bool last =
      zeros != 0 && (zeros == std::string_view::npos || !std::isxdigit(static_cast<unsigned char>(line[zeros])));
  if (!last) return {line_end + 2, kStatusBadRequest};
  const std::size_t limit = srv_.options().max_header_bytes;
  const std::size_t budget = limit > header_bytes_ ? limit - header_bytes_ : 0;
  return {std::min(rest.size(), line_end + 2 + budget), kStatusRequestHeaderFieldsTooLarge};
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
  std::shared_ptr<PoolTask> task = shared_from_this();
  if (srv_.Submit(task)) return;
  // Every worker is busy and the queue is full: holding the request here
  // would only move the queue into memory without bound.
  state_.store(kIo, std::memory_order_release);
  srv_.NoteRejected();
  FailRequest(kStatusServiceUnavailable, "", "Retry-After: 1\r\n");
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

void Conn::Serve(std::size_t worker, bool& failed, bool& close) {
  Request& req = ex_->req;
  const WorkerSlot& slot = srv_.Slot(worker);
  req.ServerContext().Defer(&slot.ctx);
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
  req.ServerContext().Finish(slot.cancelled);
  auto [bytes, must_close] = w.Finish();
  close = must_close;
  if (!bytes.empty() && !SendFromWorker(bytes)) failed = true;
}

void Conn::RunTask(std::size_t worker) noexcept {
  bool failed = false;
  bool close = false;
  try {
    Serve(worker, failed, close);
  } catch (...) {
    LogCurrentException();
    failed = true;
  }
  ex_.reset();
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

ServerCore::ServerCore(HandlerPtr handler, ServerOptions options)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      error_log_(std::make_shared<const ErrorLog>(options_.error_log ? options_.error_log : ErrorLog(LogToStderr))),
      slots_(std::max<std::size_t>(1, options_.worker_threads)),
      pool_(slots_.size(), options_.max_queued_requests) {
  std::size_t n = options_.io_threads;
  // The loops only read, parse and hand over; a few busy ones beat many
  // that sleep and wake for every request.
  if (n == 0) n = std::max<std::size_t>(1, std::thread::hardware_concurrency() / 4);
  // Deadlines are checked a few times per shortest time-out.
  const auto shortest =
      std::min({options_.read_header_timeout, options_.idle_timeout, options_.body_timeout, options_.write_timeout,
                std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
  const auto tick =
      std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
  loops_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(tick, error_log_));
  for (auto& l : loops_) l->Start();
}

ServerCore::~ServerCore() {
  Shutdown();
  // Closes whatever Serve had not closed yet.
  CloseAcceptorAndConns();
  // Running handlers finish (their writes fail fast on the shut sockets
  // while the loops still run); queued ones are dropped.
  pool_.Stop();
  for (auto& l : loops_) l->Stop();
  acceptor_.reset();
  accept_timer_.reset();
  for (auto& l : loops_) l->Release();
  loops_.clear();
}

void ServerCore::NoteRejected() {
  rejected_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = NowTicks();
  std::int64_t last = rejected_reported_at_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < Ticks(kRejectReportEvery)) return;
  if (!rejected_reported_at_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const std::uint64_t n = rejected_.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  Log(fmt::format("http: worker queue full: {} request{} answered 503 since the last report", n, n == 1 ? "" : "s"));
}

const WorkerSlot& ServerCore::Slot(std::size_t index) {
  WorkerSlot& slot = slots_[index];
  if (slot.generation != generation_.load(std::memory_order_acquire)) {
    context::Context base = context::Context::Background();
    {
      std::lock_guard lock(mu_);
      base = base_ctx_;
      slot.generation = generation_.load(std::memory_order_relaxed);
    }
    slot.ctx = context::WithCancel(base).first;
    auto [cancelled, cancel] = context::WithCancel(slot.ctx);
    cancel();
    slot.cancelled = std::move(cancelled);
  }
  return slot;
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
  RunOn(*loops_[0], [this] {
    if (acceptor_) {
      error_code ignored;
      acceptor_->close(ignored);
    }
    if (accept_timer_) accept_timer_->cancel();
  });
  // No connection is accepted any more; those handed to a loop before are
  // started there before this runs.
  for (auto& l : loops_) RunOn(*l, [&l] { l->CloseAll(); });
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
    generation_.fetch_add(1, std::memory_order_release);
  }

  errors::Status started = errors::Ok();
  RunOn(*loops_[0], [this, &listener, &started] {
    const int fd = ::dup(listener.NativeHandle());
    if (fd < 0) {
      started = errors::Fail(errors::Errorf("accept: {}", LowerFirst(std::strerror(errno))));
      return;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int family = addr.ss_family;
    const int protocol = family == AF_UNIX ? 0 : IPPROTO_TCP;
    acceptor_ = std::make_unique<Acceptor>(loops_[0]->ioc());
    accept_timer_ = std::make_unique<asio::steady_timer>(loops_[0]->ioc());
    accept_delay_ = std::chrono::milliseconds(0);
    error_code ec;
    acceptor_->assign(Protocol(family, protocol), fd, ec);
    if (ec) {
      ::close(fd);
      started = errors::Fail(errors::Errorf("accept: {}", LowerFirst(ec.message())));
      return;
    }
    Accept();
  });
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
  Loop& target = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_->async_accept(target.ioc().get_executor(), [this, &target](const error_code& ec, Socket socket) {
    // Runs on loop 0, the acceptor's. A failure to set up one connection
    // (out of memory, say) drops that connection, not the accepting.
    try {
      OnAccept(ec, std::move(socket), target);
    } catch (...) {
      Log(fmt::format("http: Accept error: {}", ExceptionText(std::current_exception())));
      if (acceptor_->is_open()) Accept();
    }
  });
}

void ServerCore::OnAccept(const error_code& ec, Socket socket, Loop& target) {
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
  auto conn = std::make_shared<Conn>(*this, target, std::move(socket), std::move(remote));
  asio::post(target.ioc(), [conn = std::move(conn)] { conn->Start(); });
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
