/*
 * Checks the request metrics by sending requests through an instrumented multiplexer and searching
 * the registry's text exposition for exact sample lines. The fixture builds the multiplexer, then
 * the metrics with the same patterns, then the handler that joins the two; Serve pushes one
 * request through that handler. The two table tests build a fresh registry for each case, so a
 * count of 1 belongs to that case alone. The coroutine test holds a handler suspended and resumes
 * it by hand, and the status test calls Record directly, without a handler.
 */
#include "internal/metrics/requests.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"

namespace internal::metrics {
namespace {

using errors::testing::IsOk;
using ::testing::HasSubstr;

// Fills both forms of the target, the raw text and the parsed URL. value() needs a parse that
// succeeded, so a target passed here must be well formed; "*" is accepted too.
http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.request_uri = target;
  r.url = http::ParseRequestURI(target, false).value();
  return r;
}

http::HandlerPtr Answer(int status) {
  return http::MakeHandler([status](http::ResponseWriter& w, http::Request&) {
    if (status != 0) w.WriteHeader(status);
  });
}

class RequestMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_ = std::make_shared<http::ServeMux>();
    ASSERT_THAT(mux_->Handle("/static/", Answer(200)), IsOk());
    ASSERT_THAT(mux_->Handle("/callback", Answer(302)), IsOk());
    // Stands for the provider below "/": the path alone decides between throwing, writing nothing,
    // 302 and 404. "/healthz" ends in the 404 branch and still has a route of its own, because the
    // label comes from the path and not from the answer.
    ASSERT_THAT(mux_->Handle("/", http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                               if (r.url.path == "/boom") throw std::runtime_error("boom");
                               if (r.url.path == "/silent") return;
                               w.WriteHeader(r.url.path == "/authorize" ? 302 : 404);
                             })),
                IsOk());
    // The patterns repeat the three registered above, as Instrument requires. The two exact paths
    // have no pattern in the multiplexer; "/" serves them.
    auto m = RequestMetrics::New(registry_, {"/static/", "/callback", "/"}, {"/authorize", "/healthz"});
    ASSERT_THAT(m, IsOk());
    metrics_ = *m;
    handler_ = Instrument(mux_, metrics_);
  }

  // Returns the recorded status, which is 0 when the handler wrote nothing. An exception from the
  // handler passes through to the caller.
  int Serve(const std::string& method, const std::string& target) {
    http::testing::ResponseRecorder w;
    auto r = MakeRequest(method, target);
    handler_->ServeHTTP(w, r);
    return w.Code();
  }

  ::metrics::Registry registry_;
  std::shared_ptr<http::ServeMux> mux_;
  std::shared_ptr<RequestMetrics> metrics_;
  http::HandlerPtr handler_;
};

TEST_F(RequestMetricsTest, LabelsByPatternOrProviderPathNeverByRawPath) {
  struct Case {
    const char* target;
    int code;  // what the client gets, as without the metrics
    const char* route;
    const char* status_class;
  };
  // The route follows the path as sent, while the code follows what the multiplexer did with it.
  // "/a/../static/x" is answered with a redirect to "/static/x", but as sent it starts with no
  // longer pattern than "/", so it counts as route "/" and class 3xx.
  const Case cases[] = {
      {"/static/css/main.css", 200, "/static/", "2xx"},
      {"/static/x?y=1", 200, "/static/", "2xx"},
      {"/static", 301, "/static/", "3xx"},  // the multiplexer's redirect to the subtree
      {"/callback?state=s", 302, "/callback", "3xx"},
      {"/authorize?client_id=a", 302, "/authorize", "3xx"},
      {"/healthz", 404, "/healthz", "4xx"},
      {"/", 404, "/", "4xx"},
      {"/no/such/page-12345", 404, "/", "4xx"},
      {"/a/../authorize", 301, "/", "3xx"},  // redirected to the clean path, under "/"
      {"/a/../static/x", 301, "/", "3xx"},   // counted under the pattern of the path as sent
      {"/silent", 0, "/", "2xx"},            // nothing written: the server answers 200
      {"*", 400, "none", "4xx"},             // answered by the multiplexer itself
  };
  for (const Case& c : cases) {
    ::metrics::Registry fresh;
    auto m = RequestMetrics::New(fresh, {"/static/", "/callback", "/"}, {"/authorize", "/healthz"});
    ASSERT_THAT(m, IsOk());
    // Only the metrics are replaced; the multiplexer with its handlers serves all the cases.
    handler_ = Instrument(mux_, *m);
    EXPECT_EQ(Serve("GET", c.target), c.code) << c.target;
    // The line break after the value matters: without it, " 1" would also match a count of 10 or
    // 12.
    const std::string want = std::string("hearthbraidgate_http_requests_total{route=\"") + c.route +
                             "\",status_class=\"" + c.status_class + "\"} 1\n";
    const std::string text = fresh.Expose();
    EXPECT_THAT(text, HasSubstr(want)) << c.target;
    // Durations are kept by route only, so this line carries no status class.
    EXPECT_THAT(text, HasSubstr(std::string("hearthbraidgate_http_request_duration_seconds_count{route=\"") + c.route +
                                "\"} 1\n"))
        << c.target;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("page-12345")));
  }
}

// Fifty different paths fall under "/" and get 404, so one existing sample rises to 50. An equal
// number of lines before and after shows that series exist from the start, those still at zero
// included, and that serving adds none.
TEST_F(RequestMetricsTest, SeriesAreFixedWhenBuilt) {
  const std::string before = registry_.Expose();
  for (int i = 0; i < 50; ++i) (void)Serve("GET", "/random-" + std::to_string(i));
  const std::string after = registry_.Expose();
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(before), lines(after));
  EXPECT_THAT(after, HasSubstr("hearthbraidgate_http_requests_total{route=\"/\",status_class=\"4xx\"} 50\n"));
}

