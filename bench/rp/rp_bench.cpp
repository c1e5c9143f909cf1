// Cost of one authorisation-code URL: it is built on every authorisation.

#include <string>

#include <benchmark/benchmark.h>

#include "oidc/rp/rp.hpp"

namespace {

// Answers discovery from memory, so the benchmark needs no network.
class StaticFetcher : public httpclient::HttpFetcher {
 public:
  errors::Result<httpclient::Response> Get(const context::Context&, std::string, const httpclient::Options&) override {
    httpclient::Response res;
    res.status_code = 200;
    res.status = "200 OK";
    res.body = R"({"issuer":"https://login.example.com/realms/main",)"
               R"("authorization_endpoint":"https://login.example.com/realms/main/protocol/openid-connect/auth"})";
    return res;
  }
};

void BM_AuthCodeURL(benchmark::State& state) {
  oidc::rp::Options options;
  options.http_fetcher = std::make_shared<StaticFetcher>();
  auto rp = oidc::rp::NewRelyingParty(context::Context::Background(), "https://login.example.com/realms/main",
                                      "my client", "secret", "https://sso.example.org/callback", {}, options);
  if (!rp) {
    state.SkipWithError(rp.error().c_str());
    return;
  }
  const std::string uuid_state = "3f0e8d47-5a8e-4b5c-9a3e-2f1d7c6b5a49";
  for (auto _ : state) {
    std::string url = rp->AuthCodeURL(uuid_state);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_AuthCodeURL);

}  // namespace

BENCHMARK_MAIN();
