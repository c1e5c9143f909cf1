/*
 * Implements an OpenID Connect provider on top of HttpServer for tests of the authorization code
 * flow. A login at /auth stores a Grant under a random code, /token trades that code for an access
 * token and, with the openid scope, a signed ID token, and /userinfo looks the user up by access
 * token. Handlers run on the server's thread while the test calls the OIDCBackend members, so the
 * mutable state in Impl is guarded by one mutex. Faults set by the test apply to the next token
 * request and are then cleared.
 */
#include "fakes/oidc_backend.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <strings.h>

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/url.hpp>

#include "fakes/http_client.hpp"

namespace fakes {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;
using PKey = std::shared_ptr<EVP_PKEY>;

constexpr std::chrono::seconds kIDTokenLifetime{300};
constexpr int kAccessTokenLifetime = 3600;
// 2 * 1048576 + 1 = 2097153 bytes of padding, one more than 2 MiB; the other JSON members come on
// top.
constexpr std::size_t kHugeAnswer = (2u << 20) + 1;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Unpadded base64url, as JWS parts, JWK members and PKCE challenges use it. 32 bytes become 44
// characters with one '=', which leaves 43.
std::string Base64URL(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, which its return value does not
  // count, hence the extra byte.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The standard alphabet with padding, as HTTP Basic credentials carry it.
std::optional<std::string> Base64Decode(std::string_view text) {
  // Empty text is refused along with lengths that are not a multiple of four, so unpadded
  // credentials do not decode.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // "YWI=" decodes to n = 3, and taking off one for the padding leaves the two bytes "ab".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Returns the 32 raw digest bytes, not hex. The PKCE check encodes them all; at_hash takes the
// first 16.
std::string SHA256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(), nullptr);
  return digest;
}

// 32 random bytes, base64url: codes and access tokens.
std::string RandomToken() {
  std::string bytes(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    // ADD_FAILURE marks the test as failed but does not leave the function, so a string is still
    // returned.
    ADD_FAILURE() << "RAND_bytes failed";
  }
  return Base64URL(bytes);
}

// The sizes are compared first because strncasecmp looks at a.size() characters of both, and
// string views need not end in NUL.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The credentials after "<scheme> " in an Authorization value, when the
// scheme is `scheme`.
std::optional<std::string> Credentials(std::string_view authorization, std::string_view scheme) {
  // The length test comes first so that indexing at scheme.size() stays in range. "Basic" alone
  // gives nullopt, and "Basicabc" does too, for want of the space.
  if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ' ||
      !EqualsNoCase(authorization.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  authorization.remove_prefix(scheme.size());
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  return std::string(authorization);
}

// application/x-www-form-urlencoded decoding ('+' is a space).
std::optional<std::string> FormDecode(std::string_view text) {
  // Fails on a broken escape such as "%4" or "%zz", which the caller then reports as malformed
  // credentials.
  const auto pct = urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  // The `true` sets the space-as-plus option; without it a '+' would stay a plus sign.
  return pct->decode(urls::encoding_opts(true));
}

// Keeps the RFC 3986 unreserved characters and escapes every other byte, so a value cannot break
// out of its query parameter. A space becomes %20 and '/' (0x2F) becomes %2F.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and give a wrong index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// `uri` with `params` appended to its query.
std::string AppendQuery(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = uri;
  // A redirect URI that already has a query keeps it: "/cb?a=1" with a code becomes
  // "/cb?a=1&code=...".
  char separator = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    out += separator + PercentEncode(name) + "=" + PercentEncode(value);
    separator = '&';
  }
  return out;
}

// Decoded parameters of a query or form body, in order; nullopt when
// malformed or when a parameter is repeated (RFC 6749 §3.1, §3.2).
std::optional<std::vector<std::pair<std::string, std::string>>> Params(const urls::params_view& view) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    for (const auto& param : view) {
      for (const auto& [name, value] : out) {
        // Keys are compared after decoding, so "a=1&%61=2" counts as a repetition.
        if (name == param.key) return std::nullopt;
      }
      // "name" and "name=" both give an empty value, which Find reports as present.
      out.emplace_back(param.key, param.has_value ? param.value : "");
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// Returns a copy, and keeps an absent parameter (nullopt) apart from an empty one ("").
std::optional<std::string> Find(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Compares whole space-separated tokens: "openid2 email" does not contain "openid".
bool HasScope(const std::string& scope, std::string_view wanted) {
  std::istringstream in(scope);
  std::string token;
  while (in >> token) {
    if (token == wanted) return true;
  }
  return false;
}

Answer Redirect(const std::string& location) {
  Answer a;
  a.status = 302;
  a.reason = "Found";
  a.headers = {{"Location", location}};
  return a;
}

// The JSON error body of RFC 6749 §5.2. Callers pass 400 or 401, and a status other than 401 gets
// the phrase "Bad Request".
Answer OAuthError(int status, const std::string& error, const std::string& description) {
  const json::object body{{"error", error}, {"error_description", description}};
  Answer a = Answer::Json(json::serialize(body), status, status == 401 ? "Unauthorized" : "Bad Request");
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

// `allow` goes into the Allow header as it is, so it must list the methods the calling endpoint
// accepts.
Answer MethodNotAllowed(const std::string& allow) {
  Answer a = Answer::Text(405, "Method Not Allowed", "method not allowed\n");
  a.headers.emplace_back("Allow", allow);
  return a;
}

// --- keys and signatures -------------------------------------------------

struct Key {
  std::string kid;
  std::string alg;  // "RS256" or "ES256"
  PKey pkey;        // null when generation failed (the test has failed already)
};

Key GenerateKey(const std::string& alg, int generation) {
  const bool rsa = alg == "RS256";
  EVP_PKEY* raw = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (raw == nullptr) ADD_FAILURE() << "cannot generate a key for " << alg;
  // The generation makes each kid distinct across rotations: "rsa-1" and "ec-1" at first, then
  // "rsa-2" and "ec-2".
  return Key{(rsa ? "rsa-" : "ec-") + std::to_string(generation), alg, PKey(raw, EVP_PKEY_free)};
}

// An integer parameter of `key`, big-endian; `width` > 0 left-pads it.
std::string BigNumber(const Key& key, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  // As `bn` is null, OpenSSL allocates the number and this function must free it.
  if (key.pkey == nullptr || EVP_PKEY_get_bn_param(key.pkey.get(), name, &bn) != 1) return "";
  std::string out(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  // Elliptic curve coordinates need the fixed width, since a coordinate with a leading zero byte
  // would otherwise come out short. RSA values go without padding: the exponent 65537 is the three
  // bytes 01 00 01, "AQAB" once encoded.
  if (width > 0) {
    BN_bn2binpad(bn, to, width);
  } else {
    BN_bn2bin(bn, to);
  }
  BN_free(bn);
  return out;
}

// The public half of `key` as published at /jwks. The kid matches the one IDTokenLocked puts in
// the token header, which is how a client picks the key.
json::object PublicJWK(const Key& key) {
  if (key.alg == "RS256") {
    return {{"kty", "RSA"},
            {"kid", key.kid},
            {"use", "sig"},
            {"alg", key.alg},
            {"n", Base64URL(BigNumber(key, OSSL_PKEY_PARAM_RSA_N))},
            {"e", Base64URL(BigNumber(key, OSSL_PKEY_PARAM_RSA_E))}};
  }
  return {{"kty", "EC"},
          {"kid", key.kid},
          {"use", "sig"},
          {"alg", key.alg},
          {"crv", "P-256"},
          {"x", Base64URL(BigNumber(key, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
          {"y", Base64URL(BigNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
}

// The JWS signature of `input` with `key` (RS256: PKCS #1 v1.5 over SHA-256;
// ES256: r ‖ s, 32 bytes each, RFC 7518 §3.4). nullopt when OpenSSL fails.
std::optional<std::string> Sign(const Key& key, std::string_view input) {
  if (key.pkey == nullptr) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // The DigestSign call with a null buffer asks only for the largest signature size; the second
  // call signs.
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, Bytes(input), input.size()) != 1) {
    return std::nullopt;
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, Bytes(input), input.size()) != 1) {
    return std::nullopt;
  }
  // An ECDSA signature in DER varies in length and can be shorter than the size announced, so the
  // unused tail is cut off.
  der.resize(len);
  if (key.alg == "RS256") return der;

  // OpenSSL writes ECDSA signatures as DER SEQUENCE { r, s }.
  const unsigned char* p = Bytes(der);
  // d2i_ECDSA_SIG advances the pointer it is given, so it works on `p` and leaves `der` alone.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // get0 lends r and s, which stay owned by `sig`: they must be copied out before it is freed and
  // not freed themselves.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string raw(64, '\0');
  // Padding keeps s at offset 32 even when r is shorter; a 31-byte r gets one leading zero byte.
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

std::optional<std::string> HMACSHA256(std::string_view secret, std::string_view input) {
  std::string mac(32, '\0');
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(), Bytes(input), input.size(),
                reinterpret_cast<unsigned char*>(mac.data()), mac.size(), &len) == nullptr) {
    return std::nullopt;
  }
  mac.resize(len);
  return mac;
}

// --- logins ----------------------------------------------------------------

// What one code stands for, from /auth to /token.
struct Grant {
  std::string redirect_uri;
  std::string scope;
  std::optional<std::string> nonce;
  std::optional<std::string> code_challenge;
  OIDCUser user;
  std::optional<std::set<std::string>> id_token_claims;  // nullopt: all
  std::int64_t auth_time = 0;
  // A redeemed code stays in the map with this flag set, and a second use gets the same error as
  // an unknown code.
  bool used = false;
};

// The user's claims besides sub; `only`, when set, filters them by name.
json::object UserClaims(const OIDCUser& user, const std::optional<std::set<std::string>>& only) {
  json::object out;
  const auto put = [&](const char* name, const auto& value) {
    // The test is for presence, not truth: an email_verified of false is still emitted, while an
    // unset claim is left out.
    if (value && (!only || only->contains(name))) out[name] = *value;
  };
  put("email", user.email);
  put("email_verified", user.email_verified);
  put("name", user.name);
  put("preferred_username", user.preferred_username);
  put("given_name", user.given_name);
  put("family_name", user.family_name);
  put("picture", user.picture);
  put("locale", user.locale);
  return out;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// State shared by the handlers and the OIDCBackend members. Methods ending in Locked expect the
// caller to hold `mu`; as it is not recursive, they must not lock it again. `options` is const and
// `issuer` is fixed before the routes exist, so both are read without the lock.
struct OIDCBackend::Impl {
  explicit Impl(OIDCBackendOptions o) : options(std::move(o)) {}

  Answer Discovery() const;
  Answer KeySet();
  Answer Authorize(const ReceivedRequest& request);
  Answer Token(const ReceivedRequest& request);
  Answer TokenUnlessScripted(const ReceivedRequest& request, const Faults& faults);
  Answer Userinfo(const ReceivedRequest& request);

  std::string JWKSLocked() const;
  const Key& PendingLocked(const std::string& alg);
  // The compact JWS of `claims` as `faults` asks; nullopt when signing fails.
  std::optional<std::string> IDTokenLocked(const json::object& claims, const Faults& faults);

  const OIDCBackendOptions options;
  std::string issuer;  // written once, before any route is registered

  mutable std::mutex mu;
  OIDCUser user;
  std::optional<std::set<std::string>> id_token_claims;
  json::object userinfo_extra;
  std::optional<LoginRefusal> refusal;
  // For the next token request, which swaps in a default value.
  Faults faults;
  // Everything /jwks lists. It can hold several generations after rotations that keep the previous
  // keys.
  std::vector<Key> published;
  Key rsa_signer;
  Key ec_signer;
  std::optional<Key> pending_rsa;  // generated on first need
  std::optional<Key> pending_ec;
  int generation = 1;                             // of the signing keys; pending ones are the next
  std::map<std::string, Grant> codes;             // by code
  std::map<std::string, OIDCUser> access_tokens;  // by token, the user it was issued for
  std::optional<AuthorizationRequest> last_authorization;
  // Counts requests to /jwks; reading the set through OIDCBackend::JWKS() does not add to it.
  std::size_t jwks_fetches = 0;
};

// Needs no lock, as it reads just `options` and `issuer`. The endpoints are built from the issuer,
// so they carry the port the server got.
Answer OIDCBackend::Impl::Discovery() const {
  json::object doc{
      {"issuer", issuer},
      {"authorization_endpoint", issuer + "/auth"},
      {"token_endpoint", issuer + "/token"},
  };
  // Follows the same option as the route, so the document does not advertise an endpoint that
  // would answer 404.
  if (options.userinfo) doc["userinfo_endpoint"] = issuer + "/userinfo";
  doc["jwks_uri"] = issuer + "/jwks";
  doc["response_types_supported"] = json::array{"code"};
  doc["subject_types_supported"] = json::array{"public"};
  doc["id_token_signing_alg_values_supported"] = json::array{"RS256", "ES256"};
  json::array methods;
  for (const auto& method : options.token_endpoint_auth_methods) methods.emplace_back(method);
  doc["token_endpoint_auth_methods_supported"] = std::move(methods);
  doc["code_challenge_methods_supported"] = json::array{"S256"};
  return Answer::Json(json::serialize(doc));
}

std::string OIDCBackend::Impl::JWKSLocked() const {
  json::array keys;
  for (const auto& key : published) keys.emplace_back(PublicJWK(key));
  return json::serialize(json::object{{"keys", std::move(keys)}});
}

Answer OIDCBackend::Impl::KeySet() {
  const std::lock_guard lock(mu);
  ++jwks_fetches;
  return Answer::Json(JWKSLocked());
}

// Returns the key the next rotation will publish, generating it on first need. Until then its kid
// (generation + 1) is absent from /jwks. The reference points into the optional and dies when
// RotateKeys resets it.
const Key& OIDCBackend::Impl::PendingLocked(const std::string& alg) {
  auto& pending = alg == "RS256" ? pending_rsa : pending_ec;
  if (!pending) pending = GenerateKey(alg, generation + 1);
  return *pending;
}

// Requests it cannot trust to name a redirect target get a plain 400; later failures travel back
// to the client as query parameters of the redirect.
Answer OIDCBackend::Impl::Authorize(const ReceivedRequest& request) {
  // With a sign-in page, its form posts the request's parameters back here.
  const bool form_post = options.login_page && request.method == "POST";
  if (request.method != "GET" && !form_post) return MethodNotAllowed(options.login_page ? "GET, POST" : "GET");
  std::optional<std::vector<std::pair<std::string, std::string>>> params;
  if (form_post) {
    // The media type is 33 characters long, so cutting there ignores a suffix such as ";
    // charset=utf-8".
    if (!EqualsNoCase(request.Header("Content-Type").substr(0, 33), "application/x-www-form-urlencoded")) {
      return Answer::Text(400, "Bad Request", "the body must be application/x-www-form-urlencoded\n");
    }
    try {
      params = Params(urls::params_view(request.body, urls::encoding_opts(true)));
    } catch (const std::exception&) {
      params = std::nullopt;
    }
  } else {
    const auto target = urls::parse_origin_form(request.target);
    params = target ? Params(target->params()) : std::nullopt;
  }
  if (!params) return Answer::Text(400, "Bad Request", "malformed or repeated query parameters\n");

  AuthorizationRequest got;
  got.params = *params;
  // Pairs each known parameter with the member it fills. An absent one stays nullopt, and unknown
  // ones remain visible in `params`.
  static constexpr std::pair<const char*, std::optional<std::string> AuthorizationRequest::*> kNamed[] = {
      {"client_id", &AuthorizationRequest::client_id},
      {"redirect_uri", &AuthorizationRequest::redirect_uri},
      {"response_type", &AuthorizationRequest::response_type},
      {"scope", &AuthorizationRequest::scope},
      {"state", &AuthorizationRequest::state},
      {"nonce", &AuthorizationRequest::nonce},
      {"code_challenge", &AuthorizationRequest::code_challenge},
      {"code_challenge_method", &AuthorizationRequest::code_challenge_method},
      {"prompt", &AuthorizationRequest::prompt},
      {"max_age", &AuthorizationRequest::max_age},
      {"login_hint", &AuthorizationRequest::login_hint},
  };
  for (const auto& [name, member] : kNamed) got.*member = Find(*params, name);

  const std::lock_guard lock(mu);
  // Stored before the checks, so a test can also inspect a request that is about to be refused.
  last_authorization = got;
  // A wrong client or redirect URI must not be redirected to (RFC 6749
  // §4.1.2.1): the user agent gets the error page itself.
  if (got.client_id != options.client_id) return Answer::Text(400, "Bad Request", "unknown client_id\n");
  // With no redirect URI configured, any non-empty one is accepted; otherwise the match must be
  // exact.
  if (!got.redirect_uri || got.redirect_uri->empty() ||
      (!options.redirect_uri.empty() && *got.redirect_uri != options.redirect_uri)) {
    return Answer::Text(400, "Bad Request", "redirect_uri is not registered\n");
  }
  if (got.response_type != "code") return Answer::Text(400, "Bad Request", "unsupported response_type\n");
  // The page is shown only for a request that passed the checks above; its form post then takes
  // the path below. The callback runs with `mu` held, so it must not call members that lock it.
  if (options.login_page && !form_post) return options.login_page(*params);

  std::vector<std::pair<std::string, std::string>> back;
  if (refusal) {
    back.emplace_back("error", refusal->error);
    if (!refusal->description.empty()) back.emplace_back("error_description", refusal->description);
  } else if (got.code_challenge && got.code_challenge_method.value_or("plain") != "S256") {
    back = {{"error", "invalid_request"}, {"error_description", "only S256 code challenges are supported"}};
  } else {
    const std::string code = RandomToken();
    codes[code] = Grant{
        *got.redirect_uri, got.scope.value_or(""), got.nonce, got.code_challenge, user, id_token_claims, Now(), false};
    back.emplace_back("code", code);
  }
  // The state is returned on errors as well as on success, so the client can match either to its
  // request.
  if (got.state) back.emplace_back("state", *got.state);
  return Redirect(AppendQuery(*got.redirect_uri, back));
}

// Takes the faults out under the lock, so they affect one token request even if that request is
// then refused. The lock must be released before TokenUnlessScripted, which takes it again.
Answer OIDCBackend::Impl::Token(const ReceivedRequest& request) {
  Faults taken;
  {
    const std::lock_guard lock(mu);
    taken = std::exchange(faults, Faults{});
  }
  Answer answer = TokenUnlessScripted(request, taken);
  // A delay among the faults replaces the one a scripted answer may carry.
  if (taken.delay.count() > 0) answer.delay = taken.delay;
  return answer;
}

// Checks the form, then the client, then the code, and builds the tokens last. The parameter
// `faults` hides the member of that name, which Token has already reset.
Answer OIDCBackend::Impl::TokenUnlessScripted(const ReceivedRequest& request, const Faults& faults) {
  if (faults.token_answer) return *faults.token_answer;
  if (request.method != "POST") return MethodNotAllowed("POST");
  if (!EqualsNoCase(request.Header("Content-Type").substr(0, 33), "application/x-www-form-urlencoded")) {
    return OAuthError(400, "invalid_request", "the body must be application/x-www-form-urlencoded");
  }
  std::optional<std::vector<std::pair<std::string, std::string>>> form;
  try {
    form = Params(urls::params_view(request.body, urls::encoding_opts(true)));
  } catch (const std::exception&) {
    form = std::nullopt;
  }
  if (!form) return OAuthError(400, "invalid_request", "malformed or repeated form parameters");

  // Client authentication (RFC 6749 §2.3.1): exactly one method.
  const std::string authorization = request.Header("Authorization");
  std::optional<std::pair<std::string, std::string>> basic;
  if (!authorization.empty()) {
    const auto credentials = Credentials(authorization, "Basic");
    const auto decoded = credentials ? Base64Decode(*credentials) : std::nullopt;
    const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
    // The split comes before decoding, so a colon inside the id must arrive as %3A: "my%3Aapp:s+1"
    // gives the id "my:app" and the secret "s 1".
    const auto id = colon != std::string::npos ? FormDecode(decoded->substr(0, colon)) : std::nullopt;
    const auto secret = colon != std::string::npos ? FormDecode(decoded->substr(colon + 1)) : std::nullopt;
    if (!id || !secret) {
      Answer a = OAuthError(401, "invalid_client", "malformed Authorization header");
      a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"token\"");
      return a;
    }
    basic.emplace(*id, *secret);
  }
  const auto posted_id = Find(*form, "client_id");
  const auto posted_secret = Find(*form, "client_secret");
  // A client_id in the body beside Basic credentials is not a second method; it is compared with
  // them further down.
  if (basic && posted_secret) {
    return OAuthError(400, "invalid_request", "more than one client authentication method");
  }
  const std::string method = basic ? "client_secret_basic" : posted_secret ? "client_secret_post" : "";
  const auto refuse_client = [&](const std::string& why) {
    Answer a = OAuthError(401, "invalid_client", why);
    // The challenge header goes out only when the client tried the Authorization header, as RFC
    // 6749 §5.2 requires.
    if (basic) a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"token\"");
    return a;
  };
  if (method.empty()) return refuse_client("client authentication required");
  bool allowed = false;
  // The same list the discovery document advertises, so a method left out there is refused here
  // even with the right secret.
  for (const auto& m : options.token_endpoint_auth_methods) allowed = allowed || m == method;
  if (!allowed) return refuse_client(method + " is not allowed");
  const std::string client_id = basic ? basic->first : posted_id.value_or("");
  const std::string client_secret = basic ? basic->second : *posted_secret;
  if (basic && posted_id && *posted_id != client_id) return refuse_client("client_id differs from the credentials");
  if (client_id != options.client_id || client_secret != options.client_secret) {
    return refuse_client("client authentication failed");
  }

  const auto grant_type = Find(*form, "grant_type");
  if (!grant_type) return OAuthError(400, "invalid_request", "grant_type is required");
  if (*grant_type != "authorization_code") {
    return OAuthError(400, "unsupported_grant_type", "only authorization_code is supported");
  }
  const auto code = Find(*form, "code");
  if (!code) return OAuthError(400, "invalid_request", "code is required");

  // Held until the answer is built: the code's lookup and its marking as used must not be
  // separated, `grant` refers into `codes`, and IDTokenLocked requires the lock.
  const std::lock_guard lock(mu);
  const auto it = codes.find(*code);
  if (it == codes.end() || it->second.used) return OAuthError(400, "invalid_grant", "unknown or used code");
  // Any presentation uses the code up, as a guessed verifier must not get
  // a second try.
  it->second.used = true;
  const Grant& grant = it->second;
  // A missing redirect_uri compares unequal as well, so the parameter is mandatory here.
  if (Find(*form, "redirect_uri") != grant.redirect_uri) {
    return OAuthError(400, "invalid_grant", "redirect_uri differs from the authorization request's");
  }
  const auto verifier = Find(*form, "code_verifier");
  if (grant.code_challenge) {
    if (!verifier) return OAuthError(400, "invalid_grant", "code_verifier is required");
    // For S256 the challenge is the base64url form of the verifier's digest, 43 characters without
    // padding.
    if (Base64URL(SHA256(*verifier)) != *grant.code_challenge) {
      return OAuthError(400, "invalid_grant", "code_verifier does not match the code challenge");
    }
  } else if (verifier) {
    return OAuthError(400, "invalid_grant", "code_verifier without a code challenge");
  }

  const std::string access_token = RandomToken();
  // Stores the user as of the login, so /userinfo agrees with the ID token even after a SetUser in
  // between.
  access_tokens[access_token] = grant.user;
  json::object body{{"access_token", access_token}, {"token_type", "Bearer"}, {"expires_in", kAccessTokenLifetime}};

  if (HasScope(grant.scope, "openid")) {
    // The offset moves iat and exp together: with -600 and no exp_offset, the token expired 300
    // seconds ago (-600 + 300).
    const std::int64_t now = Now() + faults.iat_offset.count();
    json::object claims;
    claims["iss"] = faults.iss.value_or(issuer);
    if (!faults.omit_sub) claims["sub"] = grant.user.sub;
    // A JSON value rather than a string, so a fault can supply an array of audiences.
    claims["aud"] = faults.aud.value_or(json::value(options.client_id));
    claims["exp"] = now + kIDTokenLifetime.count() + faults.exp_offset.count();
    claims["iat"] = now;
    claims["auth_time"] = grant.auth_time;
    if (!faults.omit_nonce) {
      // A fault's nonce takes the place of the one from the login. If neither exists, the claim is
      // left out.
      const auto nonce = faults.nonce ? faults.nonce : grant.nonce;
      if (nonce) claims["nonce"] = *nonce;
    }
    // OpenID Connect Core §3.1.3.6: the left half of the hash of the token.
    const std::string hashed = faults.wrong_at_hash ? RandomToken() : access_token;
    // 16 of the 32 digest bytes, which encode to 22 characters.
    claims["at_hash"] = Base64URL(SHA256(hashed).substr(0, 16));
    for (const auto& claim : UserClaims(grant.user, grant.id_token_claims)) claims[claim.key()] = claim.value();
    // Comes last so that a fault can override any claim set above, iss and sub included.
    for (const auto& claim : faults.extra_claims) claims[claim.key()] = claim.value();

    const auto id_token = IDTokenLocked(claims, faults);
    if (!id_token) return Answer::Text(500, "Internal Server Error", "cannot sign the ID token\n");
    body["id_token"] = *id_token;
  }
  body["scope"] = grant.scope;
  if (faults.huge_answer) body["padding"] = std::string(kHugeAnswer, 'x');

  Answer a = Answer::Json(json::serialize(body));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

// Builds header.claims.signature, choosing the key by `faults.alg`. The key pointer refers into
// Impl, so it holds only while the lock does.
std::optional<std::string> OIDCBackend::Impl::IDTokenLocked(const json::object& claims, const Faults& faults) {
  json::object header{{"alg", faults.alg}};
  const Key* key = nullptr;
  if (faults.alg == "RS256" || faults.alg == "ES256") {
    // The pending key signs correctly, but its kid is not in the published set until RotateKeys
    // adds it, as if a client had met a new key early.
    key = faults.unpublished_key ? &PendingLocked(faults.alg) : faults.alg == "RS256" ? &rsa_signer : &ec_signer;
    header["kid"] = key->kid;
  } else if (faults.alg != "none" && faults.alg != "HS256") {
    ADD_FAILURE() << "the fake cannot sign with " << faults.alg;
    return std::nullopt;
  }
  header["typ"] = "JWT";

  const std::string input = Base64URL(json::serialize(header)) + "." + Base64URL(json::serialize(claims));
  std::optional<std::string> signature;
  if (key != nullptr) {
    signature = Sign(*key, input);
  } else if (faults.alg == "HS256") {
    // The HMAC key is the client secret, which both sides know, so the header carries no kid.
    signature = HMACSHA256(options.client_secret, input);
  } else {
    // An unsigned token still ends in a dot, with nothing after it.
    signature = "";
  }
  if (!signature) return std::nullopt;
  // Inverts one byte in the middle, for ES256 the first byte of s (index 32 of 64). The length
  // stays right, so the signature fails on its value and not on its form.
  if (faults.tamper_signature && !signature->empty()) (*signature)[signature->size() / 2] ^= '\xff';
  return input + "." + Base64URL(*signature);
}

Answer OIDCBackend::Impl::Userinfo(const ReceivedRequest& request) {
  if (request.method != "GET" && request.method != "POST") return MethodNotAllowed("GET, POST");
  const auto token = Credentials(request.Header("Authorization"), "Bearer");
  const std::lock_guard lock(mu);
  // `mu` is already held here, since even the end iterator belongs to the shared map. A missing
  // token and an unknown one both end in the same 401.
  const auto it = token ? access_tokens.find(*token) : access_tokens.end();
  if (it == access_tokens.end()) {
    Answer a = Answer::Json(R"({"error":"invalid_token"})", 401, "Unauthorized");
    a.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return a;
  }
  json::object claims{{"sub", it->second.sub}};
  // No filter applies here: claims that SetIDTokenClaims keeps out of the ID token still appear.
  // The extra claims follow and win over equal names, sub included.
  for (const auto& claim : UserClaims(it->second, std::nullopt)) claims[claim.key()] = claim.value();
  for (const auto& claim : userinfo_extra) claims[claim.key()] = claim.value();
  return Answer::Json(json::serialize(claims));
}

// The server is already listening when this body runs. The issuer and the keys are set before the
// first Handle call, so no handler sees them half done; a request arriving earlier gets the 404
// for unrouted paths.
OIDCBackend::OIDCBackend(OIDCBackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  impl.issuer = server_.URL();
  impl.rsa_signer = GenerateKey("RS256", 1);
  impl.ec_signer = GenerateKey("ES256", 1);
  impl.published = {impl.rsa_signer, impl.ec_signer};

  // The handlers hold the state by reference: impl_ outlives server_.
  server_.Handle("/.well-known/openid-configuration", [&impl](const ReceivedRequest&) { return impl.Discovery(); });
  server_.Handle("/jwks", [&impl](const ReceivedRequest&) { return impl.KeySet(); });
  server_.Handle("/auth", [&impl](const ReceivedRequest& r) { return impl.Authorize(r); });
  server_.Handle("/token", [&impl](const ReceivedRequest& r) { return impl.Token(r); });
  if (impl.options.userinfo) {
    server_.Handle("/userinfo", [&impl](const ReceivedRequest& r) { return impl.Userinfo(r); });
  }
}

OIDCBackend::~OIDCBackend() = default;

std::string OIDCBackend::Issuer() const { return impl_->issuer; }

std::string OIDCBackend::URL(const std::string& path) const { return impl_->issuer + path; }

const OIDCBackendOptions& OIDCBackend::Options() const { return impl_->options; }

HttpServer& OIDCBackend::Server() { return server_; }

// Applies to logins from now on; codes and access tokens already issued keep their own copy of the
// user.
void OIDCBackend::SetUser(OIDCUser user) {
  const std::lock_guard lock(impl_->mu);
  impl_->user = std::move(user);
}

// Takes effect at the next login, as each Grant stores the filter. An empty set leaves out all the
// user's claims but sub.
void OIDCBackend::SetIDTokenClaims(std::set<std::string> names) {
  const std::lock_guard lock(impl_->mu);
  impl_->id_token_claims = std::move(names);
}

// Replaces the earlier extras, and is read at each /userinfo request, so it also affects tokens
// already issued.
void OIDCBackend::SetUserinfoExtraClaims(boost::json::object claims) {
  const std::lock_guard lock(impl_->mu);
  impl_->userinfo_extra = std::move(claims);
}

// Holds for every later login until AcceptLogins. Codes issued before can still be redeemed.
void OIDCBackend::RefuseLogins(LoginRefusal refusal) {
  const std::lock_guard lock(impl_->mu);
  impl_->refusal = std::move(refusal);
}

void OIDCBackend::AcceptLogins() {
  const std::lock_guard lock(impl_->mu);
  impl_->refusal.reset();
}

// Replaces the whole set rather than merging: faults from an earlier call that no token request
// has used yet are lost.
void OIDCBackend::SetFaults(Faults faults) {
  const std::lock_guard lock(impl_->mu);
  impl_->faults = std::move(faults);
}

// Promotes the pending keys to signers, so a key used earlier through the unpublished_key fault is
// the one that appears in /jwks now. Keeping the previous keys lets ID tokens signed with them
// still be verified.
void OIDCBackend::RotateKeys(bool retire_previous) {
  const std::lock_guard lock(impl_->mu);
  Impl& impl = *impl_;
  // These are copies, as the references would dangle after the resets. Both calls must precede the
  // increment, since a new key is numbered generation + 1: from generation 1 come "rsa-2" and
  // "ec-2".
  Key rsa = impl.PendingLocked("RS256");
  Key ec = impl.PendingLocked("ES256");
  impl.pending_rsa.reset();
  impl.pending_ec.reset();
  ++impl.generation;
  if (retire_previous) impl.published.clear();
  impl.published.push_back(rsa);
  impl.published.push_back(ec);
  impl.rsa_signer = std::move(rsa);
  impl.ec_signer = std::move(ec);
}

// Plays the browser for one step and returns where /auth sends it. A refused login is a redirect
// too, so the caller has to look for `code` or `error` in the result. It takes no lock: the
// handler needs `mu` on the server's thread while this one waits for the reply.
std::optional<std::string> OIDCBackend::LoginRedirect(const std::string& location) {
  const auto url = urls::parse_uri(location);
  // The host is compared as text, so "localhost" is rejected even with the right port.
  if (!url || url->scheme() != "http" || url->encoded_host() != "127.0.0.1" || url->port_number() != server_.Port() ||
      url->encoded_path() != "/auth") {
    ADD_FAILURE() << "not a URL of the fake provider's /auth (" << URL("/auth") << "): " << location;
    return std::nullopt;
  }
  const auto reply = Fetch("GET", location);
  if (!reply) {
    ADD_FAILURE() << "no answer from " << location;
    return std::nullopt;
  }
  // A GET with a sign-in page configured gets that page, which ends here unless the page is itself
  // a redirect.
  if (reply->status != 302 || reply->Header("Location").empty()) {
    ADD_FAILURE() << "the fake provider's /auth answered " << reply->status << " without a redirect: " << reply->body;
    return std::nullopt;
  }
  return reply->Header("Location");
}

// A copy, or nullopt until a request to /auth has had parseable parameters.
std::optional<AuthorizationRequest> OIDCBackend::LastAuthorization() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->last_authorization;
}

std::vector<ReceivedRequest> OIDCBackend::Requests() const { return server_.Requests(); }

std::size_t OIDCBackend::JWKSFetchCount() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->jwks_fetches;
}

// The document /jwks would serve at this moment, read without a request, so the fetch count stays
// as it is.
std::string OIDCBackend::JWKS() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->JWKSLocked();
}

}  // namespace fakes
