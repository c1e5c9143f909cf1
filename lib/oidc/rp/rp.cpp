/*
 * Turns an issuer and client credentials into a RelyingParty and builds the authorization URLs a
 * user is sent to. The blocking and asynchronous factories share one path: the arguments become a
 * Pending, the discovery document is requested, DiscoveryAnswer decodes and checks the answer, and
 * RelyingPartyBuilder::Build assembles the client. A third factory skips the request and builds
 * from an empty document. The kFields table drives both decoding and ToJSON, so the two agree on
 * names and types. Build also prepares the URL prefix that the short AuthCodeURL completes with
 * the state, while the longer overload assembles its query anew.
 */
#include "oidc/rp/rp.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/scheme.hpp>

#include "oidc/rp/internal/wire.hpp"

namespace oidc::rp {

namespace {

namespace json = boost::json;

using detail::AppendFormEncoded;
using detail::KindName;
using detail::OAuthErrorText;

// The name the "discover" record gives for the routine that logged it.
constexpr std::string_view kCreationFunction = "NewRelyingParty";

using StringMember = std::string DiscoveryConfiguration::*;
using ListMember = std::vector<std::string> DiscoveryConfiguration::*;
using BoolMember = std::optional<bool> DiscoveryConfiguration::*;

// Ties a JSON member name to the DiscoveryConfiguration field holding its value. Which
// pointer-to-member alternative is set also decides the JSON type accepted: string, array of
// strings or bool. A new document member of one of these kinds needs an entry in kFields to be
// decoded and serialized; a new kind needs a branch in both DecodeField and ToJSON.
struct Field {
  std::string_view name;
  std::variant<StringMember, ListMember, BoolMember> member;
};

using DC = DiscoveryConfiguration;

// Order of ToJSON's output.
const std::array kFields = {
    Field{"issuer", &DC::issuer},
    Field{"authorization_endpoint", &DC::authorization_endpoint},
    Field{"token_endpoint", &DC::token_endpoint},
    Field{"introspection_endpoint", &DC::introspection_endpoint},
    Field{"userinfo_endpoint", &DC::userinfo_endpoint},
    Field{"revocation_endpoint", &DC::revocation_endpoint},
    Field{"end_session_endpoint", &DC::end_session_endpoint},
    Field{"device_authorization_endpoint", &DC::device_authorization_endpoint},
    Field{"check_session_iframe", &DC::check_session_iframe},
    Field{"jwks_uri", &DC::jwks_uri},
    Field{"registration_endpoint", &DC::registration_endpoint},
    Field{"scopes_supported", &DC::scopes_supported},
    Field{"response_types_supported", &DC::response_types_supported},
    Field{"response_modes_supported", &DC::response_modes_supported},
    Field{"grant_types_supported", &DC::grant_types_supported},
    Field{"acr_values_supported", &DC::acr_values_supported},
    Field{"subject_types_supported", &DC::subject_types_supported},
    Field{"id_token_signing_alg_values_supported", &DC::id_token_signing_alg_values_supported},
    Field{"id_token_encryption_alg_values_supported", &DC::id_token_encryption_alg_values_supported},
    Field{"id_token_encryption_enc_values_supported", &DC::id_token_encryption_enc_values_supported},
    Field{"userinfo_signing_alg_values_supported", &DC::userinfo_signing_alg_values_supported},
    Field{"userinfo_encryption_alg_values_supported", &DC::userinfo_encryption_alg_values_supported},
    Field{"userinfo_encryption_enc_values_supported", &DC::userinfo_encryption_enc_values_supported},
    Field{"request_object_signing_alg_values_supported", &DC::request_object_signing_alg_values_supported},
    Field{"request_object_encryption_alg_values_supported", &DC::request_object_encryption_alg_values_supported},
    Field{"request_object_encryption_enc_values_supported", &DC::request_object_encryption_enc_values_supported},
    Field{"token_endpoint_auth_methods_supported", &DC::token_endpoint_auth_methods_supported},
    Field{"token_endpoint_auth_signing_alg_values_supported", &DC::token_endpoint_auth_signing_alg_values_supported},
    Field{"revocation_endpoint_auth_methods_supported", &DC::revocation_endpoint_auth_methods_supported},
    Field{"revocation_endpoint_auth_signing_alg_values_supported",
          &DC::revocation_endpoint_auth_signing_alg_values_supported},
    Field{"introspection_endpoint_auth_methods_supported", &DC::introspection_endpoint_auth_methods_supported},
    Field{"introspection_endpoint_auth_signing_alg_values_supported",
          &DC::introspection_endpoint_auth_signing_alg_values_supported},
    Field{"display_values_supported", &DC::display_values_supported},
    Field{"claim_types_supported", &DC::claim_types_supported},
    Field{"claims_supported", &DC::claims_supported},
    Field{"claims_locales_supported", &DC::claims_locales_supported},
    Field{"ui_locales_supported", &DC::ui_locales_supported},
    Field{"code_challenge_methods_supported", &DC::code_challenge_methods_supported},
    Field{"service_documentation", &DC::service_documentation},
    Field{"op_policy_uri", &DC::op_policy_uri},
    Field{"op_tos_uri", &DC::op_tos_uri},
    Field{"claims_parameter_supported", &DC::claims_parameter_supported},
    Field{"request_parameter_supported", &DC::request_parameter_supported},
    Field{"request_uri_parameter_supported", &DC::request_uri_parameter_supported},
    Field{"require_request_uri_registration", &DC::require_request_uri_registration},
};

// The name tells the reader which member was wrong: {"issuer": 5} gives `cannot unmarshal number
// into member "issuer" of type string`.
errors::Error WrongType(const json::value& v, std::string_view name, std::string_view type) {
  return errors::Errorf("cannot unmarshal {} into member {} of type {}", KindName(v), errors::Quote(name), type);
}

// One member into its field; null leaves the field as it is.
[[nodiscard]] errors::Status DecodeField(const Field& field, const json::value& v, DiscoveryConfiguration& out) {
  if (v.is_null()) return errors::Ok();
  if (const auto* m = std::get_if<StringMember>(&field.member)) {
    if (!v.is_string()) return errors::Fail(WrongType(v, field.name, "string"));
    out.*(*m) = std::string(v.get_string());
  } else if (const auto* m = std::get_if<ListMember>(&field.member)) {
    if (!v.is_array()) return errors::Fail(WrongType(v, field.name, "array of strings"));
    // Collected apart from `out`, so a bad element leaves the target field untouched.
    std::vector<std::string> list;
    list.reserve(v.get_array().size());
    for (const json::value& item : v.get_array()) {
      // Null is tolerated for a whole member but not for an element: ["a", null] is refused, and
      // the error names the kind of the element, not of the array.
      if (!item.is_string()) return errors::Fail(WrongType(item, field.name, "array of strings"));
      list.emplace_back(item.get_string());
    }
    out.*(*m) = std::move(list);
  } else if (const auto* m = std::get_if<BoolMember>(&field.member)) {
    if (!v.is_bool()) return errors::Fail(WrongType(v, field.name, "bool"));
    out.*(*m) = v.get_bool();
  }
  return errors::Ok();
}

// Exact, case-sensitive lookup. The pointer refers into the constant table, so it stays valid for
// callers; null means the name is not one this client knows, which DecodeDiscoveryConfiguration
// treats as a member to ignore.
const Field* FindField(std::string_view name) {
  for (const Field& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The endpoints a browser is sent to, or that we fetch from: each one is
// either absent or an absolute http(s) URL. Anything else ("javascript:",
// "data:", "//host/x", a relative path) would end up as a Location or a link
// we hand to users, or as a request to somewhere the issuer did not name.
constexpr std::array<std::pair<std::string_view, StringMember>, 10> kEndpointMembers = {{
    {"authorization_endpoint", &DC::authorization_endpoint},
    {"token_endpoint", &DC::token_endpoint},
    {"introspection_endpoint", &DC::introspection_endpoint},
    {"userinfo_endpoint", &DC::userinfo_endpoint},
    {"revocation_endpoint", &DC::revocation_endpoint},
    {"end_session_endpoint", &DC::end_session_endpoint},
    {"device_authorization_endpoint", &DC::device_authorization_endpoint},
    {"check_session_iframe", &DC::check_session_iframe},
    {"jwks_uri", &DC::jwks_uri},
    {"registration_endpoint", &DC::registration_endpoint},
}};

// `text` cut to kMaxQuotedBytes, so that an error never carries a whole
// hostile answer into a log or a terminal. The cut moves back over at most
// three UTF-8 continuation bytes, so a multi-byte character is dropped whole
// rather than split (invalid UTF-8 is cut wherever that leaves it).
std::string Excerpt(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::size_t cut = kMaxQuotedBytes;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // text[cut] is the first byte to be dropped, and exists because the text is longer than the
  // limit. If it is a continuation byte, the character began before the cut: with a three-byte
  // character whose lead byte sits at cut - 1, one step back puts the cut on the lead byte and all
  // three bytes go.
  for (int stepped = 0; stepped < 3 && cut > 0 && continuation(cut); ++stepped) --cut;
  std::string out(text.substr(0, cut));
  out.append(kTruncatedMarker);
  return out;
}

// The endpoint value as an error quotes it: in quotes, escaped, bounded.
std::string QuotedValue(std::string_view value) {
  // The limit counts the raw bytes; escaping may make the quoted text longer than kMaxQuotedBytes.
  if (value.size() <= kMaxQuotedBytes) return errors::Quote(value);
  std::string excerpt = Excerpt(value);
  // Excerpt has appended the marker, since the value is over the limit here. It is taken off and
  // put back after the closing quote, so that it cannot be read as part of the provider's value.
  excerpt.resize(excerpt.size() - kTruncatedMarker.size());
  return errors::Quote(excerpt) + std::string(kTruncatedMarker);
}

// Accepts a value only if it parses as an absolute URI, has the scheme http or https (in either
// letter case) and names a host. Having no fragment matters to the AuthCodeURL functions as well:
// the parameters they append then land in the query.
[[nodiscard]] bool IsAbsoluteHTTPURL(std::string_view value) {
  // absolute-URI (RFC 3986 §4.3): a scheme, no fragment; the grammar also
  // keeps out blanks, control bytes (CR, LF) and raw non-ASCII bytes.
  const auto url = boost::urls::parse_absolute_uri(value);
  if (!url) return false;
  const auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return url->has_authority() && !url->encoded_host().empty();
}

// Stops at the first offending endpoint in table order, so one error names one member. An empty
// value counts as absent and passes; whoever uses an endpoint later must still expect it to be
// empty.
[[nodiscard]] errors::Status CheckEndpoints(const DiscoveryConfiguration& config) {
  for (const auto& [name, member] : kEndpointMembers) {
    const std::string& value = config.*member;
    if (value.empty() || IsAbsoluteHTTPURL(value)) continue;
    return errors::Fail(errors::Wrap(fmt::format("invalid {} {}", name, QuotedValue(value)), ErrNotHTTPURL));
  }
  return errors::Ok();
}

// Shared by the blocking and asynchronous factories so that both ask with the same limits. The
// discovery timeout is separate from endpoint_timeout, which Build gives to the client for its
// later exchanges.
httpclient::Options DiscoveryRequest(const Options& options) {
  httpclient::Options request;
  request.timeout = options.discovery_timeout;
  request.max_body_bytes = kMaxDiscoveryBodyBytes;
  return request;
}

// What the answer to the discovery request gives: the checked document, or
// NewRelyingParty's error.
[[nodiscard]] errors::Result<DiscoveryConfiguration> DiscoveryAnswer(errors::Result<httpclient::Response> response,
                                                                     const std::string& issuer,
                                                                     const Options& options) {
  if (!response) {
    // Only a body that could not be read gets the extra prefix; other fetcher errors pass through
    // with their own text and cause.
    if (errors::Is(response.error(), httpclient::ErrReadBody)) {
      return errors::Fail(errors::Wrap("unable to read response body", response.error()));
    }
    return errors::Fail(response.error());
  }
  // What the provider sent is quoted only as an excerpt: a start-up error
  // is printed whole, and the body may be up to kMaxDiscoveryBodyBytes. The
  // OAuth text is never longer than the body it came from, so it is exact
  // whenever the body is short enough to be quoted whole.
  if (response->status_code != 200) {
    // An OAuth error object takes precedence: its text replaces the status and body altogether.
    // Any other non-200 answer, including another 2xx, is reported with both.
    if (auto oauth = OAuthErrorText(response->body)) return errors::Fail(errors::New(Excerpt(*oauth)));
    return errors::Fail(
        errors::Errorf("http status not ok: {} {}", Excerpt(response->status), Excerpt(response->body)));
  }
  auto config = DecodeDiscoveryConfiguration(response->body);
  if (!config) {
    return errors::Fail(errors::Wrapf(config.error(), "failed to unmarshal response: {} {}", config.error().Text(),
                                      Excerpt(response->body)));
  }
  // Logged before the issuer and endpoint checks, so that an operator can see
  // what the provider announced when one of them fails.
  if (options.logger.Enabled(structlog::kLevelDebug)) {
    // Logs the decoded configuration, not the raw body, so members the client does not know do not
    // appear and absent ones are left out.
    options.logger.Debug("discover",
                         {structlog::GroupAttr("rp", {structlog::String("function", std::string(kCreationFunction))}),
                          structlog::JSON("config", config->ToJSON())});
  }
  if (config->issuer != issuer) return errors::Fail(ErrIssuerMismatch);
  // Must come before the document is returned: Build copies the endpoints into the client without
  // checking them again.
  ERR_TRY(CheckEndpoints(*config));
  return config;
}

// The client's identity and options, kept while its discovery is under way.
struct Pending {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  Options options;
  // Kept beside `options` because options.http_fetcher may be null; this one never is once
  // MakePending has run.
  std::shared_ptr<httpclient::HttpFetcher> fetcher;
};

}  // namespace

// Befriended by RelyingParty: builds one around a checked document.
struct RelyingPartyBuilder {
  // Takes both arguments by value and empties them at the end, so every step that reads `p` or
  // `config` has to stand before the moves. It does no I/O and makes no checks: the document must
  // have been through DiscoveryAnswer, or be the empty one of NewUndiscoveredRelyingParty.
  static RelyingParty Build(Pending p, DiscoveryConfiguration config) {
    RelyingParty rp;
    rp.endpoints_ = Endpoints{
        .authorization = config.authorization_endpoint,
        .token = config.token_endpoint,
        .introspection = config.introspection_endpoint,
        .userinfo = config.userinfo_endpoint,
        .jwks_uri = config.jwks_uri,
        .end_session = config.end_session_endpoint,
        .revocation = config.revocation_endpoint,
        .device_authorization = config.device_authorization_endpoint,
    };
    rp.verifier_ = IDTokenVerifier{.issuer = p.issuer, .client_id = p.client_id, .jwks_uri = config.jwks_uri};

    // Everything but the state is fixed: build it once, so that each URL
    // costs one encoding of the state and one concatenation.
    std::string& prefix = rp.auth_url_prefix_;
    prefix = config.authorization_endpoint;
    prefix.push_back(prefix.find('?') == std::string::npos ? '?' : '&');
    prefix.append("client_id=");
    AppendFormEncoded(prefix, p.client_id);
    if (!p.redirect_uri.empty()) {
      prefix.append("&redirect_uri=");
      AppendFormEncoded(prefix, p.redirect_uri);
    }
    prefix.append("&response_type=code");
    if (!p.scopes.empty()) {
      // Scopes travel as one parameter separated by blanks, which form encoding turns into plus
      // signs: {"openid", "email"} gives "&scope=openid+email".
      std::string joined;
      for (const auto& scope : p.scopes) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(scope);
      }
      prefix.append("&scope=");
      AppendFormEncoded(prefix, joined);
    }
    // Has to stay the last piece: AuthCodeURL(state) appends the encoded state directly to this
    // prefix.
    prefix.append("&state=");

    rp.fetcher_ = p.fetcher;
    rp.clock_ = p.options.clock;
    rp.endpoint_timeout_ = p.options.endpoint_timeout;
    // Without a jwks_uri there is nowhere to fetch keys from, so keys_ stays null and code that
    // uses it must allow for that. The key set shares the client's fetcher, clock and endpoint
    // timeout, and keeps the default refetch interval.
    if (!config.jwks_uri.empty()) {
      rp.keys_ = std::make_shared<RemoteKeySet>(config.jwks_uri, RemoteKeySet::Options{
                                                                     .http_fetcher = p.fetcher,
                                                                     .timeout = p.options.endpoint_timeout,
                                                                     .clock = p.options.clock,
                                                                 });
    }

    // The verifier, the URL prefix and the key set hold their own copies by now, so the originals
    // can be moved.
    rp.issuer_ = std::move(p.issuer);
    rp.client_id_ = std::move(p.client_id);
    rp.client_secret_ = std::move(p.client_secret);
    rp.redirect_uri_ = std::move(p.redirect_uri);
    rp.scopes_ = std::move(p.scopes);
    rp.discovery_ = std::move(config);
    return rp;
  }

  // The answer's document checked and built into a client, or the error.
  static errors::Result<RelyingParty> Finish(Pending p, errors::Result<httpclient::Response> response) {
    // Turns exceptions such as a failed allocation into an error result. The asynchronous path
    // relies on this: it runs inside the fetcher's completion, where `done` still has to receive
    // an answer.
    try {
      // Only reads `p`, by reference; it must be finished before `p` is moved into Build.
      auto config = DiscoveryAnswer(std::move(response), p.issuer, p.options);
      if (!config) return errors::Fail(config.error());
      return Build(std::move(p), std::move(*config));
    } catch (const std::exception& e) {
      return errors::Fail(errors::New(e.what()));
    }
  }
};

namespace {

Pending MakePending(std::string issuer, std::string client_id, std::string client_secret, std::string redirect_uri,
                    std::vector<std::string> scopes, Options options) {
  // Copied out before `options` is moved into the result below. When the caller gave no fetcher,
  // the client gets a curl one of its own, which its key set then shares.
  std::shared_ptr<httpclient::HttpFetcher> fetcher = options.http_fetcher;
  if (!fetcher) fetcher = std::make_shared<httpclient::CurlHttpFetcher>();
  return Pending{.issuer = std::move(issuer),
                 .client_id = std::move(client_id),
                 .client_secret = std::move(client_secret),
                 .redirect_uri = std::move(redirect_uri),
                 .scopes = std::move(scopes),
                 .options = std::move(options),
                 .fetcher = std::move(fetcher)};
}

}  // namespace

// Leaves out empty strings, empty lists and unset booleans, so a member that was absent and one
// sent as "" or [] look alike afterwards: {"issuer":"x","scopes_supported":[]} comes back as
// {"issuer":"x"}.
std::string DiscoveryConfiguration::ToJSON() const {
  json::object obj;
  for (const Field& f : kFields) {
    if (const auto* m = std::get_if<StringMember>(&f.member)) {
      if (!(this->*(*m)).empty()) obj.emplace(f.name, this->*(*m));
    } else if (const auto* m = std::get_if<ListMember>(&f.member)) {
      const auto& list = this->*(*m);
      if (list.empty()) continue;
      json::array arr;
      arr.reserve(list.size());
      for (const auto& item : list) arr.emplace_back(item);
      obj.emplace(f.name, std::move(arr));
    } else if (const auto* m = std::get_if<BoolMember>(&f.member)) {
      // Tests for presence, not truth: an announced false is written out, and only a boolean never
      // received is omitted.
      if ((this->*(*m)).has_value()) obj.emplace(f.name, *(this->*(*m)));
    }
  }
  return json::serialize(obj);
}

// Checks shape and types only; a document with no issuer, or with unusable endpoints, decodes
// without error and is left to DiscoveryAnswer to refuse.
errors::Result<DiscoveryConfiguration> DecodeDiscoveryConfiguration(std::string_view text) {
  try {
    auto parsed = detail::ParseJSON(text, kMaxDiscoveryDepth);
    if (!parsed) return errors::Fail(parsed.error());
    // A top-level null is refused too, although null is accepted as the value of a single member.
    if (!parsed->is_object()) {
      return errors::Fail(
          errors::Errorf("cannot unmarshal {} into a discovery document (an object)", KindName(*parsed)));
    }
    DiscoveryConfiguration config;
    for (const auto& member : parsed->get_object()) {
      const Field* field = FindField(member.key());
      // Providers may publish members beyond those in kFields; they are skipped whatever their
      // type.
      if (field == nullptr) continue;
      // The first member of the wrong type ends the decoding, and the partly filled configuration
      // is discarded with it.
      ERR_TRY(DecodeField(*field, member.value(), config));
    }
    return config;
  } catch (const std::exception& e) {  // allocation failures inside Boost.JSON
    return errors::Fail(errors::New(e.what()));
  }
}

std::string DiscoveryURL(std::string_view issuer) {
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  std::string url(issuer);
  url.append(kDiscoveryPath);
  return url;
}

// Holds the calling thread for the whole discovery request. Failures, including exceptions derived
// from std::exception, come back as the error result.
errors::Result<RelyingParty> NewRelyingParty(const context::Context& ctx, std::string issuer, std::string client_id,
                                             std::string client_secret, std::string redirect_uri,
                                             std::vector<std::string> scopes, Options options) {
  try {
    Pending p = MakePending(std::move(issuer), std::move(client_id), std::move(client_secret), std::move(redirect_uri),
                            std::move(scopes), std::move(options));
    auto response = p.fetcher->Get(ctx, DiscoveryURL(p.issuer), DiscoveryRequest(p.options));
    // `p` is given up only now: until Get has returned, it may be what keeps the fetcher alive.
    return RelyingPartyBuilder::Finish(std::move(p), std::move(response));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

void NewRelyingPartyAsync(const context::Context& ctx, std::string issuer, std::string client_id,
                          std::string client_secret, std::string redirect_uri, std::vector<std::string> scopes,
                          Options options, Done<RelyingParty> done) {
  // An optional lets the try block cover just the construction, with the Pending still usable
  // after it.
  std::optional<Pending> p;
  try {
    p.emplace(MakePending(std::move(issuer), std::move(client_id), std::move(client_secret), std::move(redirect_uri),
                          std::move(scopes), std::move(options)));
  } catch (const std::exception& e) {
    // Here `done` runs inline, before this function returns, and no request is made.
    done(errors::Fail(errors::New(e.what())));
    return;
  }
  // The fetcher is held by the pending client until the answer comes.
  httpclient::HttpFetcher& fetcher = *p->fetcher;
  // The URL and the request are built, and the fetcher reference taken, before the call, because
  // the completion's capture empties `p` and the order in which arguments are evaluated is
  // unspecified. The reference survives that move: the shared_ptr changes its holder, not the
  // fetcher it points to.
  std::string url = DiscoveryURL(p->issuer);
  httpclient::Options request = DiscoveryRequest(p->options);
  fetcher.GetAsync(ctx, std::move(url), std::move(request),
                   [p = std::move(*p), done = std::move(done)](errors::Result<httpclient::Response> response) mutable {
                     // Runs wherever the fetcher completes the request. Both captures are moved
                     // out, so the completion can serve one call only.
                     done(RelyingPartyBuilder::Finish(std::move(p), std::move(response)));
                   });
}

// Contacts nobody and cannot report an error. The client has its identity and options, but its
// endpoints are empty, its verifier has no jwks_uri and it has no key set.
RelyingParty NewUndiscoveredRelyingParty(std::string issuer, std::string client_id, std::string client_secret,
                                         std::string redirect_uri, std::vector<std::string> scopes, Options options) {
  return RelyingPartyBuilder::Build(MakePending(std::move(issuer), std::move(client_id), std::move(client_secret),
                                                std::move(redirect_uri), std::move(scopes), std::move(options)),
                                    DiscoveryConfiguration{});
}

std::string RelyingParty::AuthCodeURL(std::string_view state) const {
  const boost::urls::encoding_opts opts(/*space_as_plus=*/true);
  // Measured first so that the URL needs one allocation of the exact size. The state "a b/c"
  // encodes to "a+b%2Fc", hence n is 7.
  const std::size_t n = boost::urls::encoded_size(state, boost::urls::unreserved_chars, opts);
  std::string url;
  url.resize(auth_url_prefix_.size() + n);
  std::copy(auth_url_prefix_.begin(), auth_url_prefix_.end(), url.begin());
  // Must use the same character set and options as the measurement: n is the room left after the
  // prefix, and a differing set would cut the state short or leave unwritten bytes at the end.
  boost::urls::encode(url.data() + auth_url_prefix_.size(), n, state, boost::urls::unreserved_chars, opts);
  return url;
}

// Starts from the members instead of the prepared prefix, since `extra` may replace any built-in
// parameter, state included. The result is ordered by key: extra {"prompt", "login"} and {"scope",
// "openid"} give client_id, prompt, redirect_uri, response_type, scope=openid, state.
std::string RelyingParty::AuthCodeURL(std::string_view state,
                                      const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::string scope;
  for (const auto& s : scopes_) {
    if (!scope.empty()) scope.push_back(' ');
    scope.append(s);
  }
  // Holds views, not copies: the joined scope, the client's members, `state` and `extra` all have
  // to outlive the FormBody call below.
  std::vector<std::pair<std::string_view, std::string_view>> params;
  // Five is the number of built-in parameters added below.
  params.reserve(5 + extra.size());
  const auto overridden = [&](std::string_view key) {
    return std::any_of(extra.begin(), extra.end(), [&](const auto& p) { return p.first == key; });
  };
  const auto add_builtin = [&](std::string_view key, std::string_view value) {
    // A key present in `extra` drops the built-in one even when the extra value is empty, so the
    // two are never both sent. Keys repeated within `extra` are all kept.
    if (!overridden(key)) params.emplace_back(key, value);
  };
  add_builtin("client_id", client_id_);
  if (!redirect_uri_.empty()) add_builtin("redirect_uri", redirect_uri_);
  add_builtin("response_type", "code");
  if (!scopes_.empty()) add_builtin("scope", scope);
  add_builtin("state", state);
  for (const auto& [key, value] : extra) params.emplace_back(key, value);
  // Stable: the extra values of one key keep their order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Follows the same rule as the prefix in Build for an endpoint that already has a query.
  std::string url = discovery_.authorization_endpoint;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url.append(detail::FormBody(params));
  return url;
}

}  // namespace oidc::rp
