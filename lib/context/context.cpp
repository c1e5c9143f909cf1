#include "context/context.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace context {
namespace detail {

// Shared between a cancellable context and its timer thread, so that the
// thread never needs the context itself to stay alive.
struct TimerShared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<errors::Error> err;  // guarded by mu
  std::stop_source source;
  // Propagates the parent's cancellation; reset once this state is done.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::shared_ptr<TimerShared> timer;

  ~CancelState() {
    if (timer) {
      std::lock_guard lock(timer->mu);
      timer->stop = true;
      timer->cv.notify_all();
    }
  }

  void Cancel(const errors::Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    cv.notify_all();
    source.request_stop();
    if (timer) {
      std::lock_guard lock(timer->mu);
      timer->stop = true;
      timer->cv.notify_all();
    }
  }
};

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
  std::lock_guard lock(c->mu);
  return c->err.has_value();
}

std::optional<errors::Error> Context::Err() const {
  const auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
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
  std::unique_lock lock(c->mu);
  return c->cv.wait_for(lock, timeout, [&] { return c->err.has_value(); });
}

void Context::Wait() const {
  const auto& c = node_->cancel;
  if (!c) return;  // never cancelled: returning beats hanging forever
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->err.has_value(); });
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

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  if (const auto& pc = parent.node_->cancel) {
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weak_parent = pc;
    // Runs at once when the parent is already done.
    state->parent_link.emplace(pc->source.get_token(), std::function<void()>([weak, weak_parent] {
                                 auto child = weak.lock();
                                 auto p = weak_parent.lock();
                                 if (!child) return;
                                 std::optional<errors::Error> why;
                                 if (p) {
                                   std::lock_guard lock(p->mu);
                                   why = p->err;
                                 }
                                 child->Cancel(why.value_or(errors::Error(ErrCanceled)));
                               }));
  }
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = WithCancel(parent);
  const auto& state = ctx.node_->cancel;
  auto timer = std::make_shared<detail::TimerShared>();
  state->timer = timer;
  if (ctx.Done()) return {ctx, cancel};
  std::weak_ptr<CancelState> weak = state;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::thread([timer, weak, deadline] {
    std::unique_lock lock(timer->mu);
    if (timer->cv.wait_until(lock, deadline, [&] { return timer->stop; })) return;
    lock.unlock();
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  }).detach();
  return {ctx, cancel};
}

}  // namespace context
