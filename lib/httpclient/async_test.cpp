// The asynchronous calls of CurlHttpFetcher and the coroutine adapters.

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdlib>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "httpclient/await.hpp"
#include "httpclient/httpclient.hpp"

namespace httpclient {
namespace {

using ::testing::MatchesRegex;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads of this process now.
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Collects the results of many asynchronous requests, and how often each
// request's callback ran.
class Results {
 public:
  explicit Results(std::size_t n) : results_(n), calls_(n) {}

  Callback For(std::size_t i) {
    return [this, i](errors::Result<Response> r) {
      std::lock_guard lock(mu_);
      if (calls_[i]++ == 0) {
        results_[i].emplace(std::move(r));
        finished_at_.push_back(Clock::now());
      }
      cv_.notify_all();
    };
  }

  // Waits until every request has been answered once; false after `timeout`.
  bool WaitAll(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_at_.size() == results_.size(); });
  }

  // Only once WaitAll returned true (or all callbacks are known to have run).
  const std::optional<errors::Result<Response>>& operator[](std::size_t i) const { return results_[i]; }
  int Calls(std::size_t i) const {
    std::lock_guard lock(mu_);
    return calls_[i];
  }
  Clock::time_point LastFinish() const {
    std::lock_guard lock(mu_);
    Clock::time_point last{};
    for (const auto t : finished_at_) last = std::max(last, t);
    return last;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<errors::Result<Response>>> results_;
  std::vector<int> calls_;
  std::vector<Clock::time_point> finished_at_;
};

class AsyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    // A thousand connections, both ends in this process.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  fakes::HttpServer server_;
};

// A thousand transfers in flight at once on one fetcher: they all wait on
// the fetcher's one thread, and every one gets its own answer.
TEST_F(AsyncTest, AThousandDelayedAnswersHoldNoThreads) {
  constexpr std::size_t kRequests = 1000;
  fakes::Answer answer = fakes::Answer::Text(200, "OK", "late");
  answer.delay = 2s;  // longer than it takes to start them all: all are in flight together
  server_.Set("/late", answer);
  CurlHttpFetcher fetcher;
  const int before = ThreadCount();

  Results results(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    fetcher.GetAsync(context::Context::Background(), server_.URL("/late?i=" + std::to_string(i)), Options{},
                     results.For(i));
  }
  ASSERT_TRUE(server_.WaitForRequests(kRequests, 60s));
  const int during = ThreadCount();
  RecordProperty("threads_before", before);
  RecordProperty("threads_with_1000_in_flight", during);
  // The fetcher's event loop, and the context module's timer thread at most.
  EXPECT_LE(during, before + 2);

  ASSERT_TRUE(results.WaitAll());
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i]->has_value()) << i << ": " << results[i]->error().Text();
    EXPECT_EQ((*results[i])->status, "200 OK");
    EXPECT_EQ((*results[i])->body, "late");
  }
}

// A thousand transfers to a server that never answers each end at their own
// time-out, none early and none very late, while holding no thread.
TEST_F(AsyncTest, AThousandHungExchangesTimeOutOnTime) {
  constexpr std::size_t kRequests = 1000;
  server_.Set("/hang", fakes::Answer::NeverAnswer());
  CurlHttpFetcher fetcher;
  const int before = ThreadCount();
  Options options;
  options.timeout = 3s;

  Results results(kRequests);
  const auto started = Clock::now();
  for (std::size_t i = 0; i < kRequests; ++i) {
    fetcher.GetAsync(context::Context::Background(), server_.URL("/hang"), options, results.For(i));
  }
  ASSERT_TRUE(server_.WaitForRequests(kRequests, 60s));
  EXPECT_LE(ThreadCount(), before + 2);

  ASSERT_TRUE(results.WaitAll());
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(results[i]->has_value()) << i;
    EXPECT_THAT(results[i]->error().Text(),
                MatchesRegex("Get \"" + server_.URL("/hang") +
                             "\": Timeout was reached: Operation timed out after [0-9]+ milliseconds with 0 bytes "
                             "received"));
  }
  // Generous: the subject is that the time-outs fire, on a loaded machine.
  EXPECT_LT(results.LastFinish() - started, options.timeout + 30s);
}

struct CancelCase {
  std::string name;
  fakes::Answer::Mode mode;
  bool post;
};

