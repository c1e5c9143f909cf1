// The file server's descriptor cache and its file bodies sent from the
// file (sendfile) through a real server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/support/unprivileged.hpp"
#include "http/date.hpp"
#include "http/file_server.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

namespace fs = std::filesystem;
using testing::RawConn;
using testing::ResponseRecorder;
using testing::TestServer;

constexpr std::int64_t kSeconds = 1728206906;

void Write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

void SetMTime(const fs::path& p, std::int64_t seconds, long nanos) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

class FileBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("http-fsend-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Through a handler made per request, as a caller may do: the cache
  // outlives it.
  ResponseRecorder Get(const std::string& target, const std::string& range = "") {
    Request r;
    r.method = "GET";
    r.request_uri = target;
    r.url = ParseRequestURI(target).value();
    if (!range.empty()) r.header.Add("Range", range);
    ResponseRecorder w;
    FileServer(root_.string())->ServeHTTP(w, r);
    return w;
  }

  fs::path root_;
};

struct ChangeCase {
  std::string name;
  // Changes root/f.txt (which holds "first version" with the modification
  // time kSeconds.5) into "other version", the same size.
  void (*change)(const fs::path& root);
  std::string last_modified;  // expected after the change
};

class CachedDescriptor : public FileBodies, public ::testing::WithParamInterface<ChangeCase> {};

// A file served once and then changed is served as it is now: its
// descriptor is not taken from the cache once a stat shows another file.
TEST_P(CachedDescriptor, IsDroppedWhenTheFileChanges) {
  const fs::path f = root_ / "f.txt";
  Write(f, "first version");
  SetMTime(f, kSeconds, 500000000);
  for (int i = 0; i < 2; ++i) {  // the second one from the cache
    ResponseRecorder w = Get("/f.txt");
    ASSERT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "first version");
    EXPECT_EQ(w.SentHeader().Get("Last-Modified"), "Sun, 06 Oct 2024 09:28:26 GMT");
  }
  GetParam().change(root_);
  ResponseRecorder w = Get("/f.txt");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "other version");
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), "13");
  EXPECT_EQ(w.SentHeader().Get("Last-Modified"), GetParam().last_modified);
}

INSTANTIATE_TEST_SUITE_P(Changes, CachedDescriptor,
                         ::testing::Values(
                             // Rewritten in place: the same inode and size, a later mtime.
                             ChangeCase{"same_size_new_mtime",
                                        [](const fs::path& root) {
                                          Write(root / "f.txt", "other version");
                                          SetMTime(root / "f.txt", kSeconds + 60, 500000000);
                                        },
                                        "Sun, 06 Oct 2024 09:29:26 GMT"},
                             // Another file renamed over it, with the very same size and mtime:
                             // only the inode tells them apart.
                             ChangeCase{"replaced_by_rename",
                                        [](const fs::path& root) {
                                          Write(root / "new.tmp", "other version");
                                          SetMTime(root / "new.tmp", kSeconds, 500000000);
                                          fs::rename(root / "new.tmp", root / "f.txt");
                                        },
                                        "Sun, 06 Oct 2024 09:28:26 GMT"}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// The cache is the roots': a link that resolves inside one root but out of
// another, served from the first, is still refused by the second.
TEST_F(FileBodies, CachedFileIsServedOnlyBelowItsOwnRoot) {
  fs::create_directories(root_ / "inner");
  fs::create_directories(root_ / "other");
  Write(root_ / "other" / "y.txt", "outside inner");
  fs::create_symlink("../other/y.txt", root_ / "inner" / "x.txt");
  const std::string outer = root_.string();
  const std::string inner = (root_ / "inner").string();
  auto get = [](const std::string& root, const std::string& target) {
    Request r;
    r.method = "GET";
    r.request_uri = target;
    r.url = ParseRequestURI(target).value();
    ResponseRecorder w;
    FileServer(root)->ServeHTTP(w, r);
    return w;
  };
  for (int i = 0; i < 2; ++i) {
    ResponseRecorder w = get(outer, "/inner/x.txt");
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "outside inner");
  }
  ResponseRecorder w = get(inner, "/x.txt");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
}

// A file turned unreadable answers 403 as before it was ever cached.
TEST_F(FileBodies, CachedFileMadeUnreadableIsForbidden) {
  // Root reads every file: run as root, the requests are served by a child
  // process that runs as an unprivileged user.
  e2e::ExpectUnprivileged(root_, [&]() -> std::string {
    Write(root_ / "f.txt", "x");
    if (const int code = Get("/f.txt").Code(); code != 200) return "the readable file answered " + std::to_string(code);
    fs::permissions(root_ / "f.txt", fs::perms::none);
    const ResponseRecorder w = Get("/f.txt");
    fs::permissions(root_ / "f.txt", fs::perms::owner_all);
    if (w.Code() == 403 && w.Body() == "403 Forbidden\n") return "";
    return "answered " + std::to_string(w.Code()) + " " + w.Body();
  });
}

// A file far larger than the connection may queue goes whole to a client
// that leaves it waiting before reading it slowly: it is sent from the file
// as the socket takes it, and neither the one worker nor the one loop waits
// for that client meanwhile.
TEST_F(FileBodies, LargeFileToASlowReader) {
  const std::string big = Pattern((24 << 20) + 5);
  Write(root_ / "big.bin", big);
  Write(root_ / "small.txt", "small");
  ServerOptions opts;
  opts.io_threads = 1;
  opts.worker_threads = 1;
  opts.max_queued_answer_bytes = 256 << 10;
  TestServer srv(FileServer(root_.string()), opts);
  RawConn slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    RawConn other = srv.Connect();
    ASSERT_TRUE(other.Send("GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = other.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "small");
  }
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::string b = slow.ReadN(1);
    ASSERT_EQ(b.size(), 1u) << head;
    head += b;
  }
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size())), std::string::npos) << head;
  std::string body;
  body.reserve(big.size());
  while (body.size() < big.size()) {
    std::string piece = slow.ReadN(std::min<std::size_t>(256 << 10, big.size() - body.size()));
    ASSERT_FALSE(piece.empty()) << "after " << body.size() << " bytes";
    body += piece;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(body == big);
}

