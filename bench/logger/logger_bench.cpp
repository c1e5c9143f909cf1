// Costs of the process logger and its bridge: a call below the threshold, an
// enabled entry written to /dev/null, and a bridge record with three
// attributes written to /dev/null.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "config/level.hpp"
#include "logger/bridge.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"
#include "structlog/structlog.hpp"

namespace {

// Every benchmark writes to /dev/null through a real fd sink and the system
// clock, as production does to standard output.
config::LevelCell& Level() {
  static config::LevelCell level;
  return level;
}

void InitToDevNull(config::Level threshold) {
  static const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) std::abort();
  Level().Set(threshold);
  static bool initialised = false;
  if (!initialised) {
    logger::Init(Level(), {std::make_shared<logger::FdSink>(fd, "/dev/null"), nullptr, nullptr});
    initialised = true;
  }
}

void BM_BelowThreshold(benchmark::State& state) {
  InitToDevNull(config::Level::kWarn);
  int n = 0;
  for (auto _ : state) {
    logger::L.Debug("Request handled", n);
    logger::L.Infof("Request {} handled", n);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetLabel("per iteration: two calls");
}
BENCHMARK(BM_BelowThreshold);

void BM_InfoShortMessage(benchmark::State& state) {
  InitToDevNull(config::Level::kInfo);
  for (auto _ : state) logger::L.Info("Server listening");
}
BENCHMARK(BM_InfoShortMessage);

void BM_InfofOneValue(benchmark::State& state) {
  InitToDevNull(config::Level::kInfo);
  int n = 0;
  for (auto _ : state) logger::L.Infof("Server listening on port {}", ++n);
}
BENCHMARK(BM_InfofOneValue);

void BM_InfoShortMessageThreads(benchmark::State& state) {
  if (state.thread_index() == 0) InitToDevNull(config::Level::kInfo);
  for (auto _ : state) logger::L.Info("Server listening");
}
BENCHMARK(BM_InfoShortMessageThreads)->Threads(4)->UseRealTime();

void BM_BridgeThreeAttributes(benchmark::State& state) {
  InitToDevNull(config::Level::kInfo);
  const structlog::Logger log(logger::NewBridge());
  for (auto _ : state) {
    log.Info("auth request", {structlog::String("client_id", "3f2c1a9e-7b4d-4c1e-9a2f-6d8e0b5c7a13"),
                              structlog::Int("status", 302), structlog::Bool("redirect_disabled", false)});
  }
}
BENCHMARK(BM_BridgeThreeAttributes);

void BM_BridgeBelowThreshold(benchmark::State& state) {
  InitToDevNull(config::Level::kWarn);
  const structlog::Logger log(logger::NewBridge());
  for (auto _ : state) {
    log.Debug("discover", {structlog::String("issuer", "https://idp.example")});
  }
}
BENCHMARK(BM_BridgeBelowThreshold);

void BM_ErrorWithStackTrace(benchmark::State& state) {
  InitToDevNull(config::Level::kInfo);
  for (auto _ : state) logger::L.Error("Failed to serve");
}
BENCHMARK(BM_ErrorWithStackTrace);

}  // namespace

BENCHMARK_MAIN();