class AsyncCancelTest : public AsyncTest, public ::testing::WithParamInterface<CancelCase> {};

// Cancelling the context ends the transfer at once, before or after the
// head arrived, with the context's error only.
TEST_P(AsyncCancelTest, CancellingTheContextEndsTheTransfer) {
  const CancelCase& c = GetParam();
  fakes::Answer answer = fakes::Answer::Text(200, "OK", "0123456789");
  answer.mode = c.mode;
  server_.Set("/c", answer);
  CurlHttpFetcher fetcher;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  Options options;
  options.timeout = 0ms;  // only the context ends it

  Results results(1);
  if (c.post) {
    fetcher.PostAsync(ctx, server_.URL("/c"), "a=1", options, results.For(0));
  } else {
    fetcher.GetAsync(ctx, server_.URL("/c"), options, results.For(0));
  }
  ASSERT_TRUE(server_.WaitForRequests(1));
  if (c.mode == fakes::Answer::Mode::kHangAfterHeaders) std::this_thread::sleep_for(50ms);  // let the head in
  EXPECT_FALSE(results.WaitAll(0ms));
  cancel();
  ASSERT_TRUE(results.WaitAll(10s));
  ASSERT_FALSE(results[0]->has_value());
  EXPECT_EQ(results[0]->error().Text(),
            std::string(c.post ? "Post" : "Get") + " \"" + server_.URL("/c") + "\": context canceled");
  EXPECT_TRUE(errors::Is(results[0]->error(), context::ErrCanceled));
  EXPECT_FALSE(errors::Is(results[0]->error(), ErrReadBody));
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncCancelTest,
                         ::testing::Values(CancelCase{"GetWaitingForHead", fakes::Answer::Mode::kNeverAnswer, false},
                                           CancelCase{"PostWaitingForHead", fakes::Answer::Mode::kNeverAnswer, true},
                                           CancelCase{"GetMidBody", fakes::Answer::Mode::kHangAfterHeaders, false},
                                           CancelCase{"PostMidBody", fakes::Answer::Mode::kHangAfterHeaders, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AsyncTest, DeadlineEndsTheTransfer) {
  server_.Set("/slow", fakes::Answer::NeverAnswer());
  CurlHttpFetcher fetcher;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 100ms);
  Results results(1);
  fetcher.GetAsync(ctx, server_.URL("/slow"), Options{}, results.For(0));
  ASSERT_TRUE(results.WaitAll(10s));
  cancel();
  ASSERT_FALSE(results[0]->has_value());
  EXPECT_EQ(results[0]->error().Text(), "Get \"" + server_.URL("/slow") + "\": context deadline exceeded");
  EXPECT_TRUE(errors::Is(results[0]->error(), context::ErrDeadlineExceeded));
}

// A context done already is answered before GetAsync returns, on the
// caller's thread, without a request.
TEST_F(AsyncTest, DoneContextIsAnsweredInline) {
  CurlHttpFetcher fetcher;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  std::optional<errors::Result<Response>> got;
  std::thread::id on;
  fetcher.GetAsync(ctx, server_.URL("/x"), Options{}, [&](errors::Result<Response> r) {
    got.emplace(std::move(r));
    on = std::this_thread::get_id();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(on, std::this_thread::get_id());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Text(), "Get \"" + server_.URL("/x") + "\": context canceled");
  EXPECT_TRUE(server_.Requests().empty());
}

// Every way a request can end calls its callback once, and the fetcher's
// destruction (which ends what is still in flight) adds no second call.
TEST_F(AsyncTest, EveryCallbackRunsExactlyOnce) {
  server_.Set("/ok", fakes::Answer::Text(200, "OK", "fine"));
  server_.Set("/missing", fakes::Answer::Text(404, "Not Found", "no"));
  server_.Set("/hang", fakes::Answer::NeverAnswer());
  server_.Set("/big", fakes::Answer::Text(200, "OK", std::string(64, 'x')));
  const fakes::RefusingPort refusing;
  auto [canceled, cancel] = context::WithCancel(context::Context::Background());
  auto [expiring, expire] = context::WithTimeout(context::Context::Background(), 50ms);
  auto [done_before, cancel_before] = context::WithCancel(context::Context::Background());
  cancel_before();
  const auto bg = context::Context::Background();
  Options short_timeout;
  short_timeout.timeout = 50ms;
  Options small_cap;
  small_cap.max_body_bytes = 16;

  constexpr std::size_t kRounds = 20;
  constexpr std::size_t kKinds = 9;
  Results results(kRounds * kKinds);
  {
    CurlHttpFetcher fetcher;
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::size_t base = round * kKinds;
      fetcher.GetAsync(bg, server_.URL("/ok"), Options{}, results.For(base + 0));
      fetcher.GetAsync(bg, server_.URL("/missing"), Options{}, results.For(base + 1));
      fetcher.PostAsync(bg, server_.URL("/ok"), "a=1", Options{}, results.For(base + 2));
      fetcher.GetAsync(bg, "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/", Options{},
                       results.For(base + 3));
      fetcher.GetAsync(bg, server_.URL("/hang"), short_timeout, results.For(base + 4));
      fetcher.GetAsync(canceled, server_.URL("/hang"), Options{}, results.For(base + 5));
      fetcher.GetAsync(expiring, server_.URL("/hang"), Options{}, results.For(base + 6));
      fetcher.GetAsync(done_before, server_.URL("/ok"), Options{}, results.For(base + 7));
      fetcher.GetAsync(bg, server_.URL("/big"), small_cap, results.For(base + 8));
    }
    cancel();
    // Let some finish on their own; the destructor ends the rest.
    std::this_thread::sleep_for(20ms);
  }
  expire();
  // What each kind may end with: its own outcome, or ErrClosed when it was
  // still in flight at the destruction.
  const auto ended_as = [](const errors::Result<Response>& r, std::size_t kind) {
    if (!r) {
      if (errors::Is(r.error(), ErrClosed)) return kind != 7;
      if (kind == 3) return r.error().Text().find("Couldn't connect to server") != std::string::npos;
      if (kind == 4) return r.error().Text().find("Timeout was reached") != std::string::npos;
      if (kind == 5 || kind == 7) return errors::Is(r.error(), context::ErrCanceled);
      if (kind == 6) return errors::Is(r.error(), context::ErrDeadlineExceeded);
      if (kind == 8) return errors::Is(r.error(), ErrReadBody);
      return false;
    }
    return (kind == 0 || kind == 2) ? r->status_code == 200 : kind == 1 && r->status_code == 404;
  };
  for (std::size_t i = 0; i < kRounds * kKinds; ++i) {
    ASSERT_EQ(results.Calls(i), 1) << i;
    EXPECT_TRUE(ended_as(*results[i], i % kKinds))
        << i << ": " << (results[i]->has_value() ? (*results[i])->status : results[i]->error().Text());
  }
}

// Destroying the fetcher ends its transfers in flight with ErrClosed, at
// once.
TEST_F(AsyncTest, DestructionEndsTransfersInFlight) {
  server_.Set("/hang", fakes::Answer::NeverAnswer());
  Results results(2);
  {
    CurlHttpFetcher fetcher;
    fetcher.GetAsync(context::Context::Background(), server_.URL("/hang"), Options{}, results.For(0));
    fetcher.PostAsync(context::Context::Background(), server_.URL("/hang"), "a=1", Options{}, results.For(1));
    ASSERT_TRUE(server_.WaitForRequests(2));
  }
  ASSERT_TRUE(results.WaitAll(0ms));
  ASSERT_FALSE(results[0]->has_value());
  EXPECT_EQ(results[0]->error().Text(), "Get \"" + server_.URL("/hang") + "\": http client closed");
  EXPECT_TRUE(errors::Is(results[0]->error(), ErrClosed));
  ASSERT_FALSE(results[1]->has_value());
  EXPECT_EQ(results[1]->error().Text(), "Post \"" + server_.URL("/hang") + "\": http client closed");
}

// Completions run on the fetcher's one event-loop thread, not the caller's.
TEST_F(AsyncTest, CompletionsRunOnTheEventLoopThread) {
  server_.Set("/ok", fakes::Answer::Text(200, "OK", "fine"));
  CurlHttpFetcher fetcher;
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::latch all(8);
  for (int i = 0; i < 8; ++i) {
    fetcher.GetAsync(context::Context::Background(), server_.URL("/ok"), Options{}, [&](errors::Result<Response> r) {
      EXPECT_TRUE(r.has_value());
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
      }
      all.count_down();
    });
  }
  all.wait();
  std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 8u);
  for (const auto& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads[0]);
  }
}

