// Handlers that suspend (Handler::MaySuspend, ServeHTTPAsync): while
// suspended they hold no thread, their connection and exchange stay alive,
// and once they finish the answer goes out exactly as when ServeHTTP
// returns.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "http/task.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"

namespace http {
namespace {

using testing::RawConn;
using testing::TestServer;

// Handler coroutines wait in it until the test resumes them.
using Parking = testing::ParkingLot;

// A handler made of a coroutine; MaySuspend says so for every request.
class Suspending final : public Handler {
 public:
  using Body = std::function<Task(ResponseWriter&, Request&)>;
  explicit Suspending(Body body) : body_(std::move(body)) {}
  // Not expected to run, since MaySuspend is true for every request. Reaching it fails the test
  // without stopping it, and the 599 still gives the waiting client an answer that no handler here
  // sends.
  void ServeHTTP(ResponseWriter& w, Request&) override {
    ADD_FAILURE() << "served without the coroutine";
    w.WriteHeader(599);
  }
  bool MaySuspend(const Request&) const override { return true; }
  // The Task comes straight from the stored function. When that is a lambda coroutine, its
  // captures stay in the closure held by `body_` and are not copied into the coroutine frame, so
  // this handler must outlive every task it has started.
  Task ServeHTTPAsync(ResponseWriter& w, Request& r) override { return body_(w, r); }

 private:
  Body body_;
};

HandlerPtr MakeSuspending(Suspending::Body body) { return std::make_shared<Suspending>(std::move(body)); }

// The worker count is what the tests vary; a single I/O thread is kept throughout.
ServerOptions Workers(std::size_t n) {
  ServerOptions o;
  o.worker_threads = n;
  o.io_threads = 1;
  return o;
}

std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// Everything the server sends for `request` until it closes (the client
// half-closes after sending), the Date field masked.
std::string RawAnswer(TestServer& srv, const std::string& request) {
  // The half-close tells the server that no further request follows, which lets ReadAll run to the
  // end of the connection instead of waiting on a kept-alive one.
  RawConn c = srv.Connect();
  EXPECT_TRUE(c.Send(request));
  c.ShutdownWrite();
  std::string all = c.ReadAll();
  // Pipelined requests bring several Date fields, so the whole text is walked. The search resumes
  // at `date + 1` because the masked field still begins with "Date: " and would otherwise be found
  // again forever.
  for (std::size_t date = all.find("Date: "); date != std::string::npos; date = all.find("Date: ", date + 1)) {
    all.replace(date, all.find("\r\n", date) - date, "Date: -");
  }
  return all;
}

TEST(ServerAsync, ThousandsSuspendedHoldNoWorker) {
  // With four workers this is 500 suspended requests for each one, so the /fast requests below
  // could not be served if a suspended handler kept its thread.
  constexpr std::size_t kSuspended = 2000;
  // The handlers capture this and the counter by reference, so both are declared ahead of the
  // server and destroyed after it.
  Parking parking;
  std::atomic<int> on_worker_after{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/park", MakeSuspending([&](ResponseWriter& w, Request& r) -> Task {
                            co_await parking.Wait();
                            // Resumed on the test's thread; back to a worker for the answer.
                            co_await ResumeOnWorker(r);
                            // Counted before the Write, so once the test has read a response, that
                            // handler's increment has already happened.
                            if (std::this_thread::get_id() != test_thread) on_worker_after.fetch_add(1);
                            (void)w.Write("parked " + r.url.raw_query);
                          })));
  ASSERT_TRUE(mux->Handle("/fast", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("fast"); })));
  TestServer srv(mux, Workers(4));

  std::vector<RawConn> conns;
  conns.reserve(kSuspended);
  for (std::size_t i = 0; i < kSuspended; ++i) {
    // Each request has its own connection and carries its index in the query, which is how the
    // answers are matched up later.
    conns.push_back(srv.Connect());
    ASSERT_TRUE(conns.back().Send(Get("/park?" + std::to_string(i))));
  }
  // The /fast requests have to run while all 2000 handlers are parked, so nothing goes on until
  // they are.
  parking.WaitFor(kSuspended);

  // Every worker is free for the requests that do not suspend.
  for (int i = 0; i < 20; ++i) {
    RawConn c = srv.Connect();
    ASSERT_TRUE(c.Send(Get("/fast")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }

  parking.ResumeAll();
  // Handlers may finish in any order. Reading by index still works because each connection holds
  // just its own answer: connection 7 must deliver "parked 7".
  for (std::size_t i = 0; i < kSuspended; ++i) {
    auto r = conns[i].ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, "parked " + std::to_string(i));
  }
  // Requires every handler, not just some, to have left the test's thread after ResumeOnWorker.
  EXPECT_EQ(on_worker_after.load(), static_cast<int>(kSuspended));

  // The connections carry on with the next request.
  ASSERT_TRUE(conns[0].Send(Get("/fast")));
  auto again = conns[0].ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "fast");
}

