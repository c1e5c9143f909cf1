/*
 * Checks CurlHttpFetcher end to end against a local fake server, and the HttpFetcher defaults and
 * status phrases without one. A fixture test sets the server's answer for a path, sends a request
 * through the shared fetcher, then compares the result with what came back and, where it matters,
 * with the requests the server recorded. Many cases run once as a GET and once as a POST, since
 * both share one transfer path. Expected failure texts include libcurl's own wording, so a change
 * of libcurl can break them without any change in the fetcher.
 */
#include "httpclient/httpclient.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"

namespace httpclient {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

using namespace std::chrono_literals;

// The tests talk to 127.0.0.1 only; a proxy set in the developer's environment
// must not get in between.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first fixture exists, so none of the suite's fetcher threads can
  // read the environment while it changes. The variables stay unset for the rest of the process.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
  }

  [[nodiscard]] errors::Result<Response> Get(const std::string& path, Options options = {}) {
    return fetcher_.Get(context::Context::Background(), server_.URL(path), options);
  }

  // GET, or POST with a small form body, so that one case checks both.
  [[nodiscard]] errors::Result<Response> Fetch(bool post, const context::Context& ctx, const std::string& url,
                                               const Options& options) {
    if (post) return fetcher_.Post(ctx, url, "a=1", options);
    return fetcher_.Get(ctx, url, options);
  }

  // Declared before the fetcher, so destroyed after it: the fetcher's destructor joins its event
  // loop while the server is still there. GoogleTest builds a new fixture for each test, so
  // recorded requests and kept connections don't carry over from one test to the next.
  fakes::HttpServer server_;
  CurlHttpFetcher fetcher_;
};

TEST_F(HttpClientTest, OkAnswerCarriesStatusHeadersAndBody) {
  fakes::Answer answer = fakes::Answer::Json(R"({"a":1})");
  // The blanks around the value are not part of it in HTTP; the lookup below expects them trimmed
  // and the one between the words kept.
  answer.headers.emplace_back("X-Thing", "  spaced value ");
  server_.Set("/x", answer);

  const auto res = Get("/x?q=1");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->body, R"({"a":1})");
  EXPECT_EQ(res->Header("x-thing"), "spaced value");
  EXPECT_EQ(res->Header("content-type"), "application/json");
  EXPECT_EQ(res->Header("missing"), std::nullopt);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/x?q=1");
}

TEST_F(HttpClientTest, SendsRequestHeaders) {
  server_.Set("/h", fakes::Answer::Text(200, "OK", ""));
  Options options;
  // libcurl reads a header line with nothing after the colon as an order to leave that header out,
  // and sends an empty one only when it is written with a semicolon. This entry catches a plain
  // "name: value" join that would lose it.
  options.headers = {{"Accept", "application/json"}, {"X-Empty", ""}};
  ASSERT_TRUE(Get("/h", options).has_value());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> wanted;
  // The client adds headers of its own, such as Host, so only the two asked for are compared.
  // ElementsAre also checks that they arrive in the order given.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Accept" || name == "X-Empty") wanted.emplace_back(name, value);
  }
  EXPECT_THAT(wanted, ElementsAre(Pair("Accept", "application/json"), Pair("X-Empty", "")));
}

TEST_F(HttpClientTest, StatusTextComesFromTheStatusLine) {
  struct Case {
    int status;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {404, "Not Found", "404 Not Found"},
      {404, "", "404 Not Found"},                     // no phrase sent: the standard one
      {503, "Down For Lunch", "503 Down For Lunch"},  // the server's own phrase wins
      {299, "", "299"},                               // unknown code, no phrase
      {200, "Fine Thanks", "200 Fine Thanks"},
  };
  for (const Case& c : cases) {
    server_.Set("/s", fakes::Answer::Text(c.status, c.reason, "body text"));
    const auto res = Get("/s");
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status_code, c.status);
    EXPECT_EQ(res->status, c.want);
    EXPECT_EQ(res->body, "body text");
  }
}

TEST_F(HttpClientTest, FollowsRedirects) {
  fakes::Answer redirect = fakes::Answer::Text(302, "Found", "moved");
  redirect.headers.emplace_back("Location", "/final");
  server_.Set("/start", redirect);
  server_.Set("/final", fakes::Answer::Text(200, "OK", "here"));
  const auto res = Get("/start");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->body, "here");
  // The redirect's headers pass through the same transfer, so they have to be dropped when the
  // next answer begins.
  EXPECT_EQ(res->Header("Location"), std::nullopt);  // headers of the final answer only
}

