/*
 * Checks the server's metrics through the text the registry exposes, the same view a scrape gets.
 * The tests build a fresh ServerMetrics with Build, record events on it and look for exact sample
 * lines, so names, labels, label order and values are all pinned. No test shares state with
 * another, which is why absolute counts can be expected.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"

namespace internal::metrics {
namespace {

using errors::testing::IsOk;
using internal::model::LoginFailure;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed build is reported here and returned as null, so callers assert on the pointer before
// using it.
std::shared_ptr<ServerMetrics> Build(std::vector<std::string> backends) {
  ServerMetrics::Options options;
  options.version = "1.2.3";
  options.commit = "abc123";
  options.backends = std::move(backends);
  auto m = ServerMetrics::New(options);
  EXPECT_THAT(m, IsOk());
  return m ? *m : nullptr;
}

TEST(ServerMetrics, ExposesBuildInfoProcessAndConnections) {
  auto m = Build({"corp"});
  ASSERT_NE(m, nullptr);
  // Written straight into the shared counter, as the gauge reads it only when the text is
  // produced.
  m->OpenConnections()->store(5);
  const std::string text = m->Registry()->Expose();
  EXPECT_THAT(text, HasSubstr("hearthbraidgate_build_info{version=\"1.2.3\",commit=\"abc123\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("hearthbraidgate_http_open_connections 5\n"));
  // The newline in front and the space behind tie each name to a sample line; a HELP or TYPE line
  // has the name after other words. The values depend on the running process and are left open.
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                           "process_max_fds ", "process_threads ", "process_start_time_seconds "}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
  }
}

TEST(ServerMetrics, CountsByBackendAndFoldsUnknownNames) {
  auto m = Build({"corp", "partner"});
  ASSERT_NE(m, nullptr);
  const std::string before = m->Registry()->Expose();
  m->AuthRequestCreated("corp");
  m->AuthRequestCreated("corp");
  // This name was not given to Build, so it must count under "(unknown)" and its own text must not
  // appear in the output.
  m->AuthRequestCreated("added-after-start");
  m->LoginCompleted("partner");
  m->LoginFailed("corp", LoginFailure::kExchange);
  // An empty backend name is treated like any other unlisted one.
  m->LoginFailed("", LoginFailure::kUnknownState);
  m->TokenExchange("corp", std::chrono::milliseconds(30));
  m->Discovery("partner", std::chrono::milliseconds(2));
  const std::string text = m->Registry()->Expose();
  // The zero for "partner" shows that series exist before their first event. Buckets are
  // cumulative, and 30 ms is 0.03 s, so the sample is included in le="0.05".
  const std::string expected[] = {
      "hearthbraidgate_authorization_requests_total{backend=\"corp\"} 2\n",
      "hearthbraidgate_authorization_requests_total{backend=\"partner\"} 0\n",
      "hearthbraidgate_authorization_requests_total{backend=\"(unknown)\"} 1\n",
      "hearthbraidgate_logins_completed_total{backend=\"partner\"} 1\n",
      "hearthbraidgate_logins_failed_total{backend=\"corp\",reason=\"exchange\"} 1\n",
      "hearthbraidgate_logins_failed_total{backend=\"(unknown)\",reason=\"unknown_state\"} 1\n",
      "hearthbraidgate_backend_token_exchange_duration_seconds_count{backend=\"corp\"} 1\n",
      "hearthbraidgate_backend_token_exchange_duration_seconds_bucket{backend=\"corp\",le=\"0.05\"} 1\n",
      "hearthbraidgate_backend_discovery_duration_seconds_count{backend=\"partner\"} 1\n",
  };
  for (const auto& line : expected) EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, Not(HasSubstr("added-after-start")));
  // Recording never adds a series.
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // Each series takes its own line, so an equal number of lines before and after means that no
  // event created one.
  EXPECT_EQ(lines(before), lines(text));
}

TEST(ServerMetrics, EveryFailureReasonHasASeries) {
  // No backend is loaded, yet the "(unknown)" set must be there with a counter for each reason.
  // Each reason is recorded once, so a dropped one would show 0 and two sharing a counter would
  // show 2.
  auto m = Build({});
  ASSERT_NE(m, nullptr);
  for (const LoginFailure why : internal::model::kAllLoginFailures) m->LoginFailed("", why);
  const std::string text = m->Registry()->Expose();
  for (const LoginFailure why : internal::model::kAllLoginFailures) {
    EXPECT_THAT(text, HasSubstr(std::string("hearthbraidgate_logins_failed_total{backend=\"(unknown)\",reason=\"") +
                                std::string(internal::model::Name(why)) + "\"} 1\n"));
  }
}

TEST(ServerMetrics, ObservesTheDatabase) {
  auto m = Build({});
  ASSERT_NE(m, nullptr);
  // Called through the base interface, as a database handle would.
  sqldb::Observer& db = *m->Database();
  // 80 microseconds is 0.00008 s, just inside the 0.0001 bucket.
  db.QueueWait(std::chrono::microseconds(80));
  db.ConnectionWait(std::chrono::milliseconds(3));
  db.Commit(std::chrono::milliseconds(4), 7);
  // Two commits make a count of 2, while their writes add up: 7 + 1 = 8.
  db.Commit(std::chrono::milliseconds(6), 1);
  const std::string text = m->Registry()->Expose();
  EXPECT_THAT(text, HasSubstr("hearthbraidgate_db_queue_wait_seconds_bucket{le=\"0.0001\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("hearthbraidgate_db_connection_wait_seconds_count 1\n"));
  EXPECT_THAT(text, HasSubstr("hearthbraidgate_db_commit_duration_seconds_count 2\n"));
  EXPECT_THAT(text, HasSubstr("hearthbraidgate_db_committed_writes_total 8\n"));
}

TEST(ProviderPaths, AreTheProvidersRoutes) {
  const auto paths = ProviderPaths();
  // Checks presence only, so further provider paths do not fail the test. Each expected path has
  // its leading slash, and "/authorize/callback" covers the joined suffix.
  for (const char* want : {"/.well-known/openid-configuration", "/authorize", "/authorize/callback", "/oauth/token",
                           "/userinfo", "/keys", "/healthz", "/ready", "/device_authorization"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
}

}  // namespace
}  // namespace internal::metrics
