/*
 * Builds an OpenID provider as a chain of HTTP handlers over one shared, read-only state.
 * Construction validates the inputs, fills the state, including a prebuilt discovery document,
 * then wraps the router from the inside out: interceptors, issuer context, CORS. A request crosses
 * those layers in the opposite order and ends in a route function that receives the state. The
 * provider's own methods hand that same state to the authorisation helpers without going through
 * the chain.
 */
#include "oidc/op/provider/provider.hpp"

#include <array>
#include <map>
#include <utility>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "oidc/op/provider/cors.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/discovery.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/issuer.hpp"

namespace oidc::op {
namespace {

using detail::State;
using RouteFunc = void (*)(const State&, http::ResponseWriter&, http::Request&);

constexpr std::array<std::string_view, 9> kStandardMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                              "DELETE", "CONNECT", "OPTIONS", "TRACE"};
// Sent with the 405 answer; keep it in step with kStandardMethods, which decides what is really
// accepted.
constexpr std::string_view kAllow = "GET, HEAD, POST, PUT, PATCH, DELETE, CONNECT, OPTIONS, TRACE";

// Gives advertised endpoints one leading slash whether or not they have one: "oauth/token" becomes
// "/oauth/token", and "/device_authorization" stays as it is.
std::string Route(std::string_view endpoint) {
  if (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  std::string route(1, '/');
  route.append(endpoint);
  return route;
}

// Routes on the request path as received; every standard method reaches
// every route.
class Router final : public http::Handler {
 public:
  // emplace keeps the first entry for a key, so a later route with the same path would be silently
  // ignored.
  explicit Router(std::shared_ptr<const State> state) : state_(std::move(state)) {
    routes_.emplace(kHealthzPath, &detail::ServeHealthz);
    routes_.emplace(kReadyPath, &detail::ServeReady);
    routes_.emplace(kDiscoveryPath, &detail::ServeDiscovery);
    routes_.emplace(Route(kAuthorizationEndpoint), &detail::ServeAuthorize);
    routes_.emplace(Route(kAuthorizationEndpoint) + std::string(kAuthCallbackSuffix), &detail::ServeAuthorizeCallback);
    routes_.emplace(Route(kTokenEndpoint), &detail::ServeToken);
    routes_.emplace(Route(kIntrospectionEndpoint), &detail::ServeIntrospection);
    routes_.emplace(Route(kUserinfoEndpoint), &detail::ServeUserinfo);
    routes_.emplace(Route(kRevocationEndpoint), &detail::ServeRevocation);
    routes_.emplace(Route(kEndSessionEndpoint), &detail::ServeEndSession);
    routes_.emplace(Route(kKeysEndpoint), &detail::ServeKeys);
    routes_.emplace(Route(kDeviceAuthorizationEndpoint), &detail::ServeDeviceAuthorization);
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The method is checked before the path, so an unknown method on an unknown path gets 405, not
    // 404. The comparison is case-sensitive.
    if (std::find(kStandardMethods.begin(), kStandardMethods.end(), r.method) == kStandardMethods.end()) {
      w.Header().Set("Allow", kAllow);
      return http::Error(w, "405 method not allowed", http::kStatusMethodNotAllowed);
    }
    // Only an exact match counts: "/keys" is served, "/keys/" is a 404.
    auto it = routes_.find(r.url.path);
    if (it == routes_.end()) return http::NotFound(w, r);
    it->second(*state_, w, r);
  }

 private:
  // Shared ownership keeps the state alive for as long as the handler, even once the Provider is
  // gone.
  std::shared_ptr<const State> state_;
  std::map<std::string, RouteFunc, std::less<>> routes_;
};

// Puts the issuer into the request context for everything behind it.
class IssuerHandler final : public http::Handler {
 public:
  IssuerHandler(std::string issuer, http::HandlerPtr next) : issuer_(std::move(issuer)), next_(std::move(next)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Stored as a std::string because IssuerFromContext asks for exactly that type under this key.
    r.SetContext(r.Context().WithValue(std::string(kIssuerContextKey), issuer_));
    next_->ServeHTTP(w, r);
  }

 private:
  std::string issuer_;
  http::HandlerPtr next_;
};

}  // namespace

std::string IssuerFromContext(const context::Context& ctx) {
  const auto* issuer = ctx.Value<std::string>(kIssuerContextKey);
  return issuer == nullptr ? std::string() : *issuer;
}

errors::Result<std::shared_ptr<Provider>> NewOpenIDProvider(const Config& config, std::shared_ptr<Storage> storage,
                                                            std::string issuer, Options options) {
  // Runs before the issuer is used for the discovery document or moved into a handler.
  ERR_TRY(ValidateIssuer(issuer, options.allow_insecure));
  if (config.crypto_key.size() != kSymmetricKeySize) {
    return errors::Fail(
        errors::Errorf("symmetric key must be {} bytes, got {}", kSymmetricKeySize, config.crypto_key.size()));
  }
  if (!storage) return errors::Fail(errors::New("storage is missing"));

  // The issuer is static, so the document is built once. Signing
  // algorithms are asked for once too; a storage that has none leaves the
  // member out.
  std::vector<std::string> algs;
  // An error here does not stop construction; the list just stays empty. Algorithms the storage
  // gains later do not reach the discovery document.
  if (auto listed = storage->SignatureAlgorithms(context::Context::Background())) {
    for (SignatureAlgorithm a : *listed) algs.emplace_back(Name(a));
  }
  // The full provider signs ID tokens whatever the storage lists.
  if (config.issue_tokens && algs.empty()) algs.emplace_back(Name(SignatureAlgorithm::kRS256));
  auto state = std::make_shared<State>();
  state->config = config;
  state->storage = std::move(storage);
  // Copied, not moved: the discovery document and IssuerHandler still need the issuer below.
  state->issuer = issuer;
  state->logger = std::move(options.logger);
  state->clock = std::move(options.clock);
  state->discovery = DiscoveryDocument(config, issuer, algs) + "\n";

  http::HandlerPtr handler = std::make_shared<Router>(state);
  // Wrapping in reverse makes the first interceptor the outermost: for {A, B}, B wraps the router,
  // then A wraps B, so a request meets A first.
  for (auto it = options.interceptors.rbegin(); it != options.interceptors.rend(); ++it) {
    // Calling an empty std::function would throw, so such entries are skipped.
    if (!*it) continue;
    http::HandlerPtr wrapped = (*it)(handler);
    if (!wrapped) return errors::Fail(errors::New("interceptor returned no handler"));
    handler = std::move(wrapped);
  }
  // Added after the interceptors so that it runs before them and they can read the issuer from the
  // context.
  handler = std::make_shared<IssuerHandler>(std::move(issuer), std::move(handler));
  // The constructor is private and open to this function as a friend; std::make_shared could not
  // reach it.
  return std::shared_ptr<Provider>(new Provider(std::move(state), WithCORS(std::move(handler))));
}

errors::Result<http::HandlerPtr> NewProvider(const Config& config, std::shared_ptr<Storage> storage, std::string issuer,
                                             Options options) {
  auto provider = NewOpenIDProvider(config, std::move(storage), std::move(issuer), std::move(options));
  if (!provider) return errors::Fail(provider.error());
  // The Provider is released on return, but the handler lives on because the router holds its own
  // reference to the state.
  return (*provider)->Handler();
}

// The application may call this from a handler outside the chain, where IssuerHandler has not run;
// the issuer is still at hand in the state passed along.
void Provider::FinishAuthRequest(http::ResponseWriter& w, http::Request& r, std::string_view id) const {
  detail::FinishAuthRequest(*state_, w, r, id);
}

void Provider::RedirectWithCode(http::ResponseWriter& w, http::Request& r, const AuthRequest& request,
                                std::string_view code) const {
  detail::RedirectWithCode(*state_, w, r, request, code);
}

void Provider::FailAuthRequest(http::ResponseWriter& w, http::Request& r, const AuthRequest& request,
                               OAuthError e) const {
  detail::FailAuthRequest(*state_, w, r, request, std::move(e));
}

}  // namespace oidc::op