TEST_F(HttpClientTest, ConnectionRefused) {
  const fakes::RefusingPort port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port.Port()) + "/x";
  for (const bool post : {false, true}) {
    const auto res = Fetch(post, context::Context::Background(), url, Options{});
    ASSERT_FALSE(res.has_value());
    // MatchesRegex has to match the whole text. The URL goes into the pattern unescaped, which
    // works because its dots, as wildcards, also match themselves. The elapsed milliseconds vary
    // from run to run and are left open.
    EXPECT_THAT(res.error().Text(),
                MatchesRegex(std::string(post ? "Post" : "Get") + " \"" + url +
                             "\": Couldn't connect to server: Failed to connect to 127\\.0\\.0\\.1 port " +
                             std::to_string(port.Port()) + " after [0-9]+ ms: Couldn't connect to server"));
    EXPECT_FALSE(errors::Is(res.error(), ErrReadBody));
  }
}

TEST_F(HttpClientTest, UnsupportedSchemeIsRefused) {
  const auto res = fetcher_.Get(context::Context::Background(), "file:///etc/passwd", Options{});
  ASSERT_FALSE(res.has_value());
  // Only the start is fixed, because the detail libcurl adds after the general reason is not the
  // same in every build.
  EXPECT_THAT(res.error().Text(), MatchesRegex("Get \"file:///etc/passwd\": Unsupported protocol.*"));
}

TEST_F(HttpClientTest, TimeOutBeforeAnyAnswer) {
  server_.Set("/slow", fakes::Answer::NeverAnswer());
  Options options;
  options.timeout = 100ms;
  for (const bool post : {false, true}) {
    const auto res = Fetch(post, context::Context::Background(), server_.URL("/slow"), options);
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Text(), MatchesRegex(std::string(post ? "Post" : "Get") + " \"" + server_.URL("/slow") +
                                                 "\": Timeout was reached: Operation timed out after [0-9]+ "
                                                 "milliseconds with 0 bytes received"));
    // No status line or headers came before the time-out, so this must not count as a body
    // failure, although the same time-out after the headers does.
    EXPECT_FALSE(errors::Is(res.error(), ErrReadBody));
  }
}

TEST_F(HttpClientTest, FailuresWhileReadingTheBodyAreMarked) {
  struct Case {
    fakes::Answer::Mode mode;
    std::string want_regex;
  };
  // The body is 10 bytes long. In the first case none of it arrives before the time-out, hence "0
  // out of 10"; in the second the connection closes after 5, leaving 5 to read.
  const Case cases[] = {
      {fakes::Answer::Mode::kHangAfterHeaders,
       ".*: Timeout was reached: Operation timed out after [0-9]+ milliseconds with 0 out of 10 bytes received"},
      {fakes::Answer::Mode::kCloseMidBody,
       ".*: Transferred a partial file: transfer closed with 5 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    for (const bool post : {false, true}) {
      fakes::Answer answer = fakes::Answer::Text(200, "OK", "0123456789");
      answer.mode = c.mode;
      server_.Set("/b", answer);
      Options options;
      // Ends the hanging case, which would otherwise wait for the default 30 seconds. The other
      // case fails by itself when the connection closes.
      options.timeout = 200ms;
      const auto res = Fetch(post, context::Context::Background(), server_.URL("/b"), options);
      ASSERT_FALSE(res.has_value());
      EXPECT_THAT(res.error().Text(),
                  MatchesRegex(std::string(post ? "Post" : "Get") + " \"" + server_.URL("/b") + "\"" + c.want_regex));
      EXPECT_TRUE(errors::Is(res.error(), ErrReadBody));
    }
  }
}