// What a handler answers, written the same way synchronously and from a
// coroutine after a suspension: the bytes on the wire are the same.
void Answer(ResponseWriter& w, Request& r) {
  // The query picks the shape of the answer; a value not listed, such as "a", "one" or "h", falls
  // through to the last Write.
  const std::string& q = r.url.raw_query;
  w.Header().Set("X-Seen", q);
  // Returns with neither a status nor a body written, leaving the server to complete the answer by
  // itself.
  if (q == "empty") return;
  if (q == "status") {
    w.WriteHeader(201);
    return;
  }
  // Five chunks of 40 KiB make a body of 200 KiB, written without a declared length.
  if (q == "big") {
    const std::string chunk(40 * 1024, 'b');
    for (int i = 0; i < 5; ++i) (void)w.Write(chunk);
    return;
  }
  if (q == "length") {
    w.Header().Set("Content-Length", "5");
    (void)w.Write("12345");
    return;
  }
  if (q == "short") {
    // Promises ten bytes and writes five. The test spells out no expected outcome; it only
    // requires both servers to treat the shortfall alike.
    w.Header().Set("Content-Length", "10");
    (void)w.Write("12345");
    return;
  }
  (void)w.Write("<html>" + r.body);
}

// Sends each exchange to two servers that differ only in the handler: one calls Answer directly,
// the other calls it after a suspension. The synchronous server's bytes are the expected value, so
// no answer is written out here.
TEST(ServerAsync, AnswersAreTheSameBytesAsFromServeHTTP) {
  struct Exchange {
    std::string name;
    std::string request;
  };
  const Exchange exchanges[] = {
      {"get", Get("/x?a")},
      {"empty", Get("/x?empty")},
      {"status", Get("/x?status")},
      {"big", Get("/x?big")},
      {"length", Get("/x?length")},
      {"short", Get("/x?short")},
      {"head", "HEAD /x?h HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"post", "POST /x?p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
      {"http10", "GET /x?old HTTP/1.0\r\n\r\n"},
      {"http10big", "GET /x?big HTTP/1.0\r\n\r\n"},
      {"close", "GET /x?c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"pipelined", Get("/x?one") + Get("/x?big") + Get("/x?two")},
  };
  // The coroutine suspends on a thread of its own, which resumes it at once.
  const auto suspended = MakeSuspending([](ResponseWriter& w, Request& r) -> Task {
    struct OtherThread {
      bool await_ready() const noexcept { return false; }
      // The thread captures the handle by value and not the awaiter. The awaiter lives in the
      // coroutine frame, which the resumed coroutine may finish with before this function returns,
      // so nothing of it is touched after the thread starts.
      void await_suspend(std::coroutine_handle<> h) {
        std::thread([h] { h.resume(); }).detach();
      }
      void await_resume() const noexcept {}
    };
    co_await OtherThread{};
    Answer(w, r);
  });
  TestServer sync(MakeHandler(Answer), Workers(1));
  TestServer async(suspended, Workers(1));
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    const std::string want = RawAnswer(sync, e.request);
    // Without this check, two empty answers would compare equal and the exchange would pass.
    EXPECT_THAT(want, ::testing::StartsWith("HTTP/1.1 "));
    EXPECT_EQ(RawAnswer(async, e.request), want);
  }
}

TEST(ServerAsync, PipelinedRequestsBehindASuspendedOneKeepTheirOrder) {
  for (const bool inline_route : {false, true}) {
    SCOPED_TRACE(inline_route ? "started on the I/O thread" : "started on a worker");
    Parking parking;
    auto mux = std::make_shared<ServeMux>();
    RouteOptions options;
    // Makes the same sequence run once with /park as an ordinary route and once as a non-blocking
    // one.
    options.non_blocking = inline_route;
    ASSERT_TRUE(mux->Handle("/park", MakeSuspending([&](ResponseWriter& w, Request& r) -> Task {
                              co_await parking.Wait();
                              (void)w.Write("parked " + r.url.raw_query);
                            }),
                            options));
    ASSERT_TRUE(mux->Handle(
        "/fast", MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write("fast " + r.url.raw_query); })));
    // The second worker is free while /park?1 is suspended, so a lack of threads is not what holds
    // /fast?2 back.
    TestServer srv(mux, Workers(2));
    RawConn c = srv.Connect();
    // All four requests go out in one send on one connection, so the later ones can already be at
    // the server while the first is suspended.
    ASSERT_TRUE(c.Send(Get("/park?1") + Get("/fast?2") + Get("/park?3") + Get("/fast?4")));
    parking.WaitFor(1);
    parking.ResumeAll();
    parking.WaitFor(1);  // the second /park, once the first is answered
    parking.ResumeAll();
    for (const char* want : {"parked 1", "fast 2", "parked 3", "fast 4"}) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << want;
      EXPECT_EQ(r->body, want);
    }
  }
}

