// hearthbraidgate-demo: the two throwaway parties that `make demo`
// (scripts/demo) runs beside the server. A DEMO, never for real logins.
//
//   - The demo upstream provider: the fake OpenID provider of the tests
//     (tests/fakes/oidc_backend.hpp) with a sign-in page; its one user is
//     demo@example.org, without a password.
//   - The demo application: a client application of hearthbraidgate. Its
//     "Sign in" link starts /authorize with state, nonce and PKCE; its
//     callback exchanges the code at hearthbraidgate's token endpoint, checks
//     the ID token (RS256 signature with a key from the key set, issuer,
//     audience, expiry, nonce) and shows who signed in.
//
// Both listen on 127.0.0.1, on ports the kernel picks. Before anything is
// served, standard output gets the lines "upstream: <URL>" and
// "app: <URL>"; every later line is a log line. SIGINT or SIGTERM stops it.
//
//   hearthbraidgate-demo --issuer URL --client-id ID --client-secret SECRET
//       --connector NAME --upstream-client-id ID --upstream-client-secret SECRET

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "errors/errors.hpp"
#include "fakes/http_client.hpp"
#include "fakes/http_server.hpp"
#include "fakes/oidc_backend.hpp"
#include "http/url.hpp"
#include "locks/mutex.hpp"

namespace demo {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;
using Params = std::vector<std::pair<std::string, std::string>>;

// The one user of the demo upstream: shown on its sign-in page, returned by DemoUser and named in
// the start-up log.
constexpr char kDemoEmail[] = "demo@example.org";
// The demo application's cookie: which pending sign-in a callback belongs to.
constexpr char kCookie[] = "hbg_demo_app";
// Pending sign-ins kept at most; the oldest goes first.
constexpr std::size_t kMaxPending = 1000;
// Clock difference tolerated in CheckIDToken, in both directions: a token may be up to 60 seconds
// past its exp, or carry an iat up to 60 seconds ahead of this machine's clock.
constexpr std::int64_t kLeewaySeconds = 60;
// Applies to each request by itself, not to a whole sign-in. A callback makes two requests, for
// the tokens and the key set, and a third for discovery if the endpoints are not known yet.
constexpr auto kFetchTimeout = std::chrono::seconds(10);

// --- output ------------------------------------------------------------------

std::mutex& OutputLock() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe,
  // so it does not matter which thread logs first.
  static std::mutex mu;
  return mu;
}

// One whole line on standard output; both servers' threads log.
void Log(std::string_view who, std::string_view line) {
  // Held for the whole chain of insertions; without it the pieces of two lines could interleave.
  const std::lock_guard lock(OutputLock());
  // endl rather than a newline character: the flush lets a reader on a pipe see the line at once.
  std::cout << who << ": " << line << std::endl;
}

// --- small encodings ---------------------------------------------------------

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Encodes with OpenSSL's standard base64, then drops the padding and swaps the two characters that
// differ. The buffer has one byte more than the text because EVP_EncodeBlock also writes a NUL: 32
// bytes need 4 * 11 = 44 characters and a 45-byte buffer, and lose one '=' to end as 43
// characters.
std::string Base64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes), static_cast<int>(bytes.size()));
  // Cuts the terminating NUL, which the returned count leaves out; with it in place the loop below
  // would find no '=' at the end.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // '+' and '/' have a meaning of their own in URLs and forms; the other 62 characters are the
  // same in both alphabets.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Standard alphabet with the padding kept, as an HTTP Basic header needs it; everything else here
// uses Base64URL.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// base64url without padding (RFC 7515 §2); nullopt for anything else.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // Four characters carry three bytes, so a rest of two or three characters is one or two bytes,
  // but a single left-over character holds only six bits and cannot be a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  for (const char c : text) {
    // Checked here because EVP_DecodeBlock is laxer and speaks the other alphabet: it would take
    // '+', '/' and '=' and trim white space at the ends.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // EVP_DecodeBlock wants whole groups of four. 43 characters get one '=', 42 get two, 44 get
  // none; the outer % 4 turns the 4 of that last case into 0.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  // Room for the full groups, padding included: 43 characters padded to 44 give 33 bytes here, and
  // the final resize takes off the one padding byte to leave 32.
  std::string out(standard.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(standard), static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The raw 32 bytes, not hex: the PKCE S256 challenge is the base64url of exactly these bytes.
std::string SHA256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(), nullptr);
  return digest;
}

// 32 random bytes, base64url: state, nonce, PKCE verifier, cookie value.
errors::Result<std::string> RandomToken() {
  std::string bytes(32, '\0');
  // RAND_bytes reports success only as 1. Any other result must end the sign-in, since the buffer
  // would still hold its predictable zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    return errors::Fail(errors::New("no random bytes from OpenSSL"));
  }
  // 43 characters, which is also the shortest code verifier PKCE allows (RFC 7636); fewer random
  // bytes would make the verifier invalid.
  return Base64URL(bytes);
}

