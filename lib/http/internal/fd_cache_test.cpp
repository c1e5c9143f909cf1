/*
 * Checks the cache with made-up stats, so that no real file has to be changed: each test puts
 * entries under a stat and then looks them up with an equal or altered one. The tests cover hits
 * and misses, the changes that invalidate an entry, which files are admitted, and the order of
 * eviction.
 */
#include "http/internal/fd_cache.hpp"

#include <fcntl.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace http::internal {
namespace {

// A character device will do, because Put judges a file by the stat it is given and never looks at
// the descriptor.
BodyFilePtr DevNull() { return std::make_shared<const BodyFile>(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Fields not set here are zero and the modification time is fixed, so two calls with the same
// arguments give stats that compare equal.
struct stat RegularFile(ino_t inode, off_t size) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_ino = inode;
  st.st_size = size;
  st.st_mtim = {1728206906, 500000000};
  return st;
}

TEST(FdCache, FindsWhatWasPutWhileTheStatIsTheSame) {
  FdCache cache(FdCache::Limits{});
  const BodyFilePtr f = DevNull();
  const struct stat st = RegularFile(1, 10);
  cache.Put("k", f, st);
  EXPECT_EQ(cache.Find("k", st), f);
  EXPECT_EQ(cache.Find("other", st), nullptr);
}

struct StatChange {
  std::string name;
  // A plain function pointer, so the lambdas below must not capture.
  void (*change)(struct stat&);
};

class FdCacheChange : public ::testing::TestWithParam<StatChange> {};

// Any of these changes means another file (or the same one changed) and
// drops the entry for good.
TEST_P(FdCacheChange, DropsTheEntry) {
  FdCache cache(FdCache::Limits{});
  const struct stat st = RegularFile(1, 10);
  cache.Put("k", DevNull(), st);
  struct stat now = st;
  GetParam().change(now);
  EXPECT_EQ(cache.Find("k", now), nullptr);
  // The original stat would still match an entry that had only been passed over; null shows that
  // the first Find erased it.
  EXPECT_EQ(cache.Find("k", st), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

// Each case alters one field, for example the nanoseconds from 500000000 to 500000001 within the
// same second. The names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Changes, FdCacheChange,
                         ::testing::Values(StatChange{"inode", [](struct stat& s) { s.st_ino += 1; }},
                                           StatChange{"device", [](struct stat& s) { s.st_dev += 1; }},
                                           StatChange{"size", [](struct stat& s) { s.st_size += 1; }},
                                           StatChange{"mode", [](struct stat& s) { s.st_mode &= ~S_IRUSR; }},
                                           StatChange{"mtime_nanoseconds",
                                                      [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
                                           StatChange{"mtime_seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
                                           StatChange{"ctime", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }}),
                         [](const ::testing::TestParamInfo<StatChange>& info) { return info.param.name; });

TEST(FdCache, KeepsSmallRegularFilesOnly) {
  FdCache cache(FdCache::Limits{.file_bytes = 100, .files = 8, .bytes = 1000});
  cache.Put("large", DevNull(), RegularFile(1, 101));
  struct stat dir = RegularFile(2, 10);
  // At 10 bytes it is well within the size limit, so only its type keeps it out.
  dir.st_mode = S_IFDIR | 0755;
  cache.Put("dir", DevNull(), dir);
  // Exactly at the limit of 100 is still kept; 101 above is not.
  cache.Put("small", DevNull(), RegularFile(3, 100));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.Find("small", RegularFile(3, 100)), nullptr);
}

// Beyond either limit the least recently used go first; a Find counts as
// a use. A dropped file stays open for whoever still holds it.
TEST(FdCache, DropsTheLeastRecentlyUsedBeyondItsLimits) {
  FdCache cache(FdCache::Limits{.file_bytes = 100, .files = 3, .bytes = 250});
  const BodyFilePtr a = DevNull();
  cache.Put("a", a, RegularFile(1, 100));
  cache.Put("b", DevNull(), RegularFile(2, 10));
  cache.Put("c", DevNull(), RegularFile(3, 10));
  ASSERT_NE(cache.Find("a", RegularFile(1, 100)), nullptr);  // b is now the oldest
  cache.Put("d", DevNull(), RegularFile(4, 10));             // four files: b goes
  // A miss leaves the order of the other entries alone, so this check does not affect the next
  // eviction.
  EXPECT_EQ(cache.Find("b", RegularFile(2, 10)), nullptr);
  EXPECT_EQ(cache.size(), 3u);
  cache.Put("e", DevNull(), RegularFile(5, 100));  // 100+10+10+100 bytes, four files: c goes
  EXPECT_EQ(cache.Find("c", RegularFile(3, 10)), nullptr);
  cache.Put("f", DevNull(), RegularFile(6, 100));  // a (100) and d (10) go: 300, then 200 bytes
  EXPECT_EQ(cache.Find("a", RegularFile(1, 100)), nullptr);
  EXPECT_NE(cache.Find("e", RegularFile(5, 100)), nullptr);
  EXPECT_NE(cache.Find("f", RegularFile(6, 100)), nullptr);
  // The test's own reference outlives the cache's; on a closed descriptor fcntl would return -1.
  EXPECT_GE(::fcntl(a->fd(), F_GETFD), 0);
}

}  // namespace
}  // namespace http::internal
