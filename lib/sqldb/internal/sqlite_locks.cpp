#include "sqldb/internal/sqlite_locks.hpp"

#include <filesystem>
#include <string>
#include <unordered_map>

#include <sqlite3.h>

#include "strings/hex.hpp"

namespace sqldb::internal {
namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int byte = s[i] == '%' && i + 2 < s.size() ? strings::HexByteValue(s[i + 1], s[i + 2]) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The key under which handles on the same file share their write lock:
// the canonical absolute path, or nullopt for databases that are private to
// one connection anyway (in-memory, temporary).
std::optional<std::string> LockKey(std::string_view data_source) {
  if (data_source.empty() || data_source == ":memory:") return std::nullopt;
  std::string path;
  if (data_source.starts_with("file:")) {
    std::string_view rest = data_source.substr(5);
    const std::size_t q = rest.find_first_of("?#");
    const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    rest = rest.substr(0, q);
    if (rest.starts_with("//")) {
      const std::size_t slash = rest.find('/', 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    path = PercentDecode(rest);
    if (path.empty() || path == ":memory:" || query.find("mode=memory") != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    path = std::string(data_source);
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal().string();
  return canonical.string();
}

struct LockRegistry {
  locks::Mutex mu;
  std::unordered_map<std::string, std::weak_ptr<FileLocks>> locks GUARDED_BY(mu);
  std::size_t inserts GUARDED_BY(mu) = 0;
};

}  // namespace

errors::Error BusyError() {
  // As SQLite's own SQLITE_BUSY past the timeout: the file cannot be had now.
  return errors::Mark(ErrUnavailable, errors::Error::WithCode(sqlite3_errstr(SQLITE_BUSY), kSQLiteDomain, SQLITE_BUSY));
}

// WriteLock

errors::Status WriteLock::Lock(const context::Context& ctx, std::chrono::milliseconds timeout) {
  locks::MutexLock lock(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return errors::Ok();
  }
  Waiter self;
  waiters_.push_back(&self);
  // `granted` is set under mu_ by Unlock, which also takes `self` off the
  // queue; a waiter that gives up is still queued and takes itself off.
  if (!self.cv.wait_for(lock, ctx.StopToken(), timeout, [&] {
        mu_.AssertHeld();
        return self.granted;
      })) {
    std::erase(waiters_, &self);
    if (auto err = ctx.Err()) return errors::Fail(*err);
    return errors::Fail(BusyError());
  }
  return errors::Ok();  // held_ stayed true on our behalf
}

void WriteLock::Unlock() {
  locks::MutexLock lock(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

// CommitGate

void CommitGate::Enter() { active_.fetch_add(1, std::memory_order_acq_rel); }

void CommitGate::Leave() {
  {
    locks::MutexLock lock(mu_);
    active_.fetch_sub(1, std::memory_order_acq_rel);
    ++ended_;
  }
  cv_.notify_all();
}

bool CommitGate::AwaitCommit(std::chrono::steady_clock::time_point deadline) {
  if (active_.load(std::memory_order_acquire) == 0) return false;
  locks::MutexLock lock(mu_);
  if (active_.load(std::memory_order_acquire) == 0) return true;  // it just ended: try again
  const std::uint64_t seen = ended_;
  cv_.wait_until(lock.Native(), deadline, [&] {
    mu_.AssertHeld();
    return ended_ != seen;
  });
  return true;
}

std::shared_ptr<FileLocks> FileLocksFor(std::string_view data_source) {
  const std::optional<std::string> key = LockKey(data_source);
  if (!key) return std::make_shared<FileLocks>();
  // Never destroyed: handles may outlive static destruction at exit.
  static auto* registry = new LockRegistry;
  locks::MutexLock lock(registry->mu);
  if (++registry->inserts % 64 == 0) std::erase_if(registry->locks, [](const auto& kv) { return kv.second.expired(); });
  std::weak_ptr<FileLocks>& slot = registry->locks[*key];
  std::shared_ptr<FileLocks> shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<FileLocks>();
    slot = shared;
  }
  return shared;
}

}  // namespace sqldb::internal
