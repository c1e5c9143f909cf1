#pragma once

// A set of metrics and their exposition in the Prometheus text format
// (version 0.0.4).
//
// Metrics are registered once, usually at start-up, and recorded through the
// instrument the registry hands out (see instruments.hpp: recording takes no
// lock). A family is one metric name with its help text and type; each set of
// label values registered under it is one child. Gauges read at scrape time
// (a callback) and whole collectors (prometheus::Collectable, such as
// ProcessCollector) can be added beside the instruments.
//
// Thread-safety: every member may be called from any thread; registering
// and scraping take the registry's lock, recording does not.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "errors/errors.hpp"
#include "locks/mutex.hpp"
#include "metrics/instruments.hpp"

namespace metrics {

namespace detail {
enum class Kind { kCounter, kGauge, kGaugeFunc, kHistogram };
}  // namespace detail

// Label names and values, in the order they are written out.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A metric or label name that Prometheus does not accept.
inline constexpr errors::Sentinel ErrInvalidName{"invalid metric name"};
// A name registered before with another type, help text or label names, or
// the same child registered twice.
inline constexpr errors::Sentinel ErrConflict{"metric registered twice"};
// Histogram bounds that are empty, not finite or not strictly increasing.
inline constexpr errors::Sentinel ErrInvalidBuckets{"invalid histogram buckets"};

// The media type of Expose's text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The child `labels` of the counter family `name`, created with value 0.
  // Every child of a family must have the same label names in the same order.
  // The instrument lives as long as the registry. Errors: ErrInvalidName,
  // ErrConflict (with the name in the text).
  [[nodiscard]] errors::Result<Counter*> AddCounter(std::string_view name, std::string_view help,
                                                    const Labels& labels = {});
  [[nodiscard]] errors::Result<Gauge*> AddGauge(std::string_view name, std::string_view help,
                                                const Labels& labels = {});
  // As AddCounter, with `bounds` as the buckets' upper bounds (the +Inf bucket
  // is implied). Also ErrInvalidBuckets.
  [[nodiscard]] errors::Result<Histogram*> AddHistogram(std::string_view name, std::string_view help,
                                                        const Labels& labels, std::vector<double> bounds);
  // A gauge whose value `read` gives at each scrape (called under the
  // registry's lock, from the scraping thread; it must not call back into the
  // registry). A `read` that throws leaves the sample out of that scrape.
  [[nodiscard]] errors::Status AddGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                                            std::function<double()> read);
  // Families collected at every scrape, after the registry's own. Their
  // names must not clash with the registry's (not checked). A collector that
  // throws is left out of that scrape.
  void AddCollectable(std::shared_ptr<const prometheus::Collectable> collectable);

  // Every family, in the order of first registration, then the collectables'.
  [[nodiscard]] std::vector<prometheus::MetricFamily> Collect() const;
  // Collect() in the text format.
  [[nodiscard]] std::string Expose() const;

 private:
  using Kind = detail::Kind;
  struct Child {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    std::string name;
    std::string help;
    Kind kind;
    std::vector<std::string> label_names;
    std::vector<Child> children;
  };

  // Checks the names and finds or creates the family; fails on a conflict
  // or when the child exists. Returns the new, empty child.
  [[nodiscard]] errors::Result<Child*> NewChildLockHeld(std::string_view name, std::string_view help, Kind kind,
                                                        const Labels& labels) REQUIRES(mu_);

  mutable locks::Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  std::map<std::string, Family*, std::less<>> by_name_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const prometheus::Collectable>> external_ GUARDED_BY(mu_);
};

}  // namespace metrics
