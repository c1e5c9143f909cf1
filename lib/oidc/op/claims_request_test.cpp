/*
 * Checks the claims parser and the claim-to-scope mapping through their returned values. Accepted
 * inputs are compared as whole ClaimsRequest values, so a lost, extra or reordered claim fails the
 * test. Refused inputs are compared by exact error text, so a reworded parser message must be
 * changed here too. Both parser tests loop over a table and trace the current case, so that a
 * failure shows which input caused it.
 */
#include "oidc/op/claims_request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace oidc::op {
namespace {

TEST(ParseClaimsRequest, AcceptsWhatClientsSend) {
  struct Case {
    const char* name;
    std::string json;
    ClaimsRequest want;
  };
  // Each expected value lists the userinfo claims first and the id_token claims second, after the
  // member order of ClaimsRequest.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"voluntary and essential",
       R"({"userinfo":{"email":null,"name":{"essential":true}},"id_token":{"auth_time":{"essential":false}}})",
       {{{"email", false}, {"name", true}}, {{"auth_time", false}}}},
      {"values are checked, not kept",
       R"({"id_token":{"acr":{"essential":true,"values":["urn:a","urn:b"]},"sub":{"value":"x"}}})",
       {{}, {{"acr", true}, {"sub", false}}}},
      {"unknown members ignored", R"({"x":1,"userinfo":{"picture":{"essential":true,"purpose":"show it"}}})",
       {{{"picture", true}}, {}}},
      {"order kept", R"({"id_token":{"zeta":null,"alpha":null}})", {{}, {{"zeta", false}, {"alpha", false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseClaimsRequest(c.json);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
    // also skips the remaining cases.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(ParseClaimsRequest, RefusesMalformedRequests) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The last input has balanced brackets but nests 200 arrays, so the parser's depth limit refuses
  // it; "[]" does parse and fails only on its type.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {R"({"userinfo":{}} trailing)", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"("userinfo")", "must be a JSON object"},
      {R"({"userinfo":[]})", "userinfo must be a JSON object"},
      {R"({"id_token":null})", "id_token must be a JSON object"},
      {R"({"id_token":{"email":true}})", R"("email" must be null or a JSON object)"},
      {R"({"userinfo":{"":null}})", "userinfo names an empty claim"},
      {R"({"userinfo":{"name":{"essential":"yes"}}})", R"(essential of "name" must be a boolean)"},
      {R"({"id_token":{"acr":{"values":"urn:a"}}})", R"(values of "acr" must be an array)"},
      {std::string(200, '[') + std::string(200, ']'), "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = ParseClaimsRequest(c.json);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

// "sub" is a standard claim, yet it maps to no scope here, just like the unknown name "backend".
TEST(ScopeOfClaim, NamesTheReleasingScope) {
  EXPECT_EQ(ScopeOfClaim("email_verified"), "email");
  EXPECT_EQ(ScopeOfClaim("preferred_username"), "profile");
  EXPECT_EQ(ScopeOfClaim("picture"), "profile");
  EXPECT_EQ(ScopeOfClaim("phone_number"), "phone");
  EXPECT_EQ(ScopeOfClaim("address"), "address");
  EXPECT_EQ(ScopeOfClaim("backend"), "");
  EXPECT_EQ(ScopeOfClaim("sub"), "");
}

}  // namespace
}  // namespace oidc::op
