// The completed login as the metrics listener counts it: a real `serve`
// with login.complete and METRICS_LISTEN, a fake backend, and the login
// callback's outcomes read back from a scrape.

#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e/serve/login_harness.hpp"

namespace serve_e2e {
namespace {

class LoginMetricsTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_["METRICS_LISTEN"] = "127.0.0.1:0";
  }

  void StartWithMetrics() {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::regex line("Metrics listening on host \"127\\.0\\.0\\.1:([0-9]+)\"");
    std::string out;  // what the match points into
    std::smatch m;
    ASSERT_TRUE(WaitUntil(
        [&] {
          out = ServeOut();
          return std::regex_search(out, m, line);
        },
        kStartDeadline))
        << ServeOut();
    metrics_port_ = std::stoi(m[1].str());
  }

  // "name{labels}" -> value of one scrape.
  std::map<std::string, double> Scrape() {
    std::map<std::string, double> out;
    RawConn c = RawConn::TCP(metrics_port_);
    if (!c.ok() || !c.Send(Request("GET", "/metrics"))) return out;
    auto r = c.ReadResponse();
    if (!r || r->code != 200) return out;
    std::size_t at = 0;
    while (at < r->body.size()) {
      std::size_t end = r->body.find('\n', at);
      if (end == std::string::npos) end = r->body.size();
      const std::string l = r->body.substr(at, end - at);
      at = end + 1;
      if (l.empty() || l[0] == '#') continue;
      const std::size_t space = l.rfind(' ');
      out[l.substr(0, space)] = std::stod(l.substr(space + 1));
    }
    return out;
  }

  int metrics_port_ = -1;
};

TEST_F(LoginMetricsTest, CountsFinishedAndRefusedLoginsByBackendAndReason) {
  ASSERT_NO_FATAL_FAILURE(StartWithMetrics());
  // Refused before any login is known: no state.
  auto incomplete = Get("/callback");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->code, 400);
  // A login of backend "corp": first from another browser, then finished.
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);
  auto stranger = Get(Target(*back));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->code, 400);
  auto done = Callback(*back, browser_.Header());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 302) << done->raw;
  // The same answer again: the finished login cleared the browser's flow
  // cookie, so it is refused as another browser's.
  auto again = Callback(*back, browser_.Header());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 400);

  auto samples = Scrape();
  const std::map<std::string, double> want = {
      {"hearthbraidgate_logins_completed_total{backend=\"corp\"}", 1},
      {"hearthbraidgate_logins_failed_total{backend=\"(unknown)\",reason=\"incomplete\"}", 1},
      {"hearthbraidgate_logins_failed_total{backend=\"corp\",reason=\"no_cookie\"}", 2},
      {"hearthbraidgate_logins_failed_total{backend=\"corp\",reason=\"already_handled\"}", 0},
      {"hearthbraidgate_logins_failed_total{backend=\"corp\",reason=\"exchange\"}", 0},
      {"hearthbraidgate_backend_token_exchange_duration_seconds_count{backend=\"corp\"}", 1},
      {"hearthbraidgate_authorization_requests_total{backend=\"corp\"}", 1},
      {"hearthbraidgate_http_requests_total{route=\"/callback\",status_class=\"3xx\"}", 1},
      {"hearthbraidgate_http_requests_total{route=\"/callback\",status_class=\"4xx\"}", 3},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(samples.contains(name)) << name;
    EXPECT_EQ(samples[name], value) << name;
  }
}

}  // namespace
}  // namespace serve_e2e
