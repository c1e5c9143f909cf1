/*
 * Checks the plain values that the provider and a storage exchange: the sentinel errors, the
 * numbers and names of the enumerations, and the text and defaults of OAuthError. Each test builds
 * its values directly and compares exact strings, so a change of wording or numbering fails here.
 * No provider, storage or request is set up, and the tests share no state.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "oidc/op/client.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/storage.hpp"

namespace oidc::op {
namespace {

TEST(NotImplemented, NamesTheOperationAndKeepsIdentity) {
  // The empty name shows that the operation is put into the text unchecked: "" gives " is not
  // implemented", leading space included.
  for (const std::string_view op : {"AuthRequestByID", "Health", "SigningKey", ""}) {
    const errors::Error err = NotImplemented(op);
    EXPECT_EQ(err.Text(), std::string(op) + " is not implemented");
    EXPECT_TRUE(errors::Is(err, ErrNotImplemented)) << op;
    // The two sentinels must stay apart, because the provider abandons a request on
    // ErrAbortRequest and answers other errors.
    EXPECT_FALSE(errors::Is(err, ErrAbortRequest)) << op;
  }
}

TEST(AbortRequest, KeepsCauseTextAndAbortIdentity) {
  // The cause has a prefix of its own, which must survive behind the new one.
  const errors::Error err = AbortRequest(errors::New("uuid: random source failed: boom"));
  EXPECT_EQ(err.Text(), "request aborted: uuid: random source failed: boom");
  EXPECT_TRUE(errors::Is(err, ErrAbortRequest));
  EXPECT_FALSE(errors::Is(err, ErrNotImplemented));
}

TEST(Enumerations, NumberingAndNamesAreFixed) {
  EXPECT_EQ(static_cast<int>(AccessTokenType::kBearer), 0);
  EXPECT_EQ(static_cast<int>(AccessTokenType::kJWT), 1);
  EXPECT_EQ(Name(AccessTokenType::kBearer), "bearer");
  EXPECT_EQ(Name(AccessTokenType::kJWT), "JWT");
  // A number outside the enumeration gives an empty name instead of failing; ApplicationType is
  // tried below its range as well, with -1.
  EXPECT_EQ(Name(static_cast<AccessTokenType>(7)), "");

  EXPECT_EQ(static_cast<int>(ApplicationType::kWeb), 0);
  EXPECT_EQ(static_cast<int>(ApplicationType::kUserAgent), 1);
  EXPECT_EQ(static_cast<int>(ApplicationType::kNative), 2);
  EXPECT_EQ(Name(ApplicationType::kWeb), "web");
  EXPECT_EQ(Name(ApplicationType::kUserAgent), "user_agent");
  EXPECT_EQ(Name(ApplicationType::kNative), "native");
  EXPECT_EQ(Name(static_cast<ApplicationType>(-1)), "");

  EXPECT_EQ(Name(SignatureAlgorithm::kRS256), "RS256");
  EXPECT_EQ(Name(SignatureAlgorithm::kEdDSA), "EdDSA");
}

TEST(OAuthError, TextLeavesOutEmptyParts) {
  struct Case {
    OAuthError error;
    std::string_view want;
  };
  const auto make = [](std::string error, std::string description, std::optional<errors::Error> parent = {},
                       std::string state = {}) {
    OAuthError e;
    e.error = std::move(error);
    e.error_description = std::move(description);
    e.parent = std::move(parent);
    e.state = std::move(state);
    // Set in every case although no expected text mentions it, so a flag that leaked into Text()
    // would show.
    e.redirect_disabled = true;
    return e;
  };
  const Case cases[] = {
      {make("invalid_request", ""), "ErrorType=invalid_request"},
      {make("server_error", "unable to save auth request"),
       "ErrorType=server_error Description=unable to save auth request"},
      {make("invalid_request", "cannot parse auth request", errors::New("invalid semicolon separator in query")),
       "ErrorType=invalid_request Description=cannot parse auth request Parent=invalid semicolon separator in query"},
      {make("invalid_request", "", std::nullopt, "xyz"), "ErrorType=invalid_request"},
  };
  // The last case carries the state "xyz" and expects a text without it.
  for (const Case& c : cases) EXPECT_EQ(c.error.Text(), c.want);
}

TEST(OAuthError, NewOAuthErrorSetsTheCodeDescriptionAndCauseOnly) {
  const OAuthError bare = NewOAuthError(kServerError);
  EXPECT_EQ(bare.error, "server_error");
  EXPECT_EQ(bare.error_description, "");
  EXPECT_FALSE(bare.parent.has_value());

  const OAuthError e = NewOAuthError(kInvalidGrant, "code expired", errors::New("row gone"));
  EXPECT_EQ(e.error, "invalid_grant");
  EXPECT_EQ(e.error_description, "code expired");
  ASSERT_TRUE(e.parent.has_value());
  EXPECT_EQ(e.parent->Text(), "row gone");
  // The state and the flag stay at their defaults; a caller that wants the error shown sets the
  // flag itself, as Shown in authorize.cpp does.
  EXPECT_EQ(e.state, "");
  EXPECT_FALSE(e.redirect_disabled);
  EXPECT_EQ(e.Text(), "ErrorType=invalid_grant Description=code expired Parent=row gone");
}

}  // namespace
}  // namespace oidc::op
