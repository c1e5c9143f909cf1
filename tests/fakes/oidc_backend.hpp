#pragma once

// A fake upstream OpenID provider for tests, on top of one HttpServer.
//
// It serves discovery, a key set, an authorisation endpoint that signs the
// user in at once, a token endpoint that checks what a real provider checks
// (client authentication, single-use codes, redirect URI, PKCE) and signs
// real ID tokens, and userinfo. The signing code is its own few lines of
// OpenSSL EVP, deliberately independent of the code under test, so a token
// it mints verifies only if the verifier is right.
//
// Routes (under Issuer(), which is the server's URL without a trailing slash):
//   GET  /.well-known/openid-configuration
//   GET  /jwks      the published public keys; counted (JWKSFetchCount)
//   GET  /auth      records the request, then 302 to redirect_uri with code
//                   and state (or error and state when logins are refused);
//                   400 for a wrong client_id, response_type or redirect_uri;
//                   with a sign-in page (OIDCBackendOptions::login_page)
//                   that page instead of the 302
//   POST /auth      only with a sign-in page: the page's form, signing in as
//                   GET /auth does without one
//   POST /token     authorization_code grant; 400 invalid_request,
//                   unsupported_grant_type or invalid_grant, 401
//                   invalid_client, as a real provider answers
//   GET  /userinfo  the signed-in user's claims for a Bearer access token
//                   issued by /token; 401 for any other
//
// At construction it generates an RSA-2048 key (kid "rsa-1") and an EC P-256
// key (kid "ec-1"). Construction fails the current test (and leaves the
// fake without keys) if OpenSSL cannot generate them.
//
// Thread-safety: every member function is thread-safe. The handlers run on
// the server's thread and share the fake's state with the test under one
// internal lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "fakes/http_server.hpp"

namespace fakes {

// The person who signs in at the fake. Claims left empty are not sent.
struct OIDCUser {
  std::string sub = "user-1";
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> picture;
  std::optional<std::string> locale;
};

// Fixed for the fake's lifetime.
struct OIDCBackendOptions {
  std::string client_id = "backend-client";
  std::string client_secret = "backend-secret";
  // When not empty, /auth and /token accept only this redirect URI (as a
  // provider with one registered URI does); when empty, any.
  std::string redirect_uri;
  // Advertised in discovery and enforced by /token: a client authenticating
  // with a method not listed is refused with invalid_client.
  std::vector<std::string> token_endpoint_auth_methods = {"client_secret_basic", "client_secret_post"};
  // When false, discovery has no userinfo_endpoint and /userinfo is not
  // routed (404).
  bool userinfo = true;
  // When set, a GET /auth that passes the client, redirect-URI and
  // response-type checks answers this page, given the request's decoded
  // parameters in order, instead of signing in; a POST /auth carrying the
  // same parameters as an application/x-www-form-urlencoded body (the page's
  // form) then signs in as GET /auth does without a page. Without it, POST
  // /auth is 405. Called under the fake's lock: it must not call the fake.
  std::function<Answer(const std::vector<std::pair<std::string, std::string>>& params)> login_page;
};

// The decoded query of the latest request to /auth. A named member is
// nullopt when that parameter was absent.
struct AuthorizationRequest {
  std::optional<std::string> client_id;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> response_type;
  std::optional<std::string> scope;
  std::optional<std::string> state;
  std::optional<std::string> nonce;
  std::optional<std::string> code_challenge;
  std::optional<std::string> code_challenge_method;
  std::optional<std::string> prompt;
  std::optional<std::string> max_age;
  std::optional<std::string> login_hint;
  // Every parameter, decoded, in the order received.
  std::vector<std::pair<std::string, std::string>> params;
};

// /auth answers the login with this error instead of a code.
struct LoginRefusal {
  std::string error = "access_denied";
  std::string description;  // sent as error_description when not empty
};

// Deviations applied to the next request to /token, which consumes them
// (whatever it answers); the request after it sees none. Fields left at
// their defaults change nothing.
struct Faults {
  // --- the ID token ---
  // "RS256", "ES256", "none" (no kid, empty signature) or "HS256" (HMAC-SHA256
  // keyed with the client secret, no kid). Anything else fails the test.
  std::string alg = "RS256";
  // Flips the bits of one byte of the signature (RS256, ES256, HS256).
  bool tamper_signature = false;
  // Signs (RS256 or ES256) with a key whose kid is not in /jwks; RotateKeys
  // publishes that key.
  bool unpublished_key = false;
  std::optional<std::string> iss;
  // A string or an array of strings in place of the client ID.
  std::optional<boost::json::value> aud;
  // In place of the nonce of the authorisation request (sent even when the
  // request had none).
  std::optional<std::string> nonce;
  bool omit_nonce = false;
  bool omit_sub = false;
  // Added to exp (normally iat + 300 s), e.g. -3600 s for an expired token.
  std::chrono::seconds exp_offset{0};
  // Added to iat (exp follows it), e.g. +3600 s for a token from the future.
  std::chrono::seconds iat_offset{0};
  // at_hash of some other access token.
  bool wrong_at_hash = false;
  // Set last, over any claim of the same name (e.g. "azp").
  boost::json::object extra_claims;