TEST(ServerAsync, NoReadTimeoutFiresWhileSuspended) {
  Parking parking;
  ServerOptions o = Workers(1);
  // The sleep below lasts 200 ms, ten times each of these limits, so a timer left running during
  // the suspension would have expired well before the handler resumes.
  o.idle_timeout = std::chrono::milliseconds(20);
  o.read_header_timeout = std::chrono::milliseconds(20);
  o.body_timeout = std::chrono::milliseconds(20);
  TestServer srv(MakeSuspending([&](ResponseWriter& w, Request&) -> Task {
                   co_await parking.Wait();
                   (void)w.Write("late");
                 }),
                 o);
  RawConn c = srv.Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  parking.WaitFor(1);
  // Several time-out periods pass with the handler suspended.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  parking.ResumeAll();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(ServerAsync, AClientGoneWhileSuspendedIsKeptUntilTheHandlerEnds) {
  Parking parking;
  std::atomic<int> finished{0};
  std::atomic<bool> write_failed{false};
  ServerOptions o = Workers(2);
  // Shared with the server options so that the test can still read the count after the server has
  // been destroyed.
  auto open = std::make_shared<std::atomic<std::int64_t>>(0);
  o.open_connections = open;
  auto srv = std::make_unique<TestServer>(MakeSuspending([&](ResponseWriter& w, Request& r) -> Task {
                                            co_await parking.Wait();
                                            co_await ResumeOnWorker(r);
                                            // Past what the socket buffers: the write sees the connection gone.
                                            const std::string big(1 << 20, 'x');
                                            // Up to 8 MiB per handler. The flag is shared by the
                                            // three handlers: the first failed write ends the loop
                                            // in the others too, so the check at the end shows
                                            // that at least one write failed, not that each did.
                                            for (int i = 0; i < 8 && !write_failed.load(); ++i) {
                                              if (w.Write(big).error) write_failed.store(true);
                                            }
                                            finished.fetch_add(1);
                                          }),
                                          o);
  for (int i = 0; i < 3; ++i) {
    RawConn c = srv->Connect();
    ASSERT_TRUE(c.Send(Get("/")));
  }  // closed at once
  parking.WaitFor(3);
  parking.ResumeAll();
  // Destroying the server waits for the handlers.
  srv.reset();
  // Read after the server is gone: all three handlers ran to their end although their clients had
  // left, and no connection is still counted as open.
  EXPECT_EQ(finished.load(), 3);
  EXPECT_TRUE(write_failed.load());
  EXPECT_EQ(open->load(), 0);
}

