// The metrics listener of a real `serve`: scraped after a short run of real
// traffic, the scrape checked by Prometheus's own parser and linter
// (`promtool check metrics`, from Debian's prometheus package; see
// scripts/bootstrap) and its counters against the requests sent; the two
// listeners kept apart; the setting's refusals.

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/serve/serve_harness.hpp"

namespace serve_e2e {
namespace {

using ::testing::HasSubstr;

// promtool: HBG_PROMTOOL, else on PATH, else where scripts/bootstrap puts it.
fs::path Promtool() {
  if (const char* set = std::getenv("HBG_PROMTOOL"); set != nullptr && *set != '\0') return set;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    if (!dir.empty() && ::access((fs::path(dir) / "promtool").c_str(), X_OK) == 0) return fs::path(dir) / "promtool";
  }
  const fs::path local = SourceDir() / "build/tools/promtool";
  return ::access(local.c_str(), X_OK) == 0 ? local : fs::path();
}

// The samples of a scrape that promtool accepted: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class MetricsE2ETest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Provision());
  }

  // Starts serve with the metrics listener on a port of its choosing and
  // learns the port from its log line.
  void StartWithMetrics() {
    env_["METRICS_LISTEN"] = "127.0.0.1:0";
    ASSERT_NO_FATAL_FAILURE(StartServe());
    const std::regex line("Metrics listening on host \\\\?\"127\\.0\\.0\\.1:([0-9]+)\\\\?\"");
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

  std::optional<RawResponse> Scrape(const std::string& method, const std::string& target) {
    RawConn c = RawConn::TCP(metrics_port_);
    if (!c.ok() || !c.Send(Request(method, target))) return std::nullopt;
    return c.ReadResponse(method == "HEAD");
  }

  int metrics_port_ = -1;
};

TEST_F(MetricsE2ETest, ScrapeParsesAndCountsTheRequestsSent) {
  const fs::path promtool = Promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool not found: run scripts/bootstrap (or set HBG_PROMTOOL)";
  ASSERT_NO_FATAL_FAILURE(StartWithMetrics());

  struct Traffic {
    std::string target;
    int times;
    int code;
  };
  const Traffic traffic[] = {
      {"/.well-known/openid-configuration", 7, 200},
      {"/healthz", 3, 200},
      {"/authorize?" + AuthorizeQuery(), 4, 302},
      {"/no/such/page", 2, 404},
      {"/metrics", 1, 404},  // the main listener has no metrics
  };
  for (const Traffic& t : traffic) {
    for (int i = 0; i < t.times; ++i) {
      auto r = Get(t.target);
      ASSERT_TRUE(r) << t.target;
      ASSERT_EQ(r->code, t.code) << t.target;
    }
  }
  // One connection stays open across the scrape.
  RawConn held = RawConn::TCP(port_);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.Send(Request("GET", "/healthz")));
  ASSERT_TRUE(held.ReadResponse());

  auto scrape = Scrape("GET", "/metrics");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->code, 200);
  EXPECT_EQ(scrape->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // Prometheus's parser and linter: exit 0 means it parsed and has nothing
  // to say (1: does not parse; 3: lint problems, printed).
  const e2e::Result check = e2e::Run(promtool, {"check", "metrics"}, e2e::EnvFrom({}), scrape->body);
  ASSERT_EQ(check.status, 0) << check.Describe() << "\n" << check.out << check.err << "\n" << scrape->body;

  auto samples = Samples(scrape->body);
  const auto route = [](const std::string& r, const std::string& c) {
    return "hearthbraidgate_http_requests_total{route=\"" + r + "\",status_class=\"" + c + "\"}";
  };
  const std::map<std::string, double> want = {
      {route("/.well-known/openid-configuration", "2xx"), 7},
      {route("/healthz", "2xx"), 4},
      {route("/authorize", "3xx"), 4},
      {route("/", "4xx"), 3},
      {route("/authorize", "4xx"), 0},
      {route("/static/", "2xx"), 0},
      {"hearthbraidgate_http_request_duration_seconds_count{route=\"/.well-known/openid-configuration\"}", 7},
      {"hearthbraidgate_http_request_duration_seconds_bucket{route=\"/authorize\",le=\"+Inf\"}", 4},
      {"hearthbraidgate_http_requests_in_flight", 0},
      {"hearthbraidgate_authorization_requests_total{backend=\"corp\"}", 4},
      {"hearthbraidgate_authorization_requests_total{backend=\"(unknown)\"}", 0},
      {"hearthbraidgate_backend_discovery_duration_seconds_count{backend=\"corp\"}", 1},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(samples.contains(name)) << name << "\n" << scrape->body;
    EXPECT_EQ(samples[name], value) << name;
  }
  EXPECT_GE(samples["hearthbraidgate_http_open_connections"], 1);
  // Each stored request is one write; group commit may put several in one commit.
  EXPECT_GE(samples["hearthbraidgate_db_committed_writes_total"], 4);
  EXPECT_GE(samples["hearthbraidgate_db_commit_duration_seconds_count"], 1);
  EXPECT_GE(samples["hearthbraidgate_db_queue_wait_seconds_count"], 4);
  EXPECT_GT(samples["process_resident_memory_bytes"], 0);
  EXPECT_GT(samples["process_open_fds"], 0);
  EXPECT_GE(samples["process_threads"], 1);
  EXPECT_THAT(scrape->body,
              ::testing::ContainsRegex("hearthbraidgate_build_info\\{version=\"[^\"]+\",commit=\"[^\"]+\"\\} 1\n"));
  // No raw path became a label.
  EXPECT_THAT(scrape->body, ::testing::Not(HasSubstr("no/such/page")));
  EXPECT_THAT(scrape->body, ::testing::Not(HasSubstr("client_id")));
}

