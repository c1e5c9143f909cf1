/*
 * Derives the values that tie a login in progress to one browser, and the subject a backend's user
 * gets here. NewLogin draws random tokens and puts the digest of the cookie value into the login;
 * SetCookie later derives that same value from the state, and HasCookie digests what the browser
 * returns and compares. All three must go through CookieValue and Digest with an unchanged crypto
 * key, or a login already started no longer matches its cookie.
 */
#include "internal/storage/login.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "http/forwarded.hpp"
#include "http/url.hpp"
#include "jose/jose.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/provider/crypto.hpp"

namespace internal::storage {
namespace {

constexpr std::string_view kCookiePrefix = "hbg_login_";
// Separates the cookie's derivation from any other use of the key.
constexpr std::string_view kCookieLabel = "hearthbraidgate flow cookie\n";

// The result is the 32 raw bytes, which may include zero bytes, so callers encode it before it
// goes into text.
std::string Sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// 32 random bytes become 43 base64url characters, which is also the shortest length PKCE allows
// for a code verifier; fewer bytes would break that use.
errors::Result<std::string> RandomToken() {
  auto bytes = oidc::op::RandomBytes(32);
  if (!bytes) return errors::Fail(oidc::op::AbortRequest(bytes.error()));
  return jose::Base64URLEncode(*bytes);
}

// {"login", "consent"} gives "login consent", and an empty list gives an empty string.
std::string JoinSpaces(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The path the backends send users back to, for the cookie's Path.
std::string CallbackPath(const std::string& redirect_uri) {
  auto url = http::ParseRequestURI(redirect_uri);
  if (!url || url->path.empty()) return "/callback";
  return url->path;
}

}  // namespace

LoginSecrets::LoginSecrets(LoginSettings settings) : settings_(std::move(settings)) {
  cookie_attributes_ = "; Path=" + CallbackPath(settings_.redirect_uri) + "; HttpOnly; SameSite=Lax";
  // Secure has to stay the last attribute, because SetCookie looks for it at the end of this
  // string.
  if (settings_.issuer.starts_with("https://")) cookie_attributes_ += "; Secure";
}

errors::Result<model::LoginRequest> LoginSecrets::NewLogin(const oidc::op::ParsedAuthRequest& request,
                                                           std::int64_t now) const {
  model::LoginRequest login;
  auto state = RandomToken();
  if (!state) return errors::Fail(state.error());
  auto nonce = RandomToken();
  if (!nonce) return errors::Fail(nonce.error());
  auto verifier = RandomToken();
  if (!verifier) return errors::Fail(verifier.error());
  login.UpstreamState = std::move(*state);
  login.UpstreamNonce = std::move(*nonce);
  login.CodeVerifier = std::move(*verifier);
  // Digested from the state just moved into the login, so this must come after that assignment.
  login.CookieHash = Digest(CookieValue(login.UpstreamState));
  // The challenge comes from the client application and is separate from CodeVerifier above, which
  // is our own towards the backend.
  login.CodeChallenge = request.code_challenge;
  // A method sent without a challenge is dropped, so the two are either used together or both
  // empty.
  login.CodeChallengeMethod = request.code_challenge.empty() ? "" : request.code_challenge_method;
  login.Prompt = JoinSpaces(request.prompt);
  // The unsigned value is capped at INT64_MAX before the cast, as a larger one would turn
  // negative. Without max_age the field keeps its default, which keeps "absent" apart from an
  // explicit 0.
  if (request.max_age) login.MaxAge = static_cast<std::int64_t>(std::min<std::uint64_t>(*request.max_age, INT64_MAX));
  login.LoginHint = request.login_hint;
  login.ResponseMode = request.response_mode;
  login.Claims = request.claims;
  login.ExpiresAt = now + kLoginLifetime.count();
  return login;
}

std::string LoginSecrets::CookieName(std::string_view state) const {
  // 16 of the digest's 43 characters, 96 bits, keep the name short while parallel logins still get
  // different names; the base64url alphabet is valid in a cookie name.
  return std::string(kCookiePrefix) + Digest(state).substr(0, 16);
}

std::string LoginSecrets::CookieValue(std::string_view state) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  std::string message(kCookieLabel);
  message.append(state);
  // The same key and state give the same MAC each time, which is what lets SetCookie repeat the
  // value NewLogin digested. HMAC writes the size of the MAC to `length`, 32 for SHA-256, so only
  // that part of the larger buffer is encoded.
  HMAC(EVP_sha256(), settings_.crypto_key.data(), static_cast<int>(settings_.crypto_key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
  return jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
}

std::string LoginSecrets::SetCookie(std::string_view state) const {
  return SetCookie(state, context::Context::Background());
}

bool LoginSecrets::SecureCookie(const context::Context& ctx) const {
  if (settings_.issuer.starts_with("https://")) return true;
  const http::ForwardedClient* forwarded = http::ForwardedClientOf(ctx);
  return forwarded != nullptr && forwarded->scheme == "https";
}

std::string LoginSecrets::SetCookie(std::string_view state, const context::Context& ctx) const {
  // True only when the issuer did not already put Secure into the attributes, so it is never
  // written twice.
  const bool secure_by_proxy = !cookie_attributes_.ends_with("; Secure") && SecureCookie(ctx);
  return CookieName(state) + "=" + CookieValue(state) + cookie_attributes_ + (secure_by_proxy ? "; Secure" : "") +
         "; Max-Age=" + std::to_string(kLoginLifetime.count());
}

std::string LoginSecrets::ClearCookie(std::string_view state) const {
  // Browsers identify a cookie by name, domain and path, so the name and Path must equal those of
  // SetCookie for Max-Age=0 to remove it.
  return CookieName(state) + "=" + cookie_attributes_ + "; Max-Age=0";
}

std::vector<std::string> CookiesNamed(const http::Request& r, std::string_view name) {
  std::vector<std::string> values;
  // Every Cookie field, each "a=1; b=2" (RFC 6265 §5.4); a browser sends
  // one, proxies may split it.
  for (const std::string& field : r.header.Values("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      // Without a further ";" `end` is npos: substr then takes the whole remainder, and `rest`
      // becomes empty, which ends the loop.
      std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      // Names must match exactly, including case, and a piece without "=" is skipped. Only the
      // first "=" separates, so "a=b=c" has the value "b=c".
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      values.emplace_back(pair.substr(eq + 1));
    }
  }
  return values;
}

bool LoginSecrets::HasCookie(const http::Request& r, const model::LoginRequest& login) const {
  // Several cookies may share the name, and one match is enough.
  for (const std::string& value : CookiesNamed(r, CookieName(login.UpstreamState))) {
    const std::string digest = Digest(value);
    // The lengths are compared first because CRYPTO_memcmp reads digest.size() bytes from both
    // sides; an empty CookieHash therefore never matches.
    if (digest.size() == login.CookieHash.size() &&
        CRYPTO_memcmp(digest.data(), login.CookieHash.data(), digest.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string LoginSecrets::Subject(const uuid::UUID& backend_id, std::string_view backend_subject) {
  // The ID's fixed 16 bytes come first, so no two pairs of backend and subject form the same
  // input, and equal subjects at two backends stay different users. Changing the order or encoding
  // would give existing users new subjects.
  std::string input(reinterpret_cast<const char*>(backend_id.Bytes().data()), backend_id.Bytes().size());
  input.append(backend_subject);
  return jose::Base64URLEncode(Sha256(input));
}

std::string LoginSecrets::Digest(std::string_view value) { return jose::Base64URLEncode(Sha256(value)); }

}  // namespace internal::storage
