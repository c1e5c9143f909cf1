#include "http/server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/internal/common.hpp"
#include "http/internal/conn.hpp"
#include "http/internal/event_loop.hpp"
#include "http/internal/worker_pool.hpp"

// The server itself is the acceptor and the owner of the pieces in
// internal/: the worker pool (worker_pool), one event loop per I/O thread
// (event_loop), a connection object per client (conn) with the writer its
// handler answers through (conn_writer), and the request parser with its
// framing checks (request_parser).

namespace http {
namespace {

namespace asio = boost::asio;
using internal::Acceptor;
using internal::Conn;
using internal::ConnHost;
using internal::error_code;
using internal::EventLoop;
using internal::ExceptionText;
using internal::kLingerTime;
using internal::LowerFirst;
using internal::NowTicks;
using internal::PoolTask;
using internal::Protocol;
using internal::Socket;
using internal::Ticks;
using internal::UsableCpus;
using internal::WorkerPool;
using internal::WorkerSlot;

// Workers when the options leave it to us (see ServerOptions::worker_threads).
constexpr std::size_t kWorkersPerCpu = 4;
constexpr std::size_t kMinWorkers = 48;
constexpr std::size_t kMaxWorkers = 256;

std::size_t WorkerCount(std::size_t asked) {
  if (asked != 0) return asked;
  return std::clamp(kWorkersPerCpu * UsableCpus(), kMinWorkers, kMaxWorkers);
}

// One loop per CPU: each accepts and serves its own connections, and the
// handlers that never block run on it, so the cheap routes use every CPU.
std::size_t IoThreadCount(std::size_t asked) {
  if (asked != 0) return asked;
  return UsableCpus();
}

// How long a loop ahead of the others leaves new connections to them.
constexpr auto kSpreadPause = std::chrono::milliseconds(1);

// Refused requests are reported at most this often.
constexpr auto kRejectReportEvery = std::chrono::seconds(1);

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

// Everything a Server is; Server::Impl only gives it the header's name.
//
// Thread-safety: Serve and Shutdown may be called from any thread. Every
// loop accepts on its own duplicate of the listening descriptor and keeps
// the connections it accepts; each acceptor and its state live on its
// loop's thread. The serving state below is
// guarded by mu_; the pool and the loops are made in the constructor and
// torn down in the destructor, which no connection outlives.
class ServerCore : public ConnHost {
 public:
  ServerCore(HandlerPtr handler, ServerOptions options);
  // Tears down (see TearDown).
  ~ServerCore();

  // Stops serving, closes every connection, waits for running handlers and
  // stops every thread. Idempotent; by the owner only, which calls it before
  // destroying the server, so that no worker or loop thread is still running
  // (and calling into this object) while its destructors run.
  void TearDown();

  errors::Status Serve(const context::Context& ctx, Listener& listener);
  void Shutdown();
  errors::Status Drain(std::chrono::steady_clock::time_point deadline);

  // ConnHost
  bool Submit(std::shared_ptr<PoolTask>& task) override { return pool_.Submit(task); }
  // Reports the count at most once per kRejectReportEvery.
  void NoteRejected() override;
  const WorkerSlot& Slot(std::size_t index) override;
  bool SubmitResumption(std::shared_ptr<PoolTask>& task) override { return pool_.SubmitKept(task); }
  void HandlerCoroutineBegan() noexcept override;
  void HandlerCoroutineEnded() noexcept override;

 private:
  // Loop `i`'s thread: starts accepting there, on a duplicate of `fd`.
  errors::Status StartAccepting(std::size_t i, int fd);
  void Accept(std::size_t i);
  // Whether loop `i` holds more connections than it should take more of.
  [[nodiscard]] bool AheadOfOthers(std::size_t i) const;
  void OnAccept(std::size_t i, const error_code& ec, Socket socket);
  void CloseAcceptorAndConns();
  // Loop `i`'s thread: the listening socket stops listening and loop `i`
  // accepts nothing more.
  void StopListening(std::size_t i);
  // Closes the connections that wait for a request; answers how many are
  // left on every loop.
  std::size_t CloseIdle();
  // Runs `f` on `loop` and waits for it. A flag under a mutex rather than a
  // promise: the loop thread is done with the waiter's stack once it unlocks,
  // and nothing of the hand-over allocates.
  template <class F>
  void RunOn(EventLoop& loop, F f) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    asio::post(loop.ioc(), [&] {
      f();
      std::lock_guard lock(done_mu);
      done = true;
      done_cv.notify_one();
    });
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
  }

