/*
 * Runs a live HttpServer in each test and drives it with Fetch over loopback, so the expectations
 * cover routing, handler calls and the bytes on the wire together. Replies are checked on the
 * client side, and one test also compares what the handler captured with what Requests() recorded.
 * The last test needs a second client thread, because it keeps one connection waiting while
 * another is served.
 */
#include "fakes/http_server.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/http_client.hpp"

namespace fakes {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, HandlerSeesTheWholeRequestAndItIsRecorded) {
  HttpServer server;
  ReceivedRequest seen;
  // The route is "/echo" although the client asks for "/echo?x=1": the lookup ignores the query,
  // while the recorded target keeps it.
  server.Handle("/echo", [&seen](const ReceivedRequest& r) {
    // This assignment runs on the server's thread. The test reads `seen` after Fetch has returned,
    // and the reply it waits for is built from this call's result.
    seen = r;
    return Answer::Json(R"({"got":")" + r.body + "\"}", 201, "Created");
  });

  const auto reply =
      Fetch("POST", server.URL("/echo?x=1"), {{"Content-Type", "text/plain"}, {"X-Probe", "yes"}}, "payload");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->Header("content-type"), "application/json");
  EXPECT_EQ(reply->body, R"({"got":"payload"})");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.Header("x-probe"), "yes");
  EXPECT_EQ(seen.Header("X-Absent"), "");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
}

TEST(HttpServer, LatestRegistrationForAPathWins) {
  HttpServer server;
  const auto handler = [](const ReceivedRequest&) { return Answer::Text(200, "OK", "handler"); };

  server.Set("/p", Answer::Text(200, "OK", "scripted"));
  server.Handle("/p", handler);
  auto reply = Fetch("GET", server.URL("/p"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "handler");

  server.Set("/p", Answer::Text(200, "OK", "scripted again"));
  reply = Fetch("GET", server.URL("/p"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "scripted again");

  reply = Fetch("GET", server.URL("/other"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "no answer scripted for /other");
}

TEST(HttpServer, AThrowingHandlerGivesA500AndTheServerGoesOn) {
  HttpServer server;
  server.Handle("/boom", [](const ReceivedRequest&) -> Answer { throw std::runtime_error("no luck"); });
  server.Set("/ok", Answer::Text(200, "OK", "fine"));

  auto reply = Fetch("GET", server.URL("/boom"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "handler threw: no luck");
  reply = Fetch("GET", server.URL("/ok"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
}

TEST(HttpServer, ADelayedAnswerArrivesIntact) {
  HttpServer server;
  Answer slow = Answer::Json(R"({"late":true})");
  slow.delay = 20ms;
  server.Set("/slow", slow);

  const auto reply = Fetch("GET", server.URL("/slow"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"late":true})");
}

// The wait is a timer, not a pause of the event loop: while one answer is
// held back, another connection is answered.
TEST(HttpServer, ADelayedAnswerDoesNotHoldUpOthers) {
  auto server = std::make_unique<HttpServer>();
  Answer held = Answer::Text(200, "OK", "held");
  // The client's 15 minute timeout exceeds this delay, so a client giving up early cannot be
  // mistaken for the server closing the connection. Neither wait runs out, since the test destroys
  // the server first.
  held.delay = 10min;
  server->Set("/held", held);
  server->Set("/quick", Answer::Text(200, "OK", "quick"));

  std::atomic<bool> held_done = false;
  std::optional<Reply> held_reply;
  std::thread waiter([&] {
    held_reply = Fetch("GET", server->URL("/held"), {}, "", 15min);
    held_done = true;
  });
  // No ASSERT before the join: the waiter must not outlive the test.
  EXPECT_TRUE(server->WaitForRequests(1));

  // The request for /held has been read by now, so its delay is already pending when this one
  // arrives.
  const auto quick = Fetch("GET", server->URL("/quick"));
  EXPECT_TRUE(quick && quick->body == "quick");
  EXPECT_FALSE(held_done);

  // Stopping the server closes the held connection unanswered.
  server.reset();
  // The waiter writes `held_reply`, a plain optional, so it may be read only after the join.
  waiter.join();
  EXPECT_FALSE(held_reply);
}

}  // namespace
}  // namespace fakes
