// The relying party's requests after the user's return: the code exchange at
// the token endpoint and the userinfo request.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "oidc/rp/internal/wire.hpp"
#include "oidc/rp/rp.hpp"
#include "strings/strings.hpp"

namespace oidc::rp {

namespace {

namespace json = boost::json;

using strings::Contains;

// An optional string member: empty when absent, null or of another type
// (providers differ in what they send for members nobody relies on).
std::string OptionalString(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// expires_in as a whole number of seconds. Some providers send it as a
// string of digits; anything else is treated as absent.
std::optional<std::int64_t> ExpiresIn(const json::object& obj) {
  const json::value* v = obj.if_contains("expires_in");
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const std::uint64_t u = v->get_uint64();
    return static_cast<std::int64_t>(std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (!std::isfinite(d) || d < 0 || d > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    const std::string_view s = v->get_string();
    if (s.empty() || s.size() > 15) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

errors::Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  auto parsed = detail::ParseJSON(body, kMaxResponseDepth);
  if (!parsed) return errors::Fail(errors::Wrap("failed to unmarshal token response", parsed.error()));
  if (!parsed->is_object()) {
    return errors::Fail(errors::Errorf("failed to unmarshal token response: cannot unmarshal {} into an object",
                                       detail::KindName(*parsed)));
  }
  const json::object& obj = parsed->get_object();
  const json::value* access_token = obj.if_contains("access_token");
  if (access_token == nullptr || !access_token->is_string() || access_token->get_string().empty()) {
    return errors::Fail(errors::New("token response has no access_token"));
  }
  const json::value* id_token = obj.if_contains("id_token");
  if (id_token == nullptr || !id_token->is_string() || id_token->get_string().empty()) {
    return errors::Fail(errors::New("token response has no id_token"));
  }
  TokenResponse out;
  out.access_token = std::string(access_token->get_string());
  out.id_token = std::string(id_token->get_string());
  out.token_type = OptionalString(obj, "token_type");
  out.refresh_token = OptionalString(obj, "refresh_token");
  out.scope = OptionalString(obj, "scope");
  out.expires_in = ExpiresIn(obj);
  return out;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  return strings::ToLowerAscii(strings::Trim(content_type.substr(0, semicolon), " \t"));
}

}  // namespace

// One request to an endpoint of the provider, built before it is sent.
struct RelyingParty::Outgoing {
  std::string url;
  std::optional<std::string> body;  // a POST's form; nullopt for a GET
  httpclient::Options options;
};

errors::Result<RelyingParty::Outgoing> RelyingParty::TokenRequest(std::string_view code,
                                                                  std::string_view code_verifier) const {
  try {
    if (endpoints_.token.empty()) return errors::Fail(ErrNoTokenEndpoint);

    std::vector<std::pair<std::string_view, std::string_view>> fields = {
        {"grant_type", "authorization_code"},
        {"code", code},
    };
    if (!redirect_uri_.empty()) fields.emplace_back("redirect_uri", redirect_uri_);
    if (!code_verifier.empty()) fields.emplace_back("code_verifier", code_verifier);

    Outgoing out{.url = endpoints_.token, .body = std::nullopt, .options = {}};
    httpclient::Options& request = out.options;
    request.timeout = endpoint_timeout_;
    request.max_body_bytes = kMaxTokenResponseBytes;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};

    const auto& methods = discovery_.token_endpoint_auth_methods_supported;
    const bool post_auth = Contains(methods, "client_secret_post") && !Contains(methods, "client_secret_basic");
    if (client_secret_.empty()) {
      // A public client identifies itself and proves nothing (the PKCE
      // verifier does that).
      fields.emplace_back("client_id", client_id_);
    } else if (post_auth) {
      fields.emplace_back("client_id", client_id_);
      fields.emplace_back("client_secret", client_secret_);
    } else {
      const std::string credentials = detail::FormEncoded(client_id_) + ":" + detail::FormEncoded(client_secret_);
      request.headers.emplace_back("Authorization", "Basic " + detail::Base64(credentials));
    }
    out.body = detail::FormBody(fields);
    return out;
  } catch (const std::exception& e) {  // allocation failures
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Result<TokenResponse> RelyingParty::TokenAnswer(errors::Result<httpclient::Response> response) {
  try {
    if (!response) return errors::Fail(detail::FetchError(response.error()));
    if (response->status_code != 200) return errors::Fail(detail::StatusError(*response, ErrTokenEndpoint));
    return DecodeTokenResponse(response->body);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Result<RelyingParty::Outgoing> RelyingParty::UserInfoRequest(std::string_view access_token) const {
  try {
    if (endpoints_.userinfo.empty()) return errors::Fail(ErrNoUserInfoEndpoint);

    Outgoing out{.url = endpoints_.userinfo, .body = std::nullopt, .options = {}};
    httpclient::Options& request = out.options;
    request.timeout = endpoint_timeout_;
    request.max_body_bytes = kMaxUserInfoBytes;
    std::string authorization = "Bearer ";
    authorization.append(access_token);
    request.headers = {{"Authorization", std::move(authorization)}, {"Accept", "application/json"}};
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Result<ClaimSet> RelyingParty::UserInfoAnswer(errors::Result<httpclient::Response> response) {
  try {
    if (!response) return errors::Fail(detail::FetchError(response.error()));
    if (response->status_code != 200) return errors::Fail(detail::StatusError(*response, ErrUserInfoEndpoint));

    const std::string media_type = MediaType(response->Header("Content-Type").value_or(""));
    if (media_type == "application/jwt") {
      return errors::Fail(errors::New("userinfo response is a JWT, which is not supported"));
    }
    if (media_type != "application/json") {
      return errors::Fail(errors::Errorf("userinfo response has content type {}", errors::Quote(media_type)));
    }
    auto parsed = detail::ParseJSON(response->body, kMaxResponseDepth);
    if (!parsed) return errors::Fail(errors::Wrap("failed to unmarshal userinfo response", parsed.error()));
    if (!parsed->is_object()) {
      return errors::Fail(errors::Errorf("failed to unmarshal userinfo response: cannot unmarshal {} into an object",
                                         detail::KindName(*parsed)));
    }
    ClaimSet claims;
    for (const auto& member : parsed->get_object()) {
      claims.insert_or_assign(std::string(member.key()), json::serialize(member.value()));
    }
    return claims;
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Result<TokenResponse> RelyingParty::ExchangeCode(const context::Context& ctx, std::string_view code,
                                                         std::string_view code_verifier) const {
  auto request = TokenRequest(code, code_verifier);
  if (!request) return errors::Fail(request.error());
  try {
    return TokenAnswer(fetcher_->Post(ctx, std::move(request->url), std::move(*request->body), request->options));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

void RelyingParty::ExchangeCodeAsync(const context::Context& ctx, std::string_view code, std::string_view code_verifier,
                                     Done<TokenResponse> done) const {
  auto request = TokenRequest(code, code_verifier);
  if (!request) return done(errors::Fail(request.error()));
  fetcher_->PostAsync(ctx, std::move(request->url), std::move(*request->body), std::move(request->options),
                      [done = std::move(done)](errors::Result<httpclient::Response> response) mutable {
                        done(TokenAnswer(std::move(response)));
                      });
}

errors::Result<ClaimSet> RelyingParty::UserInfo(const context::Context& ctx, std::string_view access_token) const {
  auto request = UserInfoRequest(access_token);
  if (!request) return errors::Fail(request.error());
  try {
    return UserInfoAnswer(fetcher_->Get(ctx, std::move(request->url), request->options));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

void RelyingParty::UserInfoAsync(const context::Context& ctx, std::string_view access_token,
                                 Done<ClaimSet> done) const {
  auto request = UserInfoRequest(access_token);
  if (!request) return done(errors::Fail(request.error()));
  fetcher_->GetAsync(ctx, std::move(request->url), std::move(request->options),
                     [done = std::move(done)](errors::Result<httpclient::Response> response) mutable {
                       done(UserInfoAnswer(std::move(response)));
                     });
}

}  // namespace oidc::rp
