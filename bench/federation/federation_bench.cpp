// Per-call cost of the two operations every authorisation runs: building the
// backend's authorisation URL, and the client's login URL (the same through
// the attached request).

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/client/backend.hpp"
#include "internal/client/oidc_client.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/client.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "uuid/uuid.hpp"

namespace {

std::unique_ptr<internal::client::OIDCClient> MakeClient() {
  internal::client::Backend backend;
  backend.ID = *uuid::NewRandom();
  backend.Name = "upstream";
  backend.Config.Issuer = "https://login.upstream.example";
  backend.Config.ClientID = "hearth-client-0123456789";
  backend.Config.ClientSecret = "secret";
  backend.Config.RedirectURI = "https://sso.example.com/callback";
  auto client = mocks::client::NewOfflineClient(backend, "https://login.upstream.example/oauth2/v1/authorize");
  if (!client) std::abort();
  return std::move(*client);
}

void BM_AuthorizationEndpoint(benchmark::State& state) {
  const auto client = MakeClient();
  for (auto _ : state) {
    auto url = client->AuthorizationEndpoint();
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_AuthorizationEndpoint)->ThreadRange(1, 8)->UseRealTime();

void BM_LoginURL(benchmark::State& state) {
  const auto backend = MakeClient();
  auto request = std::make_shared<internal::model::AuthRequest>();
  request->ID = *uuid::NewRandom();
  request->Backend = backend.get();
  internal::model::Client client;
  client.ID = "4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b";
  client.AuthRequest = request;
  const oidc::op::Client& view = client;
  const std::string id = request->GetID();
  for (auto _ : state) {
    auto url = view.LoginURL(id);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_LoginURL)->ThreadRange(1, 8)->UseRealTime();

// The two parts of AuthorizationEndpoint, for comparison: drawing the state
// and building the URL around it.
void BM_NewRandomState(benchmark::State& state) {
  for (auto _ : state) {
    auto id = uuid::NewRandom();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_NewRandomState)->ThreadRange(1, 8)->UseRealTime();

void BM_AuthCodeURL(benchmark::State& state) {
  const auto client = MakeClient();
  const std::string fixed_state = uuid::NewRandom()->String();
  for (auto _ : state) {
    auto url = client->Provider().AuthCodeURL(fixed_state);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_AuthCodeURL)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
