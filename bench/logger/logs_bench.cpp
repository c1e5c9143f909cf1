// The cost of an error entry's stack trace, and of the access entry in the
// two line formats.
//
//   BM_ErrorEntry: an error entry (trace of the benchmark's own stack) to
//     /dev/null, console and JSON lines; the frames are symbolised once and
//     then come from the frame cache.
//   BM_AccessEntry/<format>: LoggerMiddleware around a handler that answers
//     "ok", one request per iteration, the access entry to /dev/null;
//     0 console lines, 1 JSON lines (with its request identifier and
//     X-Request-Id header). The request carries a query with a code to
//     redact and a User-Agent, as a browser's callback does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "config/level.hpp"
#include "config/log_format.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/testing.hpp"
#include "internal/middlewares/logger.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"

namespace {

config::LevelCell& Level() {
  static config::LevelCell level;
  return level;
}

void InitToDevNull(config::LogFormat format) {
  static const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) std::abort();
  Level().Set(config::Level::kInfo);
  logger::Init(Level(), {std::make_shared<logger::FdSink>(fd, "/dev/null"), nullptr, nullptr, format});
}

void BM_ErrorEntry(benchmark::State& state) {
  const auto format = static_cast<config::LogFormat>(state.range(0));
  InitToDevNull(format);
  for (auto _ : state) logger::L.Error("Failed to read remote IP: missing port in address");
  state.SetLabel(format == config::LogFormat::kJSON ? "json" : "console");
}
BENCHMARK(BM_ErrorEntry)
    ->Arg(static_cast<int>(config::LogFormat::kConsole))
    ->Arg(static_cast<int>(config::LogFormat::kJSON));

// Answers like a small static route.
class OK final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    w.WriteHeader(200);
    (void)w.Write("ok");
  }
};

void BM_AccessEntry(benchmark::State& state) {
  const auto format = static_cast<config::LogFormat>(state.range(0));
  InitToDevNull(format);
  internal::middlewares::LoggerMiddleware middleware(logger::L, std::make_shared<OK>());
  http::Request request;
  request.method = "GET";
  request.request_uri = "/callback?code=SplxlOBeZQQYbYS6WxSbIA&state=af0ifjsldkj";
  request.remote_addr = "127.0.0.1:51234";
  request.header.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
  request.header.Add("Accept", "text/html");
  for (auto _ : state) {
    http::testing::ResponseRecorder w;
    middleware.ServeHTTP(w, request);
    benchmark::DoNotOptimize(w);
  }
  state.SetLabel(format == config::LogFormat::kJSON ? "json" : "console");
}
BENCHMARK(BM_AccessEntry)
    ->Arg(static_cast<int>(config::LogFormat::kConsole))
    ->Arg(static_cast<int>(config::LogFormat::kJSON));

// `n` entries of one case ("error" or "access").
[[gnu::noinline]] void Calls(const std::string& which, int n) {
  internal::middlewares::LoggerMiddleware middleware(logger::L, std::make_shared<OK>());
  http::Request request;
  request.method = "GET";
  request.request_uri = "/callback?code=SplxlOBeZQQYbYS6WxSbIA&state=af0ifjsldkj";
  request.remote_addr = "127.0.0.1:51234";
  request.header.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
  request.header.Add("Accept", "text/html");
  for (int i = 0; i < n; ++i) {
    if (which == "error") {
      logger::L.Error("Failed to read remote IP: missing port in address");
    } else {
      http::testing::ResponseRecorder w;
      middleware.ServeHTTP(w, request);
    }
  }
}

// One call first, which symbolises the frames, makes the thread's generator
// and sizes the buffers; then the calls counted under callgrind.
[[gnu::noinline]] void WarmUp(const std::string& which) { Calls(which, 1); }
[[gnu::noinline]] void CountedCalls(const std::string& which, int n) { Calls(which, n); }

}  // namespace

// `logs_bench --count=<error|access>,<console|json>,<n>` runs n calls of one
// case inside CountedCalls instead of the benchmarks, for instruction counts
// that do not depend on the machine's load:
//
//   valgrind --tool=callgrind --toggle-collect='*CountedCalls*' logs_bench --count=access,json,1000
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--count=")) {
    const std::string count_arg(std::string_view(argv[1]).substr(8));
    const std::size_t a = count_arg.find(',');
    const std::size_t b = count_arg.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos) return 2;
    const std::string which = count_arg.substr(0, a);
    InitToDevNull(count_arg.substr(a + 1, b - a - 1) == "json" ? config::LogFormat::kJSON
                                                               : config::LogFormat::kConsole);
    const int n = std::atoi(count_arg.c_str() + b + 1);
    WarmUp(which);
    CountedCalls(which, n);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
