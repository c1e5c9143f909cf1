/*
 * Runs an HTTP/1 server inside the test process and drives it with raw bytes over TCP and Unix
 * sockets, checking status lines, header fields, framing and whether the connection stays open.
 * Handlers run on the server's threads while the test acts as client, so what they share is
 * guarded by a mutex and declared ahead of the server, which is destroyed first. A Recorder copies
 * what its handler saw; a test reads the answer first and the recorded requests after it.
 * Table-driven suites cover request targets, malformed requests and response framing. Later tests
 * cover time-outs, cancellation, descriptor exhaustion, listeners, mutated input and thousands of
 * idle connections.
 */
#include "http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/listener.hpp"
#include "http/serve_mux.hpp"
#include "http/testing.hpp"

namespace http {
namespace {

using ::testing::HasSubstr;
using testing::RawConn;
using ::testing::StartsWith;
using testing::TestServer;

// What a handler saw of its request.
struct Seen {
  // The order of these members matters: Recorder fills the struct by position, and since nearly
  // all are strings, a swap would compile and mix up the values.
  std::string method, request_uri, path, raw_path, raw_query, proto, host, remote_addr, body;
  Header header;
};

// A handler factory that also keeps a log of the requests its handlers receive. Its handlers hold
// a pointer to the Recorder, so it must outlive the server; the tests declare it before their
// TestServer for that reason.
class Recorder {
 public:
  // The request is stored before the answer is written, so a client that has read its answer will
  // find the entry in seen(). The lock ends before Write, which keeps socket work out of the
  // critical section.
  HandlerPtr Handler(std::string answer = "ok") {
    return MakeHandler([this, answer](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({r.method, r.request_uri, r.url.path, r.url.raw_path, r.url.raw_query, r.proto, r.host,
                         r.remote_addr, r.body, r.header});
      }
      (void)w.Write(answer);
    });
  }
  // Returns a copy made under the lock, so callers can index it while the server may still be
  // adding entries.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards seen_, which handlers append to on server threads and tests read from their own.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The handler sets no fields at all, so the length (5 for "hello"), the type and the date come
// from the server. Connection is absent because HTTP/1.1 keeps the connection open by default.
TEST(Server, AnswersWithLengthTypeAndDate) {
  Recorder rec;
  TestServer srv(rec.Handler("hello"));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header.Get("Content-Length"), "5");
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(r->header.Get("Date"), ::testing::EndsWith(" GMT"));
  EXPECT_FALSE(r->header.Has("Connection"));
  EXPECT_EQ(r->body, "hello");
}

// The raw bytes to send, then the values the handler must see for them.
struct TargetCase {
  std::string name;
  std::string request;
  std::string request_uri, path, raw_path, raw_query, host;
};

class ServerTargets : public ::testing::TestWithParam<TargetCase> {};

// Targets must arrive without cleaning or redirecting, so a wrong path here means the server
// normalized something. Host is checked as a request member and must be gone from the header map.
TEST_P(ServerTargets, ReachHandlerExactlyAsReceived) {
  const TargetCase& tc = GetParam();
  Recorder rec;
  TestServer srv(rec.Handler());
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send(tc.request));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_uri, tc.request_uri);
  EXPECT_EQ(seen[0].path, tc.path);
  EXPECT_EQ(seen[0].raw_path, tc.raw_path);
  EXPECT_EQ(seen[0].raw_query, tc.raw_query);
  EXPECT_EQ(seen[0].host, tc.host);
  EXPECT_THAT(seen[0].remote_addr, StartsWith("127.0.0.1:"));
  EXPECT_FALSE(seen[0].header.Has("Host"));
}

// raw_path is filled when the path held escapes that encoding it again would not give back:
// "/a%2Fb" decodes to "/a/b", and "/%61bc" to "/abc", so both keep the original. With no escapes
// it stays empty. In absolute form the host in the target wins over the Host field, so
// "other.example" is expected and not "h".
INSTANTIATE_TEST_SUITE_P(
    Targets, ServerTargets,
    ::testing::Values(
        TargetCase{"dot_segments", "GET /a/../static/x.css HTTP/1.1\r\nHost: h\r\n\r\n", "/a/../static/x.css",
                   "/a/../static/x.css", "", "", "h"},
        TargetCase{"query", "GET /authorize?client_id=a%20b&x HTTP/1.1\r\nHost: h:5000\r\n\r\n",
                   "/authorize?client_id=a%20b&x", "/authorize", "", "client_id=a%20b&x", "h:5000"},
        TargetCase{"escaped_slash", "GET /a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", "/a%2Fb", "/a/b", "/a%2Fb", "", "h"},
        TargetCase{"needless_escape", "GET /%61bc HTTP/1.1\r\nHost: h\r\n\r\n", "/%61bc", "/abc", "/%61bc", "", "h"},
        TargetCase{"absolute_form", "GET http://other.example/p?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
                   "http://other.example/p?q=1", "/p", "", "q=1", "other.example"},
        TargetCase{"asterisk_get", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "*", "", "", "h"},
        TargetCase{"http10_without_host", "GET /old HTTP/1.0\r\n\r\n", "/old", "/old", "", "", ""}),
    [](const auto& info) { return info.param.name; });

