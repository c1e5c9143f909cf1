#pragma once

// Relying-party clients for tests that need an OIDCClient without a network:
// a fetcher that answers every GET with one discovery document. Header-only.

#include <memory>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "internal/client/backend.hpp"
#include "internal/client/oidc_client.hpp"

namespace mocks::client {

// Answers every request with the same response; thread-safe.
class StaticFetcher final : public httpclient::HttpFetcher {
 public:
  explicit StaticFetcher(httpclient::Response response) : response_(std::move(response)) {}

  errors::Result<httpclient::Response> Get(const context::Context&, std::string, const httpclient::Options&) override {
    return response_;
  }

 private:
  const httpclient::Response response_;
};

// A minimal discovery document of `issuer` whose authorisation endpoint is
// `authorization_endpoint`.
inline std::string DiscoveryDocument(const std::string& issuer, const std::string& authorization_endpoint) {
  return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + authorization_endpoint + R"(","jwks_uri":")" +
         issuer + R"(/keys"})";
}

// An OIDCClient for `backend` discovered from a canned document; the
// authorisation endpoint is `authorization_endpoint`. Fails the way New does.
inline errors::Result<std::unique_ptr<::internal::client::OIDCClient>> NewOfflineClient(
    const ::internal::client::Backend& backend, const std::string& authorization_endpoint) {
  httpclient::Response response;
  response.status_code = 200;
  response.status = "200 OK";
  response.body = DiscoveryDocument(backend.Config.Issuer, authorization_endpoint);
  ::internal::client::OIDCClient::Options options;
  options.http_fetcher = std::make_shared<StaticFetcher>(std::move(response));
  return ::internal::client::OIDCClient::New(context::Context::Background(), backend, logger::L, std::move(options));
}

}  // namespace mocks::client
