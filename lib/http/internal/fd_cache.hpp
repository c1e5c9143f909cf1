#pragma once

// The file server's cache of open descriptors.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/body_file.hpp"

namespace http::internal {

// Descriptors of small regular files kept open across requests, and across
// the FileServer handlers (a caller may make one per request), keyed by the
// root and the path they were opened at below it (a link that resolves
// inside one root may lead out of another); a hit costs one stat instead of
// opening the root, the file and an fstat. An entry is used only while a
// stat of its path still shows the same file: device, inode, size, mode,
// modification and change time to the nanosecond. Writing to it, renaming
// another file over it, a chmod or a new hard link each change one of them.
// Bounded in files and in the sizes of the files together; least recently
// used entries go first. A request still sending from a dropped file keeps
// its descriptor open until it is done.
//
// Thread-safe: one mutex, held for a lookup or an insertion only.
class FdCache {
 public:
  struct Limits {
    std::int64_t file_bytes = 1 << 20;  // larger files are not kept
    std::size_t files = 256;
    std::int64_t bytes = 64 << 20;  // the kept files' sizes together
  };

  explicit FdCache(Limits limits) : limits_(limits) {}
  FdCache(const FdCache&) = delete;
  FdCache& operator=(const FdCache&) = delete;

  // The process's cache, with the default limits; never destroyed (no
  // exit-time order to mind).
  static FdCache& Shared();

  // The file cached under `key` when `now` (a fresh stat of its path) is
  // the stat it was cached with; otherwise drops the entry and returns null.
  BodyFilePtr Find(const std::string& key, const struct stat& now);
  // Keeps `file` (its fstat `st`) under `key` when it is a regular file
  // small enough, dropping the least recently used beyond the limits.
  void Put(const std::string& key, const BodyFilePtr& file, const struct stat& st);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Node {
    std::string key;
    BodyFilePtr file;
    struct stat st;
  };
  using Index = std::unordered_map<std::string, std::list<Node>::iterator>;

  void Drop(Index::iterator it);  // REQUIRES(mu_)

  const Limits limits_;
  mutable std::mutex mu_;
  std::list<Node> lru_;     // GUARDED_BY(mu_), most recently used first
  Index index_;             // GUARDED_BY(mu_)
  std::int64_t bytes_ = 0;  // GUARDED_BY(mu_): the sizes of lru_'s files
};

}  // namespace http::internal