TEST_F(HttpClientTest, BodyCap) {
  struct Case {
    std::size_t max;
    std::size_t size;
    bool content_length;
    bool ok;
  };
  // The cap is inclusive: with a cap of 16, a body of 16 bytes passes and one of 17 fails, whether
  // or not its length was announced. A cap of 0 accepts an empty body, and the last two rows
  // repeat the boundary at the default cap.
  const Case cases[] = {
      {16, 16, true, true},
      {16, 17, true, false},
      {16, 16, false, true},
      {16, 17, false, false},  // no Content-Length: stopped while streaming
      {0, 0, true, true},
      {kDefaultMaxBodyBytes, kDefaultMaxBodyBytes, true, true},
      {kDefaultMaxBodyBytes, kDefaultMaxBodyBytes + 1, false, false},
  };
  for (const Case& c : cases) {
    for (const bool post : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.max << " " << c.size << " " << c.content_length << " " << post);
      fakes::Answer answer = fakes::Answer::Text(200, "OK", std::string(c.size, 'x'));
      answer.content_length = c.content_length;
      server_.Set("/big", answer);
      Options options;
      options.max_body_bytes = c.max;
      const auto res = Fetch(post, context::Context::Background(), server_.URL("/big"), options);
      if (c.ok) {
        ASSERT_TRUE(res.has_value()) << res.error().Text();
        EXPECT_EQ(res->body.size(), c.size);
      } else {
        ASSERT_FALSE(res.has_value());
        // The whole text is compared: unlike a transport failure, this error has no method and URL
        // in front.
        EXPECT_EQ(res.error().Text(), "response body exceeds " + std::to_string(c.max) + " bytes");
        EXPECT_TRUE(errors::Is(res.error(), ErrReadBody));
      }
    }
  }
}

TEST_F(HttpClientTest, DefaultCapIsOneMebibyte) {
  server_.Set("/big", fakes::Answer::Text(200, "OK", std::string(kDefaultMaxBodyBytes + 1, 'x')));
  const auto res = Get("/big");
  ASSERT_FALSE(res.has_value());
  // The number is written out rather than taken from the constant, so that a change of the default
  // shows up here. The body sent is one byte longer, 1048577.
  EXPECT_EQ(res.error().Text(), "response body exceeds 1048576 bytes");
}

TEST_F(HttpClientTest, CancellationWhileWaiting) {
  server_.Set("/slow", fakes::Answer::NeverAnswer());
  for (const bool post : {false, true}) {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    // The server keeps its record across both rounds, so the count is taken before the request
    // starts: the canceller waits for request 1 in the GET round and for request 2 in the POST
    // round.
    const std::size_t seen = server_.Requests().size();
    std::thread canceller([&, cancel = cancel] {
      // Cancelling only once the server has the request makes sure a running transfer is
      // interrupted, not one refused at the start. The cancel call posts to the event loop, which
      // ends the job and wakes the blocked caller.
      server_.WaitForRequests(seen + 1);
      cancel();
    });
    Options options;
    options.timeout = 0ms;  // only the context ends this request
    const auto res = Fetch(post, ctx, server_.URL("/slow"), options);
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would end the process.
    canceller.join();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(),
              std::string(post ? "Post" : "Get") + " \"" + server_.URL("/slow") + "\": context canceled");
    EXPECT_TRUE(errors::Is(res.error(), context::ErrCanceled));
  }
}

TEST_F(HttpClientTest, ContextDoneBeforeTheRequest) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  const auto res = fetcher_.Get(ctx, server_.URL("/x"), Options{});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), context::ErrCanceled));
  // A request whose context is already done is turned away before its handle is added to libcurl,
  // so the server must see nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, ContextDeadline) {
  server_.Set("/slow", fakes::Answer::NeverAnswer());
  // Far shorter than the default 30-second time-out, so the context ends the request, and the text
  // must be the context's own error and not libcurl's "Timeout was reached".
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 50ms);
  const auto res = fetcher_.Get(ctx, server_.URL("/slow"), Options{});
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "Get \"" + server_.URL("/slow") + "\": context deadline exceeded");
  EXPECT_TRUE(errors::Is(res.error(), context::ErrDeadlineExceeded));
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneFetcher) {
  for (int i = 0; i < 8; ++i) {
    server_.Set("/p" + std::to_string(i), fakes::Answer::Text(200, "OK", "body " + std::to_string(i)));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads share one fetcher, and their first calls compete to start its event-loop
    // thread. Each thread asks for its own path, so an answer handed to the wrong caller fails the
    // body comparison. The workers only count; the check follows the joins and expects 8 x 5 = 40.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const auto res = Get("/p" + std::to_string(i));
        if (res && res->body == "body " + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClientTest, PostSendsBodyAndHeaders) {
  server_.Set("/token", fakes::Answer::Json(R"({"ok":true})"));
  Options options;
  options.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // Larger than one socket write, so the body goes out in pieces.
  const std::string body = "grant_type=authorization_code&code=" + std::string(200 << 10, 'c');
  const auto res = fetcher_.Post(context::Context::Background(), server_.URL("/token?x=1"), body, options);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->body, R"({"ok":true})");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/token?x=1");
  // Comparing the whole body, 35 + 204800 = 204835 bytes, would show a piece lost, repeated or out
  // of order between writes.
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
  // libcurl may announce a large POST with "Expect: 100-continue" and hold the body back until the
  // server replies or a delay passes; the fetcher must not send that header.
  EXPECT_EQ(requests[0].Header("Expect"), "");
}

TEST_F(HttpClientTest, PostWithEmptyBody) {
  server_.Set("/p", fakes::Answer::Text(204, "No Content", ""));
  const auto res = fetcher_.Post(context::Context::Background(), server_.URL("/p"), "", Options{});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 204);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  // An empty body still has to be announced as zero bytes, so that the server doesn't wait for
  // one.
  EXPECT_EQ(requests[0].Header("Content-Length"), "0");
}

