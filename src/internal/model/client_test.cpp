/*
 * Checks what a client application answers the provider: first the fixed policy values, then the
 * login URL, which depends on what is attached. The clients are built from Config with
 * LoginComplete left false, so the answers for a completed login are not covered here. For the
 * URL, a client reaches the relying-party client through its AuthRequest and then that request's
 * Backend pointer; if either link is missing the result is an empty string, not an error.
 */
#include "internal/model/client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/backend.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "uuid/uuid.hpp"

namespace internal::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

ClientConfig Config() {
  ClientConfig c;
  c.ID = "5d2f0c8e7a6b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d";
  c.Secret = "app-secret";
  c.RedirectURIs = {"https://app.example/cb", "http://localhost:8080/cb"};
  c.TrustedPeers = {"peer"};
  c.Name = "Example app";
  return c;
}

TEST(ClientOperations, FixedPolicyAnswers) {
  const Client client(Config());
  // Calling through the base interface tests the overrides the provider reaches by virtual
  // dispatch.
  const oidc::op::Client& view = client;
  EXPECT_EQ(view.AccessTokenType(), oidc::op::AccessTokenType::kJWT);
  EXPECT_EQ(view.ApplicationType(), oidc::op::ApplicationType::kWeb);
  // Config does have a secret, but it counts only once LoginComplete is set.
  EXPECT_EQ(view.AuthMethod(), "none");
  EXPECT_EQ(view.ClockSkew(), std::chrono::nanoseconds::zero());
  EXPECT_TRUE(view.DevMode());
  EXPECT_EQ(view.GetID(), Config().ID);
  EXPECT_THAT(view.GrantTypes(), ElementsAre("authorization_code"));
  EXPECT_EQ(view.IDTokenLifetime(), std::chrono::hours(1));
  EXPECT_TRUE(view.IDTokenUserinfoClaimsAssertion());
  // Empty although two redirect URIs are configured: they are reused for logout only with
  // LoginComplete.
  EXPECT_TRUE(view.PostLogoutRedirectURIs().empty());
  EXPECT_THAT(view.RedirectURIs(), ElementsAre("https://app.example/cb", "http://localhost:8080/cb"));
  EXPECT_THAT(view.ResponseTypes(), ElementsAre("code"));
}

TEST(ClientOperations, EveryScopeIsAllowed) {
  const Client client(Config());
  // The last entry is a lone 0xff byte, which is not valid UTF-8; it is accepted like the others.
  for (const std::string scope : {"", "openid", "offline_access", "made up", "\xff"}) {
    EXPECT_TRUE(client.IsScopeAllowed(scope)) << scope;
  }
}

TEST(ClientOperations, ScopeRestrictionsReturnTheirInput) {
  const Client client(Config());
  const std::vector<std::string> scopes = {"openid", "", "custom"};
  EXPECT_EQ(client.RestrictAdditionalAccessTokenScopes()(scopes), scopes);
  EXPECT_EQ(client.RestrictAdditionalIdTokenScopes()(scopes), scopes);
  // An empty list stays empty here, unlike in AuthRequest's scopes, where it becomes one empty
  // string.
  EXPECT_TRUE(client.RestrictAdditionalIdTokenScopes()({}).empty());
}

// Gives each test its own backend record and a relying-party client made from it by the offline
// helper.
class LoginURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.ID = *uuid::NewRandom();
    backend_.Name = "upstream";
    backend_.Config.Issuer = "https://upstream.example";
    backend_.Config.ClientID = "hbg";
    backend_.Config.RedirectURI = "http://localhost:5000/callback";
    auto oidc_client = mocks::client::NewOfflineClient(backend_, "https://upstream.example/authorize");
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // oidc_client_.
    ASSERT_TRUE(oidc_client) << oidc_client.error().Text();
    oidc_client_ = std::move(*oidc_client);
  }

  client::Backend backend_;
  // Owns the client that requests point at through Backend; the fixture outlives the test body, so
  // that raw pointer stays valid throughout.
  std::unique_ptr<client::OIDCClient> oidc_client_;
};

TEST_F(LoginURLTest, EmptyWithoutAnAttachedRequestOrBackend) {
  Client without_request(Config());
  auto url = without_request.LoginURL("anything");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");

  Client without_backend(Config());
  // A default request has a null Backend, so this reaches the second half of the guard in
  // LoginURL.
  without_backend.AuthRequest = std::make_shared<AuthRequest>();
  url = without_backend.LoginURL("anything");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");
}

TEST_F(LoginURLTest, BackendURLWithAFreshStateOnEveryCall) {
  auto request = std::make_shared<AuthRequest>();
  oidc::op::ParsedAuthRequest parsed;
  parsed.client_id = Config().ID;
  parsed.scope = {"openid"};
  parsed.response_type = "code";
  parsed.redirect_uri = "https://app.example/cb";
  parsed.state = "client-state";
  ASSERT_TRUE(request->FromOIDCAuthRequest(parsed, backend_.ID));
  request->Backend = oidc_client_.get();
  Client client(Config());
  client.AuthRequest = request;

  const oidc::op::Client& view = client;
  auto first = view.LoginURL(request->GetID());
  auto second = view.LoginURL("ignored");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const std::string prefix =
      "https://upstream.example/authorize?client_id=hbg&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fcallback"
      "&response_type=code&state=";
  EXPECT_THAT(*first, StartsWith(prefix));
  EXPECT_THAT(*second, StartsWith(prefix));
  // Together with the prefix check, the exact length shows that the 36-character state ends the
  // URL and no further parameter follows it.
  EXPECT_EQ(first->size(), prefix.size() + 36);
  EXPECT_NE(*first, *second);
  // Nothing of the local request goes upstream.
  EXPECT_THAT(*first, Not(HasSubstr(request->GetID())));
  EXPECT_THAT(*first, Not(HasSubstr("client-state")));
}

}  // namespace
}  // namespace internal::model
