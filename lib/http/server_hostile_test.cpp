// The server against clients that do not play along: clients that never
// read, bodies that stall, chunked bodies with unbounded metadata, framing
// that two readers could take differently, more requests than workers, and
// error logs that throw. Everything over real sockets on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

using testing::RawConn;
using ::testing::StartsWith;
using testing::TestServer;

constexpr auto kSafety = std::chrono::seconds(10);

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A client socket with a small receive buffer that it never reads from, so
// that the server's answers back up quickly.
class Sluggish {
 public:
  explicit Sluggish(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Sluggish(Sluggish&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Sluggish(const Sluggish&) = delete;
  Sluggish& operator=(const Sluggish&) = delete;
  ~Sluggish() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }

  bool Send(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True once the server has ended the connection (FIN or reset), without
  // reading what it sent; false when the safety time-out passes first.
  [[nodiscard]] bool WaitEnded() const {
    pollfd p{fd_, POLLRDHUP, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafety).count()));
    return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
};

// Waits (bounded) until `pred` holds, checking whenever `cv` is notified.
template <class Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kSafety, pred);
}

// Clients that pipeline requests and never read their answers cannot take
// the workers: a fresh client is still answered, and what the server holds
// for the sluggish ones stays bounded.
TEST(HostileClients, NonReadingPipelinersDoNotStallTheServer) {
  constexpr int kClients = 80;
  constexpr int kPipelined = 3000;
  const std::string sheet(2048, 'c');
  std::mutex mu;
  std::condition_variable cv;
  int served = 0;
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/healthz") {
      (void)w.Write(R"({"status":"ok"})");
      return;
    }
    w.Header().Set("Content-Type", "text/css");
    (void)w.Write(sheet);
    std::lock_guard lock(mu);
    ++served;
    cv.notify_all();
  }));
  std::string burst;
  for (int i = 0; i < kPipelined; ++i) burst += "GET /style.css HTTP/1.1\r\nHost: h\r\n\r\n";

  const std::size_t before = ResidentBytes();
  std::vector<Sluggish> sluggish;
  for (int i = 0; i < kClients; ++i) {
    sluggish.emplace_back(srv.port());
    ASSERT_GE(sluggish.back().fd(), 0);
  }
  // Each burst is more than the server reads ahead, so the senders run
  // beside the server rather than one after the other.
  std::vector<std::thread> senders;
  for (auto& s : sluggish) senders.emplace_back([&s, &burst] { (void)s.Send(burst); });
  // Every sluggish client has had answers; their buffers are filling.
  ASSERT_TRUE(WaitFor(mu, cv, [&] { return served >= kClients * 4; }));

  RawConn fresh = srv.Connect();
  ASSERT_TRUE(fresh.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"));
  pollfd p{fresh.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "a fresh request was not answered within 2 s";
  auto r = fresh.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"ok"})");

  // A connection whose client does not read gets no further request
  // served, so it holds one answer and what it read ahead, not thousands.
  const std::size_t growth = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_LT(growth, std::size_t{256} << 20) << "resident growth " << growth;
  {
    std::lock_guard lock(mu);
    EXPECT_LT(served, kClients * kPipelined);
  }
  // Leaving unblocks the senders.
  sluggish.clear();
  for (auto& t : senders) t.join();
}

// A handler that writes far more than its client takes has its writes fail
// and returns; it does not wait for the client.
TEST(HostileClients, HandlerFarAheadOfItsClientIsCutOff) {
  ServerOptions opts;
  opts.max_queued_answer_bytes = 1 << 20;
  opts.worker_threads = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  bool write_failed = false;
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
                   if (r.url.path == "/healthz") {
                     (void)w.Write("ok");
                     return;
                   }
                   const std::string piece(64 * 1024, 'x');
                   bool failed = false;
                   for (int i = 0; i < 1024 && !failed; ++i) failed = w.Write(piece).error.has_value();
                   std::lock_guard lock(mu);
                   returned = true;
                   write_failed = failed;
                   cv.notify_all();
                 }),
                 opts);
  Sluggish s(srv.port());
  ASSERT_TRUE(s.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitFor(mu, cv, [&] { return returned; }));
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(s.WaitEnded());
  // The only worker is free again.
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// An answer the client takes nothing of is given up after write_timeout;
// the connection does not hold its bytes for ever.
TEST(HostileClients, UntakenAnswerIsClosedAfterTheWriteTimeout) {
  ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(100);
  opts.max_queued_answer_bytes = 64 << 20;
  // More than the sockets' buffers hold (tcp_wmem's largest is 4 MiB by
  // default), less than the queue limit.
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write(std::string(16 << 20, 'y')); }), opts);
  Sluggish s(srv.port());
  ASSERT_TRUE(s.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(s.WaitEnded());
}

