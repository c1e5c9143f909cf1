// The completed login's token operations: client authentication, access and
// refresh tokens (by grant), userinfo and introspection, revocation, sessions
// and the signing keys.

#include "internal/storage/login_storage.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json.hpp>

#include "internal/storage/failures.hpp"
#include "jose/jose.hpp"
#include "logger/logger.hpp"
#include "oidc/op/oauth_error.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/provider.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

using oidc::op::NotImplemented;
namespace db_login = db::login;

// Refresh tokens live this long; each use rotates it.
constexpr std::int64_t kRefreshTokenLifetime = 30LL * 24 * 3600;

// Wall-clock Unix seconds. Callers read it once per operation and derive each expiry from that one
// value, so the times within one operation agree.
std::int64_t Now() { return timestamp::Time::Now().UnixSeconds(); }

// Builds the space-separated scope text kept with grants and tokens, which Split takes apart
// again. Empty parts are skipped, so {"openid", "", "email"} gives "openid email" without a
// doubled space. A part that itself holds a space would come back from Split as two scopes.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The inverse of Join, tolerant of extra spaces: "a  b" yields "a", then finds a space at position
// 0 and adds nothing, then yields "b". An empty text gives an empty list.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space != 0) out.emplace_back(text.substr(0, space));
    // Without this break the last part would never be removed: npos + 1 wraps to 0, so
    // remove_prefix would drop nothing and the loop would not end.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// An exact, case-sensitive match of one whole scope; "email" is not found in a list that holds
