/*
 * Checks how an authorisation request is filled from the provider's parsed request and what it
 * then answers through the provider's interface. Most tests build their input with Parsed, turn it
 * into a request with Made, and compare fields or answers. The last test attaches a login
 * afterwards, because several answers switch to the login's values once one is present.
 */
#include "internal/model/authrequest.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oidc/op/auth_request.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::model {
namespace {

using ::testing::ElementsAre;

// A request with every field the tests compare set to a distinct, non-empty value, so a swapped or
// dropped copy shows. The response mode is "fragment" so that it differs from the "query" answered
// without a login.
oidc::op::ParsedAuthRequest Parsed() {
  oidc::op::ParsedAuthRequest p;
  p.client_id = "6f1c3d0a9b8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";
  p.scope = {"openid", "profile"};
  p.response_type = "code";
  p.redirect_uri = "https://app.example/cb";
  p.state = "client-state";
  p.nonce = "n-0S6_WzA2Mj";
  p.response_mode = "fragment";
  p.prompt = {"login"};
  p.code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  p.code_challenge_method = "S256";
  return p;
}

AuthRequest Made(const oidc::op::ParsedAuthRequest& parsed, const uuid::UUID& backend_id) {
  AuthRequest request;
  const auto status = request.FromOIDCAuthRequest(parsed, backend_id);
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void; after a
  // failure the caller still gets the unfilled request.
  EXPECT_TRUE(status) << status.error().Text();
  return request;
}

TEST(FromOIDCAuthRequest, CopiesTheRequestAndBindsTheBackend) {
  const uuid::UUID backend_id = *uuid::NewRandom();
  const oidc::op::ParsedAuthRequest parsed = Parsed();
  // The two clock readings bracket the call, so CreationDate can be checked without a fixed clock;
  // equal times pass, as both checks below only refuse a strictly earlier one.
  const timestamp::Time before = timestamp::Time::Now();
  const AuthRequest r = Made(parsed, backend_id);
  const timestamp::Time after = timestamp::Time::Now();

  EXPECT_EQ(r.ID.Version(), 4);
  EXPECT_EQ(r.ClientID, parsed.client_id);
  EXPECT_THAT(r.Scopes, ElementsAre("openid", "profile"));
  EXPECT_EQ(r.RedirectURI, parsed.redirect_uri);
  EXPECT_EQ(r.State, parsed.state);
  EXPECT_EQ(r.Nonce, parsed.nonce);
  EXPECT_EQ(r.ResponseType, "code");
  EXPECT_EQ(r.CreationDate.Offset().count(), 0);
  EXPECT_FALSE(r.CreationDate.Before(before));
  EXPECT_FALSE(after.Before(r.CreationDate));
  // FromOIDCAuthRequest does not touch AuthTime, Backend, UserID or done, so these must still hold
  // their defaults.
  EXPECT_TRUE(r.AuthTime.IsZero());
  EXPECT_EQ(r.CodeChallenge, parsed.code_challenge);
  EXPECT_EQ(r.CodeChallengeMethod, "S256");
  EXPECT_EQ(r.BackendID, backend_id);
  EXPECT_EQ(r.Backend, nullptr);
  EXPECT_TRUE(r.UserID.IsNil());
  EXPECT_FALSE(r.done);
}

TEST(FromOIDCAuthRequest, ScopesAreRejoinedAndResplitAtSingleSpaces) {
  struct Case {
    std::vector<std::string> parsed;
    std::vector<std::string> want;
  };
  // In the last case the list joins to "a  b c"; splitting at each of its three spaces gives four
  // scopes, the second one empty. Runs of spaces are not collapsed, and a leading empty scope
  // survives.
  const Case cases[] = {
      {{}, {""}},
      {{"openid"}, {"openid"}},
      {{"openid", "profile"}, {"openid", "profile"}},
      {{"", "openid"}, {"", "openid"}},
      {{"a b"}, {"a", "b"}},
      {{"a  b", "c"}, {"a", "", "b", "c"}},
  };
  for (const Case& c : cases) {
    oidc::op::ParsedAuthRequest parsed;
    parsed.scope = c.parsed;
    EXPECT_EQ(Made(parsed, uuid::UUID()).Scopes, c.want) << ::testing::PrintToString(c.parsed);
  }
}

TEST(FromOIDCAuthRequest, EveryRequestGetsItsOwnID) {
  const uuid::UUID backend_id = *uuid::NewRandom();
  const AuthRequest a = Made(Parsed(), backend_id);
  const AuthRequest b = Made(Parsed(), backend_id);
  EXPECT_NE(a.ID, b.ID);
}

TEST(AuthRequestOperations, IdentifiersAreTheRequestsOwnID) {
  const AuthRequest r = Made(Parsed(), *uuid::NewRandom());
  // Calls go through the base interface, as the provider makes them, so the overrides are what is
  // tested.
  const oidc::op::AuthRequest& view = r;
  const std::string id = view.GetID();
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36U);
  EXPECT_EQ(id, r.ID.String());
  EXPECT_EQ(view.GetClientID(), id);
  EXPECT_THAT(view.GetAudience(), ElementsAre(id));
  EXPECT_NE(view.GetClientID(), r.ClientID);
}

