// The I/O loops: one per CPU of the affinity mask, each accepting and
// keeping its own connections, over TCP and Unix sockets alike.

#include <sched.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

namespace fs = std::filesystem;
using testing::RawConn;
using testing::TestServer;

std::size_t ThreadsOfProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Answers on the thread that runs it: the I/O loop, since it never blocks.
class WhereHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override {
    {
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    (void)w.Write("ok");
  }
  [[nodiscard]] bool NonBlocking(const Request&) const override { return true; }
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> threads_;
};

class IoThreadsFromAffinity : public ::testing::TestWithParam<int> {};

// The default makes one loop per CPU the process may run on: a server made
// by a thread pinned to k CPUs starts k loops (and the one worker asked for).
TEST_P(IoThreadsFromAffinity, OneLoopPerAllowedCpu) {
  const int k = GetParam();
  const std::vector<int> cpus = AllowedCpus();
  if (static_cast<int>(cpus.size()) < k) GTEST_SKIP() << "only " << cpus.size() << " CPUs allowed";
  std::size_t added = 0;
  bool pinned = false;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < k; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &set);
    pinned = ::sched_setaffinity(0, sizeof set, &set) == 0;
    if (!pinned) return;
    const std::size_t before = ThreadsOfProcess();
    ServerOptions opts;
    opts.worker_threads = 1;
    Server srv(MakeHandler([](ResponseWriter&, Request&) {}), opts);
    added = ThreadsOfProcess() - before;
  }).join();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(added, static_cast<std::size_t>(k) + 1);
}

INSTANTIATE_TEST_SUITE_P(Cpus, IoThreadsFromAffinity, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

struct SpreadCase {
  std::string name;
  bool unix_socket;
};

class ConnectionsSpread : public ::testing::TestWithParam<SpreadCase> {};

// Connections made at once are taken by more than one loop, and each is
// served where it was accepted, over TCP and over a Unix socket.
TEST_P(ConnectionsSpread, OverTheLoops) {
  constexpr int kLoops = 4;
  constexpr int kConns = 64;
  auto handler = std::make_shared<WhereHandler>();
  ServerOptions opts;
  opts.io_threads = kLoops;
  opts.worker_threads = 1;
  const std::string path = fs::temp_directory_path() / ("http-loops-" + std::to_string(::getpid()) + ".sock");
  std::optional<TestServer> srv;
  if (GetParam().unix_socket) {
    ASSERT_TRUE(RemoveStaleSocket(path));
    auto l = ListenUnix(path);
    ASSERT_TRUE(l);
    srv.emplace(handler, opts, std::move(*l));
  } else {
    srv.emplace(handler, opts);
  }
  std::vector<RawConn> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(GetParam().unix_socket ? RawConn::Unix(path) : srv->Connect());
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : conns) ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (auto& c : conns) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
  }
  EXPECT_GE(handler->Threads(), 2u);
  EXPECT_LE(handler->Threads(), static_cast<std::size_t>(kLoops));
  conns.clear();
  srv.reset();
  if (GetParam().unix_socket) fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ConnectionsSpread,
                         ::testing::Values(SpreadCase{"tcp", false}, SpreadCase{"unix", true}),
                         [](const ::testing::TestParamInfo<SpreadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace http