// only "email2".
bool Has(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Which stored claims each scope releases; "backend" goes with every token.
bool Released(std::string_view claim, const std::vector<std::string>& scopes) {
  if (claim == "backend") return true;
  if (claim == "email" || claim == "email_verified") return Has(scopes, "email");
  for (std::string_view profile : {"name", "preferred_username", "given_name", "family_name", "picture", "locale"}) {
    if (claim == profile) return Has(scopes, "profile");
  }
  // A stored claim that no scope is mapped to is withheld, so a new kind of claim must be listed
  // above before clients can receive it.
  return false;
}

// Used for a refresh token's ID only; an access token's ID arrives with the request. A failing
// random source is reported as an aborted request rather than as a refused grant.
errors::Result<std::string> NewID() {
  auto id = uuid::NewRandom();
  if (!id) return errors::Fail(oidc::op::AbortRequest(id.error()));
  return id->String();
}

// Equal texts, in time that does not depend on where they differ or on
// their lengths.
bool SameSecret(std::string_view a, std::string_view b) {
  // Both sides are hashed first because CRYPTO_memcmp reads da.size() bytes from each: digests
  // have one length whatever the inputs, so neither read runs past its end. The local db hides the
  // namespace of that name within this function.
  const std::string da = LoginSecrets::Digest(a);
  const std::string db = LoginSecrets::Digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

timestamp::Time At(std::int64_t seconds) { return timestamp::Time::FromUnix(seconds); }

// Revocation answers with an OAuthError instead of a Status, so a store failure is packed into one
// here: the client-facing code is server_error and the cause travels as the parent.
oidc::op::OAuthError ServerError(errors::Error cause) {
  oidc::op::OAuthError e;
  e.error = std::string(oidc::op::kServerError);
  e.parent = CouldNotCheck(std::move(cause));
  return e;
}

}  // namespace

// Adds to out those stored claims of the user that the scopes release. With claims
// {"email_verified":true,"name":"Al"} and the scope "email", only email_verified is added, as the
// text true. Every failure returns before the loop, so out is then unchanged; entries already in
// out under other names stay.
errors::Status LoginStorage::userClaims(const context::Context& ctx, std::string_view subject,
                                        const std::vector<std::string>& scopes, oidc::op::Claims& out) const {
  auto user = logins_->GetUser(ctx, subject);
  if (!user) return errors::Fail(CouldNotCheck(errors::Wrap("failed to get user", std::move(user).error())));
  boost::system::error_code ec;
  const boost::json::value claims = boost::json::parse(user->Claims, ec);
  // The error_code overload of parse reports malformed text without throwing, and as_object below
  // needs the value to be an object, so an array or a bare string is refused here as well.
  if (ec || !claims.is_object()) return errors::Fail(errors::New("stored user claims are not a JSON object"));
  for (const auto& [name, value] : claims.as_object()) {
    // Values are kept as JSON text, not as plain strings: a stored name of Al comes out with its
    // quotation marks, so booleans, strings and nested objects stay distinguishable.
    if (Released(name, scopes)) out[std::string(name)] = boost::json::serialize(value);
  }
  return errors::Ok();
}

// Checks a client's presented secret against the stored one. The test for an empty stored secret
// has to come first: two empty texts have equal digests, so a public client presenting nothing
// would otherwise be accepted as authenticated.
errors::Status LoginStorage::AuthorizeClientIDSecret(const context::Context& ctx, std::string_view client_id,
                                                     std::string_view client_secret) {
  auto client = LocalStorage()->ClientStorage()->GetClientByID(ctx, client_id);
  if (!client) return errors::Fail(CouldNotCheck(errors::Wrap("failed to get client", std::move(client).error())));
  // A public client has no secret to present.
  if (client->Secret.empty() || !SameSecret(client->Secret, client_secret)) {
    return errors::Fail(errors::New("client secret does not match"));
  }
  return errors::Ok();
}

// The exchange without a refresh token. It passes an empty current token, which issueTokens reads
// as a code grant, so each call here also spends the code of request.grant_id.
errors::Result<oidc::op::AccessToken> LoginStorage::CreateAccessToken(const context::Context& ctx,
                                                                      const oidc::op::TokenRequest& request) {
  auto issued = issueTokens(ctx, request, /*refresh=*/false, "");
  if (!issued) return errors::Fail(std::move(issued).error());
  return oidc::op::AccessToken{issued->access_token_id, issued->expiration};
}

// Serves both the code exchange and the refresh: an empty current_refresh_token means a code is
// being spent, a non-empty one names the token to be rotated.
errors::Result<oidc::op::AccessAndRefreshTokens> LoginStorage::CreateAccessAndRefreshTokens(
    const context::Context& ctx, const oidc::op::TokenRequest& request, std::string_view current_refresh_token) {
  return issueTokens(ctx, request, /*refresh=*/true, current_refresh_token);
}

// Collects everything to be stored in one Issue and hands it over in a single IssueTokens call. A
// missing token ID or a failing random source returns before that call, so the code or the old
// refresh token is still unspent. The plain refresh token exists only in the returned value; the
// Issue carries its digest.
errors::Result<oidc::op::AccessAndRefreshTokens> LoginStorage::issueTokens(
    const context::Context& ctx, const oidc::op::TokenRequest& request, bool refresh,
    std::string_view current_refresh_token) const {
  const std::int64_t now = Now();
  db_login::TokenDB::Issue issue;
  // The grant takes its ID from the auth request, which is how later refreshes find their way back
  // to it. A request without an authentication time is recorded as authenticated now.
  issue.grant = db_login::Grant{
      .ID = request.grant_id,
      .ClientID = request.client_id,
      .Subject = request.subject,
      .Scopes = Join(request.scopes),
      .AuthTime = request.auth_time.IsZero() ? now : request.auth_time.UnixSeconds(),
  };
  // The provider drew the access token's ID: it has made and signed what it
  // hands out from it already.
  if (request.access_token_id.empty()) return errors::Fail(errors::New("failed to issue tokens: no access token ID"));
  issue.token_id = request.access_token_id;
  // The code grant (the only one without a token to rotate) spends its code
  // in the same transaction.
  if (current_refresh_token.empty()) issue.spends_code_of = request.grant_id;
  // Scopes are written to the token as well as to the grant: userinfo and introspection read the
  // token's, while a refresh starts from the grant's.
  issue.scopes = Join(request.scopes);
  // With a lifetime of 300 seconds and now at 1000, the token expires at 1300; the same value is
  // returned to the provider below.
  issue.expires_at = now + secrets_.Settings().access_token_ttl.count();
  oidc::op::AccessAndRefreshTokens out;
  if (refresh) {
    // The refresh token is 32 random bytes in base64url and carries no data of its own, so it can
    // only be resolved by looking up its digest.
    auto bytes = oidc::op::RandomBytes(32);
    if (!bytes) return errors::Fail(oidc::op::AbortRequest(bytes.error()));
    out.refresh_token = jose::Base64URLEncode(*bytes);
    auto refresh_id = NewID();
    if (!refresh_id) return errors::Fail(refresh_id.error());
    issue.refresh_id = std::move(*refresh_id);
    issue.refresh_hash = LoginSecrets::Digest(out.refresh_token);
    // Counted from this issue and not from the sign-in, so each rotation hands out a token with a
    // fresh 30 days, which is 2,592,000 seconds.
    issue.refresh_expires_at = now + kRefreshTokenLifetime;
    // Together with spends_code_of above, this makes an issue either spend a code or rotate a
    // token, not both: the two conditions on current_refresh_token are opposites.
    if (!current_refresh_token.empty()) issue.rotates_hash = LoginSecrets::Digest(current_refresh_token);
  }
  if (auto issued = tokens_->IssueTokens(ctx, issue, now); !issued) {
    const errors::Error& err = issued.error();
    if (errors::Is(err, db_login::ErrCodeReused)) {
      // RFC 6749 §10.5, when two exchanges of one code race: the grant is
      // revoked, what the first one issued included.
      logger::L.Warnf("Authorization code of auth request {} used again: revoking its grant", request.grant_id);
    } else if (errors::Is(err, db_login::ErrRefreshReused)) {
      logger::L.Warn("A rotated refresh token was used again: its grant is revoked");
    }
    // These three mean that the code or token itself is no longer good, and they become
    // ErrGrantSpent, which callers can tell from a store failure. An expired code joins them
    // without a warning in the log. Anything else goes through CouldNotCheck.
    if (errors::Is(err, db_login::ErrCodeReused) || errors::Is(err, db_login::ErrRefreshReused) ||
        errors::Is(err, db_login::ErrCodeExpired)) {
      return errors::Fail(errors::Wrapf(oidc::op::ErrGrantSpent, "failed to issue tokens: {}", err));
    }
    return errors::Fail(CouldNotCheck(errors::Wrap("failed to issue tokens", err)));
  }
  out.access_token_id = issue.token_id;
  out.expiration = At(issue.expires_at);
  return out;
}

// Resolves a presented refresh token to the request its grant allows. The replacement is stored
// later, when the same token comes back to CreateAccessAndRefreshTokens as the current one; since
// that can fail too, reuse is handled in both places.
errors::Result<oidc::op::RefreshTokenRequest> LoginStorage::TokenRequestByRefreshToken(const context::Context& ctx,
                                                                                       std::string_view refresh_token) {
  auto row = tokens_->UseRefreshToken(ctx, LoginSecrets::Digest(refresh_token), Now());
  if (!row) {
    if (errors::Is(row.error(), db_login::ErrRefreshReused)) {
      logger::L.Warn("A rotated refresh token was used again: its grant is revoked");
    }
    return errors::Fail(CouldNotCheck(errors::Wrap("invalid refresh token", std::move(row).error())));
  }
  oidc::op::RefreshTokenRequest request;
  request.subject = row->Of.Subject;
  request.client_id = row->Of.ClientID;
  request.audience = {row->Of.ClientID};
  // The whole scope of the grant is offered here; this function receives no narrower list from the
  // client to apply.
  request.scopes = Split(row->Of.Scopes);
  request.auth_time = At(row->Of.AuthTime);
  // Reusing the grant's ID, along with its original sign-in time, keeps the new tokens under the
  // same grant, so revoking it reaches them too.
  request.grant_id = row->Of.ID;
  return request;
}

// Finds the owner and ID of a refresh token on behalf of one client. The ID is the form in which
// RevokeToken can be given a refresh token.
errors::Result<oidc::op::RefreshTokenInfo> LoginStorage::GetRefreshTokenInfo(const context::Context& ctx,
                                                                             std::string_view client_id,
                                                                             std::string_view token) {
  auto row = tokens_->FindRefreshToken(ctx, LoginSecrets::Digest(token));
  if (!row) {
    if (errors::Is(row.error(), db_login::ErrTokenNotFound)) return errors::Fail(oidc::op::ErrInvalidRefreshToken);
    return errors::Fail(CouldNotCheck(std::move(row).error()));
  }
  // Another client's token gets the same error as an unknown one, so the caller does not learn
  // that it exists.
  if (row->Of.ClientID != client_id) return errors::Fail(oidc::op::ErrInvalidRefreshToken);
  return oidc::op::RefreshTokenInfo{row->Of.Subject, row->ID};
}

// An empty result means success, and that includes a token nobody knows. The text is tried as a
// refresh token first and as an access token only when no refresh token matched.
std::optional<oidc::op::OAuthError> LoginStorage::RevokeToken(const context::Context& ctx,
                                                              std::string_view token_or_token_id,
                                                              std::string_view /*user_id*/,
                                                              std::string_view client_id) {
  // A refresh token's ID revokes its whole grant; an access token's only
  // itself. Unknown or foreign tokens are left alone (RFC 7009 §2.2).
  auto refresh = tokens_->RevokeRefreshToken(ctx, token_or_token_id, client_id);
  if (refresh) return std::nullopt;
  // The provider logs a failure with its cause (the parent).
  if (!errors::Is(refresh.error(), db_login::ErrTokenNotFound)) {
    return ServerError(errors::Wrap("failed to revoke a refresh token", refresh.error()));
  }
  // Reached only after a plain "not found" above; a store failure there has already returned, so
  // it is never mistaken for an access token's ID.
  auto access = tokens_->RevokeAccessToken(ctx, token_or_token_id, client_id);
  if (!access && !errors::Is(access.error(), db_login::ErrTokenNotFound)) {
    return ServerError(errors::Wrap("failed to revoke an access token", access.error()));
  }
  return std::nullopt;
}

// Fills userinfo for a presented access token. The current time goes into the lookup so that
// expiry can be judged there, and the subject the caller read from the token must equal the stored
// one. The subject is set before the claims are loaded, so on a failure of userClaims it is
// already filled in.
errors::Status LoginStorage::SetUserinfoFromToken(const context::Context& ctx, oidc::op::UserInfo& userinfo,
                                                  std::string_view token_id, std::string_view subject,
                                                  std::string_view /*origin*/) {
  auto token = tokens_->GetAccessToken(ctx, token_id, Now());
  if (!token) return errors::Fail(CouldNotCheck(errors::Wrap("invalid access token", std::move(token).error())));
  if (token->Of.Subject != subject) return errors::Fail(errors::New("invalid access token: subject does not match"));
  userinfo.subject = token->Of.Subject;
  return userClaims(ctx, token->Of.Subject, Split(token->Scopes), userinfo.claims);
}

// Takes the user and scopes as the caller gives them and consults no token, so the caller must
// have established both beforehand.
errors::Status LoginStorage::SetUserinfoFromScopes(const context::Context& ctx, oidc::op::UserInfo& userinfo,
                                                   std::string_view user_id, std::string_view /*client_id*/,
                                                   const std::vector<std::string>& scopes) {
  userinfo.subject = std::string(user_id);
  return userClaims(ctx, user_id, scopes, userinfo.claims);
}

errors::Status LoginStorage::SetIntrospectionFromToken(const context::Context& ctx,
                                                       oidc::op::IntrospectionResponse& response,
                                                       std::string_view token_id, std::string_view subject,
                                                       std::string_view /*client_id*/) {
  auto token = tokens_->GetAccessToken(ctx, token_id, Now());
  if (!token) return errors::Fail(CouldNotCheck(errors::Wrap("invalid access token", std::move(token).error())));
  if (token->Of.Subject != subject) return errors::Fail(errors::New("invalid access token: subject does not match"));
  // Set only after the lookup and the subject check have passed; on either failure the response is
  // left exactly as it was handed in.
  response.active = true;
  response.scope = Split(token->Scopes);
  response.client_id = token->Of.ClientID;
  response.subject = token->Of.Subject;
  response.token_type = "Bearer";
  response.expiration = At(token->ExpiresAt);
  response.issued_at = At(token->IssuedAt);
  response.audience = {token->Of.ClientID};
  response.issuer = secrets_.Settings().issuer;
  return errors::Ok();
}

// Ends the browser's sessions first and the user's tokens second, because the first needs no user:
// a logout without a hint returns after the cookies are dealt with. The first failure ends the
// call with an error.
errors::Status LoginStorage::TerminateSession(const context::Context& ctx, std::string_view user_id,
                                              std::string_view client_id) {
  // The browser's session at our origin ends with any accepted logout, with
  // or without a hint naming the user.
  if (EndingSession* ending = EndingIn(ctx); ending != nullptr && sessions_ && ending->answer != nullptr) {
    // A browser may send several cookies of the same name, so each value is ended in turn.
    for (const std::string& value : ending->session_cookies) {
      if (auto ended = sessions_->EndCookie(ctx, value); !ended) {
        return errors::Fail(errors::Wrap("failed to end session", std::move(ended).error()));
      }
    }
    // Added only once every session above has ended, and only when the browser sent a cookie; one
    // clearing header covers several values.
    if (!ending->session_cookies.empty()) ending->answer->Add("Set-Cookie", sessions_->ClearCookie(ctx));
  }
  if (user_id.empty()) return errors::Ok();  // no one signed in to sign out
  if (auto revoked = tokens_->RevokeSessions(ctx, user_id, client_id); !revoked) {
    return errors::Fail(errors::Wrap("failed to end session", std::move(revoked).error()));
  }
  return errors::Ok();
}

// Has to succeed before KeySet, SigningKey and SignatureAlgorithms give an answer; until then they
// report NotImplemented. An access token lifetime of five minutes keeps retired keys published for
// two hours (the ID token's hour plus the margin), one of two hours for three.
errors::Status LoginStorage::OpenSigningKeys(const context::Context& ctx) {
  const LoginSettings& settings = secrets_.Settings();
  // A retired key stays published as long as anything it signed can still
  // be presented: the longest token lifetime (ID tokens live an hour), and a
  // margin for clocks and caches.
  const std::chrono::seconds publish_for =
      std::max<std::chrono::seconds>(settings.access_token_ttl, std::chrono::hours(1)) + std::chrono::hours(1);
  auto key_db = LocalStorage()->SigningKeyStorage();
  if (key_db == nullptr) return errors::Fail(errors::New("the local store has no signing keys"));
  auto keys = SigningKeys::Open(ctx, std::move(*key_db), settings.crypto_key, settings.key_rotation, publish_for);
  if (!keys) return errors::Fail(std::move(keys).error());
  // Assigned only after Open has succeeded, so a failed call leaves the earlier keys, if any, in
  // use.
  keys_ = std::move(*keys);
  return errors::Ok();
}

// Periodic upkeep that returns nothing: each part logs its own failure and the next still runs, so
// a key problem does not stop the purging.
void LoginStorage::Maintain(const context::Context& ctx) const {
  if (keys_) {
    if (auto kept = keys_->Maintain(ctx); !kept)
      logger::L.Errorf("Failed to maintain the signing keys: {}", kept.error());
  }
  constexpr int kBatch = 500;
  // Fixed for the whole run, so rows that expire while the loops are working wait for the next
  // run.
  const std::int64_t now = Now();
  for (;;) {
    auto logins = logins_->Purge(ctx, now, kBatch);
    if (!logins) {
      logger::L.Errorf("Failed to purge expired logins: {}", logins.error());
      break;
    }
    auto tokens = tokens_->Purge(ctx, now, kBatch);
    if (!tokens) {
      logger::L.Errorf("Failed to purge expired tokens: {}", tokens.error());
      break;
    }
    if (*logins + *tokens > 0) logger::L.Debugf("Purged {} expired logins and {} expired tokens", *logins, *tokens);
    // A count below the batch size means that nothing was left over. 1200 expired logins take
    // rounds of 500, 500 and 200; exactly 500 take a second, empty round. Both counts must be
    // short, since one table may be done before the other.
    if (*logins < kBatch && *tokens < kBatch) break;
  }
  // Skipped altogether without a session store. The condition does not change inside, so the loop
  // ends through one of its breaks.
  while (sessions_) {
    auto sessions = sessions_->Purge(ctx, now, kBatch);
    if (!sessions) {
      logger::L.Errorf("Failed to purge expired sessions: {}", sessions.error());
      break;
    }
    if (*sessions > 0) logger::L.Debugf("Purged {} expired sessions", *sessions);
    if (*sessions < kBatch) break;
  }
}

// Publishes retired keys along with the current one, so tokens signed before a rotation can still
// be verified.
errors::Result<std::vector<oidc::op::JSONWebKey>> LoginStorage::KeySet(const context::Context& ctx) {
  if (!keys_) return errors::Fail(NotImplemented("KeySet"));
  return keys_->Published(ctx);
}

errors::Result<oidc::op::SigningKey> LoginStorage::SigningKey(const context::Context& ctx) {
  if (!keys_) return errors::Fail(NotImplemented("SigningKey"));
  return keys_->Current(ctx);
}

// A fixed list rather than one read from the keys, so keys of another kind would need a change
// here too.
errors::Result<std::vector<oidc::op::SignatureAlgorithm>> LoginStorage::SignatureAlgorithms(const context::Context&) {
  if (!keys_) return errors::Fail(NotImplemented("SignatureAlgorithms"));
  return std::vector<oidc::op::SignatureAlgorithm>{oidc::op::SignatureAlgorithm::kRS256};
}

}  // namespace internal::storage