// Sends one body framed by length and one by chunks over the same connection, so the second
// request parses only if the first body was consumed exactly. Field names match in any case:
// "x-multi: 1" and "X-Multi: 2" end up as two values under one name, in order of arrival.
TEST(Server, RequestFieldsAndBody) {
  Recorder rec;
  TestServer srv(rec.Handler());
  RawConn c = srv.Connect();
  ASSERT_TRUE(
      c.Send("POST /f HTTP/1.1\r\nHost: h\r\ncontent-type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 7\r\nx-multi: 1\r\nX-Multi: 2\r\n\r\na=1&b=2"));
  ASSERT_TRUE(c.ReadResponse());
  // The chunks carry 3 and 2 bytes, "abc" and "de"; the handler must get them joined as "abcde",
  // with no chunk sizes left in the body.
  ASSERT_TRUE(
      c.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].proto, "HTTP/1.1");
  EXPECT_EQ(seen[0].body, "a=1&b=2");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen[1].body, "abcde");
}

// The target "*" with OPTIONS asks about the server as a whole, so the answer is an empty 200 and
// the recorder must have seen nothing.
TEST(Server, OptionsAsteriskIsAnsweredByTheServer) {
  Recorder rec;
  TestServer srv(rec.Handler());
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  EXPECT_TRUE(r->header.Has("Date"));
  EXPECT_TRUE(rec.seen().empty());
  // Still usable afterwards.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse());
}

// A plain handler does receive "GET *", as the asterisk_get target case shows, so the 400 here is
// the mux's doing. The HTTP/1.1 answer announces the close in a Connection field, while the
// HTTP/1.0 answer carries no such field.
TEST(Server, AsteriskWithOtherMethodGets400FromTheMux) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("root"); }));
  TestServer srv(mux);
  {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET * HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 400);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_EQ(r->header.Get("Content-Length"), "0");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET * HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 400);
    EXPECT_FALSE(r->header.Has("Connection"));
  }
}

// Three requests arrive in one send, and the middle one has a body. If the three bytes "xyz" were
// not consumed as that body, they would be read as the start of the third request line.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write(r.url.path); }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(
      c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
             "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  for (const char* want : {"/one", "/two", "/three"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  EXPECT_TRUE(c.WaitClosed());
}

// The hand-back between the worker and the connection's loop, raced from
// both sides: many pipelined requests in one send (the loop holds the next
// one while the handler runs), and many keep-alive clients sending each
// request the moment the previous answer arrives.
TEST(Server, HandBackRacesKeepEveryAnswerInOrder) {
  // The answer is the path without the query, so "?slow" delays a request without changing the
  // body the client expects. The delay varies whether the handler or the arrival of the next
  // request comes first.
  TestServer srv(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.raw_query == "slow") std::this_thread::sleep_for(std::chrono::microseconds(200));
    (void)w.Write(r.url.path);
  }));
  {
    RawConn c = srv.Connect();
    std::string burst;
    constexpr int kPipelined = 200;
    for (int i = 0; i < kPipelined; ++i) {
      // One request in seven is slow: i = 0, 7, ... 196, so 29 of the 200. The fast ones in
      // between must not overtake them.
      burst += "GET /p" + std::to_string(i) + (i % 7 == 0 ? "?slow" : "") + " HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    ASSERT_TRUE(c.Send(burst));
    for (int i = 0; i < kPipelined; ++i) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, "/p" + std::to_string(i));
    }
  }
  constexpr int kClients = 8;
  constexpr int kRounds = 300;
  // Client threads return on a failure instead of asserting, so a lost, wrong or misplaced answer
  // shows up as a total below 8 * 300 = 2400.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      RawConn c = srv.Connect();
      for (int i = 0; i < kRounds; ++i) {
        // The path names both the client and the round, so an answer delivered to the wrong
        // connection or repeated from an earlier round fails the comparison.
        const std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i);
        if (!c.Send("GET " + path + (i % 50 == 0 ? "?slow" : "") + " HTTP/1.1\r\nHost: h\r\n\r\n")) return;
        auto r = c.ReadResponse();
        if (!r || r->body != path) return;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRounds);
}

// Serving stops while clients connect, send, read or leave answers unread:
// Serve returns, every connection ends, and destroying the server returns.
TEST(Server, ShutdownRacingWithTrafficEnds) {
  // The server sits in a unique_ptr so that it can be destroyed in the middle of a round, while
  // the client threads still run.
  for (int round = 0; round < 4; ++round) {
    auto srv = std::make_unique<TestServer>(MakeHandler([](ResponseWriter& w, Request& r) {
      if (r.url.path == "/big") {
        (void)w.Write(std::string(200 * 1024, 'x'));  // streams: more than one write
        return;
      }
      (void)w.Write("ok");
    }));
    // Copied out because the clients go on connecting after srv has been reset; they must not
    // reach through the pointer.
    const int port = srv->port();
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
      clients.emplace_back([&, t] {
        while (!stop) {
          RawConn c = RawConn::TCP(port);
          // Once the listener is gone, a failed connect ends the thread, which helps the join
          // below to return.
          if (!c.ok()) return;
          for (int i = 0; i < 4 && !stop; ++i) {
            // Threads 1, 3 and 5 ask for the 204800-byte answer and the others for the small one.
            // Thread 5 drops its connection without reading, so the server may still be writing
            // when the peer goes away.
            if (!c.Send(t % 2 == 1 ? "GET /big HTTP/1.1\r\nHost: h\r\n\r\n" : "GET / HTTP/1.1\r\nHost: h\r\n\r\n"))
              break;
            if (t == 5) break;  // never reads its answers
            if (!c.ReadResponse()) break;
            ++exchanges;
          }
        }
      });
    }
    // Stopping waits for ten finished exchanges, so that there is traffic to race with. The
    // deadline keeps a server that answers nothing from hanging the test here.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exchanges.load() < 10 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // The server is stopped before the clients are told to quit, so the shutdown meets live
    // connections. Setting the flag first would let the traffic drain and leave little to race.
    srv->Stop();
    stop = true;
    // A false result means that Serve ended with an error value, which is how it reports being
    // stopped.
    EXPECT_FALSE(srv->result());
    // Destroyed before the clients are joined: the destructor has to return even though peers may
    // still hold their sockets open.
    srv.reset();
    for (auto& t : clients) t.join();
  }
}