TEST(AuthRequestOperations, FixedAndCopiedAnswers) {
  const AuthRequest r = Made(Parsed(), *uuid::NewRandom());
  const oidc::op::AuthRequest& view = r;
  EXPECT_FALSE(view.Done());
  EXPECT_EQ(view.GetACR(), "");
  EXPECT_TRUE(view.GetAMR().empty());
  EXPECT_TRUE(view.GetAuthTime().IsZero());
  // No login is attached and UserID was never set, so the subject is the nil UUID's text.
  EXPECT_EQ(view.GetSubject(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(view.GetResponseMode(), "query");  // the client asked for "fragment"
  EXPECT_EQ(view.GetNonce(), r.Nonce);
  EXPECT_EQ(view.GetRedirectURI(), r.RedirectURI);
  EXPECT_EQ(view.GetResponseType(), "code");
  EXPECT_EQ(view.GetScopes(), r.Scopes);
  EXPECT_EQ(view.GetState(), "client-state");
  EXPECT_EQ(view.GetCodeChallenge(), (oidc::op::CodeChallenge{"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "S256"}));
}

TEST(AuthRequestOperations, CodeChallengeIsARecordEvenWithoutPKCE) {
  for (const std::string mode : {"", "query", "form_post", "fragment"}) {
    // The challenge fields stay empty here, yet without a login the answer is still a record
    // holding two empty strings, not nullopt.
    oidc::op::ParsedAuthRequest parsed;
    parsed.response_mode = mode;
    const AuthRequest r = Made(parsed, uuid::UUID());
    const auto challenge = r.GetCodeChallenge();
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(*challenge, (oidc::op::CodeChallenge{"", ""}));
    EXPECT_EQ(r.GetResponseMode(), "query") << mode;
  }
}

TEST(AuthRequestOperations, WithALoginTheResponseModeAndClaimsAreTheLogins) {
  AuthRequest r = Made(Parsed(), uuid::UUID());
  EXPECT_EQ(r.GetClaims(), "");
  // Each pair is the mode the login kept and the mode expected back; only an empty one falls back
  // to "query".
  for (const auto& [kept, answered] : std::vector<std::pair<std::string, std::string>>{
           {"", "query"}, {"query", "query"}, {"fragment", "fragment"}, {"form_post", "form_post"}}) {
    LoginRequest login;
    login.ResponseMode = kept;
    login.Claims = R"({"userinfo":{"email":null}})";
    // Login points to a const record, so each round attaches a new copy instead of changing the
    // last one; the local `login` stays usable for the comparison below.
    r.Login = std::make_shared<const LoginRequest>(login);
    const oidc::op::AuthRequest& view = r;
    EXPECT_EQ(view.GetResponseMode(), answered) << kept;
    EXPECT_EQ(view.GetClaims(), login.Claims);
  }
}

}  // namespace
}  // namespace internal::model
