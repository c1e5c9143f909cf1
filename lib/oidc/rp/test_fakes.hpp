#pragma once

// Test helpers for the relying party: an upstream provider on the loopback
// fake server (discovery document, key set, token and userinfo endpoints
// scripted per test), a settable clock, and signing keys generated once per
// test process. Header-only; tests only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fakes/http_server.hpp"
#include "jose/jose.hpp"
#include "oidc/rp/rp.hpp"

namespace oidc::rp::testing {

// A wall clock that moves only when told. Thread-safe.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t unix_seconds) : seconds_(unix_seconds) {}

  [[nodiscard]] std::int64_t Seconds() const { return seconds_.load(); }
  void Advance(std::chrono::seconds by) { seconds_ += by.count(); }

  // A Clock reading this one; it must not outlive it.
  [[nodiscard]] Clock AsClock() const {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load())); };
  }

 private:
  std::atomic<std::int64_t> seconds_;
};

// Keys for every algorithm family, generated once per process (RSA
// generation is slow under the sanitisers).
struct SigningKeys {
  jose::PrivateKey rsa;
  jose::PrivateKey rsa_other;  // a second RSA key, for rotation
  jose::PrivateKey p256;
  jose::PrivateKey p384;
  jose::PrivateKey ed25519;

  static const SigningKeys& Get() {
    static const SigningKeys keys = [] {
      const auto must = [](errors::Result<jose::PrivateKey> key) {
        if (!key) {
          ADD_FAILURE() << key.error().Text();
          std::abort();
        }
        return std::move(*key);
      };
      return SigningKeys{must(jose::PrivateKey::GenerateRSA(2048)), must(jose::PrivateKey::GenerateRSA(2048)),
                         must(jose::PrivateKey::GenerateCurve("P-256")), must(jose::PrivateKey::GenerateCurve("P-384")),
                         must(jose::PrivateKey::GenerateCurve("Ed25519"))};
    }();
    return keys;
  }
};

// A compact JWS over `claims` signed by `key`.
inline std::string Sign(const jose::PrivateKey& key, jose::Algorithm algorithm, std::string_view kid,
                        const boost::json::object& claims) {
  auto token = jose::SignCompact(key, algorithm, kid, boost::json::serialize(claims));
  if (!token) {
    ADD_FAILURE() << token.error().Text();
    return "";
  }
  return *token;
}

// A compact JWS with any header and raw signature bytes: for tokens no
// signer of the JOSE module would make ("none", HMAC).
inline std::string Assemble(const boost::json::object& header, const boost::json::object& claims,
                            std::string_view signature) {
  return jose::Base64URLEncode(boost::json::serialize(header)) + "." +
         jose::Base64URLEncode(boost::json::serialize(claims)) + "." + jose::Base64URLEncode(signature);
}

// The upstream provider: its issuer is the server's root URL.
class FakeProvider {
 public:
  static constexpr std::string_view kKeysPath = "/keys";
  static constexpr std::string_view kTokenPath = "/token";
  static constexpr std::string_view kUserInfoPath = "/userinfo";

  FakeProvider() { ServeDiscovery({}); }

  [[nodiscard]] std::string Issuer() const { return server.URL(""); }

  // The discovery document: issuer, the endpoints above, plus `extra`
  // (members of `extra` replace the defaults; a null member removes one).
  void ServeDiscovery(const boost::json::object& extra) {
    boost::json::object doc{
        {"issuer", Issuer()},
        {"authorization_endpoint", server.URL("/authorize")},
        {"token_endpoint", server.URL(std::string(kTokenPath))},
        {"userinfo_endpoint", server.URL(std::string(kUserInfoPath))},
        {"jwks_uri", server.URL(std::string(kKeysPath))},
    };
    for (const auto& member : extra) {
      if (member.value().is_null()) {
        doc.erase(member.key());
      } else {
        doc[member.key()] = member.value();
      }
    }
    server.Set("/.well-known/openid-configuration", fakes::Answer::Json(boost::json::serialize(doc)));
  }

  void ServeKeys(const std::vector<jose::JWK>& keys) {
    server.Set(std::string(kKeysPath), fakes::Answer::Json(jose::JWKSetJSON(keys)));
  }

  // Requests that reached `path` so far.
  [[nodiscard]] std::vector<fakes::ReceivedRequest> RequestsTo(std::string_view path) const {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& request : server.Requests()) {
      if (request.target.substr(0, request.target.find('?')) == path) out.push_back(std::move(request));
    }
    return out;
  }

  [[nodiscard]] std::size_t KeyFetches() const { return RequestsTo(kKeysPath).size(); }

  // A relying party for client "client-1" with secret "s3cret" and redirect
  // URI "https://rp.example/callback", discovered from this provider.
  [[nodiscard]] errors::Result<RelyingParty> NewRP(Options options = {}, std::string client_id = "client-1",
                                                   std::string client_secret = "s3cret") const {
    return NewRelyingParty(context::Context::Background(), Issuer(), std::move(client_id), std::move(client_secret),
                           "https://rp.example/callback", {}, std::move(options));
  }

  fakes::HttpServer server;
};

// The tests talk to 127.0.0.1 only; a proxy set in the developer's
// environment must not get in between.
inline void UnsetProxies() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

}  // namespace oidc::rp::testing