// Three rules, each on its own connection: HTTP/1.0 closes by default, HTTP/1.0 with keep-alive
// stays open and says so, and HTTP/1.1 with close ends after the answer. The status line reads
// HTTP/1.1 even for an HTTP/1.0 request.
TEST(Server, KeepAliveRules) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  {
    // HTTP/1.0 closes unless asked.
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(r->header.Has("Connection"));
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Connection"), "keep-alive");
    // The field alone proves little; a second exchange on the same socket shows that the
    // connection was really kept.
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(c.ReadResponse());
  }
  {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// Comparing the whole list of values checks that the server does not add a second "close" to the
// one the handler set.
TEST(Server, HandlerConnectionCloseClosesAfterTheAnswer) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    (void)w.Write("bye");
  }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Values("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(c.WaitClosed());
}

// One request the server must refuse by itself, with the exact status line and body it answers.
struct BadCase {
  std::string name;
  std::string request;
  std::string status_line;
  std::string body;
};

class ServerMalformed : public ::testing::TestWithParam<BadCase> {};

// After a malformed request the start of the next one can't be told, so each case expects a
// complete answer, then the close, and no call to the handler.
TEST_P(ServerMalformed, AnswersAndCloses) {
  const BadCase& tc = GetParam();
  Recorder rec;
  ServerOptions opts;
  // Low enough that the 5000-byte and 2048-byte cases both exceed it, while the one-byte body of
  // the unknown_expectation case does not.
  opts.max_body_bytes = 1024;
  TestServer srv(rec.Handler(), opts);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send(tc.request));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, tc.status_line);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r->header.Has("Date"));
  EXPECT_EQ(r->body, tc.body);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(rec.seen().empty());
}

// Both size cases reach 413 by different ways. With a Content-Length of 5000 the header is enough,
// and the test sends no body byte at all. A chunked request declares no total, so the limit has to
// be applied to the chunks: 800 is hexadecimal, 2048 bytes. Host is required for HTTP/1.1 alone;
// the HTTP/1.0 target case above goes without it.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServerMalformed,
    ::testing::Values(
        BadCase{"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
        BadCase{"no_version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
        BadCase{"bad_field", "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "400 Bad Request"},
        BadCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "400 Bad Request: missing required Host header"},
        BadCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "400 Bad Request: too many Host headers"},
        BadCase{"bad_host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "400 Bad Request: malformed Host header"},
        BadCase{"relative_target", "GET noslash HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
                "400 Bad Request"},
        BadCase{"bad_escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
        BadCase{"bad_chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                "HTTP/1.1 400 Bad Request", "400 Bad Request"},
        BadCase{"two_lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                "HTTP/1.1 400 Bad Request", "400 Bad Request"},
        BadCase{"http2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
                "505 HTTP Version Not Supported"},
        BadCase{"body_too_large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n",
                "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"},
        BadCase{"chunked_body_too_large",
                "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
                    "\r\n0\r\n\r\n",
                "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"},
        BadCase{"unknown_expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
                "HTTP/1.1 417 Expectation Failed", "417 Expectation Failed"}),
    [](const auto& info) { return info.param.name; });

// The request line, Host and the separators add 36 bytes to the X-Big value. The first request is
// thus 1048576 - 100 + 36 = 1048512 bytes long and must pass; the second is 1048612 and must fail.
// The default limit has to lie between the two.
TEST(Server, HeaderLimitGives431) {
  Recorder rec;
  TestServer srv(rec.Handler());
  RawConn c = srv.Connect();
  // Just under the limit passes...
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) - 100, 'a') + "\r\n\r\n"));
  auto ok = c.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, 200);
  // ...just over it does not.
  RawConn d = srv.Connect();
  ASSERT_TRUE(d.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n"));
  auto r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(d.WaitClosed());
}

// The client holds the body back until the interim answer arrives, so a server that waited for the
// body first would deadlock with it.
TEST(Server, ExpectContinue) {
  Recorder rec;
  TestServer srv(rec.Handler("done"));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim answer is exactly 25 bytes: 21 for "HTTP/1.1 100 Continue" and two line breaks.
  // Reading just those leaves the final answer for ReadResponse.
  EXPECT_EQ(c.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  ASSERT_EQ(rec.seen().size(), 1u);
  EXPECT_EQ(rec.seen()[0].body, "hello");

  // Without a body nothing is promised.
  ASSERT_TRUE(c.Send("GET /g HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n"));
  // The first thing read must be the final 200; a stray 100 in front of it would fail the code
  // check.
  auto g = c.ReadResponse();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->code, 200);
}

