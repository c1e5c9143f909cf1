// Serves two routes for load tests:
//   /redirect   a fixed 302, as a downstream handler would answer
//   /static/    files under ROOT through StripPrefix + FileServer
// Both routes are declared non-blocking, so the I/O threads answer them
// themselves; HTTP_BENCH_INLINE=0 hands them to the workers instead.
// Usage: http_bench_server ADDRESS ROOT   (prints the bound address, then serves
// until stdin closes or the process is killed).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "context/context.hpp"
#include "http/file_server.hpp"
#include "http/listener.hpp"
#include "http/responses.hpp"
#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "http/status.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS ROOT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  const char* inline_env = std::getenv("HTTP_BENCH_INLINE");
  http::RouteOptions route;
  route.non_blocking = inline_env == nullptr || std::string(inline_env) != "0";
  auto mux = std::make_shared<http::ServeMux>();
  auto redirect = mux->HandleFunc(
      "/redirect",
      [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Location", "https://idp.example/authorize?client_id=bench&state=xyz");
        w.WriteHeader(http::kStatusFound);
      },
      route);
  auto files = mux->HandleFunc(
      "/static/",
      [root](http::ResponseWriter& w, http::Request& r) {
        // Built per request, as the web front does.
        http::StripPrefix("/static/", http::FileServer(root))->ServeHTTP(w, r);
      },
      route);
  if (!redirect || !files) return 1;
  auto listener = http::ListenTCP(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  std::printf("%s\n", listener->Addr().c_str());
  std::fflush(stdout);
  http::ServerOptions options;
  if (const char* io = std::getenv("HTTP_BENCH_IO_THREADS")) options.io_threads = std::stoul(io);
  http::Server server(mux, options);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread stdin_watch([cancel = cancel] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    cancel();
  });
  stdin_watch.detach();
  auto st = server.Serve(ctx, *listener);
  if (!st && !errors::Is(st.error(), http::ErrServerClosed)) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