// Used both for the query of /authorize and for the body of the token request. Names and values
// are escaped one by one, so that an '&' or '=' inside a value does not start a new parameter.
std::string Form(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(name) + "=" + http::QueryEscape(value);
  }
  return out;
}

// The decoded query of a request-target; empty when it has none or it does
// not parse.
Params QueryOf(const std::string& target) {
  Params out;
  // Takes a path with an optional query, which is what a request line carries; a full URL with
  // scheme and host is not an origin form and gives the empty list.
  const auto parsed = urls::parse_origin_form(target);
  if (!parsed) return out;
  try {
    // Order and duplicates are kept. A parameter without '=' gets an empty value, so "?a&b=1"
    // becomes a="" and b="1".
    for (const auto& param : parsed->params()) out.emplace_back(param.key, param.has_value ? param.value : "");
  } catch (const std::exception&) {
    // Drops what was collected so far: callers see either the whole query or none of it.
    return {};
  }
  return out;
}

// With duplicates the first one wins. nullopt means absent, which callers can tell from a
// parameter that is present but empty.
std::optional<std::string> Find(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The value of cookie `name` in a Cookie header.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    // npos for the last pair, which substr reads as "up to the end"; the remaining header then
    // becomes empty and the loop stops.
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? "" : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Split at the first '=' only, so a value that contains '=' stays whole. For "a=1;
    // hbg_demo_app=xyz" the second round, after its leading space is removed, yields "xyz".
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Whole seconds since the Unix epoch, the unit of exp and iat in a JWT. The system clock is needed
// for that; a steady clock has no fixed epoch.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- pages -------------------------------------------------------------------

constexpr std::string_view kStyle =
    "<style>body{font-family:system-ui,sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;line-height:1.5}"
    ".demo{background:#fff3cd;border:1px solid #e0c36a;padding:.5rem .8rem;border-radius:.3rem}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.2rem .5rem;text-align:left;"
    "vertical-align:top}code,td{font-family:ui-monospace,monospace;font-size:.9em;word-break:break-all}"
    "button,.button{font-size:1rem;padding:.4rem 1rem}</style>";

// Only the title is escaped here. Banner and body go in as HTML, so callers must pass every
// outside value in them through HTMLEscape first. no-store keeps pages that show claims or an
// authorisation request out of caches.
fakes::Answer Page(int status, std::string reason, std::string_view title, std::string_view banner,
                   std::string_view body) {
  fakes::Answer a;
  a.status = status;
  a.reason = std::move(reason);
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  a.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + http::HTMLEscape(title) +
           "</title>" + std::string(kStyle) + "</head><body>\n<p class=\"demo\">" + std::string(banner) + "</p>\n" +
           std::string(body) + "\n</body></html>\n";
  return a;
}

constexpr std::string_view kUpstreamBanner =
    "<strong>Demo upstream provider</strong> of <code>make demo</code>: a throwaway stand-in for an "
    "organisation's identity provider. Never use it for real logins.";
constexpr std::string_view kAppBanner =
    "<strong>Demo application</strong> of <code>make demo</code>: a throwaway client application of "
    "hearthbraidgate.";

// The demo upstream's sign-in page: a form that posts the authorisation
// request back to /auth, which signs the demo user in.
fakes::Answer SignInPage(const Params& params) {
  // Each parameter of the request comes back as a hidden field, so the POST carries the same
  // authorisation request, state and nonce included, without the provider having to remember it
  // between the two requests.
  std::string hidden;
  for (const auto& [name, value] : params) {
    hidden +=
        "<input type=\"hidden\" name=\"" + http::HTMLEscape(name) + "\" value=\"" + http::HTMLEscape(value) + "\">\n";
  }
  Log("demo upstream", "showing the sign-in page to client " + errors::Quote(Find(params, "client_id").value_or("")));
  return Page(200, "OK", "Sign in - demo upstream provider", kUpstreamBanner,
              "<h1>Sign in</h1>\n<p>hearthbraidgate sent you here to sign in, as it would send you to your "
              "organisation's own provider. This demo provider has one user, <strong>" +
                  std::string(kDemoEmail) + "</strong>, and asks for no password.</p>\n" +
                  "<form method=\"post\" action=\"/auth\">\n" + hidden + "<button type=\"submit\">Sign in as " +
                  kDemoEmail + "</button>\n</form>");
}

// The values are fixed, so the user has the same sub after every restart, and sub is what
// identifies an account to the provider's clients.
fakes::OIDCUser DemoUser() {
  fakes::OIDCUser user;
  user.sub = "demo-user-1";
  user.email = kDemoEmail;
  user.email_verified = true;
  user.name = "Demo User";
  user.preferred_username = "demo";
  user.given_name = "Demo";
  user.family_name = "User";
  user.locale = "en";
  return user;
}

// --- the demo application ----------------------------------------------------

struct Settings {
  // Compared character by character with the issuer in the discovery document, in the callback's
  // iss and in the ID token, and used as the prefix of the discovery and callback URLs. A trailing
  // slash is therefore significant.
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  // Sent as connector_id with the /authorize request, to name the backend the sign-in should use.
  std::string connector;
  // The upstream pair belongs to the other leg: it is what the demo upstream expects from
  // hearthbraidgate as its client, while client_id and client_secret identify the demo application
  // to hearthbraidgate.
  std::string upstream_client_id;
  std::string upstream_client_secret;
};

// hearthbraidgate's endpoints, from its discovery document.
struct Endpoints {
  std::string authorization;
  std::string token;
  std::string jwks;
};

// What a sign-in started by /login needs at /callback.
struct Pending {
  // Must come back unchanged in the callback's query.
  std::string state;
  // Must come back inside the ID token, which ties that token to this sign-in.
  std::string nonce;
  // Stays here until the code exchange; only its SHA-256 hash passes through the browser.
  std::string verifier;
};

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Succeeds only for status 200 with a JSON body. Every failure names the URL, and callers put the
// step in front, such as "discovery" or "code exchange".
errors::Result<json::value> FetchJSON(const std::string& method, const std::string& url,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      const std::string& body = "") {
  const auto reply = fakes::Fetch(method, url, headers, body, kFetchTimeout);
  if (!reply) return errors::Fail(errors::Errorf("no answer from {}", url));
  boost::system::error_code ec;
  json::value doc = json::parse(reply->body, ec);
  // Parsed before the status is looked at, because OAuth error answers are JSON too and their
  // details are wanted below.
  if (ec) return errors::Fail(errors::Errorf("{} answered {} with something that is not JSON", url, reply->status));
  if (reply->status != 200) {
    // An error body may be valid JSON without being an object, such as a bare string; o is then
    // null and both details stay empty.
    const json::object* o = doc.if_object();
    const json::value* error = o == nullptr ? nullptr : o->if_contains("error");
    const json::value* description = o == nullptr ? nullptr : o->if_contains("error_description");
    return errors::Fail(errors::Errorf("{} answered {}: {} {}", url, reply->status,
                                       error != nullptr ? json::serialize(*error) : "",
                                       description != nullptr ? json::serialize(*description) : ""));
  }
  return doc;
}

// An absent member and one of another type both read as "". Callers that compare with a non-empty
// value, or test for empty, thus reject both cases with one check.
std::string Text(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// The RSA public key of a JWK ("n" and "e").
errors::Result<PKey> RSAKey(const json::object& jwk) {
  const auto n = DecodeBase64URL(Text(jwk, "n"));
  const auto e = DecodeBase64URL(Text(jwk, "e"));
  // Text gives "" for a missing member and that decodes to an empty string, so the empty tests are
  // what catches a JWK without n or e.
  if (!n || !e || n->empty() || e->empty()) return errors::Fail(errors::New("the key has no RSA modulus or exponent"));
  // A JWK stores both numbers as unsigned big-endian bytes, the form BN_bin2bn reads.
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(BN_bin2bn(Bytes(*n), static_cast<int>(n->size()), nullptr),
                                                         BN_free);
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(BN_bin2bn(Bytes(*e), static_cast<int>(e->size()), nullptr),
                                                         BN_free);
  const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                              OSSL_PARAM_BLD_free);
  // The builder keeps references to the two BIGNUMs rather than copies, so bn_n and bn_e have to
  // outlive the OSSL_PARAM_BLD_to_param call below.
  if (!bn_n || !bn_e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return errors::Fail(errors::New("cannot build the RSA key"));
  }
  const std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                       OSSL_PARAM_free);
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // The null tests come first and short-circuit, so OpenSSL is not called with a missing context
  // or parameter list. EVP_PKEY_PUBLIC_KEY asks for n and e alone, all that verifying needs.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return errors::Fail(errors::New("cannot build the RSA key"));
  }
  // Ownership passes to the caller here. The deleter is a function pointer and part of the value,
  // so it has to be given along with the key.
  return PKey(key, EVP_PKEY_free);
}