TEST_F(MetricsE2ETest, TheListenersStayApart) {
  ASSERT_NO_FATAL_FAILURE(StartWithMetrics());
  struct Case {
    bool metrics_listener;
    std::string method, target;
    int code;
  };
  const Case cases[] = {
      {false, "GET", "/metrics", 404},
      {false, "HEAD", "/metrics", 404},
      {false, "GET", "/.well-known/openid-configuration", 200},
      {true, "GET", "/metrics", 200},
      {true, "HEAD", "/metrics", 200},
      {true, "POST", "/metrics", 405},
      {true, "GET", "/", 404},
      {true, "GET", "/.well-known/openid-configuration", 404},
      {true, "GET", "/authorize?" + AuthorizeQuery(), 404},
      {true, "GET", "/healthz", 404},
      {true, "GET", "/static/css/main.css", 404},
      {true, "GET", "/callback", 404},
  };
  for (const Case& c : cases) {
    auto r = c.metrics_listener ? Scrape(c.method, c.target) : Send(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->code, c.code) << (c.metrics_listener ? "metrics " : "main ") << c.method << " " << c.target;
  }
  // The main listener's /metrics is the provider's own 404, as without metrics.
  auto main = Get("/metrics");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->body, "404 page not found\n");
}

TEST_F(MetricsE2ETest, OffByDefault) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_TRUE(WaitForOutput("Application successfully started"));
  EXPECT_THAT(ServeOut(), ::testing::Not(HasSubstr("Metrics")));
  auto r = Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST_F(MetricsE2ETest, RefusesToStartOnABadSetting) {
  const int taken = port_ = FreePort();
  // Something else listens on the metrics port.
  auto busy = http::ListenTCP("127.0.0.1:" + std::to_string(taken));
  ASSERT_TRUE(busy.has_value());
  struct Case {
    std::string listen;
    std::string message;
  };
  const Case cases[] = {
      {"9464", "invalid metrics address \"9464\": want host:port"},
      {"127.0.0.1:99999", "invalid metrics address \"127.0.0.1:99999\""},
      {"127.0.0.1:" + std::to_string(taken), "Failed to initialize metrics listener: failed to listen for metrics"},
  };
  for (const Case& c : cases) {
    env_["METRICS_LISTEN"] = c.listen;
    env_["SERVER_PORT"] = std::to_string(FreePort());
    const Outcome run = Exec({"serve"});
    EXPECT_EQ(run.status, 1) << c.listen << ": " << run.Describe();
    EXPECT_THAT(run.out + run.err, HasSubstr(c.message)) << c.listen << "\n" << run.out << run.err;
  }
}

}  // namespace
}  // namespace serve_e2e
