#pragma once

// The fixture of the full provider's tests (Config::issue_tokens): a
// provider over a MemoryStorage with a confidential client "app" (secret
// "s3cret", Basic), a public client "spa" (PKCE) and a clock the test sets.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/url.hpp"
#include "jose/jose.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/memory_storage.hpp"
#include "oidc/op/provider/provider.hpp"
#include "oidc/op/provider/test_fakes.hpp"

namespace oidc::op::testing {

inline constexpr std::string_view kFullIssuer = "https://op.example";
inline constexpr std::string_view kAppSecret = "s3cret";
// A PKCE verifier and its S256 challenge (computed outside the code under
// test).
inline constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mJ0kQKKzENjTlgPvcBwqlx1ILDOz9k";
inline constexpr std::string_view kChallenge = "dsapwR1fQragiFBqcobDaYbbLyeobNwbxu9-Qs_rme4";
// Basic credentials of "app" (base64 of "app:s3cret").
inline constexpr std::string_view kAppBasic = "Basic YXBwOnMzY3JldA==";

// The query (or fragment) parameters of a Location.
inline http::Values LocationParams(std::string_view location) {
  const std::size_t at = location.find_first_of("?#");
  if (at == std::string_view::npos) return {};
  return http::ParseQuery(location.substr(at + 1));
}

// The RSA key the tests sign with: generated once per process (2048 bits
// take a while), with its PKCS#8 PEM and its public JWK (kid = thumbprint).
struct TestKey {
  jose::PrivateKey key;
  std::string pem;
  JSONWebKey jwk;
};
inline const TestKey& SigningTestKey() {
  static const TestKey key = [] {
    auto generated = jose::PrivateKey::GenerateRSA(2048);
    if (!generated) std::abort();
    TestKey k{*generated, generated->ToPEM().value_or(""), generated->PublicJWK("", "RS256")};
    k.jwk.kid = jose::Thumbprint(k.jwk);
    return k;
  }();
  return key;
}

class FullProviderTest : public ::testing::Test {
 protected:
  FullProviderTest() : storage_(std::make_shared<MemoryStorage>([this] { return Now(); })) {
    FakeClient app;
    app.id = "app";
    app.auth_method = "client_secret_basic";
    app.redirect_uris = {"https://app.example/cb"};
    app.post_logout_redirect_uris = {"https://app.example/bye"};
    app.login_headers = {{"Set-Cookie", "flow=abc; HttpOnly; SameSite=Lax"}};
    storage_->AddClient(app, std::string(kAppSecret));
    FakeClient spa;
    spa.id = "spa";
    spa.auth_method = "none";
    spa.redirect_uris = {"https://spa.example/cb"};
    storage_->AddClient(spa, "");
    const TestKey& key = SigningTestKey();
    storage_->signing_key = ::oidc::op::SigningKey{key.jwk.kid, SignatureAlgorithm::kRS256, key.key};
    storage_->keys = {key.jwk};
    storage_->users["alice"] = {{"email", R"("alice@example.org")"},
                                {"email_verified", "true"},
                                {"name", R"("Alice <A>")"},
                                {"preferred_username", R"("alice")"}};
    storage_->private_claims = {{"backend", R"("corp")"}};
    config_.crypto_key = std::string(kSymmetricKeySize, 'k');
    config_.issue_tokens = true;
  }

  timestamp::Time Now() const { return timestamp::Time::FromUnix(now_.load()); }
  void Advance(std::int64_t seconds) { now_ += seconds; }

  Provider& P() {
    if (!provider_) {
      Options options;
      options.logger = structlog::Logger(log_);
      options.clock = [this] { return Now(); };
      auto built = NewOpenIDProvider(config_, storage_, std::string(kFullIssuer), std::move(options));
      EXPECT_TRUE(built.has_value()) << built.error().Text();
      provider_ = *built;
    }
    return *provider_;
  }
  http::Handler& H() { return *P().Handler(); }

  Answer Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Serve(H(), "GET", std::move(target), std::move(headers));
  }
  Answer Post(std::string target, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return PostForm(H(), std::move(target), std::move(body), std::move(headers));
  }

  // An /authorize request of `client` to its redirect URI with `extra`
  // parameters appended.
  static std::string AuthorizeTarget(std::string_view client, std::string_view extra) {
    const std::string redirect = client == "spa" ? "https://spa.example/cb" : "https://app.example/cb";
    return "/authorize?client_id=" + std::string(client) + "&redirect_uri=" + http::QueryEscape(redirect) +
           "&response_type=code&state=st&connector_id=b1" + std::string(extra);
  }

  // Starts a login at /authorize, lets "alice" authenticate and finishes it
  // at the callback: the code the client receives ("" on failure).
  std::string Code(std::string_view client = "app", std::string_view extra = "&scope=openid&nonce=n-1") {
    const Answer start = Get(AuthorizeTarget(client, extra));
    EXPECT_EQ(start.code, 302) << start.body;
    if (start.code != 302) return "";
    const std::string id = storage_->LastRequestID();
    storage_->Authenticate(id, "alice", timestamp::Time::FromUnix(kAuthTime));
    const Answer done = Get("/authorize/callback?id=" + id + "&connector_id=b1");
    EXPECT_EQ(done.code, 302) << done.body;
    return LocationParams(done.header.Get("Location")).Get("code");
  }

  static constexpr std::int64_t kStart = 1'750'000'000;
  static constexpr std::int64_t kAuthTime = kStart - 30;

  Config config_;
  std::atomic<std::int64_t> now_{kStart};
  std::shared_ptr<MemoryStorage> storage_;
  std::shared_ptr<CapturingHandler> log_ = std::make_shared<CapturingHandler>();
  std::shared_ptr<Provider> provider_;
};

}  // namespace oidc::op::testing