// RS256 is RSA with PKCS#1 v1.5 padding, OpenSSL's default for an RSA key, and SHA-256, so no
// padding is set. Only 1 counts as verified: a mismatch gives 0 and an error may give a negative
// number, which a plain truth test would take for success.
bool VerifyRS256(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(input), input.size()) == 1;
}

// The client side of the authorisation code flow. Login stores a Pending under a fresh cookie
// value and redirects; Callback takes it out again, exchanges the code and checks the ID token.
// Sign-ins live in memory only, so a restart forgets those under way. mu_ guards what handlers on
// different threads share and is not held during a fetch, so a slow provider does not block other
// requests on it.
class App {
 public:
  App(Settings settings, std::string url) : settings_(std::move(settings)), url_(std::move(url)) {}

  // Sent with the /authorize request and again with the code exchange. OAuth requires the two to
  // be identical, so both must come from here.
  [[nodiscard]] std::string RedirectURI() const { return url_ + "/callback"; }

  fakes::Answer Home(const fakes::ReceivedRequest&) const {
    return Page(200, "OK", "Demo application", kAppBanner,
                "<h1>Demo application</h1>\n<p>This page stands for any web application that lets "
                "hearthbraidgate sign its users in. It is registered there as client <code>" +
                    http::HTMLEscape(settings_.client_id) + "</code> of the provider <code>" +
                    http::HTMLEscape(settings_.issuer) +
                    "</code>.</p>\n<p>Signing in goes from here to hearthbraidgate's <code>/authorize</code>, on to "
                    "the sign-in page of the backend <code>" +
                    http::HTMLEscape(settings_.connector) +
                    "</code> (the demo upstream provider), back to hearthbraidgate's <code>/callback</code> and "
                    "then here with a code, which this application exchanges for tokens.</p>\n"
                    "<p><a class=\"button\" id=\"sign-in\" href=\"/login\">Sign in</a></p>");
  }

