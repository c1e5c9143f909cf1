// Draining a server: what is in flight finishes, what arrives is refused,
// what idles is closed, and the deadline cuts what runs too long. Real
// sockets on 127.0.0.1; a handler that waits for the test to let it go.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

using std::chrono::steady_clock;
using testing::RawConn;
using testing::TestServer;

// Generous: the machine is shared and the build may be sanitised.
constexpr auto kLong = std::chrono::seconds(30);

// A gate the slow handler waits at until the test opens it.
class Gate {
 public:
  // Handler side: counts the arrival, then waits for Open or Release (or
  // kLong). Answers whether it was opened.
  bool Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kLong, [&] { return open_ || released_; });
    return open_;
  }
  // Test side: waits until `n` handlers have arrived.
  bool Arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Handler side: done with the request.
  void Leave() {
    std::lock_guard lock(mu_);
    ++left_;
    cv_.notify_all();
  }
  // Test side: waits until `n` handlers have left.
  bool Left(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return left_ >= n; });
  }
  // Lets the waiters go without opening.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int left_ = 0;
  bool open_ = false;
  bool released_ = false;
};

class ServerDrainTest : public ::testing::Test {
 protected:
  ServerDrainTest()
      : srv_(MakeHandler([this](ResponseWriter& w, Request& r) {
          if (r.url.path == "/slow") {
            if (!gate_.Pass()) {
              cut_.store(r.Context().Done());
              gate_.Leave();
              return;
            }
          }
          (void)w.Write("done " + r.url.path);
        })) {}

  ~ServerDrainTest() override {
    gate_.Open();
    srv_.Stop();
  }

  // Starts a Drain with `deadline` on a thread of its own.
  void StartDrain(steady_clock::time_point deadline) {
    drained_ = std::async(std::launch::async, [this, deadline] { return srv_.server().Drain(deadline); });
  }

  // Connecting fails once the drain has stopped the listening socket.
  bool Refused() {
    const auto end = steady_clock::now() + kLong;
    while (steady_clock::now() < end) {
      if (!srv_.Connect().ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  RawConn SendSlow() {
    RawConn c = srv_.Connect();
    EXPECT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    return c;
  }

  Gate gate_;
  std::atomic<bool> cut_{false};
  TestServer srv_;
  std::future<errors::Status> drained_;
};

TEST_F(ServerDrainTest, RequestInFlightFinishesWhileNewConnectionsAreRefused) {
  RawConn slow = SendSlow();
  ASSERT_TRUE(gate_.Arrived(1));
  StartDrain(steady_clock::now() + kLong);
  ASSERT_TRUE(Refused());
  // The drain waits for the handler.
  EXPECT_EQ(drained_.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  gate_.Open();
  auto r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "done /slow");
  // The answer tells the client not to send another request on it.
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(slow.WaitClosed());
  ASSERT_EQ(drained_.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(drained_.get());
  srv_.Stop();
  EXPECT_TRUE(errors::Is(srv_.result().error(), ErrServerClosed));
}

TEST_F(ServerDrainTest, IdleKeepAliveConnectionIsClosedAtOnce) {
  RawConn idle = srv_.Connect();
  ASSERT_TRUE(idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = idle.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "done /quick");
  // One connection that has not sent a whole request yet, and one in flight
  // that keeps the drain going.
  RawConn partial = srv_.Connect();
  ASSERT_TRUE(partial.Send("GET /quick HTTP/1.1\r\nHo"));
  RawConn slow = SendSlow();
  ASSERT_TRUE(gate_.Arrived(1));

  StartDrain(steady_clock::now() + kLong);
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_EQ(drained_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate_.Open();
  auto r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  ASSERT_EQ(drained_.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(drained_.get());
}

TEST_F(ServerDrainTest, DeadlineCutsAHandlerThatRunsTooLong) {
  RawConn slow = SendSlow();
  ASSERT_TRUE(gate_.Arrived(1));
  StartDrain(steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_EQ(drained_.wait_for(kLong), std::future_status::ready);
  const errors::Status drained = drained_.get();
  ASSERT_FALSE(drained);
  EXPECT_TRUE(errors::Is(drained.error(), ErrDrainDeadline));
  // The client's connection is cut without an answer, and the handler's
  // context has ended.
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_FALSE(slow.ReadResponse());
  gate_.Release();
  ASSERT_TRUE(gate_.Left(1));
  EXPECT_TRUE(cut_.load());
}

TEST_F(ServerDrainTest, WithNothingInFlightEndsAtOnceAndServeReturns) {
  // Serving for sure: a request is answered.
  RawConn c = srv_.Connect();
  ASSERT_TRUE(c.Send("GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  StartDrain(steady_clock::now() + kLong);
  ASSERT_EQ(drained_.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(drained_.get());
  EXPECT_FALSE(srv_.Connect().ok());
  srv_.Stop();
  EXPECT_TRUE(errors::Is(srv_.result().error(), ErrServerClosed));
}

TEST(ServerDrain, UnixSocketRefusesNewConnections) {
  char dir[] = "/tmp/hbg-drain-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s.sock";
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().Text();
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }), {}, std::move(*listener));
  RawConn c = RawConn::Unix(path);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());

  EXPECT_TRUE(srv.server().Drain(steady_clock::now() + kLong));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_FALSE(RawConn::Unix(path).ok());
  srv.Stop();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(ServerDrain, BeforeServeKeepsServeFromServing) {
  Server server(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  EXPECT_TRUE(server.Drain(steady_clock::now()));
  const errors::Status served = server.Serve(context::Context::Background(), *listener);
  ASSERT_FALSE(served);
  EXPECT_TRUE(errors::Is(served.error(), ErrServerClosed));
}

}  // namespace
}  // namespace http