// The handler writes the same 28 bytes for both methods. HEAD must report the length and type that
// GET would have, yet send none of the bytes.
TEST(Server, HeadGetsHeadersWithoutBody) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("<html><body>hi</body></html>"); }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The reader has to be told that this answers a HEAD, or it would take the 28 bytes promised by
  // Content-Length from the next answer.
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), "28");
  EXPECT_EQ(head->header.Get("Content-Type"), "text/html; charset=utf-8");
  // The next answer starts right after the header block: no body was sent.
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(get->body, "<html><body>hi</body></html>");
}

// A handler body and the exact answer it must lead to. Some of the handlers also check what Write
// returns, and those checks run on a server thread.
struct WriteCase {
  std::string name;
  std::function<void(ResponseWriter&)> handler;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;  // value "" = absent
  std::string body;
};

class ServerWrites : public ::testing::TestWithParam<WriteCase> {};

// The handler runs twice per case, since the second request goes to the same server. That request
// is the framing check: with a byte too many or too few in the first answer, the second could not
// be read from its start.
TEST_P(ServerWrites, Framing) {
  const WriteCase& tc = GetParam();
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request&) { tc.handler(w); }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, tc.status_line);
  for (const auto& [k, v] : tc.fields) {
    // An empty expected value asks for the field to be missing, so a field present with an empty
    // value can't be expressed here.
    if (v.empty()) {
      EXPECT_FALSE(r->header.Has(k)) << k;
    } else {
      EXPECT_EQ(r->header.Get(k), v) << k;
    }
  }
  EXPECT_EQ(r->body, tc.body);
  // The connection is still in step.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse());
}

// The cases cover what the server decides when the handler leaves it open: a small answer gets a
// computed length and a sniffed type, a large one is streamed in chunks unless a length was
// declared. The remaining cases show what a handler can no longer change or may not send.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerWrites,
    ::testing::Values(
        WriteCase{
            "nothing", [](ResponseWriter&) {}, "HTTP/1.1 200 OK", {{"Content-Length", "0"}, {"Content-Type", ""}}, ""},
        WriteCase{"status_only",
                  [](ResponseWriter& w) {
                    // The field has to be set before WriteHeader, which fixes the header; the late
                    // X-Late field in a case below shows what happens otherwise.
                    w.Header().Set("Location", "/x");
                    w.WriteHeader(302);
                  },
                  "HTTP/1.1 302 Found",
                  {{"Location", "/x"}, {"Content-Length", "0"}},
                  ""},
        WriteCase{"no_content",
                  [](ResponseWriter& w) {
                    w.WriteHeader(204);
                    // A 204 has no body by definition, so the write is refused with an error
                    // instead of putting bytes on the wire that the client would take for the next
                    // answer.
                    auto res = w.Write("x");
                    EXPECT_TRUE(res.error && errors::Is(*res.error, ErrBodyNotAllowed));
                  },
                  "HTTP/1.1 204 No Content",
                  {{"Content-Length", ""}, {"Content-Type", ""}},
                  ""},
        WriteCase{
            "unknown_status", [](ResponseWriter& w) { w.WriteHeader(599); }, "HTTP/1.1 599 status code 599", {}, ""},
        WriteCase{"declared_length",
                  [](ResponseWriter& w) {
                    // The declared length is a cap: "ab" and "c" make up the 3 bytes, and "d"
                    // would be the fourth, so that write fails and the client gets "abc".
                    w.Header().Set("Content-Length", "3");
                    EXPECT_FALSE(w.Write("ab").error);
                    EXPECT_FALSE(w.Write("c").error);
                    auto res = w.Write("d");
                    EXPECT_TRUE(res.error && errors::Is(*res.error, ErrContentLength));
                  },
                  "HTTP/1.1 200 OK",
                  {{"Content-Length", "3"}},
                  "abc"},
        WriteCase{"header_after_write_ignored",
                  [](ResponseWriter& w) {
                    (void)w.Write("{}");
                    // The first Write has already settled the status and the header, so both the
                    // new field and the 500 are dropped without an error, and the answer stays a
                    // 200.
                    w.Header().Set("X-Late", "1");
                    w.WriteHeader(500);
                  },
                  "HTTP/1.1 200 OK",
                  {{"X-Late", ""}, {"Content-Type", "text/plain; charset=utf-8"}},
                  "{}"},
        WriteCase{"line_breaks_in_values",
                  [](ResponseWriter& w) {
                    // CR and LF in a value are each replaced by a space, hence the two spaces in
                    // the expected "a  Set-Cookie: x=1". Without this the rest of the value would
                    // become a field of its own. A name that contains a space is no valid field
                    // name, and that field is left out.
                    w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1");
                    w.Header().Set("Bad Name", "v");
                  },
                  "HTTP/1.1 200 OK",
                  {{"X-Evil", "a  Set-Cookie: x=1"}, {"Set-Cookie", ""}, {"Bad Name", ""}},
                  ""},
        WriteCase{"sniffed_png",
                  [](ResponseWriter& w) { (void)w.Write(std::string_view("\x89PNG\x0D\x0A\x1A\x0A....", 12)); },
                  "HTTP/1.1 200 OK",
                  {{"Content-Type", "image/png"}},
                  std::string("\x89PNG\x0D\x0A\x1A\x0A....", 12)},
        WriteCase{"explicit_type_kept",
                  [](ResponseWriter& w) {
                    // The body alone would be sniffed as HTML; the handler's own type must win.
                    w.Header().Set("Content-Type", "application/json");
                    (void)w.Write("<html>");
                  },
                  "HTTP/1.1 200 OK",
                  {{"Content-Type", "application/json"}},
                  "<html>"},
        WriteCase{"streamed_chunked",
                  [](ResponseWriter& w) {
                    // 200 writes of 1000 bytes are too much to be held back for a computed length,
                    // so the answer goes out chunked. The letter changes from write to write and
                    // starts over at i = 26, so swapped or lost pieces alter the body.
                    for (int i = 0; i < 200; ++i) (void)w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
                  },
                  "HTTP/1.1 200 OK",
                  {{"Transfer-Encoding", "chunked"}, {"Content-Length", ""}},
                  [] {
                    // Builds the expected body with the same loop as the handler, called at once
                    // so that the case holds the finished string.
                    std::string s;
                    for (int i = 0; i < 200; ++i) s += std::string(1000, static_cast<char>('a' + i % 26));
                    return s;
                  }()},
        WriteCase{"streamed_with_length",
                  [](ResponseWriter& w) {
                    // 300 writes of 1000 bytes meet the declared 300000 exactly. With the length
                    // known up front, the answer can be streamed without chunked coding.
                    w.Header().Set("Content-Length", "300000");
                    for (int i = 0; i < 300; ++i) (void)w.Write(std::string(1000, 'z'));
                  },
                  "HTTP/1.1 200 OK",
                  {{"Transfer-Encoding", ""}, {"Content-Length", "300000"}},
                  std::string(300000, 'z')}),
    [](const auto& info) { return info.param.name; });