// The handler throws before it writes a status, so the 5xx class comes from the exception itself.
// The exception must still reach the caller, and the gauge must come down on that way out too.
TEST_F(RequestMetricsTest, CountsAThrowingHandlerAs5xxAndLeavesNothingInFlight) {
  EXPECT_THROW((void)Serve("GET", "/boom"), std::runtime_error);
  EXPECT_THAT(registry_.Expose(),
              HasSubstr("hearthbraidgate_http_requests_total{route=\"/\",status_class=\"5xx\"} 1\n"));
  EXPECT_EQ(metrics_->InFlight().Value(), 0);
}

TEST_F(RequestMetricsTest, CountsRequestsInFlight) {
  // Starts at -1 so that a handler that never ran can be told from one that saw 0. The gauge has
  // to be raised before the handler is called for it to read 1 here.
  std::int64_t seen = -1;
  ASSERT_THAT(mux_->Handle("/probe", http::MakeHandler([&](http::ResponseWriter&, http::Request&) {
                             seen = metrics_->InFlight().Value();
                           })),
              IsOk());
  (void)Serve("GET", "/probe");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(metrics_->InFlight().Value(), 0);
}

TEST_F(RequestMetricsTest, AnswersNonBlockingAsTheMultiplexerDoes) {
  auto mux = std::make_shared<http::ServeMux>();
  http::RouteOptions cheap;
  cheap.non_blocking = true;
  ASSERT_THAT(mux->Handle("/cheap", Answer(200), cheap), IsOk());
  ASSERT_THAT(mux->Handle("/slow", Answer(200)), IsOk());
  const auto handler = Instrument(mux, metrics_);
  // Compares the wrapper with the bare multiplexer, also for a target without a pattern and for
  // one whose path is not clean. Nothing is served here; only the question is asked.
  for (const char* target : {"/cheap", "/slow", "/missing", "/cheap/../slow"}) {
    const auto r = MakeRequest("GET", target);
    EXPECT_EQ(handler->NonBlocking(r), mux->NonBlocking(r)) << target;
  }
  // Fixed expectations, since the comparison above would also hold if both sides gave one answer
  // to everything.
  EXPECT_TRUE(handler->NonBlocking(MakeRequest("GET", "/cheap")));
  EXPECT_FALSE(handler->NonBlocking(MakeRequest("GET", "/slow")));
}

TEST_F(RequestMetricsTest, RecordsAHandlerCoroutineWhenItFinishes) {
  auto waits = std::make_shared<http::testing::SuspendingHandler>([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.raw_query == "throw") throw std::runtime_error("late");
    w.WriteHeader(302);
  });
  auto mux = std::make_shared<http::ServeMux>();
  ASSERT_THAT(mux->Handle("/callback", waits), IsOk());
  ASSERT_THAT(mux->Handle("/", Answer(200)), IsOk());
  const auto handler = Instrument(mux, metrics_);
  // The answer depends on the handler behind the pattern: "/callback" may suspend, while "/other"
  // falls to the plain handler under "/".
  EXPECT_TRUE(handler->MaySuspend(MakeRequest("GET", "/callback")));
  EXPECT_FALSE(handler->MaySuspend(MakeRequest("GET", "/other")));

  for (const char* target : {"/callback", "/callback?throw"}) {
    SCOPED_TRACE(target);
    // The recorder and the request are declared before the runner because the coroutine holds
    // references to both while it is suspended.
    http::testing::ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    http::testing::TaskRunner run(handler->ServeHTTPAsync(w, r));
    run.Start();
    EXPECT_FALSE(run.Finished());
    // A suspended request is still in flight; recording when the call first returns, instead of
    // when the coroutine finishes, would show 0 here.
    EXPECT_EQ(metrics_->InFlight().Value(), 1);
    waits->ResumeAll();
    ASSERT_TRUE(run.Finished());
    EXPECT_EQ(metrics_->InFlight().Value(), 0);
    EXPECT_EQ(run.Error() != nullptr, std::string(target).ends_with("throw"));
  }
  // Both targets share the route "/callback", as the query is not part of it: the plain one adds
  // the 3xx, the throwing one the 5xx.
  const std::string exposed = registry_.Expose();
  EXPECT_THAT(exposed, HasSubstr("hearthbraidgate_http_requests_total{route=\"/callback\",status_class=\"3xx\"} 1\n"));
  EXPECT_THAT(exposed, HasSubstr("hearthbraidgate_http_requests_total{route=\"/callback\",status_class=\"5xx\"} 1\n"));
}

TEST(RequestMetricsStatus, ClassesEveryStatus) {
  struct Case {
    int status;
    const char* status_class;
  };
  // Covers both edges of the 5xx range, 500 and 599, and values outside 100 to 599: 600 and 42
  // both land in "other".
  for (const Case& c : {Case{100, "1xx"}, Case{204, "2xx"}, Case{299, "2xx"}, Case{308, "3xx"}, Case{499, "4xx"},
                        Case{500, "5xx"}, Case{599, "5xx"}, Case{600, "other"}, Case{42, "other"}}) {
    ::metrics::Registry r;
    auto m = RequestMetrics::New(r, {"/"}, {});
    ASSERT_THAT(m, IsOk());
    RequestMetrics::Record((*m)->Find(MakeRequest("GET", "/x")), c.status, std::chrono::milliseconds(1));
    EXPECT_THAT(r.Expose(), HasSubstr(std::string("hearthbraidgate_http_requests_total{route=\"/\",status_class=\"") +
                                      c.status_class + "\"} 1\n"))
        << c.status;
  }
}

}  // namespace
}  // namespace internal::metrics
