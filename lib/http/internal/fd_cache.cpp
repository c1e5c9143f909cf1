/*
 * Keeps a use-ordered list and an index of iterators into it in step under one mutex. Find moves a
 * hit to the front; Put inserts there and trims from the back. Both remove entries through Drop,
 * which also lowers the byte total.
 */
#include "http/internal/fd_cache.hpp"

namespace http::internal {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

FdCache& FdCache::Shared() {
  static auto* cache = new FdCache(Limits{});
  return *cache;
}

BodyFilePtr FdCache::Find(const std::string& key, const struct stat& now) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (!SameFile(it->second->st, now)) {
    Drop(it);
    return nullptr;
  }
  // Relinks the node without copying it, so the iterator held in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->file;
}

void FdCache::Put(const std::string& key, const BodyFilePtr& file, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size > limits_.file_bytes) return;
  std::lock_guard lock(mu_);
  // emplace would not replace an existing key, and the old size would stay counted.
  if (auto it = index_.find(key); it != index_.end()) Drop(it);
  lru_.push_front(Node{key, file, st});
  index_.emplace(key, lru_.begin());
  bytes_ += st.st_size;
  while (!lru_.empty() && (index_.size() > limits_.files || bytes_ > limits_.bytes)) {
    Drop(index_.find(lru_.back().key));
  }
}

std::size_t FdCache::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

void FdCache::Drop(Index::iterator it) {
  // The size is read from the node, so this comes before the erase.
  bytes_ -= it->second->st.st_size;
  lru_.erase(it->second);
  index_.erase(it);
}

}  // namespace http::internal
