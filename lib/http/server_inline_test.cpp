// Handlers that declare they never block (Handler::NonBlocking) are served on
// the I/O thread that read their request: with every worker busy they are
// still answered, their answers are byte for byte those a worker gives, and
// big answers, pipelining, closing and throwing behave as on a worker.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"

namespace http {
namespace {

using testing::RawConn;
using testing::TestServer;

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.request_uri = target;
  r.url = ParseRequestURI(target).value();
  return r;
}

// Blocks every request until Release; counts those waiting.
class Gate {
 public:
  HandlerPtr Handler() {
    return MakeHandler([this](ResponseWriter& w, Request&) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      (void)w.Write("released");
    });
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// One worker and one I/O thread, so that "inline" and "on a worker" are told
// apart by whether a busy worker holds the answer up.
ServerOptions OneOfEach() {
  ServerOptions o;
  o.worker_threads = 1;
  o.io_threads = 1;
  return o;
}

std::shared_ptr<ServeMux> NewMux(Gate& gate, RouteOptions fast_options) {
  auto mux = std::make_shared<ServeMux>();
  EXPECT_TRUE(mux->Handle("/slow", gate.Handler()));
  EXPECT_TRUE(mux->Handle("/fast", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("fast"); }),
                          std::move(fast_options)));
  return mux;
}

struct RouteCase {
  std::string name;
  RouteOptions options;
  bool inline_expected;
};

// A handler whose own NonBlocking answers true.
class SelfDeclared final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override { (void)w.Write("fast"); }
  bool NonBlocking(const Request& r) const override { return r.url.raw_query != "block"; }
};

TEST(ServerInline, NonBlockingRoutesAreAnsweredWhileEveryWorkerIsBusy) {
  RouteOptions always;
  always.non_blocking = true;
  RouteOptions when_get;
  when_get.non_blocking_if = [](const Request& r) { return r.method == "GET"; };
  const RouteCase cases[] = {
      {"flag", always, true},
      {"predicate", when_get, true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    TestServer srv(NewMux(gate, c.options), OneOfEach());
    RawConn slow = srv.Connect();
    ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    gate.WaitFor(1);  // the only worker is taken

    RawConn fast = srv.Connect();
    ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = fast.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, "fast");
    // The mux's own answers never block either.
    auto missing = fast.ReadResponse();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, 404);

    gate.Release();
    auto released = slow.ReadResponse();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->body, "released");
  }
}

TEST(ServerInline, HandlersAnswerForThemselvesWhenTheRouteSaysNothing) {
  Gate gate;
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/slow", gate.Handler()));
  ASSERT_TRUE(mux->Handle("/self", std::make_shared<SelfDeclared>()));
  EXPECT_TRUE(mux->NonBlocking(Req("GET", "/self")));
  EXPECT_FALSE(mux->NonBlocking(Req("GET", "/self?block")));
  EXPECT_FALSE(mux->NonBlocking(Req("GET", "/slow")));
  EXPECT_TRUE(mux->NonBlocking(Req("GET", "/a/../self")));  // the mux's redirect

  TestServer srv(mux, OneOfEach());
  RawConn slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  gate.WaitFor(1);
  RawConn fast = srv.Connect();
  ASSERT_TRUE(fast.Send("GET /self HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = fast.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
  gate.Release();
  EXPECT_TRUE(slow.ReadResponse());
}

// A wrapper that does not forward NonBlocking hides the routes' choice; the
// server's own option then decides.
TEST(ServerInline, TheServerOptionDecidesForAWrappedMux) {
  Gate gate;
  RouteOptions always;
  always.non_blocking = true;
  auto mux = NewMux(gate, always);
  const HandlerPtr wrapped = MakeHandler([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); });
  EXPECT_FALSE(wrapped->NonBlocking(Req("GET", "/fast")));
  ServerOptions o = OneOfEach();
  o.non_blocking = [mux](const Request& r) { return mux->NonBlocking(r); };
  TestServer srv(wrapped, o);
  RawConn slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  gate.WaitFor(1);
  RawConn fast = srv.Connect();
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = fast.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
  gate.Release();
  EXPECT_TRUE(slow.ReadResponse());
}

// The same handler on a worker and inline gives the same bytes (but the
// Date field, which is masked).
TEST(ServerInline, AnswersAreTheSameBytesAsFromAWorker) {
  const auto answer = MakeHandler([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Seen", r.url.raw_query);
    if (r.url.raw_query == "empty") return;
    if (r.url.raw_query == "status") {
      w.WriteHeader(201);
      return;
    }
    (void)w.Write("<html>" + r.body);
  });
  struct Exchange {
    std::string name;
    std::string request;
  };
  const Exchange exchanges[] = {
      {"get", "GET /x?a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"empty", "GET /x?empty HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"status", "GET /x?status HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"head", "HEAD /x?h HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"post", "POST /x?p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
      {"http10", "GET /x?old HTTP/1.0\r\n\r\n"},
      {"close", "GET /x?c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
  };
  const auto raw_answer = [](TestServer& srv, const std::string& request) {
    RawConn c = srv.Connect();
    EXPECT_TRUE(c.Send(request));
    c.ShutdownWrite();
    std::string all = c.ReadAll();
    const std::size_t date = all.find("Date: ");
    if (date != std::string::npos) all.replace(date, all.find("\r\n", date) - date, "Date: -");
    return all;
  };
  auto blocking = std::make_shared<ServeMux>();
  ASSERT_TRUE(blocking->Handle("/", answer));
  auto inline_mux = std::make_shared<ServeMux>();
  RouteOptions always;
  always.non_blocking = true;
  ASSERT_TRUE(inline_mux->Handle("/", answer, always));
  TestServer on_worker(blocking, OneOfEach());
  TestServer on_loop(inline_mux, OneOfEach());
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    const std::string want = raw_answer(on_worker, e.request);
    EXPECT_THAT(want, ::testing::StartsWith("HTTP/1.1 "));
    EXPECT_EQ(raw_answer(on_loop, e.request), want);
  }
}

// Pipelined requests alternating between the loop and the worker come back
// in order; an answer bigger than the socket takes at once is queued and
// sent whole before the next request is read.
TEST(ServerInline, PipelinedAndBigAnswersKeepTheirOrder) {
  const std::string big(3 << 20, 'x');  // below max_queued_answer_bytes
  auto mux = std::make_shared<ServeMux>();
  RouteOptions always;
  always.non_blocking = true;
  ASSERT_TRUE(mux->Handle("/big", MakeHandler([&big](ResponseWriter& w, Request&) { (void)w.Write(big); }), always));
  ASSERT_TRUE(mux->Handle("/small", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("small"); }), always));
  ASSERT_TRUE(mux->Handle("/worker", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("worker"); })));
  TestServer srv(mux, OneOfEach());
  RawConn c = srv.Connect();
  std::string requests;
  for (const char* path : {"/small", "/big", "/worker", "/small", "/big", "/small"}) {
    requests += std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  ASSERT_TRUE(c.Send(requests));
  // Let the server fill the socket before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const char* want : {"small", "big", "worker", "small", "big", "small"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    if (std::string(want) == "big") {
      EXPECT_EQ(r->body.size(), big.size());
      EXPECT_EQ(r->body, big);
    } else {
      EXPECT_EQ(r->body, want);
    }
  }

  // The same with the connection closing after the big answer.
  RawConn last = srv.Connect();
  ASSERT_TRUE(last.Send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto r = last.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(last.ReadAll(), "");  // then the server closed
}