// The handler promises 10 bytes and writes 3. The client can't tell where such an answer ends, and
// a next answer would be read as the 7 missing bytes, so the connection must not be reused.
TEST(Server, ShortBodyClosesTheConnection) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("abc");
  }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // ReadAll returns at the end of the stream, so getting past this line is the check that the
  // server closed.
  std::string all = c.ReadAll();
  EXPECT_THAT(all, HasSubstr("Content-Length: 10\r\n"));
  EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\nabc"));
}

// The client asks for keep-alive but can't have it: HTTP/1.0 knows no chunked coding, and no
// length was declared for the 100000 bytes. The close is the one mark left for the end of the
// body.
TEST(Server, Http10StreamEndsByClosing) {
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) {
    for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1000, 'q'));
  }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header.Has("Transfer-Encoding"));
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_EQ(r->body, std::string(100000, 'q'));
}

// An exception must cost one connection and not the server: the client gets a 500 and a close, and
// a new connection is served as usual.
TEST(Server, HandlerExceptionAnswers500AndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> log;
  ServerOptions opts;
  // Called from server threads, hence the lock. The line is a view, so its text is copied into the
  // log.
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
  };
  TestServer srv(MakeHandler([](ResponseWriter& w, Request& r) {
                   // Thrown before anything was written, so the status is still free to become
                   // 500.
                   if (r.url.path == "/throw") throw std::runtime_error("boom");
                   (void)w.Write("fine");
                 }),
                 opts);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 500);
  EXPECT_TRUE(c.WaitClosed());
  RawConn d = srv.Connect();
  ASSERT_TRUE(d.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto ok = d.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
  // The server is still running, so the log is read under the same lock. One line is expected: the
  // successful request must not add another.
  std::lock_guard lock(mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(log[0], ::testing::EndsWith(": boom"));
}

// The limit covers a connection that sends nothing as well as one that stops before the blank line
// ending the header. Both are closed without the handler being called.
TEST(Server, SlowHeaderIsClosed) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(50);
  Recorder rec;
  TestServer srv(rec.Handler(), opts);
  RawConn silent = srv.Connect();
  RawConn partial = srv.Connect();
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_TRUE(rec.seen().empty());
}

// The time-out runs on a connection that has already been answered and waits for its next request.
// The header time-out keeps its default, so the close is put down to the idle one.
TEST(Server, IdleKeepAliveIsClosed) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(50);
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("x"); }), opts);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed());
}

// Once the header is complete, read_header_timeout no longer applies. The pause of 150 ms is five
// times the limit, so a timer left running would have closed the connection by then.
TEST(Server, SlowBodyIsNotTimedOut) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(30);
  Recorder rec;
  TestServer srv(rec.Handler(), opts);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\na"));
  // Well past the header time-out: the body is still awaited.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(c.Send("b"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  ASSERT_EQ(rec.seen().size(), 1u);
  EXPECT_EQ(rec.seen()[0].body, "ab");
}

