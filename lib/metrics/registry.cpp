/*
 * Keeps metric families and their labelled children under one mutex and turns them into Prometheus
 * families on request. The Add methods take the lock, let NewChildLockHeld validate and insert an
 * empty child, then fill in its instrument or callback before the lock is released, so a scrape
 * does not meet a half-built child. Collect walks the same lists under that lock, reading
 * instruments and callbacks and then appending what the added collectables return. Expose
 * serialises the result of Collect.
 */
#include "metrics/registry.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using detail::Kind;

// Both gauge kinds leave the switch and share the final return, since a callback gauge is exposed
// as an ordinary gauge. Without a default label, compilers that check enum switches can point out
// a newly added kind.
prometheus::MetricType TypeOf(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return prometheus::MetricType::Counter;
    case Kind::kHistogram:
      return prometheus::MetricType::Histogram;
    case Kind::kGauge:
    case Kind::kGaugeFunc:
      break;
  }
  return prometheus::MetricType::Gauge;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kHistogram:
      return "histogram";
    case Kind::kGauge:
    case Kind::kGaugeFunc:
      break;
  }
  return "gauge";
}

// A stored gauge and a callback gauge count as one kind because they are exposed with the same
// type, so one family may hold children of both.
bool SameKind(Kind a, Kind b) {
  const auto gaugeish = [](Kind k) { return k == Kind::kGauge || k == Kind::kGaugeFunc; };
  return a == b || (gaugeish(a) && gaugeish(b));
}

// Bad metric names and bad label names share the identity ErrInvalidName; only `what` in the text
// tells them apart.
errors::Error Invalid(std::string_view what, std::string_view name) {
  return errors::Wrapf(errors::Error(ErrInvalidName), "invalid {} {}", what, errors::Quote(name));
}

errors::Status CheckBounds(const std::vector<double>& bounds) {
  bool ok = !bounds.empty();
  for (std::size_t i = 0; ok && i < bounds.size(); ++i) {
    // The comparison is strict, so {1, 5} passes while {1, 1} fails. The finite check also rejects
    // a caller's own +Inf, which Collect supplies for the last bucket.
    ok = std::isfinite(bounds[i]) && (i == 0 || bounds[i - 1] < bounds[i]);
  }
  if (ok) return errors::Ok();
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidBuckets), "{}: want finite bounds in increasing order",
                                    ErrInvalidBuckets.text));
}

}  // namespace

// Every check that can refuse the registration comes before the first change, so a refused one
// leaves no empty family behind. The returned pointer leads into the family's vector and may
// dangle once another child is added there, so callers use it only while they still hold the lock.
errors::Result<Registry::Child*> Registry::NewChildLockHeld(std::string_view name, std::string_view help, Kind kind,
                                                            const Labels& labels) {
  if (!prometheus::CheckMetricName(std::string(name))) return errors::Fail(Invalid("metric name", name));
  std::vector<std::string> label_names;
  for (const auto& [label, value] : labels) {
    // "le" is the histogram's own; names with "__" are reserved.
    if (!prometheus::CheckLabelName(label) || label == "le") return errors::Fail(Invalid("label name", label));
    label_names.push_back(label);
  }
  Family* family = nullptr;
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    family = it->second;
    // Label names are compared as ordered lists: a family registered with {method, code} refuses
    // {code, method}.
    if (!SameKind(family->kind, kind) || family->help != help || family->label_names != label_names) {
      return errors::Fail(errors::Wrapf(
          errors::Error(ErrConflict), "metric {} registered as {} and as {}, or with another help text or other labels",
          name, KindName(family->kind), KindName(kind)));
    }
    for (const Child& child : family->children) {
      if (child.labels == labels) {
        return errors::Fail(
            errors::Wrapf(errors::Error(ErrConflict), "metric {} registered twice with the same labels", name));
      }
    }
  } else {
    auto created = std::make_unique<Family>();
    created->name = std::string(name);
    created->help = std::string(help);
    created->kind = kind;
    created->label_names = std::move(label_names);
    // The raw pointer is taken before ownership moves into families_. It stays valid as that
    // vector grows, because the Family itself is on the heap and only the owning pointers are
    // relocated.
    family = created.get();
    families_.push_back(std::move(created));
    by_name_.emplace(family->name, family);
  }
  family->children.emplace_back();
  family->children.back().labels = labels;
  return &family->children.back();
}

