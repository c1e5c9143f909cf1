#pragma once

// What the completed login issues to client applications: grants (one per
// authorisation code exchanged; tables login_grant), access tokens
// (login_access_token) and refresh tokens (login_refresh_token, kept only
// as SHA-256 digests).
//
// Revoking is by grant: a replayed code, a reused rotated refresh token or a
// revoked refresh token revokes every token of the grant; a token is valid
// only while its grant is. Times are Unix seconds, passed in by the caller.
//
// Thread-safety: stateless over the shared database handle; safe for
// concurrent use.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"

namespace sqldb {
class DB;
}

namespace internal::db::login {

// No such token (or not of that client).
inline constexpr errors::Sentinel ErrTokenNotFound{"token not found"};
// The token exists but is expired, revoked, or its grant is.
inline constexpr errors::Sentinel ErrTokenInactive{"token is not active"};
// A refresh token that was rotated already was presented again; its whole
// grant has been revoked.
inline constexpr errors::Sentinel ErrRefreshReused{"refresh token reused"};
// The authorisation code an issue was to spend had been spent already
// (another exchange of it committed first); its grant has been revoked.
inline constexpr errors::Sentinel ErrCodeReused{"authorization code used again"};

// One grant as its tokens carry it.
struct Grant {
  std::string ID;        // the authorisation request's ID
  std::string ClientID;  // the client it was issued to
  std::string Subject;
  std::string Scopes;  // space-separated
  std::int64_t AuthTime = 0;
};

struct AccessTokenRow {
  std::string ID;
  Grant Of;            // the grant's client, subject and auth time
  std::string Scopes;  // this token's own (maybe narrower) scopes
  std::int64_t IssuedAt = 0;
  std::int64_t ExpiresAt = 0;
};

struct RefreshTokenRow {
  std::string ID;
  Grant Of;  // the grant, scopes included
  std::int64_t ExpiresAt = 0;
};

class TokenDB {
 public:
  explicit TokenDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Issues an access token `token_id` (and, when `refresh_hash` is not
  // empty, a refresh token `refresh_id` with that digest) from `grant`,
  // creating the grant on its first token, in one transaction, committed
  // together with the writes of concurrent callers (sqldb::DB::Write). A
  // revoked grant issues nothing: ErrTokenInactive.
  struct Issue {
    Grant grant;
    std::string token_id;
    std::string scopes;  // of the access token
    std::int64_t expires_at = 0;
    std::string refresh_id;    // empty: no refresh token
    std::string refresh_hash;  // SHA-256 (base64url) of the refresh token
    std::int64_t refresh_expires_at = 0;
    // Rotation: the refresh token this one replaces; it must still be
    // usable and is retired in the same transaction (else ErrRefreshReused
    // and the grant is revoked).
    std::string rotates_hash;
    // The code grant: the ID of the login request whose authorisation code
    // these tokens are bought with. The code must be unused and unexpired at
    // `now`; it is marked used in the same transaction, so that of two
    // exchanges of one code exactly one issues. Else nothing is issued:
    // ErrCodeReused (and the grant, what the first use issued, is revoked in
    // that transaction) or ErrCodeExpired.
    std::string spends_code_of;
  };
  [[nodiscard]] errors::Status IssueTokens(const context::Context& ctx, const Issue& issue, std::int64_t now) const;

  // A usable access token (ErrTokenNotFound / ErrTokenInactive otherwise).
  [[nodiscard]] errors::Result<AccessTokenRow> GetAccessToken(const context::Context& ctx, std::string_view id,
                                                              std::int64_t now) const;
  // The refresh token with that digest, usable: ErrTokenNotFound,
  // ErrTokenInactive, or ErrRefreshReused for a rotated one (its grant is
  // revoked then, before the error is answered).
  [[nodiscard]] errors::Result<RefreshTokenRow> UseRefreshToken(const context::Context& ctx, std::string_view hash,
                                                                std::int64_t now) const;
  // The refresh token with that digest, whatever its state (for revocation).
  [[nodiscard]] errors::Result<RefreshTokenRow> FindRefreshToken(const context::Context& ctx,
                                                                 std::string_view hash) const;

  // Revokes the grant and every token of it.
  [[nodiscard]] errors::Status RevokeGrant(const context::Context& ctx, std::string_view grant_id) const;
  // Revokes one access token of `client_id`; ErrTokenNotFound when there
  // is none.
  [[nodiscard]] errors::Status RevokeAccessToken(const context::Context& ctx, std::string_view id,
                                                 std::string_view client_id) const;
  // The grant of the refresh token `id` of `client_id`, revoked;
  // ErrTokenNotFound when there is none.
  [[nodiscard]] errors::Status RevokeRefreshToken(const context::Context& ctx, std::string_view id,
                                                  std::string_view client_id) const;
  // Revokes the refresh tokens of `subject` (at `client_id`, or at every
  // client when it is empty), with their grants.
  [[nodiscard]] errors::Status RevokeSessions(const context::Context& ctx, std::string_view subject,
                                              std::string_view client_id) const;

  // Deletes up to `limit` expired tokens of each kind and grants whose
  // every token has expired; the number deleted.
  [[nodiscard]] errors::Result<std::int64_t> Purge(const context::Context& ctx, std::int64_t now, int limit) const;

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::login