// One condition variable serves both directions: handlers announce their arrival through waiting,
// and the test lets them go through release. Both are guarded by mu. The pool size is left at its
// default, so the server itself must find room for more than 32 requests at once.
TEST(Server, BlockedHandlersDoNotStallOthers) {
  constexpr int kBlocked = 32;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->HandleFunc("/block", [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // The wait gives up mu while it sleeps; otherwise the first handler would keep the others from
    // ever being counted.
    cv.wait(lock, [&] { return release; });
    (void)w.Write("released");
  }));
  ASSERT_TRUE(mux->HandleFunc("/fast", [](ResponseWriter& w, Request&) { (void)w.Write("fast"); }));
  TestServer srv(mux);

  std::vector<RawConn> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(srv.Connect());
    ASSERT_TRUE(blocked.back().Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    // Sending a request does not mean that its handler has started, so the count is awaited before
    // the fast path is tried.
    cv.wait(lock, [&] { return waiting == kBlocked; });
  }
  // Every blocking handler is inside; another path still answers.
  for (int i = 0; i < 5; ++i) {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  {
    std::lock_guard lock(mu);
    // Changed under the lock so that a handler can't check the old value and then miss the
    // notification that follows.
    release = true;
  }
  cv.notify_all();
  for (auto& c : blocked) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

// Uses Server directly, without TestServer, to see the value that Serve returns.
TEST(Server, ServeEndsWithServerClosedWhenTheContextIsCancelled) {
  Server server(MakeHandler([](ResponseWriter&, Request&) {}));
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  errors::Status result;
  // Serve blocks until the context is cancelled, so it needs a thread of its own. The result is
  // written there and may be read after the join.
  std::thread t([&] { result = server.Serve(ctx, *l); });
  // Serving: a request is answered.
  RawConn c = RawConn::TCP(l->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ErrServerClosed));
  EXPECT_EQ(result.error().Text(), "http: Server closed");
  // Open connections were closed too.
  EXPECT_TRUE(c.WaitClosed());
}

// The context is copied out of the handler and examined once the answer has been read. No wait
// comes in between, so the server has to cancel before the client can see the answer.
TEST(Server, RequestContextIsCancelledAfterTheHandler) {
  std::mutex mu;
  std::optional<context::Context> kept;
  TestServer srv(MakeHandler([&](ResponseWriter&, Request& r) {
    EXPECT_FALSE(r.Context().Done());
    std::lock_guard lock(mu);
    kept = r.Context();
  }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  std::lock_guard lock(mu);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Done());
}

// The copy is taken before either request was asked for its context. Both must still lead to the
// same cancellation; a context created separately for each copy would stay alive after the handler
// returned.
TEST(Server, CopiesOfTheRequestShareItsCancellation) {
  std::mutex mu;
  std::optional<Request> kept;
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    kept = r;  // never asked the original for its context
    EXPECT_FALSE(kept->Context().Done());
    EXPECT_FALSE(r.Context().Done());
    (void)w.Write("ok");
  }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  std::lock_guard lock(mu);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Context().Done());
  // The reason is checked as well, so that an expired deadline would not count as the
  // cancellation.
  EXPECT_TRUE(errors::Is(*kept->Context().Err(), context::ErrCanceled));
}

// The handler stays inside while serving stops, and the flags tell the test when it has entered
// and what its wait returned. The connection must close without waiting for the handler's answer.
TEST(Server, RunningHandlersSeeServingStop) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool finished = false;
  bool saw_cancel = false;
  TestServer srv(MakeHandler([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      inside = true;
    }
    cv.notify_all();
    // Waits up to 30 seconds, longer than the 10 seconds the test allows below. Without a
    // cancellation the test thus fails on its own time-out first.
    const bool done = r.Context().WaitFor(std::chrono::seconds(30));
    {
      std::lock_guard lock(mu);
      saw_cancel = done;
      finished = true;
    }
    cv.notify_all();
    (void)w.Write("late");
  }));
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    // Stopping before the handler has entered would test nothing, so its arrival is awaited.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  srv.Stop();
  EXPECT_TRUE(c.WaitClosed());
  std::unique_lock lock(mu);
  // The handler's context was cancelled by the stop, not by its return.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
  EXPECT_TRUE(saw_cancel);
}

// Makes accept fail by using up the process's descriptors, reads the retry delays from the error
// log, then frees the descriptors and expects the waiting client to be served.
TEST(Server, TemporaryAcceptFailuresAreRetriedWithBackOff) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  ServerOptions opts;
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
    cv.notify_all();
  };
  // Shared with the server, which counts its open connections in it; the test watches it to learn
  // when the warm-up connection is gone.
  auto open_conns = std::make_shared<std::atomic<std::int64_t>>(0);
  opts.open_connections = open_conns;
  // Every loop accepts and backs off on its own: one loop makes one
  // sequence of retries to read.
  opts.io_threads = 1;
  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }), opts);
  {
    RawConn warmup = srv.Connect();  // makes sure the server is accepting
    ASSERT_TRUE(warmup.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(warmup.ReadResponse());
  }
  // The server is idle before the descriptors run out: the sanitizers'
  // runtime needs a free descriptor for some of its checks (UBSan's vptr
  // check opens a pipe to probe memory), so nothing but the accept loop may
  // run while the table is full.
  const auto settle_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_conns->load() != 0 && std::chrono::steady_clock::now() < settle_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(open_conns->load(), 0);

  // Fill the descriptor table, keeping the client socket made beforehand.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit is one above the highest descriptor allowed, and client holds a recent number. With
  // client = 20, for example, the limit is 84 and 83 the last number, so few fillers are needed.
  low.rlim_cur = static_cast<rlim_t>(client + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Takes each free number until open fails. From here on accept has no descriptor to return.
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This succeeds although nobody can accept: the kernel completes the handshake and queues the
  // connection at the listener. The client needs no new descriptor, as its socket was made before
  // the table was filled.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    std::unique_lock lock(mu);
    // Three lines are enough to see the delay double from 5 to 10 to 20 ms. The wait releases mu,
    // which the logging callback needs.
    cv.wait(lock, [&] { return log.size() >= 3; });
    EXPECT_EQ(log[0], "http: Accept error: too many open files; retrying in 5ms");
    EXPECT_EQ(log[1], "http: Accept error: too many open files; retrying in 10ms");
    EXPECT_EQ(log[2], "http: Accept error: too many open files; retrying in 20ms");
  }
  // With descriptors free again, the next retry finds the same connection still queued. The client
  // doesn't have to connect anew.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Asking for close lets the recv loop below end at the end of the stream. The size minus one
  // leaves out the terminating zero of the literal.
  const char req[] = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, req, sizeof req - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req - 1));
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Gives each test a directory of its own for the socket file. The process id and the test name are
// part of its name, so parallel runs don't collide.
class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("http-unix-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
  }
  // Removes the directory with whatever a test left in it, socket files included.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

