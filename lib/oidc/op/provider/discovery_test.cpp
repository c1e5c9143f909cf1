/*
 * Checks the discovery document in two ways. Where the exact answer matters, a provider is built
 * over a fake storage, the well-known path is requested and the whole body is compared, so a moved
 * member or a changed list order fails. Where only some settings matter, DiscoveryDocument is
 * called directly and the text is searched for fragments. Both the plain and the full profile are
 * covered.
 */
#include "oidc/op/provider/discovery.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oidc/op/provider/test_fakes.hpp"

namespace oidc::op {
namespace {

// The plain profile's document with all optional settings off. `issuer` is what the issuer member
// shows and `base` is what the endpoints start with; they differ only when the issuer ends in a
// slash. Neighbouring raw literals join without a separator, so each piece must carry its own
// commas. There is no id_token_signing_alg_values_supported, because the fake storage lists no
// algorithms, and the closing line feed belongs to the served body.
std::string Expected(const std::string& issuer, const std::string& base) {
  return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + base + R"(/authorize","token_endpoint":")" +
         base + R"(/oauth/token","introspection_endpoint":")" + base + R"(/oauth/introspect","userinfo_endpoint":")" +
         base + R"(/userinfo","revocation_endpoint":")" + base + R"(/revoke","end_session_endpoint":")" + base +
         R"(/end_session","device_authorization_endpoint":")" + base + R"(/device_authorization","jwks_uri":")" + base +
         R"(/keys","scopes_supported":["openid","profile","email","phone","address","offline_access"],)"
         R"("response_types_supported":["code","id_token","id_token token"],)"
         R"("grant_types_supported":["authorization_code","implicit","urn:ietf:params:oauth:grant-type:jwt-bearer"],)"
         R"("subject_types_supported":["public"],"token_endpoint_auth_methods_supported":["none","client_secret_basic"],)"
         R"("revocation_endpoint_auth_methods_supported":["none","client_secret_basic"],)"
         R"("revocation_endpoint_auth_signing_alg_values_supported":["RS256"],)"
         R"("introspection_endpoint_auth_methods_supported":["client_secret_basic"],)"
         R"("introspection_endpoint_auth_signing_alg_values_supported":["RS256"],)"
         R"("claims_supported":["sub","aud","exp","iat","iss","auth_time","nonce","acr","amr","c_hash","at_hash",)"
         R"("act","scopes","client_id","azp","preferred_username","name","family_name","given_name","locale","email",)"
         R"("email_verified","phone_number","phone_number_verified"],"request_uri_parameter_supported":false})"
         "\n";
}

TEST(DiscoveryTest, ServedByteForByte) {
  struct Case {
    std::string issuer;
    std::string base;
  };
  const Case cases[] = {
      {"http://localhost:5000", "http://localhost:5000"},
      {"http://localhost:5000/", "http://localhost:5000"},
      {"https://sso.example/tenant", "https://sso.example/tenant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    Config config;
    // 32 bytes, the size of kSymmetricKeySize. The tests that call DiscoveryDocument directly set
    // no key, since the document does not depend on it.
    config.crypto_key = std::string(32, 'k');
    Options options;
    options.allow_insecure = true;
    auto provider = NewProvider(config, std::make_shared<testing::FakeStorage>(), c.issuer, options);
    // An ASSERT, not an EXPECT, because the next line dereferences the result. A failure ends the
    // whole test, so the remaining issuers are not tried.
    ASSERT_TRUE(provider.has_value());
    auto a = testing::Serve(**provider, "GET", "/.well-known/openid-configuration");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, Expected(c.issuer, c.base));
  }
}

// Turns on the settings that add members to the plain document, and passes the algorithms in by
// hand, so no provider or storage is needed.
TEST(DiscoveryTest, SwitchesAddTheirMembers) {
  Config config;
  config.code_method_s256 = true;
  config.auth_method_post = true;
  config.auth_method_private_key_jwt = true;
  config.grant_type_refresh_token = true;
  config.request_object_supported = true;
  config.supported_ui_locales = {"en", "de"};
  config.supported_claims = {"sub"};
  const std::string doc = DiscoveryDocument(config, "https://op.example", {"RS256"});
  // Most fragments run across neighbouring members, so finding one also proves their order. The
  // grant fragment ends in a comma to show that another grant follows refresh_token, and the last
  // one runs to the closing brace to show that nothing follows request_uri_parameter_supported.
  // Fragments are separated by the commas outside the literals; without one, two fragments would
  // merge into a single search text.
  for (const char* member : {
           R"("grant_types_supported":["authorization_code","implicit","refresh_token",)",
           R"("id_token_signing_alg_values_supported":["RS256"],"request_parameter_supported":true,)",
           R"("token_endpoint_auth_methods_supported":["none","client_secret_basic","client_secret_post",)"
           R"("private_key_jwt"],"token_endpoint_auth_signing_alg_values_supported":["RS256"],)",
           R"("introspection_endpoint_auth_methods_supported":["client_secret_basic","private_key_jwt"],)",
           R"("claims_supported":["sub"],"code_challenge_methods_supported":["S256"],)"
           R"("ui_locales_supported":["en","de"],"request_uri_parameter_supported":false})",
       }) {
    EXPECT_NE(doc.find(member), std::string::npos) << member << "\n" << doc;
  }
}

// The counterpart of ServedByteForByte for the full profile. It sets nothing but the key and
// issue_tokens, so every other value in the expected body is a default or fixed by the profile.
TEST(DiscoveryTest, FullProviderAdvertisesWhatItServes) {
  Config config;
  config.crypto_key = std::string(32, 'k');
  config.issue_tokens = true;
  // The storage lists no algorithms (SignatureAlgorithms fails): the full
  // provider still signs with RS256.
  auto provider = NewProvider(config, std::make_shared<testing::FakeStorage>(), "https://op.example", Options{});
  ASSERT_TRUE(provider.has_value());
  auto a = testing::Serve(**provider, "GET", "/.well-known/openid-configuration");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  // "profile" and "email" appear although the test configures no scopes, so changing the default
  // scopes changes this text. The claims are the FullProviderClaims list in its own order.
  EXPECT_EQ(
      a.body,
      R"({"issuer":"https://op.example","authorization_endpoint":"https://op.example/authorize",)"
      R"("token_endpoint":"https://op.example/oauth/token","introspection_endpoint":"https://op.example/oauth/introspect",)"
      R"("userinfo_endpoint":"https://op.example/userinfo","revocation_endpoint":"https://op.example/revoke",)"
      R"("end_session_endpoint":"https://op.example/end_session",)"
      R"("device_authorization_endpoint":"https://op.example/device_authorization",)"
      R"("jwks_uri":"https://op.example/keys",)"
      R"("scopes_supported":["openid","profile","email","offline_access"],)"
      R"("response_types_supported":["code"],"response_modes_supported":["query","fragment","form_post"],)"
      R"("grant_types_supported":["authorization_code","refresh_token"],)"
      R"("subject_types_supported":["public"],"id_token_signing_alg_values_supported":["RS256"],)"
      R"("request_parameter_supported":false,)"
      R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","none"],)"
      R"("revocation_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","none"],)"
      R"("revocation_endpoint_auth_signing_alg_values_supported":["RS256"],)"
      R"("introspection_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post"],)"
      R"("introspection_endpoint_auth_signing_alg_values_supported":["RS256"],)"
      R"("claims_supported":["sub","iss","aud","exp","iat","auth_time","nonce","at_hash","azp"],)"
      R"("claims_parameter_supported":true,"code_challenge_methods_supported":["S256"],)"
      R"("authorization_response_iss_parameter_supported":true,"request_uri_parameter_supported":false})"
      "\n");
}

// What an application that releases user claims configures: the scopes and
// claims it delivers, and nothing of the settings that the full provider
// does not serve.
TEST(DiscoveryTest, FullProviderAdvertisesTheConfiguredScopesAndClaims) {
  struct Case {
    const char* name;
    std::vector<std::string> scopes;
    std::string scopes_member;
  };
  // In the last case the loop in DiscoveryDocument keeps only "email" of the three configured
  // scopes and puts the provider's two around it. The "none released" case shows that these two
  // remain when nothing is configured.
  const Case cases[] = {
      {"default", {"profile", "email"}, R"("scopes_supported":["openid","profile","email","offline_access"],)"},
      {"none released", {}, R"("scopes_supported":["openid","offline_access"],)"},
      {"openid and offline_access are the provider's own",
       {"offline_access", "email", "openid"},
       R"("scopes_supported":["openid","email","offline_access"],)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.issue_tokens = true;
    // Switched on so that the search for "request_parameter_supported":false below proves the full
    // profile overrides it.
    config.request_object_supported = true;
    config.supported_scopes = c.scopes;
    // "backend" is in neither default list, so finding it shows that configured claims are passed
    // through unchanged and in their order.
    config.supported_claims = {"sub", "email", "backend"};
    const std::string doc = DiscoveryDocument(config, "https://op.example", {"RS256"});
    // The literals are wrapped in std::string because a braced list in a range-for needs elements
    // of a single type, and the first one is a std::string.
    for (const std::string& member : {c.scopes_member, std::string(R"("request_parameter_supported":false,)"),
                                      std::string(R"("claims_supported":["sub","email","backend"],)"
                                                  R"("claims_parameter_supported":true,)")}) {
      EXPECT_NE(doc.find(member), std::string::npos) << member << "\n" << doc;
    }
    // Neither word may occur anywhere in the text. They would come from the plain profile's fixed
    // scopes or from phone_number in its claims, so a hit means plain values leaked into the full
    // document. A new case that configures either scope would fail here.
    EXPECT_EQ(doc.find("phone"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("address"), std::string::npos) << doc;
  }
}

}  // namespace
}  // namespace oidc::op
