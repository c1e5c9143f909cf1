// What lib/http's URL code costs per request: parsing the request-target,
// decoding its query, and encoding a query back.

#include <string>

#include <benchmark/benchmark.h>

#include "http/url.hpp"

namespace {

// A typical authorisation request as it arrives on the request line.
constexpr char kAuthorize[] =
    "/authorize?client_id=web-app&response_type=code&scope=openid%20email%20profile"
    "&redirect_uri=https%3A%2F%2Fapp.example.com%2Fcallback&state=af0ifjsldkj&nonce=n-0S6_WzA2Mj";

// The target has no escapes and no query, a baseline for the escaped and absolute cases.
// DoNotOptimize keeps the unread result, and so the parse, from being optimised away.
void BM_ParseRequestURIPlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::ParseRequestURI("/static/css/main.css"));
}
BENCHMARK(BM_ParseRequestURIPlain);

void BM_ParseRequestURIEscaped(benchmark::State& state) {
  // The path mixes an escaped space, the three-byte UTF-8 escape of the euro sign and an escaped
  // slash.
  for (auto _ : state) benchmark::DoNotOptimize(http::ParseRequestURI("/files/a%20b/%E2%82%AC%2Fx.txt?download=1"));
}
BENCHMARK(BM_ParseRequestURIEscaped);

void BM_ParseRequestURIAbsolute(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::ParseRequestURI("http://user@example.com:8080/a/b?x=1"));
}
BENCHMARK(BM_ParseRequestURIAbsolute);

void BM_ParseAuthorizeQuery(benchmark::State& state) {
  // Parsed once before the loop, so the timing covers ParseQuery alone. The result is dereferenced
  // unchecked, so kAuthorize must stay a target that parses.
  const auto url = http::ParseRequestURI(kAuthorize);
  for (auto _ : state) benchmark::DoNotOptimize(http::ParseQuery(url->raw_query));
}
BENCHMARK(BM_ParseAuthorizeQuery);

void BM_EncodeValues(benchmark::State& state) {
  // Filled before the loop, so only Encode is timed.
  http::Values values;
  values.Add("code", "Jm8fQ2x0cGxhY2Vob2xkZXI");
  values.Add("state", "af0ifjsldkj");
  values.Add("iss", "https://sso.example.com/");
  for (auto _ : state) benchmark::DoNotOptimize(values.Encode());
}
BENCHMARK(BM_EncodeValues);

void BM_EscapedPath(benchmark::State& state) {
  http::URL url;
  // Set by hand in decoded form, so no parse comes first.
  url.path = "/files/a b/€/x.txt";
  for (auto _ : state) benchmark::DoNotOptimize(url.EscapedPath());
}
BENCHMARK(BM_EscapedPath);

}  // namespace

BENCHMARK_MAIN();