TEST(ServerAsync, StopWaitsForSuspendedHandlers) {
  Parking parking;
  std::atomic<bool> saw_done_context{false};
  std::atomic<bool> finished{false};
  auto srv = std::make_unique<TestServer>(MakeSuspending([&](ResponseWriter& w, Request& r) -> Task {
                                            co_await parking.Wait();
                                            // Sampled right after resuming, which the test does
                                            // only once the server is being destroyed, so the
                                            // context should already be done.
                                            saw_done_context.store(r.Context().Done());
                                            co_await ResumeOnWorker(r);  // no worker any more: goes on here
                                            (void)w.Write("late");
                                            finished.store(true);
                                          }),
                                          Workers(2));
  RawConn c = srv->Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  parking.WaitFor(1);
  std::atomic<bool> stopped{false};
  // Destroying the server blocks until the handler ends, and the handler ends only after
  // ResumeAll. Doing both on the test's thread would deadlock, so the destruction gets its own
  // thread.
  std::thread stopper([&] {
    srv.reset();
    stopped.store(true);
  });
  // The request's context ends with the serving; the handler is still
  // suspended, and the server waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());
  parking.ResumeAll();
  // Joining first means the server is fully destroyed before the handler's flags are checked.
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(saw_done_context.load());
}

TEST(ServerAsync, AnExceptionAfterResumingIsAnsweredAsFromServeHTTP) {
  std::mutex log_mu;
  std::vector<std::string> log;
  ServerOptions o = Workers(1);
  // The callback can run on the server's threads, hence the mutex. Like the log itself, that mutex
  // is declared before the server and so outlives it.
  o.error_log = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  Parking parking;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/sync", MakeHandler([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); })));
  ASSERT_TRUE(mux->Handle("/async", MakeSuspending([&](ResponseWriter&, Request& r) -> Task {
                            co_await parking.Wait();
                            co_await ResumeOnWorker(r);
                            throw std::runtime_error("boom");
                          })));
  // Thrown from a coroutine nested in the handler's.
  ASSERT_TRUE(mux->Handle("/nested", MakeSuspending([&](ResponseWriter&, Request&) -> Task {
                            // The inner coroutine takes the lot as a parameter, so the reference
                            // is kept in its own frame and not in a closure. Its exception passes
                            // through this co_await, which does not catch it, and leaves the
                            // handler's task.
                            co_await [](Parking& p) -> Task {
                              co_await p.Wait();
                              throw std::runtime_error("boom");
                            }(parking);
                          })));
  TestServer srv(mux, o);
  const std::string want = RawAnswer(srv, Get("/sync"));
  EXPECT_THAT(want, ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  for (const char* path : {"/async", "/nested"}) {
    SCOPED_TRACE(path);
    // RawAnswer blocks until the server closes the connection, which needs the handler to finish,
    // so the resuming has to come from another thread.
    std::thread resumer([&] {
      parking.WaitFor(1);
      parking.ResumeAll();
    });
    EXPECT_EQ(RawAnswer(srv, Get(path)), want);
    resumer.join();
  }
  srv.Stop();
  std::lock_guard lock(log_mu);
  // One line each from /sync, /async and /nested.
  ASSERT_EQ(log.size(), 3u);
  for (const std::string& line : log) {
    EXPECT_THAT(line, ::testing::MatchesRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+: boom"));
  }
}

TEST(ServerAsync, ArrivalTimeIsWhenTheHeaderCameBeforeTheWorkerWasFree) {
  // One worker, busy with a first request while the second arrives.
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool release = false;
  std::chrono::steady_clock::time_point arrival;
  std::chrono::steady_clock::time_point started;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/busy", MakeHandler([&](ResponseWriter&, Request&) {
                            std::unique_lock lock(mu);
                            busy = true;
                            cv.notify_all();
                            // Waiting releases `mu`, so the test can take it to see `busy` and
                            // later to set `release`, while the only worker stays occupied.
                            cv.wait(lock, [&] { return release; });
                          })));
  ASSERT_TRUE(mux->Handle("/timed", MakeSuspending([&](ResponseWriter& w, Request& r) -> Task {
                            {
                              // The block ends before the co_await because a mutex must be
                              // unlocked by the thread that locked it, and the coroutine may
                              // continue on another one.
                              std::lock_guard lock(mu);
                              started = std::chrono::steady_clock::now();
                              arrival = r.ArrivalTime();
                            }
                            co_await ResumeOnWorker(r);
                            (void)w.Write("ok");
                          })));
  TestServer srv(mux, Workers(1));
  RawConn first = srv.Connect();
  ASSERT_TRUE(first.Send(Get("/busy")));
  {
    std::unique_lock lock(mu);
    // The second request must not be sent before the worker is taken, or it could be served at
    // once.
    cv.wait(lock, [&] { return busy; });
  }
  // Taken before the second connection exists, which makes it a lower bound for the arrival time.
  const auto sent = std::chrono::steady_clock::now();
  RawConn second = srv.Connect();
  ASSERT_TRUE(second.Send(Get("/timed")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken before `release` is set, so a handler that had to wait for the worker cannot have
  // started earlier.
  const auto released = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(first.ReadResponse());
  auto r = second.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::lock_guard lock(mu);
  EXPECT_GE(arrival, sent);
  EXPECT_LE(arrival, started);
  // The handler could start only once the worker was free.
  EXPECT_GE(started, released);
}

// A handler that may suspend for some requests only: the others take the
// plain path (ServeHTTP), which the wrapper counts.
class Sometimes final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override {
    plain.fetch_add(1);
    (void)w.Write("plain");
  }
  // Looks at the query alone, so the route a request came by makes no difference.
  bool MaySuspend(const Request& r) const override { return r.url.raw_query == "async"; }
  // Contains no co_await and so runs straight to its end: being on this path does not require an
  // actual suspension.
  Task ServeHTTPAsync(ResponseWriter& w, Request&) override {
    coroutine.fetch_add(1);
    (void)w.Write("coroutine");
    co_return;
  }
  std::atomic<int> plain{0};
  std::atomic<int> coroutine{0};
};

