#include "sqldb/internal/pool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace sqldb::internal {

const context::Context& Uninterruptible() {
  static const context::Context background = context::Context::Background();
  return background;
}

namespace {

// Tells the observer how long Acquire waited, once it returns: declared
// before the pool's lock, it reports after the lock is released.
class WaitReport {
 public:
  explicit WaitReport(Observer* observer) : observer_(observer) {}
  WaitReport(const WaitReport&) = delete;
  WaitReport& operator=(const WaitReport&) = delete;
  ~WaitReport() {
    if (observer_ != nullptr && waited_once_) observer_->ConnectionWait(waited_);
  }
  // Brackets one wait on the pool's condition variable (a caller may wait
  // more than once when another one takes the freed connection first).
  void Begin() {
    if (observer_ == nullptr) return;
    start_ = std::chrono::steady_clock::now();
    waited_once_ = true;
  }
  void End() {
    if (observer_ != nullptr) waited_ += std::chrono::steady_clock::now() - start_;
  }

 private:
  Observer* observer_;
  bool waited_once_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::nanoseconds waited_{0};
};

}  // namespace

Pool::Pool(std::unique_ptr<Engine> engine, std::string data_source, const Options& options,
           std::shared_ptr<FileLocks> locks)
    : engine_(std::move(engine)),
      dialect_(engine_->SQLDialect()),
      data_source_(std::move(data_source)),
      busy_timeout_(options.busy_timeout),
      max_group_writes_(std::max<std::size_t>(options.max_group_writes, 1)),
      group_delay_(options.group_delay),
      locks_(locks ? std::move(locks) : std::make_shared<FileLocks>()),
      observer_(options.observer),
      max_open_(options.max_open_conns),
      max_idle_(options.max_idle_conns) {}

Pool::~Pool() = default;

errors::Result<Conn*> Pool::Acquire(const context::Context& ctx) {
  WaitReport report(observer_.get());
  locks::MutexLock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      // This thread's own last connection when it is idle, else the most
      // recently used one.
      const std::thread::id self = std::this_thread::get_id();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->last_user == self) {
          std::swap(*it, idle_.back());
          break;
        }
      }
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      // The check may look at the connection's socket: outside the lock.
      lock.Unlock();
      if (conn->Alive()) return conn.release();
      conn.reset();
      lock.Lock();
      --in_use_;
      --open_;
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      ++in_use_;
      lock.Unlock();
      auto conn = engine_->Open(ctx);
      if (!conn) {
        lock.Lock();
        --open_;
        --in_use_;
        if (waiters_ > 0) cv_.notify_one();
        return errors::Fail(std::move(conn).error());
      }
      return conn->release();
    }
    ++wait_count_;
    ++waiters_;
    report.Begin();
    const bool ready = cv_.wait(lock, ctx.StopToken(), [this] {
      mu_.AssertHeld();
      return CanTakeLocked();
    });
    report.End();
    --waiters_;
    if (!ready) return errors::Fail(ctx.Err().value_or(errors::Error(context::ErrCanceled)));
  }
}

void Pool::Release(Conn* conn) noexcept {
  const bool broken = conn->Broken();
  const bool healthy = !broken && conn->Reset();
  std::unique_ptr<Conn> doomed(conn);
  std::vector<std::unique_ptr<Conn>> stale;
  {
    locks::MutexLock lock(mu_);
    --in_use_;
    const bool over_limit = max_open_ > 0 && open_ > max_open_;
    if (healthy && !over_limit && static_cast<int>(idle_.size()) < max_idle_) {
      doomed->last_user = std::this_thread::get_id();
      idle_.push_back(std::move(doomed));
    } else {
      --open_;
    }
    if (broken) {
      open_ -= static_cast<int>(idle_.size());
      stale = std::move(idle_);
      idle_.clear();
    }
    if (waiters_ > 0) {
      if (broken) {
        cv_.notify_all();  // several slots may have freed at once
      } else {
        cv_.notify_one();
      }
    }
  }
  // `doomed` and `stale` close outside the lock.
}

void Pool::SetMaxOpen(int n) {
  locks::MutexLock lock(mu_);
  max_open_ = n;
  cv_.notify_all();
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> excess;
  {
    locks::MutexLock lock(mu_);
    max_idle_ = n;
    while (static_cast<int>(idle_.size()) > std::max(n, 0)) {
      excess.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
    cv_.notify_all();
  }
}

Stats Pool::GetStats() {
  locks::MutexLock lock(mu_);
  return Stats{open_, in_use_, static_cast<int>(idle_.size()), wait_count_};
}

// TxState

TxState::~TxState() {
  if (grouped) return;  // the write's runner gives the connection back
  UnlockWrites();
  pool->Release(conn);
}

void TxState::UnlockWrites() {
  if (!holds_write_lock) return;
  holds_write_lock = false;
  pool->Writes().Unlock();
}

}  // namespace sqldb::internal
