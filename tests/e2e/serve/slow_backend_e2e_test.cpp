// One slow backend never stalls the rest: with a backend whose token
// endpoint accepts and never answers, its callbacks wait without holding a
// worker, each ends with the client's temporarily_unavailable redirect 10 s
// after its arrival, beyond login.backend_concurrency they end at once, and
// the other backend's logins and the health check go on meanwhile.

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/serve/login_harness.hpp"

namespace serve_e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSlow[] = "slow";
constexpr char kSlowClientID[] = "cid-slow";

class SlowBackendTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fakes::OIDCBackendOptions options;
    options.client_id = kSlowClientID;
    options.client_secret = "slow-secret";
    options.redirect_uri = issuer_ + "/callback";
    slow_ = std::make_unique<fakes::OIDCBackend>(options);
    // Accepts the code exchange, then never answers.
    slow_->Server().Set("/token", fakes::Answer::NeverAnswer());
    ASSERT_NO_FATAL_FAILURE(AddBackend(kSlow, slow_->Issuer(), kSlowClientID));
  }

  // A callback of the slow backend, sent and not yet answered.
  struct Hung {
    std::string state;  // the client's
    RawConn conn;
    Clock::time_point sent;
  };

  // Starts `n` logins at the slow backend, then sends their callbacks
  // together; none is read.
  std::vector<Hung> HangCallbacks(int n, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<std::string>>> ready;  // target, cookies
    std::vector<std::string> states;
    for (int i = 0; i < n; ++i) {
      CookieJar jar;
      const std::string state = prefix + std::to_string(i);
      auto authorize = Get("/authorize?" + AuthorizeQuery(state, kSlow));
      if (!authorize || authorize->code != 302) {
        ADD_FAILURE() << "authorize " << i << ": " << (authorize ? authorize->raw : "no answer");
        return {};
      }
      jar.Take(*authorize);
      auto back = slow_->LoginRedirect(authorize->header.Get("Location"));
      if (!back) return {};
      ready.emplace_back(Target(*back), jar.Header());
      states.push_back(state);
    }
    std::vector<Hung> hung;
    for (int i = 0; i < n; ++i) {
      Hung h{states[i], RawConn::TCP(port_), Clock::now()};
      EXPECT_TRUE(h.conn.ok() && h.conn.Send(Request("GET", ready[i].first, ready[i].second))) << i;
      hung.push_back(std::move(h));
    }
    return hung;
  }

  // Waits (bounded) until the slow backend has read `n` code exchanges.
  bool TokenRequestsReach(std::size_t n) {
    return WaitUntil(
        [&] {
          std::size_t tokens = 0;
          for (const auto& r : slow_->Requests()) tokens += r.target == "/token" ? 1 : 0;
          return tokens >= n;
        },
        std::chrono::seconds(20));
  }

  // Whether an answer is waiting on `h` within `wait`.
  static bool Readable(const Hung& h, std::chrono::milliseconds wait) {
    pollfd p{.fd = h.conn.fd(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // Reads `h`'s answer, waiting at most until `bound` after it was sent,
  // and checks it is the client's temporarily_unavailable redirect.
  void ExpectUnavailable(Hung& h, std::chrono::seconds bound) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.sent + bound - Clock::now());
    ASSERT_TRUE(Readable(h, std::max(left, std::chrono::milliseconds(1))))
        << "callback " << h.state << " not answered within " << bound.count() << " s";
    auto r = h.conn.ReadResponse();
    ASSERT_TRUE(r) << h.state;
    EXPECT_LE(Clock::now() - h.sent, bound) << h.state;
    ASSERT_EQ(r->code, 302) << r->raw;
    const std::string location = r->header.Get("Location");
    EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
    const http::Values answer = QueryOf(location);
    EXPECT_EQ(answer.Get("error"), "temporarily_unavailable") << location;
    EXPECT_EQ(answer.Get("state"), h.state) << location;
    EXPECT_EQ(answer.Get("iss"), issuer_) << location;
    EXPECT_TRUE(answer.Get("code").empty()) << location;
  }

  // The time one request takes, or an hour when it fails.
  template <class Request>
  Clock::duration Timed(Request request) {
    const auto start = Clock::now();
    auto r = request();
    if (!r || r->code >= 500) return std::chrono::hours(1);
    return Clock::now() - start;
  }

  std::unique_ptr<fakes::OIDCBackend> slow_;
};

TEST_F(SlowBackendTest, TwoHundredHungCallbacksStallNeitherTheOtherBackendNorTheHealthCheck) {
  constexpr int kHung = 200;
  env_["HEARTHBRAIDGATE_LOGIN_BACKEND_CONCURRENCY"] = "1000";  // every one of them asks the slow backend
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<Hung> hung = HangCallbacks(kHung, "hung-");
  ASSERT_EQ(hung.size(), static_cast<std::size_t>(kHung));
  ASSERT_TRUE(TokenRequestsReach(kHung)) << "the slow backend did not get every code exchange";
  // Generous bounds: what is measured is that nothing waits for the hung
  // exchanges (a worker held by each would keep these 10 s or more).
  constexpr auto kQuick = std::chrono::seconds(2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(Timed([&] { return Get("/healthz"); }), kQuick);
    EXPECT_LT(Timed([&] { return Get("/authorize?" + AuthorizeQuery("other-" + std::to_string(i))); }), kQuick);
  }
  auto done = SignIn();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->code, 302) << done->raw << ServeOut();
  EXPECT_FALSE(QueryOf(done->header.Get("Location")).Get("code").empty()) << done->header.Get("Location");

  // Each hung callback ends 10 s after its arrival (12 s is a generous bound).
  for (Hung& h : hung) ASSERT_NO_FATAL_FAILURE(ExpectUnavailable(h, std::chrono::seconds(15)));
  EXPECT_TRUE(WaitForOutput("backend slow did not answer within 10s of the callback's arrival"));
  EXPECT_EQ(One("SELECT count(*) FROM login_request WHERE status = 3"), std::to_string(kHung))
      << "every refused login ended";
}

TEST_F(SlowBackendTest, BeyondTheBackendsConcurrencyALoginEndsAtOnce) {
  env_["HEARTHBRAIDGATE_LOGIN_BACKEND_CONCURRENCY"] = "2";
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<Hung> first = HangCallbacks(2, "first-");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(TokenRequestsReach(2));
  std::vector<Hung> third = HangCallbacks(1, "third-");
  ASSERT_EQ(third.size(), 1u);
  // At once: long before the first two's deadline.
  ASSERT_NO_FATAL_FAILURE(ExpectUnavailable(third[0], std::chrono::seconds(3)));
  EXPECT_FALSE(Readable(first[0], std::chrono::milliseconds(0))) << "the first two still wait for the backend";
  EXPECT_TRUE(WaitForOutput("backend slow is at its bound of code exchanges in flight (2)"));
  EXPECT_EQ(One("SELECT count(*) FROM login_request WHERE status = 3"), "1") << "the refused login ended";
  // The other backend has a bound of its own.
  auto done = SignIn();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 302) << done->raw;
  for (Hung& h : first) ASSERT_NO_FATAL_FAILURE(ExpectUnavailable(h, std::chrono::seconds(15)));
}

}  // namespace
}  // namespace serve_e2e