errors::Result<Counter*> Registry::AddCounter(std::string_view name, std::string_view help, const Labels& labels) {
  locks::MutexLock lock(mu_);
  ERR_ASSIGN_OR_RETURN(Child * child, NewChildLockHeld(name, help, Kind::kCounter, labels), "add counter");
  child->counter = std::make_unique<Counter>();
  // The caller gets the address of the heap object, not of the child, so it survives later growth
  // of the children vector.
  return child->counter.get();
}

errors::Result<Gauge*> Registry::AddGauge(std::string_view name, std::string_view help, const Labels& labels) {
  locks::MutexLock lock(mu_);
  ERR_ASSIGN_OR_RETURN(Child * child, NewChildLockHeld(name, help, Kind::kGauge, labels), "add gauge");
  child->gauge = std::make_unique<Gauge>();
  return child->gauge.get();
}

errors::Result<Histogram*> Registry::AddHistogram(std::string_view name, std::string_view help, const Labels& labels,
                                                  std::vector<double> bounds) {
  // Checked before the child exists; a failure afterwards would leave the name registered without
  // a histogram.
  ERR_TRY_WRAP(CheckBounds(bounds), "add histogram");
  locks::MutexLock lock(mu_);
  ERR_ASSIGN_OR_RETURN(Child * child, NewChildLockHeld(name, help, Kind::kHistogram, labels), "add histogram");
  child->histogram = std::make_unique<Histogram>(std::move(bounds));
  return child->histogram.get();
}

errors::Status Registry::AddGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                                      std::function<double()> read) {
  if (!read) return errors::Fail(errors::Errorf("add gauge: no function for {}", name));
  locks::MutexLock lock(mu_);
  ERR_ASSIGN_OR_RETURN(Child * child, NewChildLockHeld(name, help, Kind::kGaugeFunc, labels), "add gauge");
  child->read = std::move(read);
  return errors::Ok();
}

// A null pointer is ignored, which lets Collect dereference each entry unchecked.
void Registry::AddCollectable(std::shared_ptr<const prometheus::Collectable> collectable) {
  if (!collectable) return;
  locks::MutexLock lock(mu_);
  external_.push_back(std::move(collectable));
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  locks::MutexLock lock(mu_);
  std::vector<prometheus::MetricFamily> out;
  // Only a starting size, as one collectable may return several families.
  out.reserve(families_.size() + external_.size());
  for (const auto& family : families_) {
    prometheus::MetricFamily mf;
    mf.name = family->name;
    mf.help = family->help;
    mf.type = TypeOf(family->kind);
    for (const Child& child : family->children) {
      prometheus::ClientMetric m;
      for (const auto& [label, value] : child.labels) m.label.push_back({label, value});
      if (child.counter) {
        m.counter.value = static_cast<double>(child.counter->Value());
      } else if (child.gauge) {
        m.gauge.value = static_cast<double>(child.gauge->Value());
      } else if (child.histogram) {
        const auto snap = child.histogram->Collect();
        const auto& bounds = child.histogram->Bounds();
        // Snapshot counts are per bucket, while Prometheus buckets are cumulative. With bounds {1,
        // 5} and counts {2, 3, 1} the buckets become 2 at 1, 5 at 5 and 6 at +Inf.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < snap.counts.size(); ++i) {
          cumulative += snap.counts[i];
          m.histogram.bucket.push_back(
              {cumulative, i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
        }
        // Taken from the running total, so the sample count equals the last bucket even while
        // other threads keep recording.
        m.histogram.sample_count = cumulative;
        m.histogram.sample_sum = snap.sum;
      } else {
        try {
          m.gauge.value = child.read();
        } catch (const std::exception&) {
          // Skips the push below, dropping this sample alone; the family and its other children
          // are still written.
          continue;
        }
      }
      mf.metric.push_back(std::move(m));
    }
    out.push_back(std::move(mf));
  }
  for (const auto& collectable : external_) {
    try {
      // Gathered into a local first, so a collector that throws midway adds none of its families
      // to the output.
      auto families = collectable->Collect();
      for (auto& mf : families) out.push_back(std::move(mf));
    } catch (const std::exception&) {
      // A scrape never fails for one collector: its families are left out.
    }
  }
  return out;
}

std::string Registry::Expose() const {
  // The lock is released when Collect returns, so the text is built from copies without holding up
  // registration or other scrapes.
  const auto families = Collect();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace metrics