TEST(ServerAsync, OnlyRequestsThatMaySuspendTakeTheCoroutinePath) {
  auto h = std::make_shared<Sometimes>();
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/s", h));
  RouteOptions fast;
  fast.non_blocking = true;
  // The same handler object serves both routes, so its counters add up over /s and /inline.
  ASSERT_TRUE(mux->Handle("/inline", h, fast));
  EXPECT_TRUE(mux->MaySuspend([] {
    Request r;
    r.method = "GET";
    r.request_uri = "/s?async";
    r.url = ParseRequestURI(r.request_uri).value();
    return r;
  }()));
  TestServer srv(mux, Workers(2));
  RawConn c = srv.Connect();
  // Pipelined on one connection, so the answers must come back in this order although the paths
  // alternate between plain and coroutine, worker and inline.
  ASSERT_TRUE(c.Send(Get("/s") + Get("/s?async") + Get("/inline?async") + Get("/inline") + Get("/nowhere?async")));
  for (const char* want : {"plain", "coroutine", "coroutine", "plain"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  // No route matches /nowhere, so its "async" query reaches no handler and neither counter moves.
  auto missing = c.ReadResponse();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 404);
  // Two plain calls, from /s and /inline, and two coroutine calls, from the same routes with
  // ?async.
  EXPECT_EQ(h->plain.load(), 2);
  EXPECT_EQ(h->coroutine.load(), 2);
}

}  // namespace
}  // namespace http