// Walks through the start of a server on a path that was used before: remove the old socket file,
// bind, open the permissions, serve.
TEST_F(UnixSocket, StaleSocketIsReplacedAndPermissionsOpened) {
  {
    // A socket file left by an earlier process.
    auto old = ListenUnix(path_);
    ASSERT_TRUE(old);
  }
  // The listener is gone, but its file stays. Binding to the path would fail while it exists,
  // which is why it has to be removed first.
  ASSERT_TRUE(std::filesystem::exists(path_));
  ASSERT_TRUE(RemoveStaleSocket(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto l = ListenUnix(path_);
  ASSERT_TRUE(l) << l.error().Text();
  // Done after the bind, since that is what creates the file.
  ASSERT_TRUE(SetSocketPermissions(path_, 0777));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the permission bits together with set-id and sticky, so
  // a stray special bit would be noticed too.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(l->Addr(), path_);
  EXPECT_EQ(l->network(), Listener::Network::kUnix);

  Recorder rec;
  // The listener is moved into the server, so its address and network are checked before this
  // line.
  TestServer srv(rec.Handler(), {}, std::move(*l));
  RawConn c = RawConn::Unix(path_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /u HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  ASSERT_EQ(rec.seen().size(), 1u);
  EXPECT_EQ(rec.seen()[0].remote_addr, "");
}

// Each step reports the operation, the path and the system's reason, and the texts are compared in
// full, so rewording a message breaks this test.
TEST_F(UnixSocket, StepErrors) {
  // A missing file counts as success, so a first start needs no special case.
  EXPECT_TRUE(RemoveStaleSocket(path_));  // nothing there
  { std::ofstream(path_) << "data"; }
  // Whatever is not a socket is refused and left in place; a mistyped path must not delete a data
  // file.
  auto st = RemoveStaleSocket(path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "remove " + path_ + ": file exists and is not a socket");
  EXPECT_TRUE(std::filesystem::exists(path_));

  // The ordinary file still occupies the path, and bind reports that as an address in use, just as
  // it would for a leftover socket.
  auto busy = ListenUnix(path_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "listen unix " + path_ + ": bind: address already in use");

  auto empty = ListenUnix("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "listen unix : bind: invalid argument");

  // The parent directory is not created on the way; the bind fails instead.
  auto missing_dir = ListenUnix((dir_ / "no" / "s.sock").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Text(),
            "listen unix " + (dir_ / "no" / "s.sock").string() + ": bind: no such file or directory");

  auto chmod = SetSocketPermissions((dir_ / "absent").string());
  ASSERT_FALSE(chmod);
  EXPECT_EQ(chmod.error().Text(), "chmod " + (dir_ / "absent").string() + ": no such file or directory");
}

TEST(ListenTCP, Addresses) {
  // Port 0 lets the system choose a free port. Port() and Addr() must then give the real number
  // and not the 0 that was asked for.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_GT(l->Port(), 0);
  EXPECT_EQ(l->Addr(), "127.0.0.1:" + std::to_string(l->Port()));

  auto all = ListenTCP(":0");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_GT(all->Port(), 0);

  // l is still listening, so asking for its exact address must fail.
  auto busy = ListenTCP(l->Addr());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "listen tcp " + l->Addr() + ": bind: address already in use");

  struct Bad {
    std::string address, error;
  };
  // These fail while the address is being parsed, and the message has the form "listen tcp:
  // address X: reason", without the "bind:" of a system error. An IPv6 address needs brackets, as
  // the colons in "::1:0" don't show where the port begins. 99999 lies above the highest port,
  // 65535.
  for (const Bad& b : {Bad{"::1:0", "listen tcp: address ::1:0: too many colons in address"},
                       Bad{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
                       Bad{"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
                       Bad{"[::1:0", "listen tcp: address [::1:0: missing ']' in address"}}) {
    auto r = ListenTCP(b.address);
    ASSERT_FALSE(r) << b.address;
    EXPECT_EQ(r.error().Text(), b.error);
  }

  auto v6 = ListenTCP("[::1]:0");
  // Skipping ends the test, so the IPv6 part comes last, after the checks that work on any
  // machine.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().Text();
  // The brackets come back in the printed address, so it can be passed to ListenTCP again.
  EXPECT_EQ(v6->Addr(), "[::1]:" + std::to_string(v6->Port()));
  Recorder rec;
  TestServer srv(rec.Handler(), {}, std::move(*v6));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<std::uint16_t>(srv.port()));
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char req[] = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(fd, req, sizeof req - 1, MSG_NOSIGNAL), 0);
  char buf[512];
  // Reads until the server closes, as the request asked. By then the handler has run and its entry
  // is in the recorder.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  ASSERT_EQ(rec.seen().size(), 1u);
  EXPECT_THAT(rec.seen()[0].remote_addr, StartsWith("[::1]:"));
}

// Any bytes give an answer or a closed connection, and the server lives on.
TEST(Server, FuzzedRequestsNeverCrash) {
  ServerOptions opts;
  // Keeps inputs that never complete a header from holding up the run for long.
  opts.read_header_timeout = std::chrono::milliseconds(200);
  opts.max_body_bytes = 4096;
  TestServer srv(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write(r.body); }), opts);
  // A fixed seed makes the 300 inputs the same in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Starting from valid requests gets the mutations past the request line and into the code for
  // lengths, chunks, "*", CONNECT, absolute targets and Expect. Pure noise would seldom get that
  // far.
  const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /p?q HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
      "OPTIONS * HTTP/1.0\r\n\r\n",
      "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n",
      "GET http://a/b HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
  };
  for (int i = 0; i < 300; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 6);
    for (int m = 0; m < mutations; ++m) {
      // An earlier step may have erased the whole input, and a remainder by zero is undefined, so
      // the position falls back to 0.
      std::size_t pos = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 4) {
        case 0:
          if (!input.empty()) input[pos] = static_cast<char>(rng() % 256);
          break;
        case 1:
          input.insert(pos, 1, static_cast<char>(rng() % 256));
          break;
        case 2:
          // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
          if (!input.empty()) input.erase(pos, 1 + rng() % 8);
          break;
        default:
          // Repeats a prefix of the input inside itself, which yields doubled request lines and
          // nested requests. The + 1 allows the whole string to be chosen and keeps the divisor
          // above zero.
          input.insert(pos, input.substr(0, rng() % (input.size() + 1)));
      }
    }
    // Every tenth input, 30 in all, is replaced by 0 to 199 bytes of noise, which discards the
    // mutations made above.
    if (i % 10 == 0) {
      input.resize(rng() % 200);
      for (char& ch : input) ch = static_cast<char>(rng() % 256);
    }
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.ok());
    (void)c.Send(input);
    // Ends the client's sending side, so the server sees the end of input instead of waiting for
    // the rest of a cut-off request. The answer can still be read.
    c.ShutdownWrite();
    std::string got = c.ReadAll();
    // No answer at all is accepted; if there are bytes, they must begin with a status line. The
    // input is printed on failure so it can be replayed.
    if (!got.empty()) {
      EXPECT_THAT(got, StartsWith("HTTP/1.1 ")) << ::testing::PrintToString(input);
    }
  }
  // A well-formed request at the end shows that the server still serves after the whole series.
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
}

