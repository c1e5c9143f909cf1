// What the request metrics add to each request, without sockets: a request
// for the discovery document served through a multiplexer with the server's
// patterns, bare and wrapped in the instrumentation, from 1 and from 16
// threads (the instruments' shards meet only beyond 16 recording threads).
// Also the instruments alone.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http/serve_mux.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"
#include "internal/metrics/metrics.hpp"
#include "metrics/instruments.hpp"

namespace {

// Discards what the handler writes; keeps the status.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override { code_ = code; }
  http::WriteResult Write(std::string_view data) override { return {data.size(), std::nullopt}; }

 private:
  http::Header header_;
  int code_ = 0;
};

const std::string kDocument(1200, 'x');

std::shared_ptr<http::ServeMux> Mux() {
  auto mux = std::make_shared<http::ServeMux>();
  auto doc = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(kDocument);
  });
  (void)mux->Handle("/static/", doc);
  (void)mux->Handle("/callback", doc);
  (void)mux->Handle("/", doc);
  return mux;
}

http::Request Discovery() {
  http::Request r;
  r.method = "GET";
  r.request_uri = "/.well-known/openid-configuration";
  r.url = http::ParseRequestURI(r.request_uri).value();
  return r;
}

void Serve(benchmark::State& state, const http::HandlerPtr& handler) {
  http::Request r = Discovery();
  for (auto _ : state) {
    NullWriter w;
    handler->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Bare(benchmark::State& state) {
  static const http::HandlerPtr handler = Mux();
  Serve(state, handler);
}
BENCHMARK(BM_Bare)->Threads(1)->Threads(16)->UseRealTime();

void BM_Instrumented(benchmark::State& state) {
  static const http::HandlerPtr handler = [] {
    static auto metrics = internal::metrics::ServerMetrics::New({}).value();
    auto mux = Mux();
    return metrics->InstrumentMux(mux, {"/static/", "/callback", "/"}).value();
  }();
  Serve(state, handler);
}
BENCHMARK(BM_Instrumented)->Threads(1)->Threads(16)->UseRealTime();

void BM_CounterInc(benchmark::State& state) {
  static metrics::Counter counter;
  for (auto _ : state) counter.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static metrics::Histogram histogram(metrics::LatencyBuckets());
  double v = 0.0001;
  for (auto _ : state) {
    histogram.Observe(v);
    v = v < 5 ? v * 1.7 : 0.0001;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