  // --- the token answer as a whole ---
  // Answered instead of anything /token would compute (no check is made and
  // no code is consumed), e.g. Answer::Text(200, "OK", "not json") or
  // Answer::Json(R"({"error":"invalid_grant"})", 400, "Bad Request").
  std::optional<Answer> token_answer;
  // Pads the successful answer with a "padding" member to more than 2 MiB
  // (still valid JSON with a valid ID token).
  bool huge_answer = false;
  // The answer waits this long (on a timer; other requests are served).
  std::chrono::milliseconds delay{0};
};

class OIDCBackend {
 public:
  explicit OIDCBackend(OIDCBackendOptions options = {});
  ~OIDCBackend();
  OIDCBackend(const OIDCBackend&) = delete;
  OIDCBackend& operator=(const OIDCBackend&) = delete;

  // "http://127.0.0.1:<port>": the iss of every token and discovery's issuer.
  [[nodiscard]] std::string Issuer() const;
  // Issuer() followed by `path`.
  [[nodiscard]] std::string URL(const std::string& path) const;
  [[nodiscard]] const OIDCBackendOptions& Options() const;
  // The underlying server, e.g. to script a route's answer directly (a Set or
  // Handle on one of the routes above replaces it) or to wait for requests.
  [[nodiscard]] HttpServer& Server();

  // The user whom later logins sign in. A login keeps the user as it was at
  // /auth, for its token and userinfo answers.
  void SetUser(OIDCUser user);
  // The names of the user's claims (besides sub) that ID tokens carry; the
  // others are only in userinfo. Default: all of them. Applies to later
  // logins.
  void SetIDTokenClaims(std::set<std::string> names);
  // Claims that only userinfo answers carry, merged over the user's claims
  // (so {"sub": "someone-else"} makes userinfo disagree with the ID token).
  void SetUserinfoExtraClaims(boost::json::object claims);

  // Later logins are refused at /auth with `refusal` (302 to redirect_uri
  // with error, error_description when set, and state) until AcceptLogins.
  void RefuseLogins(LoginRefusal refusal);
  void AcceptLogins();

  // Replaces the faults pending for the next /token request.
  void SetFaults(Faults faults);

  // Publishes a new RSA and a new EC key (kids "rsa-2", "ec-2", then "-3"
  // ...; the same keys Faults::unpublished_key signed with before) and signs
  // with them from now on. The previous keys stay published unless
  // `retire_previous`.
  void RotateKeys(bool retire_previous = false);

  // Plays the browser at /auth: GETs `location` (a URL on this fake's /auth,
  // as our server redirects to) over a real connection and returns the
  // Location of the 302 answer. nullopt, with a test failure describing why,
  // when `location` points elsewhere or the answer is not a 302.
  [[nodiscard]] std::optional<std::string> LoginRedirect(const std::string& location);

  // The latest request to /auth, whether it was accepted or not.
  [[nodiscard]] std::optional<AuthorizationRequest> LastAuthorization() const;
  // Every request the server has read, in arrival order.
  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  // How many times /jwks was fetched.
  [[nodiscard]] std::size_t JWKSFetchCount() const;
  // The key set document /jwks answers now.
  [[nodiscard]] std::string JWKS() const;

 private:
  struct Impl;

  // Declared before the server: the server (and its thread, which runs the
  // handlers using the state) is destroyed first.
  std::unique_ptr<Impl> impl_;
  HttpServer server_;
};

}  // namespace fakes
