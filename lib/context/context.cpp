#include "context/context.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>

#include "locks/mutex.hpp"

namespace context {
namespace detail {

using Clock = std::chrono::steady_clock;

// Orders pending deadlines; the sequence number tells equal deadlines apart.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

struct CancelState;

// Every deadline of the process, served by one thread. The thread is started
// by the first timeout and runs until the process ends; the queue is never
// destroyed, so that thread (and states destroyed during static destruction)
// never meet a dead queue. Thread-safe.
class TimerQueue {
 public:
  static TimerQueue& Instance() {
    // Leaked on purpose: see the class comment.
    static TimerQueue* const queue = new TimerQueue();
    return *queue;
  }

  // Fires `state` with ErrDeadlineExceeded at `key`'s deadline unless Remove
  // is called for `key` first.
  void Add(const TimerKey& key, std::weak_ptr<CancelState> state) {
    bool earliest = false;
    {
      locks::MutexLock lock(mu_);
      if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
      const auto it = pending_.emplace(key, std::move(state)).first;
      earliest = it == pending_.begin();
    }
    // Only a new earliest deadline changes how long the thread sleeps.
    if (earliest) cv_.notify_one();
  }

  // Forgets `key`; a no-op when it already fired or was never added.
  void Remove(const TimerKey& key) {
    locks::MutexLock lock(mu_);
    pending_.erase(key);
  }

  [[nodiscard]] std::uint64_t NextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed); }

 private:
  TimerQueue() = default;

  void Run() EXCLUDES(mu_);

  locks::Mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> sequence_{0};
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  mutable locks::Mutex mu;
  mutable std::condition_variable cv;
  std::optional<errors::Error> err GUARDED_BY(mu);
  std::stop_source source;
  // Propagates the parent's cancellation. Written only while the state is
  // being made; read by no one else.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Set before the state is linked to its parent or handed to the timer
  // thread, and never changed afterwards: every thread may read them.
  bool has_deadline = false;
  TimerKey timer_key{};

  ~CancelState() {
    if (has_deadline) TimerQueue::Instance().Remove(timer_key);
  }

  void Cancel(const errors::Error& why) {
    {
      locks::MutexLock lock(mu);
      if (err) return;
      err = why;
    }
    cv.notify_all();
    source.request_stop();
    // A cancelled state needs its deadline no more: drop it now rather than
    // keep it queued until it passes.
    if (has_deadline) TimerQueue::Instance().Remove(timer_key);
  }
};

void TimerQueue::Run() {
  locks::MutexLock lock(mu_);
  while (true) {
    if (pending_.empty()) {
      cv_.wait(lock.Native());
      continue;
    }
    const auto first = pending_.begin();
    // A copy: the entry may be removed while the thread sleeps towards it.
    const Clock::time_point deadline = first->first.first;
    if (Clock::now() < deadline) {
      cv_.wait_until(lock.Native(), deadline);
      continue;
    }
    std::weak_ptr<CancelState> weak = std::move(first->second);
    pending_.erase(first);
    // Cancel and the state's destructor take mu_ themselves.
    lock.Unlock();
    if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
    lock.Lock();
  }
}

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or own)
  std::string key;
  std::any value;
  bool has_value = false;
};

}  // namespace detail

using detail::CancelState;
using detail::Node;

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

bool Context::Done() const {
  const auto& c = node_->cancel;
  if (!c) return false;
  locks::MutexLock lock(c->mu);
  return c->err.has_value();
}

std::optional<errors::Error> Context::Err() const {
  const auto& c = node_->cancel;
  if (!c) return std::nullopt;
  locks::MutexLock lock(c->mu);
  return c->err;
}

std::stop_token Context::StopToken() const {
  const auto& c = node_->cancel;
  if (!c) return {};
  return c->source.get_token();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const auto& c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  locks::MutexLock lock(c->mu);
  return c->cv.wait_for(lock.Native(), timeout, [&] {
    c->mu.AssertHeld();
    return c->err.has_value();
  });
}

void Context::Wait() const {
  const auto& c = node_->cancel;
  if (!c) return;  // never cancelled: returning beats hanging forever
  locks::MutexLock lock(c->mu);
  while (!c->err.has_value()) c->cv.wait(lock.Native());
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(std::move(n));
}

namespace detail {

struct ContextAccess {
  static const std::shared_ptr<const Node>& NodeOf(const Context& ctx) { return ctx.node_; }
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
};

namespace {

// Makes a cancellable child of `parent`. Everything the state holds is set
// before the parent's link is registered: from then on the parent's thread may
// cancel it at any moment.
std::pair<Context, CancelFunc> NewCancellable(const std::shared_ptr<const Node>& parent,
                                              std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  if (deadline) {
    state->has_deadline = true;
    state->timer_key = {*deadline, TimerQueue::Instance().NextSequence()};
  }
  if (const auto& pc = parent->cancel) {
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weak_parent = pc;
    // Runs at once when the parent is already done.
    state->parent_link.emplace(pc->source.get_token(), std::function<void()>([weak, weak_parent] {
                                 auto child = weak.lock();
                                 auto p = weak_parent.lock();
                                 if (!child) return;
                                 std::optional<errors::Error> why;
                                 if (p) {
                                   locks::MutexLock lock(p->mu);
                                   why = p->err;
                                 }
                                 child->Cancel(why.value_or(errors::Error(ErrCanceled)));
                               }));
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      // Queued after the link, so that a parent that is already done leaves
      // nothing to queue. Should the parent be cancelled between this check
      // and Add, the entry stays until it fires on a done state (a no-op) or
      // the state is destroyed.
      locks::MutexLock lock(state->mu);
      const bool done = state->err.has_value();
      lock.Unlock();
      if (!done) TimerQueue::Instance().Add(state->timer_key, state);
    }
  }
  auto n = std::make_shared<Node>();
  n->parent = parent;
  n->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {ContextAccess::Make(std::move(n)), std::move(cancel)};
}

}  // namespace
}  // namespace detail

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::NewCancellable(detail::ContextAccess::NodeOf(parent), std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  const auto now = detail::Clock::now();
  // Saturate instead of overflowing for "practically never" timeouts.
  const auto room = detail::Clock::time_point::max() - now;
  const auto deadline = timeout >= room ? detail::Clock::time_point::max()
                                        : now + std::chrono::duration_cast<detail::Clock::duration>(timeout);
  return detail::NewCancellable(detail::ContextAccess::NodeOf(parent), deadline);
}

}  // namespace context