  std::mutex mu_;
  bool serving_ = false;                                        // GUARDED_BY(mu_)
  bool closed_ = false;                                         // GUARDED_BY(mu_)
  context::CancelFunc serve_cancel_;                            // GUARDED_BY(mu_)
  context::Context base_ctx_ = context::Context::Background();  // GUARDED_BY(mu_)
  std::optional<errors::Error> accept_error_;                   // GUARDED_BY(mu_)
  // Bumped (under mu_) whenever base_ctx_ changes; workers compare.
  std::atomic<std::uint64_t> generation_{0};
  // Refused requests not reported yet, and when the last report was made.
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::int64_t> rejected_reported_at_{0};

  // Handler coroutines begun and not ended; TearDown waits for none. A
  // mutex rather than an atomic's wait: the last one to end touches nothing
  // of the server once it has unlocked.
  std::mutex coroutines_mu_;
  std::condition_variable coroutines_cv_;
  std::size_t coroutines_ = 0;  // GUARDED_BY(coroutines_mu_)

  // Slot i: worker i only, then one per loop (its thread only).
  std::vector<WorkerSlot> slots_;
  WorkerPool pool_;
  std::vector<std::unique_ptr<EventLoop>> loops_;

  // One loop's share of accepting: its acceptor, retry timer and back-off.
  struct Accepting {
    std::unique_ptr<Acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> timer;
    std::chrono::milliseconds delay{0};
  };
  // accepting_[i]: loop i's thread only (sized in the constructor).
  std::vector<Accepting> accepting_;

  bool torn_down_ = false;  // owner only
};

ServerCore::ServerCore(HandlerPtr handler, ServerOptions options)
    : ConnHost(std::move(handler), std::move(options)),
      slots_(WorkerCount(options_.worker_threads) + IoThreadCount(options_.io_threads)),
      pool_(WorkerCount(options_.worker_threads), options_.max_queued_requests) {
  const std::size_t n = IoThreadCount(options_.io_threads);
  // Deadlines are checked a few times per shortest time-out.
  const auto shortest =
      std::min({options_.read_header_timeout, options_.idle_timeout, options_.body_timeout, options_.write_timeout,
                std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
  const auto tick =
      std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
  loops_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(tick, error_log_, pool_.threads() + i));
  }
  accepting_.resize(n);
  for (auto& l : loops_) l->CountConnectionsIn(options_.open_connections.get());
  for (auto& l : loops_) l->Start();
}

ServerCore::~ServerCore() { TearDown(); }

void ServerCore::TearDown() {
  if (torn_down_) return;
  torn_down_ = true;
  Shutdown();
  // Closes whatever Serve had not closed yet.
  CloseAcceptorAndConns();
  // Running handlers finish (their writes fail fast on the shut sockets
  // while the loops still run); queued ones are dropped, but for suspended
  // handlers' resumptions, which go on here.
  pool_.Stop();
  // Suspended handlers count as running: they finish while the loops, which
  // their connections hand back to, still run. No new one begins: the
  // connections are closed and the workers gone.
  {
    std::unique_lock lock(coroutines_mu_);
    coroutines_cv_.wait(lock, [this] { return coroutines_ == 0; });
  }
  for (auto& l : loops_) l->Stop();
  accepting_.clear();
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

void ServerCore::HandlerCoroutineBegan() noexcept {
  std::lock_guard lock(coroutines_mu_);
  ++coroutines_;
}

void ServerCore::HandlerCoroutineEnded() noexcept {
  std::lock_guard lock(coroutines_mu_);
  if (--coroutines_ == 0) coroutines_cv_.notify_all();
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
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    RunOn(*loops_[i], [this, i] {
      Accepting& a = accepting_[i];
      if (a.acceptor) {
        error_code ignored;
        a.acceptor->close(ignored);
      }
      if (a.timer) a.timer->cancel();
    });
  }
  // No connection is accepted any more; each was started on its loop when
  // it was accepted.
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
  for (std::size_t i = 0; i < loops_.size() && started; ++i) {
    RunOn(*loops_[i], [this, i, &listener, &started] { started = StartAccepting(i, listener.NativeHandle()); });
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

void ServerCore::StopListening(std::size_t i) {
  Accepting& a = accepting_[i];
  if (a.timer) a.timer->cancel();
  if (!a.acceptor || !a.acceptor->is_open()) return;
  // The descriptor shares its socket with the Listener's (and the other
  // loops'): shutting it down ends the listening itself, so that connecting
  // fails at once instead of waiting in a backlog; those waiting there
  // already are reset.
  ::shutdown(a.acceptor->native_handle(), SHUT_RDWR);
  error_code ignored;
  a.acceptor->close(ignored);
}

std::size_t ServerCore::CloseIdle() {
  std::size_t open = 0;
  for (auto& l : loops_) RunOn(*l, [&open, &l] { open += l->CloseIdle(); });
  return open;
}

errors::Status ServerCore::Drain(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!serving_) return errors::Ok();
  }
  draining_.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < loops_.size(); ++i) RunOn(*loops_[i], [this, i] { StopListening(i); });
  // Handlers end when they end: poll, often at first (most answers are
  // quick), then less.
  auto pause = std::chrono::milliseconds(1);
  errors::Status drained = errors::Ok();
  while (CloseIdle() != 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      drained = errors::Fail(ErrDrainDeadline);
      break;
    }
    std::this_thread::sleep_until(std::min(deadline, now + pause));
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  Shutdown();
  return drained;
}

