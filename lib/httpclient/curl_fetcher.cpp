#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "httpclient/httpclient.hpp"
#include "httpclient/internal/curl.hpp"

namespace httpclient {

namespace asio = boost::asio;
using internal::Curl;
using internal::Method;
using internal::Transfer;

namespace {

// Idle connections the multi handle keeps for reuse; the ones beyond are
// closed (libcurl's own default grows with the transfers ever added).
constexpr long kMaxIdleConnections = 32;

// Hands a result to its callback. The interface says a callback must not
// throw: one that does ends the process here rather than unwinding through
// the event loop.
void Deliver(Callback& done, errors::Result<Response> result) noexcept { done(std::move(result)); }

// True when `fd` is ready for `events` (POLLIN or POLLOUT) at this moment;
// an error or hang-up counts as ready, for libcurl to find out.
bool ReadyNow(curl_socket_t fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One of libcurl's sockets, as the loop watches it. The descriptor never
// owns the socket: libcurl opens and closes it, and says CURL_POLL_REMOVE
// before it closes it, which is when the watch is closed.
struct SocketWatch {
  SocketWatch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
  ~SocketWatch() { Close(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Pending waits end with operation_aborted; their handlers, which share
  // the watch, see `closed` and leave the socket (perhaps already another
  // socket with the same number) alone.
  void Close() {
    if (closed) return;
    closed = true;
    (void)descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  const curl_socket_t fd;
  int wanted = 0;        // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;  // a wait for readability is pending (or posted)
  bool writing = false;  // a wait for writability is pending (or posted)
  bool closed = false;
};

}  // namespace

// The event loop and everything libcurl's multi handle drives on it.
//
// Thread-safety: Submit, PostStop and OnLoopThread may be called from any
// thread; everything else runs on the loop's thread only (from Run, or from
// handlers posted to io_), so the multi handle, the easy handles, the socket
// watches and the jobs need no lock.
class CurlHttpFetcher::Loop {
 public:
  class Job;

  // Ends job `id` with its context's error. Registered with the job's
  // context: runs on whichever thread cancels it, and only posts.
  struct CancelOnStop {
    void operator()() const noexcept {
      asio::post(loop->io_, [loop = loop, id = id] { loop->Cancel(id); });
    }
    Loop* loop;
    std::uint64_t id;
  };

  // A request handed to the loop and the callback waiting for its result.
  // A job destroyed before it was answered (the loop stopped first) answers
  // with ErrClosed, so every callback runs exactly once.
  class Job {
   public:
    Job(const context::Context& ctx, Method method, std::string url, std::string body, Options options)
        : transfer(ctx, method, std::move(url), std::move(body), std::move(options)) {}
    ~Job() {
      if (done) Deliver(done, errors::Fail(transfer.Wrapped(errors::Error(ErrClosed))));
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    Transfer transfer;
    Callback done;  // empty once called
    std::uint64_t id = 0;
    bool added = false;  // to the multi handle
    std::optional<std::stop_callback<CancelOnStop>> on_stop;
  };

  Loop() : work_(asio::make_work_guard(io_)), timer_(io_) {}

  // The thread's body: serves until Stop has run and every handler it
  // aborted has finished.
  void Run();
  // Hands `job` to the loop.
  void Submit(std::unique_ptr<Job> job) {
    asio::post(io_, [this, job = std::move(job)]() mutable { Begin(std::move(job)); });
  }
  // Ends every transfer with ErrClosed and lets Run return.
  void PostStop() {
    asio::post(io_, [this] { Stop(); });
  }
  [[nodiscard]] bool OnLoopThread() const;

 private:
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* loop, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* loop);

  void Begin(std::unique_ptr<Job> job);
  void Cancel(std::uint64_t id);
  void Stop();
  void Finish(std::unique_ptr<Job> job, errors::Result<Response> result);
  // Tells libcurl that `s` is ready (or that its timer expired), then
  // answers the transfers that ended.
  void Act(curl_socket_t s, int select);
  void Reap();
  void Watch(curl_socket_t s, int what);
  void Arm(const std::shared_ptr<SocketWatch>& w);
  void WaitFor(const std::shared_ptr<SocketWatch>& w, int select);
  void OnReady(const std::shared_ptr<SocketWatch>& w, int select, const boost::system::error_code& ec);
  void SetTimer(long timeout_ms);

  // Declared first: destroyed last, after everything that uses it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // libcurl's single time-out for the whole multi handle.
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  // Made on the loop's thread when it starts; null when libcurl could not
  // make it, and after Stop.
  std::unique_ptr<CURLM, internal::MultiDeleter> multi_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
};

namespace {
// The loop whose thread this is, if any.
thread_local const void* current_loop = nullptr;
}  // namespace

bool CurlHttpFetcher::Loop::OnLoopThread() const { return current_loop == this; }

void CurlHttpFetcher::Loop::Run() {
  current_loop = this;
  multi_.reset(Curl()->multi_init());
  if (multi_) {
    CURLM* m = multi_.get();
    (void)Curl()->multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
    (void)Curl()->multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    (void)Curl()->multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
    (void)Curl()->multi_setopt(m, CURLMOPT_TIMERDATA, this);
    (void)Curl()->multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  while (true) {
    try {
      io_.run();
      break;
    } catch (const std::exception&) {
      // Only allocation failures get here, from a handler whose job (if it
      // had one) has been answered by its destructor; the loop serves on.
    }
  }
  current_loop = nullptr;
}

void CurlHttpFetcher::Loop::Begin(std::unique_ptr<Job> job) {
  // After Stop the job answers ErrClosed as it goes.
  if (stopped_) return;
  Transfer& t = job->transfer;
  if (!multi_) return Finish(std::move(job), errors::Fail(errors::New(t.prefix + "cannot create a transfer handle")));
  // The context may have ended while the job waited in the queue.
  if (t.ctx.Done()) return Finish(std::move(job), errors::Fail(t.ContextError()));
  if (auto configured = t.Configure(); !configured) return Finish(std::move(job), errors::Fail(configured.error()));
  if (Curl()->easy_setopt(t.easy.get(), CURLOPT_PRIVATE, job.get()) != CURLE_OK ||
      Curl()->multi_add_handle(multi_.get(), t.easy.get()) != CURLM_OK) {
    return Finish(std::move(job), errors::Fail(errors::New(t.prefix + "cannot start the transfer")));
  }
  job->added = true;
  job->id = next_id_++;
  Job* raw = job.get();
  jobs_.emplace(raw->id, std::move(job));
  // Runs at once (posting the cancellation) when the context is done by now.
  raw->on_stop.emplace(raw->transfer.ctx.StopToken(), CancelOnStop{this, raw->id});
}

void CurlHttpFetcher::Loop::Cancel(std::uint64_t id) {
  auto node = jobs_.extract(id);
  // Already answered: the cancellation lost the race with the transfer's end.
  if (node.empty()) return;
  errors::Error err = node.mapped()->transfer.ContextError();
  Finish(std::move(node.mapped()), errors::Fail(std::move(err)));
}

void CurlHttpFetcher::Loop::Finish(std::unique_ptr<Job> job, errors::Result<Response> result) {
  // Waits for a cancellation running on another thread right now; none
  // starts afterwards.
  job->on_stop.reset();
  if (job->added) {
    (void)Curl()->multi_remove_handle(multi_.get(), job->transfer.easy.get());
    job->added = false;
  }
  Callback done = std::exchange(job->done, nullptr);
  // The handles go before the callback runs: it may start the next request.
  job.reset();
  Deliver(done, std::move(result));
}

void CurlHttpFetcher::Loop::Stop() {
  stopped_ = true;
  auto jobs = std::move(jobs_);
  jobs_.clear();
  for (auto& [id, job] : jobs) {
    errors::Error err = job->transfer.Wrapped(errors::Error(ErrClosed));
    Finish(std::move(job), errors::Fail(std::move(err)));
  }
  timer_.cancel();
  // Closes the connections kept for reuse; libcurl unwatches their sockets
  // first.
  multi_.reset();
  for (auto& [fd, watch] : sockets_) watch->Close();
  sockets_.clear();
  // Run returns once the aborted waits have run.
  work_.reset();
}

void CurlHttpFetcher::Loop::Act(curl_socket_t s, int select) {
  if (!multi_) return;
  int running = 0;
  (void)Curl()->multi_socket_action(multi_.get(), s, select, &running);
  Reap();
}

void CurlHttpFetcher::Loop::Reap() {
  int queued = 0;
  while (multi_) {
    CURLMsg* msg = Curl()->multi_info_read(multi_.get(), &queued);
    if (msg == nullptr) break;
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode code = msg->data.result;
    char* data = nullptr;
    (void)Curl()->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &data);
    auto node = jobs_.extract(reinterpret_cast<Job*>(data)->id);
    // Every handle in the multi handle belongs to a job in jobs_.
    if (node.empty()) continue;
    auto result = node.mapped()->transfer.Outcome(code);
    Finish(std::move(node.mapped()), std::move(result));
  }
}

int CurlHttpFetcher::Loop::OnSocket(CURL*, curl_socket_t s, int what, void* loop, void*) {
  try {
    static_cast<Loop*>(loop)->Watch(s, what);
    return 0;
  } catch (const std::exception&) {
    return -1;  // libcurl fails the transfer on this socket
  }
}

int CurlHttpFetcher::Loop::OnTimer(CURLM*, long timeout_ms, void* loop) {
  try {
    static_cast<Loop*>(loop)->SetTimer(timeout_ms);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

void CurlHttpFetcher::Loop::Watch(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    if (const auto it = sockets_.find(s); it != sockets_.end()) {
      it->second->Close();
      sockets_.erase(it);
    }
    return;
  }
  if (stopped_) return;
  auto& watch = sockets_[s];
  if (!watch) watch = std::make_shared<SocketWatch>(io_, s);
  watch->wanted = what;
  Arm(watch);
}

void CurlHttpFetcher::Loop::Arm(const std::shared_ptr<SocketWatch>& w) {
  if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) WaitFor(w, CURL_CSELECT_IN);
  if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) WaitFor(w, CURL_CSELECT_OUT);
}

void CurlHttpFetcher::Loop::WaitFor(const std::shared_ptr<SocketWatch>& w, int select) {
  const bool in = select == CURL_CSELECT_IN;
  (in ? w->reading : w->writing) = true;
  // Asio's reactor reports readiness edge-triggered, and libcurl may leave a
  // socket still readable or writable when it returns (it need not go on to
  // EAGAIN): a wait started then would never end. So the level is checked
  // first, and a socket ready now is handed to libcurl at once. Readiness
  // that comes later is a new edge: the socket is registered already, and
  // this thread reaches the reactor only after the wait below is queued.
  if (ReadyNow(w->fd, in ? POLLIN : POLLOUT)) {
    asio::post(io_, [this, w, select] { OnReady(w, select, {}); });
    return;
  }
  w->descriptor.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                           [this, w, select](const boost::system::error_code& ec) { OnReady(w, select, ec); });
}

void CurlHttpFetcher::Loop::OnReady(const std::shared_ptr<SocketWatch>& w, int select,
                                    const boost::system::error_code& ec) {
  (select == CURL_CSELECT_IN ? w->reading : w->writing) = false;
  if (w->closed || ec == asio::error::operation_aborted) return;
  Act(w->fd, ec ? (select | CURL_CSELECT_ERR) : select);
  // libcurl may have changed what it waits for, or dropped the socket.
  if (!w->closed) Arm(w);
}

void CurlHttpFetcher::Loop::SetTimer(long timeout_ms) {
  timer_.cancel();
  if (timeout_ms < 0 || stopped_) return;
  // libcurl must not be called back into from its own timer callback.
  if (timeout_ms == 0) {
    asio::post(io_, [this] { Act(CURL_SOCKET_TIMEOUT, 0); });
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Act(CURL_SOCKET_TIMEOUT, 0);
  });
}

CurlHttpFetcher::CurlHttpFetcher() : loop_(std::make_shared<Loop>()) { (void)internal::GlobalInit(); }

CurlHttpFetcher::~CurlHttpFetcher() {
  if (!thread_.joinable()) return;
  loop_->PostStop();
  // The last reference went away inside a completion, on the loop's own
  // thread: it finishes the stop once that completion returns, and frees the
  // loop (it holds a reference) when it ends.
  if (loop_->OnLoopThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CurlHttpFetcher::Start(const context::Context& ctx, Method method, std::string url, std::string body,
                            Options options, Callback done) {
  std::optional<errors::Error> early;
  try {
    early = internal::StartError(method, url, ctx);
    if (!early) {
      std::call_once(started_, [this] { thread_ = std::thread([loop = loop_] { loop->Run(); }); });
      auto job = std::make_unique<Loop::Job>(ctx, method, std::move(url), std::move(body), std::move(options));
      // From here on the job answers, whatever happens.
      job->done = std::exchange(done, nullptr);
      loop_->Submit(std::move(job));
      return;
    }
  } catch (const std::exception& e) {
    early = errors::New(internal::Prefix(method, url) + e.what());
  }
  if (done) Deliver(done, errors::Fail(std::move(*early)));
}

errors::Result<Response> CurlHttpFetcher::Wait(const context::Context& ctx, Method method, std::string url,
                                               std::string body, const Options& options) {
  if (loop_->OnLoopThread()) {
    // Waiting for the loop on its own thread would never end.
    if (auto err = internal::StartError(method, url, ctx)) return errors::Fail(std::move(*err));
    Transfer t(ctx, method, std::move(url), std::move(body), options);
    if (auto configured = t.Configure(); !configured) return errors::Fail(configured.error());
    return internal::RunBlocking(t);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<errors::Result<Response>> result;
  Start(ctx, method, std::move(url), std::move(body), options, [&](errors::Result<Response> r) {
    // Notified under the lock: the waiter cannot return (and destroy the
    // condition variable) before the notification is done.
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

errors::Result<Response> CurlHttpFetcher::Get(const context::Context& ctx, std::string url, const Options& options) {
  // Keep exceptions (allocation failures) inside the module.
  try {
    return Wait(ctx, Method::kGet, std::move(url), std::string(), options);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(internal::Prefix(Method::kGet, url) + e.what()));
  }
}

errors::Result<Response> CurlHttpFetcher::Post(const context::Context& ctx, std::string url, std::string body,
                                               const Options& options) {
  try {
    return Wait(ctx, Method::kPost, std::move(url), std::move(body), options);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(internal::Prefix(Method::kPost, url) + e.what()));
  }
}

void CurlHttpFetcher::GetAsync(const context::Context& ctx, std::string url, Options options, Callback done) {
  Start(ctx, Method::kGet, std::move(url), std::string(), std::move(options), std::move(done));
}

void CurlHttpFetcher::PostAsync(const context::Context& ctx, std::string url, std::string body, Options options,
                                Callback done) {
  Start(ctx, Method::kPost, std::move(url), std::move(body), std::move(options), std::move(done));
}

}  // namespace httpclient