TEST(ServerInline, AThrowingHandlerEndsItsConnectionOnly) {
  std::vector<std::string> log;
  std::mutex log_mu;
  ServerOptions o = OneOfEach();
  o.error_log = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  auto mux = std::make_shared<ServeMux>();
  RouteOptions always;
  always.non_blocking = true;
  ASSERT_TRUE(
      mux->Handle("/throw", MakeHandler([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); }), always));
  ASSERT_TRUE(mux->Handle("/ok", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }), always));
  RouteOptions throws_when_asked;
  throws_when_asked.non_blocking_if = [](const Request&) -> bool { throw std::runtime_error("cannot tell"); };
  ASSERT_TRUE(
      mux->Handle("/ask", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("asked"); }), throws_when_asked));
  TestServer srv(mux, o);

  RawConn bad = srv.Connect();
  ASSERT_TRUE(bad.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = bad.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 500);
  EXPECT_EQ(r->header.Get("Connection"), "close");

  // A route that cannot say is served by a worker.
  RawConn good = srv.Connect();
  ASSERT_TRUE(good.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\nGET /ask HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto ok = good.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  auto asked = good.ReadResponse();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->body, "asked");
  srv.Stop();
  std::lock_guard lock(log_mu);
  EXPECT_THAT(log, ::testing::Contains(::testing::HasSubstr("http: panic serving 127.0.0.1:")));
  EXPECT_THAT(log, ::testing::Contains(::testing::HasSubstr("cannot tell")));
}

// An inline handler's context is the request's, cancelled once it returns,
// as on a worker.
TEST(ServerInline, RequestContextEndsWithTheHandler) {
  std::mutex mu;
  std::vector<context::Context> seen;
  auto mux = std::make_shared<ServeMux>();
  RouteOptions always;
  always.non_blocking = true;
  ASSERT_TRUE(mux->Handle("/ctx", MakeHandler([&](ResponseWriter& w, Request& r) {
                            std::lock_guard lock(mu);
                            EXPECT_FALSE(r.Context().Done());
                            seen.push_back(r.Context());
                            (void)w.Write("ok");
                          }),
                          always));
  TestServer srv(mux, OneOfEach());
  RawConn c = srv.Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /ctx HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.ReadResponse());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& ctx : seen) EXPECT_TRUE(ctx.Done());
}

// Routes registered while requests are served (run under ThreadSanitizer in
// the tsan stage): readers take no lock and never see a table freed.
TEST(ServeMuxConcurrency, HandleWhileServing) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/", MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("root"); })));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        testing::ResponseRecorder rec;
        Request r = Req("GET", "/r7");
        (void)mux->NonBlocking(r);
        mux->ServeHTTP(rec, r);
        EXPECT_TRUE(rec.Body() == "root" || rec.Body() == "r7") << rec.Body();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string name = "r" + std::to_string(i);
    ASSERT_TRUE(mux->Handle("/" + name, MakeHandler([name](ResponseWriter& w, Request&) { (void)w.Write(name); })));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  testing::ResponseRecorder rec;
  Request r = Req("GET", "/r49");
  mux->ServeHTTP(rec, r);
  EXPECT_EQ(rec.Body(), "r49");
}

}  // namespace
}  // namespace http