// The second number in statm is the resident size in pages; the first is read to get past it. With
// 4096-byte pages, 2500 pages give 10240000 bytes. If the file can't be read, the result is 0.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Many idle keep-alive connections are held while others are served.
TEST(Server, ManyIdleKeepAliveConnections) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // Both ends live in this process.
  const std::size_t wanted = 10000;
  // A connection takes two descriptors here, and 256 are kept for everything else. A limit of 4096
  // gives (4096 - 256) / 2 = 1920 connections; the full 10000 need a limit of 20256.
  const std::size_t n = std::min<std::size_t>(wanted, (lim.rlim_cur - 256) / 2);
  if (n < 1000) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

  TestServer srv(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  std::vector<RawConn> idle;
  // Reserved ahead so that the vector doesn't reallocate during the loop and blur the growth being
  // measured.
  idle.reserve(n);
  const std::size_t before = ResidentBytes();
  for (std::size_t i = 0; i < n; ++i) {
    idle.push_back(srv.Connect());
    ASSERT_TRUE(idle.back().ok()) << i;
    ASSERT_TRUE(idle.back().Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Reading the answer brings the connection into its idle keep-alive state before the next one
    // is opened.
    ASSERT_TRUE(idle.back().ReadResponse()) << i;
  }
  const std::size_t after = ResidentBytes();
  RecordProperty("idle_connections", static_cast<int>(n));
  // The growth is recorded and printed but held to no bound, since it includes the client side and
  // depends on the allocator.
  RecordProperty("bytes_per_idle_connection", static_cast<int>((after - before) / n));
  std::printf("idle connections: %zu, resident growth per connection: %zu bytes (both ends in-process)\n", n,
              (after - before) / n);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The idle ones are still served too.
  ASSERT_TRUE(idle.front().Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The first connection has been idle the longest, so it is the likeliest to have been dropped.
  EXPECT_TRUE(idle.front().ReadResponse());
}

}  // namespace
}  // namespace http