// What a completion may do on the event-loop thread: start the next request,
// make a blocking one (run there and then), or drop the last reference to
// the fetcher.
TEST_F(AsyncTest, CompletionsMayUseTheFetcher) {
  server_.Set("/a", fakes::Answer::Text(200, "OK", "first"));
  server_.Set("/b", fakes::Answer::Text(200, "OK", "second"));
  server_.Set("/c", fakes::Answer::Text(201, "Created", "third"));
  auto fetcher = std::make_shared<CurlHttpFetcher>();
  std::promise<std::vector<std::string>> bodies;
  auto got = bodies.get_future();
  fetcher->GetAsync(context::Context::Background(), server_.URL("/a"), Options{},
                    [&, f = fetcher](errors::Result<Response> first) mutable {
                      auto second = f->Get(context::Context::Background(), server_.URL("/b"), Options{});
                      CurlHttpFetcher* raw = f.get();
                      raw->PostAsync(context::Context::Background(), server_.URL("/c"), "x", Options{},
                                     [&, first = std::move(first), second = std::move(second),
                                      f = std::move(f)](errors::Result<Response> third) mutable {
                                       std::vector<std::string> all;
                                       for (const auto* r : {&first, &second, &third})
                                         all.push_back(r->has_value() ? (*r)->body : r->error().Text());
                                       // The last reference to the fetcher goes with this callback, on its own thread.
                                       f.reset();
                                       bodies.set_value(std::move(all));
                                     });
                    });
  const int with_loop = ThreadCount();  // the loop's thread has started
  fetcher.reset();
  EXPECT_THAT(got.get(), ::testing::ElementsAre("first", "second", "third"));
  // The loop's thread ends by itself.
  for (int i = 0; i < 1000 && ThreadCount() >= with_loop; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LT(ThreadCount(), with_loop);
}

// The blocking calls give what the asynchronous ones give, error texts included.
TEST_F(AsyncTest, BlockingAndAsynchronousCallsAgree) {
  fakes::Answer redirect = fakes::Answer::Text(302, "Found", "moved");
  redirect.headers.emplace_back("Location", "/ok");
  server_.Set("/ok", fakes::Answer::Text(200, "OK", "fine"));
  server_.Set("/redirect", redirect);
  server_.Set("/teapot", fakes::Answer::Text(418, "", "short and stout"));
  fakes::Answer cut = fakes::Answer::Text(200, "OK", "0123456789");
  cut.mode = fakes::Answer::Mode::kCloseMidBody;
  server_.Set("/cut", cut);
  server_.Set("/big", fakes::Answer::Text(200, "OK", std::string(kDefaultMaxBodyBytes + 1, 'x')));
  CurlHttpFetcher fetcher;
  const auto describe = [](const errors::Result<Response>& r) {
    if (!r) return "error: " + r.error().Text() + (errors::Is(r.error(), ErrReadBody) ? " [body]" : "");
    return r->status + " " + r->body + " " + std::string(r->Header("location").value_or("-"));
  };
  for (const std::string path : {"/ok", "/redirect", "/teapot", "/cut", "/big", "/unrouted"}) {
    for (const bool post : {false, true}) {
      SCOPED_TRACE(path + (post ? " POST" : " GET"));
      const auto bg = context::Context::Background();
      const auto blocking =
          post ? fetcher.Post(bg, server_.URL(path), "a=1", Options{}) : fetcher.Get(bg, server_.URL(path), Options{});
      Results results(1);
      if (post) {
        fetcher.PostAsync(bg, server_.URL(path), "a=1", Options{}, results.For(0));
      } else {
        fetcher.GetAsync(bg, server_.URL(path), Options{}, results.For(0));
      }
      ASSERT_TRUE(results.WaitAll());
      EXPECT_EQ(describe(*results[0]), describe(blocking));
    }
  }
}

// The base class's asynchronous calls answer inline through the blocking
// ones, so fetchers written for the blocking interface serve both.
class CountingFetcher : public HttpFetcher {
 public:
  errors::Result<Response> Get(const context::Context&, std::string url, const Options&) override {
    ++gets;
    Response r;
    r.status_code = 200;
    r.body = url;
    return r;
  }
  int gets = 0;
};

TEST(HttpFetcherDefaults, AsyncCallsAnswerInlineThroughTheBlockingOnes) {
  CountingFetcher fetcher;
  std::optional<errors::Result<Response>> got;
  fetcher.GetAsync(context::Context::Background(), "https://op/x", Options{},
                   [&](errors::Result<Response> r) { got.emplace(std::move(r)); });
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->body, "https://op/x");
  EXPECT_EQ(fetcher.gets, 1);

  got.reset();
  fetcher.PostAsync(context::Context::Background(), "https://op/token", "a=1", Options{},
                    [&](errors::Result<Response> r) { got.emplace(std::move(r)); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Text(), "Post \"https://op/token\": POST is not supported by this fetcher");
}

// A minimal eager coroutine type of the test's own: the adapters depend on
// no particular task type.
struct Eager {
  struct promise_type {
    Eager get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// Where a test coroutine got to.
struct Outcome {
  std::optional<errors::Result<Response>> result;
  std::thread::id resumed_on;
  std::latch finished{1};
};

Eager AwaitOne(HttpFetcher& fetcher, std::string url, std::optional<std::string> body, Outcome& out) {
  // One co_await per statement: g++ 12 mishandles co_await inside a
  // conditional expression.
  if (body) {
    out.result.emplace(co_await AwaitPost(fetcher, context::Context::Background(), std::move(url), *body));
  } else {
    out.result.emplace(co_await AwaitGet(fetcher, context::Context::Background(), std::move(url)));
  }
  out.resumed_on = std::this_thread::get_id();
  out.finished.count_down();
}

TEST_F(AsyncTest, AdaptersResumeOnTheEventLoopWithTheResult) {
  server_.Set("/ok", fakes::Answer::Text(200, "OK", "fine"));
  server_.Set("/token", fakes::Answer::Json(R"({"t":1})"));
  CurlHttpFetcher fetcher;
  Outcome get;
  AwaitOne(fetcher, server_.URL("/ok"), std::nullopt, get);
  Outcome post;
  AwaitOne(fetcher, server_.URL("/token"), "code=x", post);
  get.finished.wait();
  post.finished.wait();
  ASSERT_TRUE(get.result->has_value()) << get.result->error().Text();
  EXPECT_EQ((*get.result)->body, "fine");
  EXPECT_NE(get.resumed_on, std::this_thread::get_id());
  ASSERT_TRUE(post.result->has_value()) << post.result->error().Text();
  EXPECT_EQ((*post.result)->body, R"({"t":1})");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method == "POST" ? requests[0].body : requests[1].body, "code=x");
}

TEST(Adapters, InlineCompletionDoesNotSuspend) {
  CountingFetcher fetcher;
  Outcome out;
  AwaitOne(fetcher, "https://op/x", std::nullopt, out);
  // Finished before AwaitOne returned, on this thread.
  ASSERT_TRUE(out.finished.try_wait());
  EXPECT_EQ(out.resumed_on, std::this_thread::get_id());
  ASSERT_TRUE(out.result->has_value());
  EXPECT_EQ((*out.result)->body, "https://op/x");
}

// Completes every request on a thread of its own, as soon as it can: the
// completion races with the awaiting coroutine's suspension.
class RacingFetcher : public HttpFetcher {
 public:
  ~RacingFetcher() override {
    for (auto& t : threads_) t.join();
  }
  errors::Result<Response> Get(const context::Context&, std::string, const Options&) override {
    return errors::Fail(errors::New("not used"));
  }
  void GetAsync(const context::Context&, std::string url, Options, Callback done) override {
    threads_.emplace_back([url = std::move(url), done = std::move(done)]() mutable {
      Response r;
      r.body = url;
      done(std::move(r));
    });
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(Adapters, CompletionRacingTheSuspensionResumesOnce) {
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<Outcome>> outs;
  {
    RacingFetcher fetcher;
    for (int i = 0; i < kRounds; ++i) {
      outs.push_back(std::make_unique<Outcome>());
      AwaitOne(fetcher, "u" + std::to_string(i), std::nullopt, *outs.back());
    }
    for (auto& out : outs) out->finished.wait();
  }
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(outs[i]->result->has_value());
    EXPECT_EQ((*outs[i]->result)->body, "u" + std::to_string(i));
  }
}

}  // namespace
}  // namespace httpclient