// The kernel wakes the loops waiting on the shared listening socket and
// one of them takes the connection: a busy loop is the last to get there,
// so new connections go mostly to the loops with time for them. One loop
// could still take a whole burst (it accepts again at once and finds the
// next one queued, before the others have woken): a loop that holds more
// than one connection above the least loaded waits kSpreadPause before it
// accepts again, leaving the burst to the others. One socket rather than
// one per loop (SO_REUSEPORT) also serves Unix sockets, and lets no other
// process bind the same port beside it.
errors::Status ServerCore::StartAccepting(std::size_t i, int listen_fd) {
  const int fd = ::dup(listen_fd);
  if (fd < 0) return errors::Fail(errors::FromErrno("accept", errno));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int family = addr.ss_family;
  const int protocol = family == AF_UNIX ? 0 : IPPROTO_TCP;
  Accepting& a = accepting_[i];
  a.acceptor = std::make_unique<Acceptor>(loops_[i]->ioc());
  a.timer = std::make_unique<asio::steady_timer>(loops_[i]->ioc());
  a.delay = std::chrono::milliseconds(0);
  error_code ec;
  a.acceptor->assign(Protocol(family, protocol), fd, ec);
  if (ec) {
    ::close(fd);
    return errors::Fail(errors::Errorf("accept: {}", LowerFirst(ec.message())));
  }
  // A Drain that came first found no acceptor to stop.
  if (Draining()) {
    StopListening(i);
    return errors::Ok();
  }
  Accept(i);
  return errors::Ok();
}

bool ServerCore::AheadOfOthers(std::size_t i) const {
  std::size_t least = SIZE_MAX;
  for (const auto& l : loops_) least = std::min(least, l->Load());
  return loops_[i]->Load() > least + 1;
}

void ServerCore::Accept(std::size_t i) {
  accepting_[i].acceptor->async_accept([this, i](const error_code& ec, Socket socket) {
    // Runs on loop i, the acceptor's. A failure to set up one connection
    // (out of memory, say) drops that connection, not the accepting.
    try {
      OnAccept(i, ec, std::move(socket));
    } catch (...) {
      Log(fmt::format("http: Accept error: {}", ExceptionText(std::current_exception())));
      if (accepting_[i].acceptor->is_open()) Accept(i);
    }
  });
}

void ServerCore::OnAccept(std::size_t i, const error_code& ec, Socket socket) {
  Accepting& a = accepting_[i];
  if (!a.acceptor->is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Another loop has stopped the shared socket's listening for a drain:
    // the failure is this loop's cue to stop too, not an accept error.
    if (Draining()) return StopListening(i);
    if (IsTemporaryAcceptError(ec)) {
      a.delay = a.delay.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min<std::chrono::milliseconds>(a.delay * 2, std::chrono::seconds(1));
      Log(fmt::format("http: Accept error: {}; retrying in {}", LowerFirst(ec.message()), DurationText(a.delay)));
      a.timer->expires_after(a.delay);
      a.timer->async_wait([this, i](const error_code& wait_ec) {
        if (wait_ec || !accepting_[i].acceptor->is_open()) return;
        Accept(i);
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
  a.delay = std::chrono::milliseconds(0);
  error_code ep_ec;
  auto peer = socket.remote_endpoint(ep_ec);
  std::string remote = ep_ec ? std::string() : RemoteText(peer);
  if (!ep_ec && (peer.data()->sa_family == AF_INET || peer.data()->sa_family == AF_INET6)) {
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto conn = std::make_shared<Conn>(*this, *loops_[i], std::move(socket), std::move(remote));
  // The connection stays on the loop that accepted it.
  conn->Start();
  if (!AheadOfOthers(i)) return Accept(i);
  a.timer->expires_after(kSpreadPause);
  a.timer->async_wait([this, i](const error_code& wait_ec) {
    if (wait_ec || !accepting_[i].acceptor->is_open()) return;
    Accept(i);
  });
}

}  // namespace

class Server::Impl final : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(HandlerPtr handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { impl_->TearDown(); }

errors::Status Server::Serve(const context::Context& ctx, Listener& listener) { return impl_->Serve(ctx, listener); }

void Server::Shutdown() { impl_->Shutdown(); }

errors::Status Server::Drain(std::chrono::steady_clock::time_point deadline) { return impl_->Drain(deadline); }

}  // namespace http
