// Costs of the process logger and its bridge: a call below the threshold, an
// enabled entry written to /dev/null, and a bridge record with three
// attributes written to /dev/null; and access lines from 64 threads at once
// into /dev/null, a file and a pipe, through the output as it is and through
// the same output behind one lock around each write (how every line was
// written before), with the process's CPU time and context switches per line.

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// The output as it was: one lock held around each whole write.
class LockedSink final : public logger::Sink {
 public:
  explicit LockedSink(std::shared_ptr<logger::Sink> inner) : inner_(std::move(inner)) {}
  errors::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return inner_->Write(data);
  }
  void Flush() override { inner_->Flush(); }

 private:
  const std::shared_ptr<logger::Sink> inner_;
  std::mutex mu_;
};

enum Output : int { kDevNull, kFile, kPipe };
enum Locking : int { kAsIs, kOneLock };

// One output of each kind for the whole run; the pipe is drained by a thread
// of its own, as a log collector would.
int OutputFd(Output output) {
  static const int dev_null = ::open("/dev/null", O_WRONLY);
  static const int file = [] {
    const std::string path = "/tmp/logger_bench_" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::unlink(path.c_str());
    return fd;
  }();
  static const int pipe = [] {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    std::thread([fd = ends[0]] {
      static char buffer[1 << 16];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    }).detach();
    return ends[1];
  }();
  const int fd = output == kDevNull ? dev_null : output == kFile ? file : pipe;
  if (fd < 0) std::abort();
  return fd;
}

struct Usage {
  double cpu_seconds;
  long switches;
};

Usage ProcessUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
          usage.ru_nvcsw + usage.ru_nivcsw};
}

// Stands for the work of serving one request between two access lines.
void Serve(std::int64_t rounds) {
  std::uint64_t x = 0;
  for (std::int64_t i = 0; i < rounds; ++i) benchmark::DoNotOptimize(x += static_cast<std::uint64_t>(i));
}

// The access line of a discovery request, as the middleware writes it; with
// a third argument, that many rounds of work before each line (20000 is about
// 10 us here, a discovery request's own cost), so that the lines come at the
// rate of a busy server rather than as fast as the output takes them.
void BM_AccessLines(benchmark::State& state) {
  const auto output = static_cast<Output>(state.range(0));
  const auto locking = static_cast<Locking>(state.range(1));
  const std::int64_t work = state.range(2);
  static Usage start;
  if (state.thread_index() == 0) {
    const int fd = OutputFd(output);
    if (output == kFile) (void)!::ftruncate(fd, 0);
    std::shared_ptr<logger::Sink> sink = std::make_shared<logger::FdSink>(fd, "out");
    if (locking == kOneLock) sink = std::make_shared<LockedSink>(std::move(sink));
    Level().Set(config::Level::kInfo);
    logger::Init(Level(), {std::move(sink), nullptr, nullptr});
    start = ProcessUsage();
  }
  const std::string target = "/.well-known/openid-configuration";
  for (auto _ : state) {
    Serve(work);
    logger::L.Infof("{} - [{}] \"{} {} {}\" {} {}", "127.0.0.1", "2026-12-21T15:04:17Z", "GET", target, "HTTP/1.1", 200,
                    1342);
  }
  if (state.thread_index() == 0) {
    // Lines of every thread: each ran about as many as this one.
    const double lines = static_cast<double>(state.iterations()) * state.threads();
    const Usage end = ProcessUsage();
    state.counters["cpu_us_per_line"] = (end.cpu_seconds - start.cpu_seconds) * 1e6 / lines;
    state.counters["switches_per_line"] = static_cast<double>(end.switches - start.switches) / lines;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(output == kDevNull ? "/dev/null"
                             : output == kFile  ? "file"
                                                : "pipe") +
                 (locking == kOneLock ? ", one lock" : ", as is"));
}
BENCHMARK(BM_AccessLines)
    ->ArgsProduct({{kDevNull, kFile, kPipe}, {kAsIs, kOneLock}, {0}})
    ->Threads(64)
    // A fixed share per thread: with 64 threads on fewer cores, a count
    // estimated from the first trials leaves a few threads running long
    // after the others.
    ->Iterations(10000)
    ->UseRealTime();
BENCHMARK(BM_AccessLines)
    ->ArgsProduct({{kDevNull, kFile, kPipe}, {kAsIs, kOneLock}, {20000}})
    ->Threads(64)
    ->Iterations(1000)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
