/*
 * Drives a real server over client sockets and checks that the shared open_connections counter
 * follows accepts, closes from either end and server teardown. The counter changes on the server's
 * threads, so checks made while it runs poll with a deadline.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

using testing::RawConn;
using testing::TestServer;

// Polls `open` until it reads `want` (the loops update it on their threads).
bool Reaches(const std::atomic<std::int64_t>& open, std::int64_t want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (open.load() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last read, so an update that lands during the final sleep still counts.
  return open.load() == want;
}

TEST(ServerConnections, CountsOpenConnectionsWhenAsked) {
  auto open = std::make_shared<std::atomic<std::int64_t>>(0);
  ServerOptions options;
  options.open_connections = open;
  // Held by pointer so the test can destroy the server while a client is still connected.
  auto srv =
      std::make_unique<TestServer>(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }), options);
  std::vector<RawConn> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(srv->Connect());
    ASSERT_TRUE(conns.back().Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(conns.back().ReadResponse());
  }
  EXPECT_TRUE(Reaches(*open, 3)) << open->load();

  conns.pop_back();
  conns.pop_back();
  EXPECT_TRUE(Reaches(*open, 1)) << open->load();

  // A connection the server closes itself counts too.
  ASSERT_TRUE(conns.back().Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(conns.back().ReadResponse());
  // The client object is still in conns, so the drop from 1 to 0 comes from the server's close.
  EXPECT_TRUE(Reaches(*open, 0)) << open->load();

  conns.push_back(srv->Connect());
  ASSERT_TRUE(conns.back().Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conns.back().ReadResponse());
  EXPECT_TRUE(Reaches(*open, 1)) << open->load();
  // Stopping drops every connection; the counter outlives the server.
  srv.reset();
  // Read once without polling: the count must already be 0 when the destructor returns.
  EXPECT_EQ(open->load(), 0);
}

}  // namespace
}  // namespace http