struct RangeCase {
  std::string name;
  std::string range;
  int code;
};

class RangesFromTheFile : public FileBodies, public ::testing::WithParamInterface<RangeCase> {};

// Large ranges go out from the file through the server; their bytes are
// those the same handler writes into memory.
TEST_P(RangesFromTheFile, MatchWhatTheHandlerWrites) {
  const std::string big = Pattern((3 << 20) + 11);
  Write(root_ / "big.bin", big);
  const RangeCase& tc = GetParam();
  ResponseRecorder want = Get("/big.bin", tc.range);
  ASSERT_EQ(want.Code(), tc.code);
  TestServer srv(FileServer(root_.string()));
  RawConn c = srv.Connect();
  for (int i = 0; i < 2; ++i) {  // the same connection carries on afterwards
    std::string request = "GET /big.bin HTTP/1.1\r\nHost: h\r\n";
    if (!tc.range.empty()) request += "Range: " + tc.range + "\r\n";
    ASSERT_TRUE(c.Send(request + "\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, tc.code);
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(r->body.size()));
    const std::string type = r->header.Get("Content-Type");
    if (type.starts_with("multipart/byteranges; boundary=")) {
      // The boundary is drawn per answer: compare with it swapped in.
      std::string body = want.Body();
      const std::string ours = r->header.Get("Content-Type").substr(31);
      const std::string theirs = want.SentHeader().Get("Content-Type").substr(31);
      for (std::size_t at = body.find(theirs); at != std::string::npos; at = body.find(theirs, at + ours.size())) {
        body.replace(at, theirs.size(), ours);
      }
      EXPECT_TRUE(r->body == body);
    } else {
      EXPECT_EQ(r->header.Get("Content-Range"), want.SentHeader().Get("Content-Range"));
      EXPECT_TRUE(r->body == want.Body()) << r->body.size() << " bytes, want " << want.Body().size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, RangesFromTheFile,
                         ::testing::Values(RangeCase{"whole", "", 200},
                                           RangeCase{"one_large", "bytes=100000-2999999", 206},
                                           RangeCase{"suffix", "bytes=-1500000", 206},
                                           RangeCase{"open_ended", "bytes=3000000-", 206},
                                           RangeCase{"small", "bytes=10-20", 206},
                                           RangeCase{"several", "bytes=0-99999,200000-1299999,-70000", 206}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace http
