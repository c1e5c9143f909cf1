/*
 * Exercises the secrets of a pending login with neither a store nor a server. Each LoginSecrets
 * comes from Secrets() with a fixed key and a chosen issuer, since the cookie's path and its
 * Secure attribute follow from the URLs. The binding test goes full circle: NewLogin makes the
 * login, SetCookie the header for its state, WithCookies plays the browser sending it back, and
 * HasCookie compares that with the login. Subjects are derived by a static method and need no
 * settings.
 */
#include "internal/storage/login.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "http/forwarded.hpp"

namespace {

using internal::storage::LoginSecrets;
using internal::storage::LoginSettings;

LoginSecrets Secrets(const std::string& issuer) {
  LoginSettings settings;
  settings.crypto_key = std::string(32, 'k');
  settings.issuer = issuer;
  settings.redirect_uri = issuer + "/callback";
  return LoginSecrets(settings);
}

// Each string becomes a Cookie field of its own, which lets a test spread cookies over several
// fields; an empty list gives a request with none.
http::Request WithCookies(const std::vector<std::string>& fields) {
  http::Request r;
  for (const auto& f : fields) r.header.Add("Cookie", f);
  return r;
}

TEST(LoginSecrets, NewLoginsAreFreshAndKeepOnlyTheCookiesDigest) {
  const LoginSecrets secrets = Secrets("http://sso.example");
  oidc::op::ParsedAuthRequest request;
  request.prompt = {"login", "consent"};
  request.max_age = 30;
  request.code_challenge = "abc";
  request.code_challenge_method = "S256";
  request.response_mode = "fragment";
  request.claims = R"({"id_token":{"email":null}})";
  // The same request and the same time are used twice, so whatever differs between a and b can
  // only come from fresh randomness.
  auto a = secrets.NewLogin(request, 100);
  auto b = secrets.NewLogin(request, 100);
  ASSERT_TRUE(a && b);
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(a->UpstreamState.size(), 43u);
  EXPECT_NE(a->UpstreamState, b->UpstreamState);
  EXPECT_NE(a->UpstreamNonce, b->UpstreamNonce);
  EXPECT_NE(a->CodeVerifier, b->CodeVerifier);
  EXPECT_EQ(a->Prompt, "login consent");
  EXPECT_EQ(a->MaxAge, 30);
  EXPECT_EQ(a->ResponseMode, "fragment");
  EXPECT_EQ(a->Claims, request.claims);
  // Made at 100 with a lifetime of 600 seconds, the same figure as the cookie's Max-Age.
  EXPECT_EQ(a->ExpiresAt, 700);
  EXPECT_EQ(a->CookieHash.size(), 43u);
  EXPECT_EQ(secrets.SetCookie(a->UpstreamState).find(a->CookieHash), std::string::npos) << "the value is not its hash";
}

TEST(LoginSecrets, TheCookieBindsTheLoginToItsBrowser) {
  const LoginSecrets secrets = Secrets("https://sso.example/auth");
  oidc::op::ParsedAuthRequest request;
  auto login = secrets.NewLogin(request, 0);
  ASSERT_TRUE(login);
  const std::string set = secrets.SetCookie(login->UpstreamState);
  EXPECT_NE(set.find("; Path=/auth/callback; HttpOnly; SameSite=Lax; Secure; Max-Age=600"), std::string::npos) << set;
  // A browser returns only the name and value, so the attributes after the first semicolon are cut
  // off before the cookie is sent back.
  const std::string pair = set.substr(0, set.find(';'));
  const std::string name = pair.substr(0, pair.find('='));

  EXPECT_TRUE(secrets.HasCookie(WithCookies({pair}), *login));
  EXPECT_TRUE(secrets.HasCookie(WithCookies({"a=1; " + pair + "; b=2"}), *login));
  EXPECT_TRUE(secrets.HasCookie(WithCookies({"a=1", pair}), *login)) << "split over two fields";
  EXPECT_FALSE(secrets.HasCookie(WithCookies({}), *login));
  // The right name with a wrong value, the right value with one character added, and a name with
  // one character in front: each near miss must fail, which rules out prefix or substring
  // matching.
  EXPECT_FALSE(secrets.HasCookie(WithCookies({name + "=forged"}), *login));
  EXPECT_FALSE(secrets.HasCookie(WithCookies({pair + "x"}), *login));
  EXPECT_FALSE(secrets.HasCookie(WithCookies({"x" + pair}), *login));
  // Another login's cookie (another tab) is not this one's.
  auto other = secrets.NewLogin(request, 0);
  ASSERT_TRUE(other);
  const std::string other_set = secrets.SetCookie(other->UpstreamState);
  EXPECT_FALSE(secrets.HasCookie(WithCookies({other_set.substr(0, other_set.find(';'))}), *login));

  // A browser replaces a cookie only under the same name, so clearing must reuse the login's own,
  // with an empty value and an age of zero.
  const std::string clear = secrets.ClearCookie(login->UpstreamState);
  EXPECT_TRUE(clear.starts_with(name + "=;")) << clear;
  EXPECT_NE(clear.find("Max-Age=0"), std::string::npos);
}

// Secure follows the issuer, and a trusted proxy's https client adds it.
TEST(LoginSecrets, TheCookieIsSecureForAnHttpsIssuerOrAnHttpsClientBehindAProxy) {
  // An absent forwarded client stands for a request that came without a proxy's word; an empty
  // scheme is a proxy that named none. Either an https issuer or an https client is enough for
  // Secure, and a proxy reporting http does not take it away.
  struct Case {
    std::string_view name;
    std::string issuer;
    std::optional<http::ForwardedClient> forwarded;
    bool secure;
  };
  const Case cases[] = {
      {"http issuer", "http://sso.example", std::nullopt, false},
      {"https issuer", "https://sso.example", std::nullopt, true},
      {"http issuer, proxy says https", "http://sso.example", http::ForwardedClient{"203.0.113.7", "https"}, true},
      {"http issuer, proxy says http", "http://sso.example", http::ForwardedClient{"203.0.113.7", "http"}, false},
      {"http issuer, proxy names no scheme", "http://sso.example", http::ForwardedClient{"203.0.113.7", ""}, false},
      {"https issuer, proxy says http", "https://sso.example", http::ForwardedClient{"203.0.113.7", "http"}, true},
      {"https issuer, proxy says https", "https://sso.example", http::ForwardedClient{"", "https"}, true},
  };
  for (const Case& c : cases) {
    const LoginSecrets secrets = Secrets(c.issuer);
    context::Context ctx = context::Context::Background();
    if (c.forwarded) ctx = http::WithForwardedClient(ctx, *c.forwarded);
    const std::string set = secrets.SetCookie("state", ctx);
    // Starting at the first semicolon leaves out the name and value, so the comparison fixes the
    // full set of attributes and their order.
    const std::string attributes = set.substr(set.find(';'));
    EXPECT_EQ(attributes,
              std::string("; Path=/callback; HttpOnly; SameSite=Lax") + (c.secure ? "; Secure" : "") + "; Max-Age=600")
        << c.name;
    // SecureCookie must give the same answer as the attribute actually written.
    EXPECT_EQ(secrets.SecureCookie(ctx), c.secure) << c.name;
  }
}

// The same user name at two backends must give two subjects, or two people would share one
// account, while repeated sign-ins must find the same one. The name must not be readable in the
// result.
TEST(LoginSecrets, SubjectsAreStableOpaqueAndDistinctAcrossBackends) {
  const uuid::UUID one = *uuid::Parse("00000000-0000-4000-8000-000000000001");
  const uuid::UUID two = *uuid::Parse("00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(LoginSecrets::Subject(one, "alice"), LoginSecrets::Subject(one, "alice"));
  EXPECT_NE(LoginSecrets::Subject(one, "alice"), LoginSecrets::Subject(two, "alice"));
  EXPECT_NE(LoginSecrets::Subject(one, "alice"), LoginSecrets::Subject(one, "bob"));
  EXPECT_EQ(LoginSecrets::Subject(one, "alice").size(), 43u);
  EXPECT_EQ(LoginSecrets::Subject(one, "alice").find("alice"), std::string::npos);
}

}  // namespace