// A body that stops arriving is closed after body_timeout.
TEST(HostileClients, StalledBodyIsClosed) {
  ServerOptions opts;
  opts.body_timeout = std::chrono::milliseconds(100);
  std::atomic<int> handled{0};
  TestServer srv(MakeHandler([&](ResponseWriter&, Request&) { ++handled; }), opts);
  for (const char* request : {
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab",
           "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n",
       }) {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send(request));
    EXPECT_TRUE(c.WaitClosed()) << request;
  }
  EXPECT_EQ(handled.load(), 0);
}

struct ChunkCase {
  std::string name;
  std::string body;  // after the header block
  int code;
};

class ChunkedMetadata : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedMetadata, IsBounded) {
  const ChunkCase& tc = GetParam();
  ServerOptions opts;
  opts.max_header_bytes = 16 * 1024;
  TestServer srv(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write(r.body); }), opts);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.body));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, tc.code);
  if (tc.code == 200) {
    EXPECT_EQ(r->body, "abc");
  } else {
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

const std::string kExt4K = ";" + std::string(4096 - 2, 'e');  // with "3", a 4 KiB line

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedMetadata,
    ::testing::Values(ChunkCase{"short_extension", "3;name=value\r\nabc\r\n0\r\n\r\n", 200},
                      ChunkCase{"line_of_4k", "3" + kExt4K + "\r\nabc\r\n0\r\n\r\n", 200},
                      ChunkCase{"line_over_4k", "3" + kExt4K + "e\r\nabc\r\n0\r\n\r\n", 400},
                      ChunkCase{"unfinished_long_extension", "3;" + std::string(8192, 'e'), 400},
                      ChunkCase{"leading_zeros", std::string(5000, '0') + "3\r\nabc\r\n0\r\n\r\n", 400},
                      ChunkCase{"later_line_over_4k", "1\r\na\r\n2" + kExt4K + "e\r\nbc\r\n0\r\n\r\n", 400},
                      ChunkCase{"last_chunk_zeros", "3\r\nabc\r\n" + std::string(5000, '0') + "\r\n\r\n", 400},
                      ChunkCase{"small_trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", 200},
                      ChunkCase{"trailers_over_header_limit",
                                "3\r\nabc\r\n0\r\nX-Big: " + std::string(20 * 1024, 't') + "\r\n\r\n", 431},
                      ChunkCase{"many_trailers_over_header_limit",
                                [] {
                                  std::string s = "3\r\nabc\r\n0\r\n";
                                  for (int i = 0; i < 2000; ++i) s += "X-T" + std::to_string(i) + ": v\r\n";
                                  return s + "\r\n";
                                }(),
                                431}),
    [](const auto& info) { return info.param.name; });

// 64 MiB of chunk extension: refused early, not read (and kept) in full.
TEST(HostileClients, HugeChunkExtensionIsRefusedEarly) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("served"); }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
  constexpr std::size_t kTotal = std::size_t{64} << 20;
  const std::string piece(64 * 1024, 'e');
  std::size_t sent = 0;
  bool answered = false;
  bool ended = false;
  while (sent < kTotal && !answered && !ended) {
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafety).count())), 0) << "stuck";
    if ((p.revents & POLLIN) != 0) {
      answered = true;
      break;
    }
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
      ended = true;
      break;
    }
    const ssize_t n = ::send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(answered || ended);
  // What was sent before the refusal is what the sockets' buffers hold, a
  // small part of the whole.
  EXPECT_LT(sent, kTotal / 8);
  if (answered) {
    auto r = c.ReadResponse();
    if (r) {
      EXPECT_EQ(r->code, 400);
    }
  }
}

struct FramingCase {
  std::string name;
  std::string request;  // header block, body, then a request of its own
  int code;             // 200: the framing is fine and both are answered
};

class RequestFraming : public ::testing::TestWithParam<FramingCase> {};

// Each request is followed by a complete request of its own; when the
// framing is refused, those bytes must never be taken for a request.
TEST_P(RequestFraming, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  const FramingCase& tc = GetParam();
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.url.path + " " + r.body);
    }
    (void)w.Write(r.body);
  }));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send(tc.request + smuggled));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, tc.code);
  if (tc.code == 200) {
    auto second = c.ReadResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 200);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "/ abc");
    EXPECT_EQ(seen[1], "/smuggled ");
    return;
  }
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  // Only the refusal came back: nothing after it.
  EXPECT_THAT(c.ReadAll(), ::testing::Not(::testing::HasSubstr("HTTP/1.1")));
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.empty());
}

