/*
 * Checks what the registry writes out and what it refuses, mostly by comparing Expose's text, so a
 * change in family order, label order, escaping or number format shows up here. The tests build
 * their own Registry, register instruments, record through the returned pointers and then scrape.
 * Registration results are checked before the pointers are dereferenced. The later tests cover
 * callbacks and collectors that throw, the place of external families, and scraping while other
 * threads record.
 */
#include "metrics/registry.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing.hpp"

namespace metrics {
namespace {

using errors::testing::HasErrText;
using errors::testing::IsErr;
using errors::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Registry, ExposesCountersGaugesAndHistogramsInTheTextFormat) {
  Registry r;
  auto ok = r.AddCounter("app_requests_total", "Requests.", {{"route", "/a"}, {"code", "2xx"}});
  ASSERT_THAT(ok, IsOk());
  (*ok)->Inc(3);
  // Same name, help, type and label names as the first call, so this joins the existing family as
  // a second child. It is never incremented and must still be written, with value 0.
  auto other = r.AddCounter("app_requests_total", "Requests.", {{"route", "/b"}, {"code", "5xx"}});
  ASSERT_THAT(other, IsOk());
  auto gauge = r.AddGauge("app_in_flight", "In flight.");
  ASSERT_THAT(gauge, IsOk());
  (*gauge)->Add(2);
  // The observations 0.25 and 2 fall on either side of the bounds. Buckets are cumulative: 0.25
  // counts in le 0.5, le 1 and +Inf, while 2 counts only in +Inf, giving 1, 1 and 2 with a sum of
  // 2.25.
  auto h = r.AddHistogram("app_seconds", "Latency.", {{"route", "/a"}}, {0.5, 1});
  ASSERT_THAT(h, IsOk());
  (*h)->Observe(0.25);
  (*h)->Observe(2);
  ASSERT_THAT(r.AddGaugeFunc("app_connections", "Connections.", {}, [] { return 7.0; }), IsOk());

  // The whole text is compared, so the order counts too: families as first registered, one HELP
  // and TYPE pair per family, and a histogram's count and sum before its buckets.
  EXPECT_EQ(r.Expose(),
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",code=\"2xx\"} 3\n"
            "app_requests_total{route=\"/b\",code=\"5xx\"} 0\n"
            "# HELP app_in_flight In flight.\n"
            "# TYPE app_in_flight gauge\n"
            "app_in_flight 2\n"
            "# HELP app_seconds Latency.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_count{route=\"/a\"} 2\n"
            "app_seconds_sum{route=\"/a\"} 2.25\n"
            "app_seconds_bucket{route=\"/a\",le=\"0.5\"} 1\n"
            "app_seconds_bucket{route=\"/a\",le=\"1\"} 1\n"
            "app_seconds_bucket{route=\"/a\",le=\"+Inf\"} 2\n"
            "# HELP app_connections Connections.\n"
            "# TYPE app_connections gauge\n"
            "app_connections 7\n");
}

TEST(Registry, EscapesLabelValues) {
  Registry r;
  // The value holds a quote, a backslash and a line feed, the three characters the text format
  // escapes in label values. Left raw, the line feed would split the sample in two.
  ASSERT_THAT(r.AddCounter("x_total", "X.", {{"name", "a\"b\\c\nd"}}), IsOk());
  EXPECT_THAT(r.Expose(), HasSubstr("x_total{name=\"a\\\"b\\\\c\\nd\"} 0\n"));
}

TEST(Registry, RefusesBadNamesConflictsAndBuckets) {
  Registry r;
  // The family the conflict rows below collide with: a counter with help "Taken.", label name a
  // and child a=1.
  ASSERT_THAT(r.AddCounter("taken_total", "Taken.", {{"a", "1"}}), IsOk());
  // Only the error matters here.
  const auto status = [](auto result) -> errors::Status {
    // Drops the instrument pointer, so that counters, gauges and histograms, whose Result types
    // differ, fit the same table column.
    if (!result) return errors::Fail(std::move(result).error());
    return errors::Ok();
  };
  struct Case {
    const char* what;
    errors::Status got;
    const errors::Sentinel& want;
  };
  // The registrations run while this array is built, row by row on the one registry; the loop
  // afterwards only compares. Each ErrConflict row departs from the baseline family in one respect
  // or repeats its child exactly.
  const Case cases[] = {
      {"metric name with a dash", status(r.AddCounter("bad-name", "h")), ErrInvalidName},
      {"metric name starting with a digit", status(r.AddGauge("1x", "h")), ErrInvalidName},
      {"label name with a dash", status(r.AddCounter("ok_total", "h", {{"a-b", "1"}})), ErrInvalidName},
      {"reserved label name", status(r.AddCounter("ok_total", "h", {{"__x", "1"}})), ErrInvalidName},
      {"le on a histogram", status(r.AddHistogram("h_seconds", "h", {{"le", "1"}}, {1})), ErrInvalidName},
      {"same name, other type", status(r.AddGauge("taken_total", "Taken.", {{"a", "2"}})), ErrConflict},
      {"same name, other help", status(r.AddCounter("taken_total", "Other.", {{"a", "2"}})), ErrConflict},
      {"same name, other labels", status(r.AddCounter("taken_total", "Taken.", {{"b", "2"}})), ErrConflict},
      {"same child twice", status(r.AddCounter("taken_total", "Taken.", {{"a", "1"}})), ErrConflict},
      {"no buckets", status(r.AddHistogram("e_seconds", "h", {}, {})), ErrInvalidBuckets},
      {"decreasing buckets", status(r.AddHistogram("d_seconds", "h", {}, {2, 1})), ErrInvalidBuckets},
      {"repeated bucket", status(r.AddHistogram("r_seconds", "h", {}, {1, 1})), ErrInvalidBuckets},
      {"infinite bucket", status(r.AddHistogram("i_seconds", "h", {}, {1, INFINITY})), ErrInvalidBuckets},
  };
  for (const Case& c : cases) EXPECT_THAT(c.got, IsErr(c.want)) << c.what;
  // Nothing refused shows up.
  EXPECT_THAT(r.Expose(), Not(HasSubstr("ok_total")));
  // The text names the failed operation and quotes the refused name, so a caller can tell which
  // registration was wrong.
  EXPECT_THAT(r.AddCounter("bad-name", "h"), HasErrText("add counter: invalid metric name \"bad-name\""));
}

TEST(Registry, LeavesOutWhatThrowsAtScrapeTime) {
  class Throwing final : public prometheus::Collectable {
   public:
    std::vector<prometheus::MetricFamily> Collect() const override { throw std::runtime_error("gone"); }
  };
  Registry r;
  // Both children belong to one family. Only k="1" throws, so the family's header and the k="2"
  // sample must survive the scrape.
  ASSERT_THAT(r.AddGaugeFunc("bad", "Bad.", {{"k", "1"}}, []() -> double { throw std::runtime_error("no"); }), IsOk());
  ASSERT_THAT(r.AddGaugeFunc("bad", "Bad.", {{"k", "2"}}, [] { return 1.0; }), IsOk());
  r.AddCollectable(std::make_shared<Throwing>());
  EXPECT_EQ(r.Expose(), "# HELP bad Bad.\n# TYPE bad gauge\nbad{k=\"2\"} 1\n");
}

TEST(Registry, AddsCollectablesAfterItsOwnFamilies) {
  class Fixed final : public prometheus::Collectable {
   public:
    std::vector<prometheus::MetricFamily> Collect() const override {
      prometheus::MetricFamily mf{"ext", "External.", prometheus::MetricType::Gauge, {}};
      mf.metric.emplace_back();
      mf.metric.back().gauge.value = 4;
      return {mf};
    }
  };
  Registry r;
  // Added before the registry's own counter, yet expected after it: external families come last
  // whatever the order of the calls.
  r.AddCollectable(std::make_shared<Fixed>());
  ASSERT_THAT(r.AddCounter("own_total", "Own."), IsOk());
  EXPECT_EQ(r.Expose(),
            "# HELP own_total Own.\n# TYPE own_total counter\nown_total 0\n"
            "# HELP ext External.\n# TYPE ext gauge\next 4\n");
}

TEST(Registry, ScrapesWhileOthersRecord) {
  Registry r;
  auto counter = r.AddCounter("busy_total", "Busy.");
  auto histogram = r.AddHistogram("busy_seconds", "Busy.", {}, LatencyBuckets());
  ASSERT_THAT(counter, IsOk());
  ASSERT_THAT(histogram, IsOk());
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  // Counts the workers still recording, so the main thread can keep scraping for as long as any of
  // them runs.
  std::atomic<int> running{kThreads};
  {
    // Leaving this inner scope destroys the jthreads, which joins them. The final scrape below
    // therefore sees every increment.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          (*counter)->Inc();
          (*histogram)->Observe(0.001 * (i % 7));
        }
        // Comes after the worker's last record, so the scraping loop cannot end while instruments
        // are still being written.
        running.fetch_sub(1);
      });
    }
    while (running.load() > 0) EXPECT_THAT(r.Expose(), HasSubstr("busy_total "));
  }
  const std::string text = r.Expose();
  // 8 threads times 20000 rounds make 160000. The trailing newline pins the whole number, not just
  // a prefix of it.
  EXPECT_THAT(text, HasSubstr("busy_total " + std::to_string(kThreads * kEach) + "\n"));
  EXPECT_THAT(text, HasSubstr("busy_seconds_count " + std::to_string(kThreads * kEach) + "\n"));
}

}  // namespace
}  // namespace metrics