  // Starts a sign-in: fresh state, nonce and PKCE verifier, remembered under
  // a cookie, and the browser sent to hearthbraidgate's /authorize.
  fakes::Answer Login(const fakes::ReceivedRequest&) {
    // By the time this succeeds the sign-in is already stored, so the callback finds it however
    // quickly the browser returns.
    auto started = StartSignIn();
    if (!started) return Failure(502, "Bad Gateway", started.error().Text());
    auto [location, cookie] = std::move(*started);
    Log("demo app", "sign-in started: sending the browser to hearthbraidgate's /authorize");
    fakes::Answer a;
    a.status = 302;
    a.reason = "Found";
    // SameSite=Lax still sends the cookie when the browser comes back by a top-level redirect from
    // another site; Strict could withhold it there, and the callback would find no sign-in.
    // HttpOnly keeps it from page scripts.
    a.headers = {{"Location", location},
                 {"Set-Cookie", std::string(kCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Lax"},
                 {"Cache-Control", "no-store"}};
    return a;
  }

  // hearthbraidgate's answer: the code for tokens, then the ID token checked.
  fakes::Answer Callback(const fakes::ReceivedRequest& request) {
    auto signed_in = FinishSignIn(request);
    if (!signed_in) {
      Log("demo app", "sign-in failed: " + signed_in.error().Text());
      return Failure(400, "Bad Request", signed_in.error().Text());
    }
    const json::object& claims = *signed_in;
    // Falls back to sub, which CheckIDToken has already found non-empty, so there is always a name
    // to show.
    const std::string who = Text(claims, "email").empty() ? Text(claims, "sub") : Text(claims, "email");
    Log("demo app", "signed in as " + who);
    std::string rows;
    for (const auto& claim : claims) {
      // Strings are shown without their JSON quotes; other types are serialised, so a boolean
      // appears as true and an array as ["a","b"].
      const std::string value =
          claim.value().is_string() ? std::string(claim.value().as_string()) : json::serialize(claim.value());
      rows += "<tr><th>" + http::HTMLEscape(claim.key()) + "</th><td>" + http::HTMLEscape(value) + "</td></tr>\n";
    }
    fakes::Answer a =
        Page(200, "OK", "Signed in - demo application", kAppBanner,
             "<h1 id=\"signed-in\">Signed in as " + http::HTMLEscape(who) +
                 "</h1>\n<p>hearthbraidgate signed you in through its backend <code>" +
                 http::HTMLEscape(settings_.connector) +
                 "</code>. This application exchanged the code at hearthbraidgate's token endpoint and checked the ID "
                 "token: its RS256 signature with a key of hearthbraidgate's key set, the issuer, the audience, the "
                 "expiry and the nonce. Its claims:</p>\n<table>\n" +
                 rows + "</table>\n<p><a href=\"/\">Back</a> &middot; <a href=\"/login\">Sign in again</a></p>");
    // Max-Age=0 makes the browser drop the cookie. Name and path must equal those set in Login, or
    // the browser would treat this as a different cookie.
    a.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    return a;
  }

 private:
  // Escapes the reason itself, so callers pass plain text, which may quote values from the query
  // or from a provider's answer.
  static fakes::Answer Failure(int status, std::string reason, std::string_view why) {
    return Page(status, std::move(reason), "Sign-in failed - demo application", kAppBanner,
                "<h1>Sign-in failed</h1>\n<p id=\"error\">" + http::HTMLEscape(why) +
                    "</p>\n<p><a href=\"/\">Back</a> &middot; <a href=\"/login\">Try again</a></p>");
  }

  // Fetches the endpoints once and keeps them for the life of the process. A failure is not
  // remembered, so the next sign-in tries again and the application may start before
  // hearthbraidgate answers.
  errors::Result<Endpoints> Discover() {
    {
      // The block ends the lock before the fetch. Two first sign-ins at the same moment may
      // therefore both fetch; the later one overwrites the earlier result.
      const locks::MutexLock lock(mu_);
      if (endpoints_) return *endpoints_;
    }
    ERR_ASSIGN_OR_RETURN(const json::value doc,
                         FetchJSON("GET", settings_.issuer + "/.well-known/openid-configuration"), "discovery");
    const json::object* o = doc.if_object();
    if (o == nullptr) return errors::Fail(errors::New("discovery: the document is not an object"));
    // OpenID Connect Discovery demands an exact match: a document that names another issuer must
    // not decide where codes and the client secret are sent.
    if (Text(*o, "issuer") != settings_.issuer) {
      return errors::Fail(errors::Errorf("discovery: the document names the issuer {}, not {}",
                                         errors::Quote(Text(*o, "issuer")), errors::Quote(settings_.issuer)));
    }
    // Text turns a missing or non-string endpoint into "", which the next test reports.
    Endpoints found{Text(*o, "authorization_endpoint"), Text(*o, "token_endpoint"), Text(*o, "jwks_uri")};
    if (found.authorization.empty() || found.token.empty() || found.jwks.empty()) {
      return errors::Fail(errors::New("discovery: an endpoint is missing"));
    }
    const locks::MutexLock lock(mu_);
    endpoints_ = found;
    return found;
  }

  // The /authorize URL and the cookie value of a new sign-in.
  errors::Result<std::pair<std::string, std::string>> StartSignIn() {
    // Done first, so that nothing is stored for a sign-in that cannot start.
    ERR_ASSIGN_OR_RETURN(const Endpoints endpoints, Discover(), "cannot reach hearthbraidgate");
    Pending pending;
    ERR_ASSIGN_OR_RETURN(pending.state, RandomToken(), "state");
    ERR_ASSIGN_OR_RETURN(pending.nonce, RandomToken(), "nonce");
    ERR_ASSIGN_OR_RETURN(pending.verifier, RandomToken(), "code verifier");
    ERR_ASSIGN_OR_RETURN(const std::string cookie, RandomToken(), "cookie");
    // Built before pending is moved into the map below, since it reads the state, nonce and
    // verifier. An endpoint that already has a query is continued with '&', otherwise '?' starts
    // one.
    const std::string location = endpoints.authorization +
                                 (endpoints.authorization.find('?') == std::string::npos ? "?" : "&") +
                                 Form({{"client_id", settings_.client_id},
                                       {"redirect_uri", RedirectURI()},
                                       {"response_type", "code"},
                                       {"scope", "openid email profile"},
                                       {"state", pending.state},
                                       {"nonce", pending.nonce},
                                       {"code_challenge", Base64URL(SHA256(pending.verifier))},
                                       {"code_challenge_method", "S256"},
                                       {"connector_id", settings_.connector}});
    const locks::MutexLock lock(mu_);
    // Sign-ins that are never finished would otherwise pile up. With 1000 waiting, the oldest goes
    // before the new one is added, so the count stays at 1000; its browser then gets the "started
    // no sign-in here" message. The map entry is erased first because its key is read from order_.
    if (order_.size() >= kMaxPending) {
      pending_.erase(order_.front());
      order_.pop_front();
    }
    // pending_ and order_ change under the same lock and hold the same keys; every change to one
    // needs its counterpart in the other.
    pending_[cookie] = std::move(pending);
    order_.push_back(cookie);
    return std::pair{location, cookie};
  }

  // The pending sign-in of the request's cookie, taken out: a callback is
  // answered once.
  std::optional<Pending> Take(const fakes::ReceivedRequest& request) {
    // The lookup goes by cookie, not by the state in the query, which leaves the state to be
    // compared as a separate check: the answer must reach the browser that started the sign-in.
    const auto cookie = CookieValue(request.Header("Cookie"), kCookie);
    if (!cookie) return std::nullopt;
    const locks::MutexLock lock(mu_);
    const auto it = pending_.find(*cookie);
    if (it == pending_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element.
    Pending found = std::move(it->second);
    pending_.erase(it);
    // A search through at most kMaxPending entries. A key left behind would count towards the
    // limit and push out sign-ins that are still waiting.
    std::erase(order_, *cookie);
    return found;
  }

  // Order matters: the stored sign-in is taken, the answer is tied to it by state and issuer, and
  // only then is its error or code used. Taking it first means that a callback that fails any
  // later check uses the sign-in up, and the user has to begin again at /login.
  errors::Result<json::object> FinishSignIn(const fakes::ReceivedRequest& request) {
    const Params query = QueryOf(request.target);
    const auto pending = Take(request);
    if (!pending) {
      return errors::Fail(errors::New("this browser started no sign-in here, or it has been finished already"));
    }
    // Compares an optional with a string: an absent state is nullopt and never equal, so it fails
    // like a wrong one.
    if (Find(query, "state") != pending->state) return errors::Fail(errors::New("the state does not match"));
    // RFC 9207: the answer must come from the provider the request went to.
    if (const auto iss = Find(query, "iss"); iss && *iss != settings_.issuer) {
      return errors::Fail(
          errors::Errorf("the answer comes from {}, not {}", errors::Quote(*iss), errors::Quote(settings_.issuer)));
    }
    // Read after the state check, so the error shown belongs to this browser's own sign-in and is
    // not just text from any link.
    if (const auto error = Find(query, "error")) {
      return errors::Fail(errors::Errorf("hearthbraidgate answered {} {}", errors::Quote(*error),
                                         errors::Quote(Find(query, "error_description").value_or(""))));
    }
    const auto code = Find(query, "code");
    if (!code || code->empty()) return errors::Fail(errors::New("the answer has no code"));

    // Normally answered from the copy that Login's discovery left behind.
    ERR_ASSIGN_OR_RETURN(const Endpoints endpoints, Discover(), "cannot reach hearthbraidgate");
    // client_secret_basic: each half form-encoded first (RFC 6749 §2.3.1).
    const std::string basic =
        Base64(http::QueryEscape(settings_.client_id) + ":" + http::QueryEscape(settings_.client_secret));
    // The verifier proves that the exchange comes from whoever started the sign-in: hashed, it
    // must give the code_challenge sent to /authorize. The redirect URI is repeated for the same
    // kind of comparison.
    ERR_ASSIGN_OR_RETURN(
        const json::value tokens,
        FetchJSON("POST", endpoints.token,
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic " + basic}},
                  Form({{"grant_type", "authorization_code"},
                        {"code", *code},
                        {"redirect_uri", RedirectURI()},
                        {"code_verifier", pending->verifier}})),
        "code exchange");
    // o points into tokens, so tokens has to stay alive while o is used.
    const json::object* o = tokens.if_object();
    const std::string id_token = o == nullptr ? "" : Text(*o, "id_token");
    if (id_token.empty()) return errors::Fail(errors::New("code exchange: the answer has no ID token"));
    ERR_ASSIGN_OR_RETURN(json::object claims, CheckIDToken(id_token, pending->nonce, endpoints), "ID token");
    return claims;
  }

  // The ID token's claims once its signature, issuer, audience, times and
  // nonce are right (OpenID Connect Core §3.1.3.7).
  errors::Result<json::object> CheckIDToken(const std::string& jwt, const std::string& nonce,
                                            const Endpoints& endpoints) const {
    // Exactly two dots are accepted. In "a.b.c" first is 1 and second is 3, so the claims part is
    // substr(2, 3 - 1 - 1), the single "b". Without a first dot, second becomes npos too and one
    // test covers both cases; an encrypted JWT with its four dots is refused as well.
    const std::size_t first = jwt.find('.');
    const std::size_t second = first == std::string::npos ? first : jwt.find('.', first + 1);
    if (second == std::string::npos || jwt.find('.', second + 1) != std::string::npos) {
      return errors::Fail(errors::New("not a signed JWT"));
    }
    const auto header_text = DecodeBase64URL(std::string_view(jwt).substr(0, first));
    const auto claims_text = DecodeBase64URL(std::string_view(jwt).substr(first + 1, second - first - 1));
    const auto signature = DecodeBase64URL(std::string_view(jwt).substr(second + 1));
    if (!header_text || !claims_text || !signature) return errors::Fail(errors::New("not base64url"));
    boost::system::error_code ec;
    const json::value header = json::parse(*header_text, ec);
    if (ec || !header.is_object()) return errors::Fail(errors::New("the header is not a JSON object"));
    json::value claims = json::parse(*claims_text, ec);
    if (ec || !claims.is_object()) return errors::Fail(errors::New("the claims are not a JSON object"));

    // Settled before a key is looked up: the token's header does not get to choose how it is
    // checked, so "none" or an HMAC algorithm ends here.
    if (Text(header.as_object(), "alg") != "RS256") {
      return errors::Fail(errors::Errorf("alg is {}, not \"RS256\"", errors::Quote(Text(header.as_object(), "alg"))));
    }
    const std::string kid = Text(header.as_object(), "kid");
    // Fetched for each token instead of being cached, so a key that hearthbraidgate has just
    // rotated in is found without a restart.
    ERR_ASSIGN_OR_RETURN(const json::value jwks, FetchJSON("GET", endpoints.jwks), "key set");
    const json::object* set = jwks.if_object();
    const json::value* keys = set == nullptr ? nullptr : set->if_contains("keys");
    // Points into jwks and is valid only as long as that value lives. The loop does not stop at a
    // match, so if two RSA keys share the kid, the last one is used.
    const json::object* jwk = nullptr;
    if (keys != nullptr && keys->is_array()) {
      for (const json::value& key : keys->as_array()) {
        if (key.is_object() && Text(key.as_object(), "kid") == kid && Text(key.as_object(), "kty") == "RSA") {
          jwk = &key.as_object();
        }
      }
    }
    if (jwk == nullptr) return errors::Fail(errors::Errorf("no RSA key {} in the key set", errors::Quote(kid)));
    ERR_ASSIGN_OR_RETURN(const PKey key, RSAKey(*jwk), "key " + kid);
    // The signature covers the header, the first dot and the claims exactly as received: for
    // "a.b.c" that is "a.b". JSON serialised again could differ in spacing or order and would not
    // verify.
    if (!VerifyRS256(key.get(), std::string_view(jwt).substr(0, second), *signature)) {
      return errors::Fail(errors::New("the signature does not verify"));
    }

    // Claim values are used only from here on, after the signature has shown who issued them.
    const json::object& c = claims.as_object();
    if (Text(c, "iss") != settings_.issuer) {
      return errors::Fail(
          errors::Errorf("iss is {}, not {}", errors::Quote(Text(c, "iss")), errors::Quote(settings_.issuer)));
    }
    // A JWT may give aud as one string or as an array, so both forms are handled; any other type
    // leaves audience false.
    const json::value* aud = c.if_contains("aud");
    bool audience = aud != nullptr && aud->is_string() && aud->as_string() == settings_.client_id;
    if (aud != nullptr && aud->is_array()) {
      for (const json::value& a : aud->as_array())
        audience = audience || (a.is_string() && a.as_string() == settings_.client_id);
      // With several audiences, being listed is not enough: azp must name this application as the
      // party the token was issued to. ["app"] passes without azp, ["app","other"] does not.
      if (aud->as_array().size() > 1 && Text(c, "azp") != settings_.client_id) {
        return errors::Fail(errors::New("several audiences and azp is not this application"));
      }
    }
    if (!audience) return errors::Fail(errors::New("this application is not in aud"));
    const std::int64_t now = Now();
    const json::value* exp = c.if_contains("exp");
    // With exp 1000 the token is accepted until 1059 and refused from 1060, where 1000 + 60 <=
    // 1060. Only JSON integers count: a number with a fraction or exponent is parsed as a double
    // and refused.
    if (exp == nullptr || !exp->is_int64() || exp->as_int64() + kLeewaySeconds <= now) {
      return errors::Fail(errors::New("expired, or no exp"));
    }
    const json::value* iat = c.if_contains("iat");
    // The mirror image of exp: at 1000 an iat of 1060 still passes and 1061 is refused. There is
    // no lower bound, so the token's age is limited by exp alone.
    if (iat == nullptr || !iat->is_int64() || iat->as_int64() > now + kLeewaySeconds) {
      return errors::Fail(errors::New("issued in the future, or no iat"));
    }
    // The expected nonce is a RandomToken and never empty, so a token without a nonce, read as "",
    // fails here too.
    if (Text(c, "nonce") != nonce) return errors::Fail(errors::New("the nonce does not match"));
    if (Text(c, "sub").empty()) return errors::Fail(errors::New("no sub"));
    // Moves the object out of claims, which c refers to, so c must not be read after this.
    return std::move(claims).as_object();
  }

  // Settings and URL are const and set before the handlers are registered, so they are read
  // without the lock.
  const Settings settings_;
  const std::string url_;
  locks::Mutex mu_;
  // Empty until the first successful discovery and not refreshed afterwards: endpoints that change
  // need a restart of the demo.
  std::optional<Endpoints> endpoints_ GUARDED_BY(mu_);
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);  // by cookie value
  std::deque<std::string> order_ GUARDED_BY(mu_);           // the keys of pending_, oldest first
};

// --- the process -------------------------------------------------------------

constexpr std::string_view kUsage =
    "usage: hearthbraidgate-demo --issuer URL --client-id ID --client-secret SECRET --connector NAME\n"
    "                            --upstream-client-id ID --upstream-client-secret SECRET\n";

// Accepts flags in any order, each followed by its value as a separate argument; "--issuer=URL" is
// an unknown flag. All six are required.
errors::Result<Settings> ParseArgs(int argc, char** argv) {
  Settings s;
  // One table drives both the lookup and the check for missing flags, so a new setting needs only
  // a field and a row here.
  const std::pair<std::string_view, std::string Settings::*> flags[] = {
      {"--issuer", &Settings::issuer},
      {"--client-id", &Settings::client_id},
      {"--client-secret", &Settings::client_secret},
      {"--connector", &Settings::connector},
      {"--upstream-client-id", &Settings::upstream_client_id},
      {"--upstream-client-secret", &Settings::upstream_client_secret},
  };
  // Steps over a flag and its value together. A value is taken as it stands even if it begins with
  // "--", so a forgotten value swallows the next flag.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    std::string Settings::*member = nullptr;
    for (const auto& [name, m] : flags) {
      if (name == flag) member = m;
    }
    if (member == nullptr) return errors::Fail(errors::Errorf("unknown flag {}", errors::Quote(flag)));
    if (i + 1 >= argc) return errors::Fail(errors::Errorf("flag {} needs a value", errors::Quote(flag)));
    // A flag given twice keeps its last value.
    s.*member = argv[i + 1];
  }
  for (const auto& [name, m] : flags) {
    // An empty value counts as missing, which also catches an unset shell variable passed in
    // quotes.
    if ((s.*m).empty()) return errors::Fail(errors::Errorf("flag {} is required", errors::Quote(name)));
  }
  return s;
}

// Returns the exit status: 2 for bad arguments, 0 after a stop signal. The main thread only sets
// things up and then waits; requests are answered by the servers' own threads.
int Run(int argc, char** argv) {
  auto settings = ParseArgs(argc, argv);
  if (!settings) {
    std::cerr << "hearthbraidgate-demo: " << settings.error().Text() << "\n" << kUsage;
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the sigwait below takes them (whatever the disposition the
  // starting shell left).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // sigwait also needs the signals blocked: an unblocked SIGTERM would take its default action and
  // end the process before the last log line.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  fakes::OIDCBackendOptions options;
  options.client_id = settings->upstream_client_id;
  options.client_secret = settings->upstream_client_secret;
  // The demo upstream redirects to hearthbraidgate's callback, not to the demo application's,
  // because hearthbraidgate is its client.
  options.redirect_uri = settings->issuer + "/callback";
  options.login_page = SignInPage;
  fakes::OIDCBackend upstream(options);
  upstream.SetUser(DemoUser());
  upstream.Server().Handle("/", [](const fakes::ReceivedRequest&) {
    return Page(200, "OK", "Demo upstream provider", kUpstreamBanner,
                "<h1>Demo upstream provider</h1>\n<p>Nothing to do here: hearthbraidgate sends the browser to "
                "this provider's sign-in page when a login needs it.</p>");
  });

  // Created before the App, which needs the server's URL, with the port the kernel picked, to
  // build its redirect URI.
  fakes::HttpServer app_server;
  // Receives a copy of the settings; the log lines below still read the original.
  App app(*settings, app_server.URL());
  app_server.Handle("/", [&app](const fakes::ReceivedRequest& r) { return app.Home(r); });
  app_server.Handle("/login", [&app](const fakes::ReceivedRequest& r) { return app.Login(r); });
  app_server.Handle("/callback", [&app](const fakes::ReceivedRequest& r) { return app.Callback(r); });

  {
    // Takes the same lock as Log and holds it over all the lines, so a handler's log line cannot
    // land between the two URLs that a script reads.
    const std::lock_guard lock(OutputLock());
    std::cout << "hearthbraidgate-demo: DEMO ONLY: a throwaway upstream provider and client application for "
                 "trying hearthbraidgate out; never use them for real logins\n"
              << "upstream: " << upstream.Issuer() << "\n"
              << "app: " << app_server.URL() << "\n"
              << std::flush;
  }
  Log("demo upstream", "one user, " + std::string(kDemoEmail) + ", client " + errors::Quote(options.client_id) +
                           ", redirect URI " + errors::Quote(options.redirect_uri));
  Log("demo app", "client " + errors::Quote(settings->client_id) + " of " + errors::Quote(settings->issuer) +
                      ", redirect URI " + errors::Quote(app.RedirectURI()));

  int sig = 0;
  // Keeps Run, and with it both servers and the App, alive until one of the two signals arrives;
  // returning any earlier would destroy them.
  sigwait(&stop, &sig);
  Log("hearthbraidgate-demo", sig == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
  return 0;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) { return demo::Run(argc, argv); }