const std::string kChunkedAbc = "3\r\nabc\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFraming,
    ::testing::Values(
        FramingCase{"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedAbc, 200},
        FramingCase{"chunked_any_case",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChUnKeD\r\n\r\n" + kChunkedAbc, 200},
        FramingCase{"content_length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 200},
        FramingCase{"same_length_twice",
                    "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
        FramingCase{"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"chunked_then_identity",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"chunked_twice",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"chunked_in_two_fields",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        kChunkedAbc,
                    400},
        FramingCase{"empty_coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"chunked_with_parameter",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;x=1\r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"gzip_then_length",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
        FramingCase{"length_then_gzip",
                    "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
        FramingCase{
            "chunked_and_length",
            "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 13\r\n\r\n" + kChunkedAbc,
            400},
        FramingCase{
            "length_and_chunked",
            "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedAbc,
            400},
        FramingCase{"differing_lengths",
                    "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        FramingCase{"chunked_in_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedAbc, 400},
        FramingCase{"gzip_then_chunked",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + kChunkedAbc, 501}),
    [](const auto& info) { return info.param.name; });

// More requests than workers and queue: the overflow is answered 503 at
// once, with Retry-After, and counted in the error log.
TEST(HostileClients, FullWorkerQueueAnswers503) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  std::vector<std::string> log;
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.max_queued_requests = 2;
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
  };
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
                   if (r.url.path == "/block") {
                     std::unique_lock lock(mu);
                     inside = true;
                     cv.notify_all();
                     cv.wait(lock, [&] { return release; });
                   }
                   (void)w.Write("done");
                 }),
                 opts);
  RawConn blocker = srv.Connect();
  ASSERT_TRUE(blocker.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitFor(mu, cv, [&] { return inside; }));

  // The worker is held: two requests fit in the queue, the rest do not.
  constexpr int kMore = 7;
  std::vector<RawConn> more;
  for (int i = 0; i < kMore; ++i) {
    more.push_back(srv.Connect());
    ASSERT_TRUE(more.back().Send("GET /queued HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  std::vector<pollfd> fds;
  for (auto& c : more) fds.push_back({c.fd(), POLLIN, 0});
  const auto until = std::chrono::steady_clock::now() + kSafety;
  int ready = 0;
  while (ready < kMore - 2 && std::chrono::steady_clock::now() < until) {
    for (auto& p : fds) p.revents = 0;
    ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 0);
    ready = 0;
    for (auto& p : fds) ready += (p.revents & POLLIN) != 0 ? 1 : 0;
  }
  ASSERT_EQ(ready, kMore - 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  int refused = 0;
  int done = 0;
  for (auto& c : more) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    if (r->code == 503) {
      ++refused;
      EXPECT_EQ(r->header.Get("Retry-After"), "1");
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_EQ(r->body, "503 Service Unavailable");
      EXPECT_TRUE(c.WaitClosed());
    } else {
      EXPECT_EQ(r->body, "done");
      ++done;
    }
  }
  EXPECT_EQ(refused, kMore - 2);
  EXPECT_EQ(done, 2);
  auto b = blocker.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "done");
  std::lock_guard lock(mu);
  ASSERT_FALSE(log.empty());
  // The first refusal is reported at once; refusals that other I/O threads
  // made meanwhile count in that first report.
  constexpr std::string_view kPrefix = "http: worker queue full: ";
  ASSERT_TRUE(log[0].starts_with(kPrefix)) << log[0];
  const int first = std::atoi(log[0].c_str() + kPrefix.size());
  ASSERT_GE(first, 1) << log[0];
  ASSERT_LE(first, kMore - 2) << log[0];
  EXPECT_EQ(log[0], "http: worker queue full: " + std::to_string(first) + (first == 1 ? " request" : " requests") +
                        " answered 503 since the last report");
}

// An error log that throws does not take the worker or the I/O thread with
// it: the exchange concerned ends, serving goes on.
TEST(HostileClients, ThrowingErrorLogDoesNotEndTheProcess) {
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.max_queued_requests = 2;
  opts.error_log = [](std::string_view) { throw std::runtime_error("log sink broken"); };
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
                   if (r.url.path == "/throw") throw std::runtime_error("boom");
                   if (r.url.path == "/block") {
                     std::unique_lock lock(mu);
                     inside = true;
                     cv.notify_all();
                     cv.wait(lock, [&] { return release; });
                   }
                   (void)w.Write("fine");
                 }),
                 opts);
  {
    // The handler throws and reporting it throws too.
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 500);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // The I/O thread reports a refused request to the same log.
    RawConn blocker = srv.Connect();
    ASSERT_TRUE(blocker.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(WaitFor(mu, cv, [&] { return inside; }));
    std::vector<RawConn> queued;
    for (int i = 0; i < 2; ++i) {
      queued.push_back(srv.Connect());
      ASSERT_TRUE(queued.back().Send("GET /q HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    std::optional<testing::RawResponse> refused;
    for (int i = 0; i < 3 && !refused; ++i) {
      RawConn extra = srv.Connect();
      ASSERT_TRUE(extra.Send("GET /q HTTP/1.1\r\nHost: h\r\n\r\n"));
      pollfd p{extra.fd(), POLLIN, 0};
      if (::poll(&p, 1, 2000) == 1) refused = extra.ReadResponse();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 503);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(blocker.ReadResponse());
    // The queue is empty again only once the queued requests are answered.
    for (RawConn& q : queued) ASSERT_TRUE(q.ReadResponse());
  }
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

}  // namespace
}  // namespace http