TEST_F(HttpClientTest, PostDoesNotFollowRedirects) {
  // Clients that follow redirects commonly turn 301, 302 and 303 into a GET and repeat the POST
  // for 307 and 308, so both kinds are tried.
  for (const int status : {301, 302, 303, 307, 308}) {
    fakes::Answer redirect = fakes::Answer::Text(status, "", "moved");
    redirect.headers.emplace_back("Location", "/final");
    server_.Set("/start", redirect);
    server_.Set("/final", fakes::Answer::Text(200, "OK", "here"));
    const std::size_t seen = server_.Requests().size();
    const auto res = fetcher_.Post(context::Context::Background(), server_.URL("/start"), "a=1", Options{});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status_code, status);
    EXPECT_EQ(res->body, "moved");
    EXPECT_EQ(res->Header("Location"), "/final");
    const auto requests = server_.Requests();
    // Requests add up over the loop. Following the redirect would record a second one for this
    // round, with "/final" as its target.
    ASSERT_EQ(requests.size(), seen + 1) << status;
    EXPECT_EQ(requests.back().target, "/start");
  }
}

// A redirect answer whose body cannot be read is a body failure like any
// other: the redirect is the final answer of a POST.
TEST_F(HttpClientTest, PostRedirectCutShortIsABodyFailure) {
  fakes::Answer redirect = fakes::Answer::Text(302, "Found", "0123456789");
  redirect.headers.emplace_back("Location", "/final");
  // The status line and headers, Location included, arrive whole and the connection closes partway
  // through the body, which is what makes this a body failure.
  redirect.mode = fakes::Answer::Mode::kCloseMidBody;
  server_.Set("/start", redirect);
  const auto res = fetcher_.Post(context::Context::Background(), server_.URL("/start"), "a=1", Options{});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), ErrReadBody)) << res.error().Text();
}

TEST_F(HttpClientTest, ContextDoneBeforeThePost) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  const auto res = fetcher_.Post(ctx, server_.URL("/x"), "a=1", Options{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "Post \"" + server_.URL("/x") + "\": context canceled");
  EXPECT_TRUE(errors::Is(res.error(), context::ErrCanceled));
  EXPECT_TRUE(server_.Requests().empty());
}

// A fetcher written before POST existed still builds, and refuses POSTs.
class GetOnlyFetcher : public HttpFetcher {
 public:
  // Overrides nothing but Get, the one pure virtual member. Making Post pure virtual as well would
  // leave this class abstract and stop the test from compiling.
  errors::Result<Response> Get(const context::Context&, std::string, const Options&) override { return Response{}; }
};

TEST(HttpFetcher, PostIsRefusedByDefault) {
  GetOnlyFetcher fetcher;
  // Nothing is contacted: the default Post uses the URL only in its error text and ignores the
  // context, body and options.
  const auto res = fetcher.Post(context::Context::Background(), "https://op/token", "code=x", Options{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "Post \"https://op/token\": POST is not supported by this fetcher");
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  // A code without a standard phrase, or outside the HTTP range as in the next line, gives an
  // empty phrase and not an error. That is why a 299 sent without a phrase has the status "299"
  // alone.
  EXPECT_EQ(StatusText(599), "");
  EXPECT_EQ(StatusText(-1), "");
}

}  // namespace
}  // namespace httpclient
