// The full provider's token endpoint (Config::issue_tokens): the
// authorization_code grant with PKCE and the refresh_token grant with
// rotation, answered as RFC 6749 §5.1 / §5.2 say.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "http/status.hpp"
#include "oidc/op/claims_request.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/form.hpp"
#include "oidc/op/provider/id_token.hpp"
#include "oidc/op/provider/json_writer.hpp"
#include "strings/strings.hpp"
#include "uuid/uuid.hpp"

namespace oidc::op::detail {
namespace {

using strings::Contains;

std::string JoinSpaces(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) {
    // The separator is written only once something precedes it: {"a", "b"} becomes "a b", and an
    // empty list becomes "".
    if (!out.empty()) out.push_back(' ');
    out += item;
  }
  return out;
}

// A failed grant: the OAuth error, and whether the client tried Basic.
struct GrantError {
  OAuthError error;
  // Stays false for failures inside a grant. Only a failed client authentication passes on a real
  // value, which Answer reads to decide on the Basic challenge.
  bool tried_basic = false;
};
using GrantResult = std::expected<std::string, GrantError>;  // the answer's JSON

std::unexpected<GrantError> Refuse(std::string_view type, std::string description,
                                   std::optional<errors::Error> parent = {}) {
  return std::unexpected(GrantError{NewOAuthError(type, std::move(description), std::move(parent))});
}

// A lookup of the grant that failed: the storage's refusal is the client's
// invalid_grant, but a storage that could not check is our failure.
std::unexpected<GrantError> GrantNotFound(const errors::Error& err, std::string description) {
  if (auto e = StorageFailure(err, "unable to look up the grant")) return std::unexpected(GrantError{std::move(*e)});
  return Refuse(kInvalidGrant, std::move(description), err);
}

// RFC 7636 §4.1: 43 to 128 unreserved characters.
bool WellFormedVerifier(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  // The ASCII ranges do not depend on the locale, and a byte above 127 falls outside all of them
  // whether char is signed or not.
  return std::all_of(verifier.begin(), verifier.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

// Gives "" when OpenSSL fails. CheckPKCE calls this only with a non-empty challenge, so "" then
// fails the size comparison and the grant is refused.
std::string S256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Checks the code_verifier against the request's challenge (RFC 7636 §4.6).
std::optional<OAuthError> CheckPKCE(const AuthRequest& request, const http::Values& form, bool public_client) {
  const std::optional<CodeChallenge> challenge = request.GetCodeChallenge();
  const bool has_challenge = challenge.has_value() && !challenge->challenge.empty();
  const std::string verifier = form.Get("code_verifier");
  if (!has_challenge) {
    if (!verifier.empty())
      return NewOAuthError(kInvalidGrant, "code_verifier sent but the request had no code_challenge");
    // A public client has nothing else that binds the code to it.
    if (public_client) return NewOAuthError(kInvalidGrant, "public clients must use PKCE");
    return std::nullopt;
  }
  if (verifier.empty()) return NewOAuthError(kInvalidGrant, "code_verifier missing");
  if (!WellFormedVerifier(verifier)) return NewOAuthError(kInvalidRequest, "code_verifier malformed");
  if (challenge->method != "S256") return NewOAuthError(kInvalidGrant, "code_challenge_method not supported");
  const std::string computed = S256(verifier);
  if (computed.size() != challenge->challenge.size() ||
      CRYPTO_memcmp(computed.data(), challenge->challenge.data(), computed.size()) != 0) {
    return NewOAuthError(kInvalidGrant, "code_verifier does not match the code_challenge");
  }
  return std::nullopt;
}

// What a grant hands out, before it is answered.
struct Issued {
  std::string access_token;
  std::string refresh_token;  // empty: none
  // A zero time means that the storage named no expiration; AnswerJSON then uses the configured
  // lifetime.
  timestamp::Time expiration;
  std::vector<std::string> scopes;
  std::string id_token;  // empty: none
};

std::string AnswerJSON(const State& s, const Issued& issued) {
  std::int64_t expires_in = s.config.access_token_lifetime.count();
  if (!issued.expiration.IsZero()) {
    // The expiration is absolute but the answer needs seconds from now: expiring at 1300 with the
    // clock at 1100 gives 200. A time already past gives 0 instead of a negative number.
    expires_in = std::max<std::int64_t>(0, issued.expiration.UnixSeconds() - s.Now().UnixSeconds());
  }
  JSONObject o;
  o.String("access_token", issued.access_token);
  o.String("token_type", "Bearer");
  o.Int("expires_in", expires_in);
  if (!issued.refresh_token.empty()) o.String("refresh_token", issued.refresh_token);
  o.String("scope", JoinSpaces(issued.scopes));
  if (!issued.id_token.empty()) o.String("id_token", issued.id_token);
  return o.Finish();
}

// The user's claims for the ID token: those the scopes allow, then the
// private ones. A storage without these operations adds none.
errors::Result<Claims> TokenClaims(const State& s, const context::Context& ctx, const std::string& subject,
                                   const std::string& client_id, const std::vector<std::string>& scopes) {
  Claims claims;
  UserInfo info;
  if (auto ok = s.storage->SetUserinfoFromScopes(ctx, info, subject, client_id, scopes); ok) {
    claims = std::move(info.claims);
  } else if (!errors::Is(ok.error(), ErrNotImplemented)) {
    // Only ErrNotImplemented means "no claims". Other errors stop the grant, so that no ID token
    // goes out with claims silently absent.
    return errors::Fail(errors::Wrap("failed to read userinfo claims", ok.error()));
  }
  if (auto priv = s.storage->GetPrivateClaimsFromScopes(ctx, subject, client_id, scopes)) {
    // Private claims are merged second and overwrite: if both sources give "email", the private
    // value ends up in the token.
    for (auto& [name, value] : *priv) claims.insert_or_assign(name, std::move(value));
  } else if (!errors::Is(priv.error(), ErrNotImplemented)) {
    return errors::Fail(errors::Wrap("failed to read private claims", priv.error()));
  }
  return claims;
}

// The grant's facts that go into its ID token.
struct Grant {
  TokenRequest request;
  std::string acr;
  std::vector<std::string> amr;
  // The ID tokens' sid (AuthRequest::GetSessionID); empty for the refresh
  // grant, whose original request does not keep it.
  std::string sid;
  // The claims the client asked for in the ID token (the claims
  // parameter's id_token member), beyond those its scopes release.
  std::vector<std::string> requested_claims;
};

// Adds to `claims` those of `requested` the storage releases for the
// scopes that hold them (OpenID Connect Core §5.5): a client may ask for a
// claim by name instead of by scope. Claims no scope releases are the
// storage's to give or not, with the scopes held.
errors::Status AddRequestedClaims(const State& s, const context::Context& ctx, const TokenRequest& req,
                                  const std::vector<std::string>& requested, Claims& claims) {
  std::vector<std::string> scopes;
  for (const std::string& name : requested) {
    const std::string_view scope = ScopeOfClaim(name);
    if (!scope.empty() && !Contains(req.scopes, scope) && !Contains(scopes, scope)) scopes.emplace_back(scope);
  }
  if (scopes.empty()) return errors::Ok();
  auto released = TokenClaims(s, ctx, req.subject, req.client_id, scopes);
  if (!released) return errors::Fail(released.error());
  for (const std::string& name : requested) {
    if (claims.contains(name)) continue;
    if (auto it = released->find(name); it != released->end()) claims.emplace(name, std::move(it->second));
  }
  return errors::Ok();
}

// The names of the claims the claims parameter `json` asks for in the ID
// token. The provider checked the parameter at the authorisation endpoint;
// a stored text that no longer parses asks for nothing.
std::vector<std::string> IDTokenClaimNames(const std::string& json) {
  std::vector<std::string> out;
  if (json.empty()) return out;
  auto parsed = ParseClaimsRequest(json);
  if (!parsed) return out;
  for (RequestedClaim& claim : parsed->id_token) out.push_back(std::move(claim.name));
  return out;
}

// The tokens of `grant` (with a refresh token when `refresh`: rotating
// `current_refresh_token` when given) and, for an OpenID request, its ID
// token. Everything is made and signed first and stored last, in the one
// call that also spends the code or retires the refresh token: a failure
// before it leaves the grant as it was, and the signature is never made
// while the storage holds a lock or a transaction.
std::expected<Issued, GrantError> Issue(const State& s, const context::Context& ctx, const Client& client,
                                        const Grant& grant, bool refresh, std::string_view current_refresh_token) {
  TokenRequest req = grant.request;
  const bool openid = Contains(req.scopes, "openid");
  // The key first: nothing is made when there is nothing to sign with.
  std::optional<::oidc::op::SigningKey> key;
  if (openid) {
    auto found = s.storage->SigningKey(ctx);
    if (!found) return Refuse(kServerError, "unable to sign tokens", found.error());
    key = std::move(*found);
  }
  auto token_id = uuid::NewRandom();
  if (!token_id) return Refuse(kServerError, "unable to create tokens", ::oidc::op::AbortRequest(token_id.error()));
  req.access_token_id = token_id->String();
  Issued issued;
  issued.scopes = req.scopes;
  auto access = EncryptAccessToken(req.access_token_id, req.subject, s.config.crypto_key);
  if (!access) return Refuse(kServerError, "unable to create tokens", access.error());
  issued.access_token = std::move(*access);

  if (openid) {
    auto claims = TokenClaims(s, ctx, req.subject, req.client_id, req.scopes);
    if (!claims) return Refuse(kServerError, "unable to sign tokens", claims.error());
    if (auto added = AddRequestedClaims(s, ctx, req, grant.requested_claims, *claims); !added) {
      return Refuse(kServerError, "unable to sign tokens", added.error());
    }
    IDTokenClaims id;
    id.subject = req.subject;
    id.client_id = req.client_id;
    id.issued_at = s.Now();
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(client.IDTokenLifetime());
    if (lifetime.count() > 0) id.lifetime = lifetime;
    id.auth_time = req.auth_time;
    id.nonce = req.nonce;
    id.acr = grant.acr;
    id.amr = grant.amr;
    id.sid = grant.sid;
    id.access_token = issued.access_token;
    id.claims = std::move(*claims);
    auto signed_token = SignIDToken(*key, s.issuer, id);
    if (!signed_token) return Refuse(kServerError, "unable to sign tokens", signed_token.error());
    issued.id_token = std::move(*signed_token);
  }

  // Stored last; a grant another exchange used first is the client's
  // invalid_grant, not a failure of ours.
  const auto refused = [&](const errors::Error& err) {
    if (!errors::Is(err, ErrGrantSpent)) return Refuse(kServerError, "unable to create tokens", err);
    return Refuse(kInvalidGrant, current_refresh_token.empty() ? "invalid code" : "invalid refresh token", err);
  };
  // The access token handed out names the ID drawn above: a storage that
  // stored it under another would make it unusable.
  const auto stored_as = [&](const std::string& id) { return id.empty() || id == req.access_token_id; };
  if (refresh) {
    auto created = s.storage->CreateAccessAndRefreshTokens(ctx, req, current_refresh_token);
    if (!created) return refused(created.error());
    if (!stored_as(created->access_token_id)) return Refuse(kServerError, "unable to create tokens");
    issued.refresh_token = std::move(created->refresh_token);
    issued.expiration = created->expiration;
  } else {
    auto created = s.storage->CreateAccessToken(ctx, req);
    if (!created) return refused(created.error());
    if (!stored_as(created->id)) return Refuse(kServerError, "unable to create tokens");
    issued.expiration = created->expiration;
  }
  return issued;
}

GrantResult CodeGrant(const State& s, const http::Request& r, const http::Values& form,
                      const AuthenticatedClient& auth) {
  const context::Context& ctx = r.Context();
  const std::string code = form.Get("code");
  if (code.empty()) return Refuse(kInvalidRequest, "code missing");
  const std::string redirect_uri = form.Get("redirect_uri");
  if (redirect_uri.empty()) return Refuse(kInvalidRequest, "redirect_uri missing");
  auto request = s.storage->AuthRequestByCode(ctx, code);
  if (!request) return GrantNotFound(request.error(), "invalid code");
  const AuthRequest& req = **request;
  const std::string client_id = auth.client->GetID();
  if (!req.Done()) return Refuse(kInvalidGrant, "invalid code");
  if (req.GetClientID() != client_id) return Refuse(kInvalidGrant, "code was issued to another client");
  if (redirect_uri != req.GetRedirectURI()) return Refuse(kInvalidGrant, "redirect_uri does not correspond");
  if (auto e = CheckPKCE(req, form, auth.is_public)) return std::unexpected(GrantError{std::move(*e)});

  Grant grant;
  grant.request.subject = req.GetSubject();
  grant.request.audience = {client_id};
  grant.request.scopes = req.GetScopes();
  grant.request.client_id = client_id;
  grant.request.grant_id = req.GetID();
  grant.request.auth_time = req.GetAuthTime();
  grant.request.nonce = req.GetNonce();
  grant.acr = req.GetACR();
  grant.amr = req.GetAMR();
  grant.sid = req.GetSessionID();
  grant.requested_claims = IDTokenClaimNames(req.GetClaims());
  const bool offline = Contains(grant.request.scopes, "offline_access");
  // The code is spent by the storage with the tokens: a failure before that
  // leaves it for a retry.
  auto issued = Issue(s, ctx, *auth.client, grant, offline, "");
  if (!issued) return std::unexpected(std::move(issued.error()));
  return AnswerJSON(s, *issued);
}

// "a b" -> {"a", "b"}; nullopt when a scope is empty ("a  b", " a").
std::optional<std::vector<std::string>> SplitScope(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    // For the last item `space` is npos and the length far too large, but substr cuts it at the
    // end of the text. In "a b" the items start at 0 and 2; in "a " the second starts at the end,
    // is empty and is refused.
    const std::string_view item = text.substr(start, space - start);
    if (item.empty()) return std::nullopt;
    // Repeats are dropped and the first position kept: "a b a" gives {"a", "b"}.
    if (!Contains(out, item)) out.emplace_back(item);
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

GrantResult RefreshGrant(const State& s, const http::Request& r, const http::Values& form,
                         const AuthenticatedClient& auth) {
  const context::Context& ctx = r.Context();
  const std::string token = form.Get("refresh_token");
  if (token.empty()) return Refuse(kInvalidRequest, "refresh_token missing");
  auto original = s.storage->TokenRequestByRefreshToken(ctx, token);
  if (!original) return GrantNotFound(original.error(), "invalid refresh token");
  const std::string client_id = auth.client->GetID();
  if (original->client_id != client_id) return Refuse(kInvalidGrant, "refresh token was issued to another client");

  // RFC 6749 §6: the scope may only narrow what the grant holds.
  std::vector<std::string> scopes = original->scopes;
  if (const std::string requested = form.Get("scope"); !requested.empty()) {
    auto narrowed = SplitScope(requested);
    if (!narrowed) return Refuse(kInvalidScope, "scope malformed");
    for (const std::string& scope : *narrowed) {
      if (!Contains(original->scopes, scope)) return Refuse(kInvalidScope, "scope exceeds the original grant");
    }
    scopes = std::move(*narrowed);
  }
  Grant grant;
  grant.request.subject = original->subject;
  grant.request.audience = original->audience.empty() ? std::vector<std::string>{client_id} : original->audience;
  grant.request.scopes = std::move(scopes);
  grant.request.client_id = client_id;
  grant.request.grant_id = original->grant_id;
  grant.request.auth_time = original->auth_time;
  grant.acr = original->acr;
  grant.amr = original->amr;
  auto issued = Issue(s, ctx, *auth.client, grant, true, token);
  if (!issued) return std::unexpected(std::move(issued.error()));
  return AnswerJSON(s, *issued);
}

void Answer(const State& s, http::ResponseWriter& w, const GrantError& e) {
  if (e.error.parent && errors::Is(*e.error.parent, ErrAbortRequest)) return AbortRequest(s, w, *e.error.parent);
  if (AnswerStorageFailure(s, w, e.error)) return;
  if (e.error.error == kInvalidClient && e.tried_basic) w.Header().Set("WWW-Authenticate", kBasicChallenge);
  RequestError(s, w, e.error, true);
}

}  // namespace

void ServeTokenFull(const State& s, http::ResponseWriter& w, http::Request& r) {
  NoStore(w);
  const auto refuse = [&](OAuthError e) { Answer(s, w, GrantError{std::move(e)}); };
  if (r.method != "POST") return refuse(NewOAuthError(kInvalidRequest, "token requests must use POST"));
  auto form = ParseForm(r);
  if (!form) return refuse(NewOAuthError(kInvalidRequest, "error parsing form", form.error()));
  if (auto e = CheckParameters(*form)) return refuse(std::move(*e));

  const std::string grant_type = form->Get("grant_type");
  if (grant_type.empty()) return refuse(NewOAuthError(kInvalidRequest, "grant_type missing"));
  if (grant_type != kGrantTypeCode && grant_type != kGrantTypeRefreshToken) {
    // Other grants issue nothing here; they answer as without the mode.
    if (grant_type == kGrantTypeJWTBearer) return ServeTokenRefusals(s, w, r);
    return refuse(NewOAuthError(kUnsupportedGrantType, fmt::format("{} not supported", grant_type)));
  }
  auto client = AuthenticateClient(s, r, *form, kTokenEndpoint, true);
  if (!client) return Answer(s, w, GrantError{std::move(client.error().error), client.error().tried_basic});

  GrantResult answer =
      grant_type == kGrantTypeCode ? CodeGrant(s, r, *form, *client) : RefreshGrant(s, r, *form, *client);
  if (!answer) return Answer(s, w, answer.error());
  WriteJSON(w, http::kStatusOK, *answer);
}

}  // namespace oidc::op::detail
