/*
 * Stores login grants with their access and refresh tokens, and decides whether a presented token
 * may still be used. Issuing is one database write that spends the authorisation code if one is
 * named, creates or extends the grant, retires the rotated refresh token and then inserts the new
 * tokens. Reads join a token to its grant, so revoking the grant disables its tokens. When a spent
 * code or a rotated refresh token comes back, the revocation is committed before the caller gets
 * the error. UseRefreshToken only checks a usable token; it is IssueTokens that retires it,
 * through rotates_hash.
 */
#include "internal/db/login/tokens.hpp"

#include <array>
#include <utility>

#include "internal/db/login/requests.hpp"
#include "internal/db/sql_text.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db::login {
namespace {

using detail::Join;

// Values of "status" in login_refresh_token. Some statements below write 0 and 2 as literals in
// their SQL, so a change here must be made there too.
constexpr int kRefreshUsable = 0;
constexpr int kRefreshRotated = 1;
constexpr int kRefreshRevoked = 2;

// The order is a contract with the Scan calls in ReadRefresh and GetAccessToken, which read these
// six columns last. It is a char array because Join takes arrays, not string views.
constexpr char kGrantColumns[] = R"(g."id", g."client_id", g."subject", g."scopes", g."auth_time", g."revoked")";

// An inner join: a token whose grant row is gone yields no row and so reads as not found.
constexpr auto kSelectAccess =
    Join(R"(SELECT a."id", a."scopes", a."issued_at", a."expires_at", a."revoked", )", kGrantColumns,
         R"( FROM "login_access_token" a JOIN "login_grant" g ON g."id" = a."grant_id" WHERE a."id" = ?)");
constexpr auto kSelectRefresh =
    Join(R"(SELECT r."id", r."expires_at", r."status", )", kGrantColumns,
         R"( FROM "login_refresh_token" r JOIN "login_grant" g ON g."id" = r."grant_id" WHERE r."token_hash" = ?)");

errors::Status Commit(sqldb::Tx& tx) {
  if (auto committed = tx.Commit(); !committed) {
    return errors::Fail(errors::Wrap("failed to commit transaction", std::move(committed).error()));
  }
  return errors::Ok();
}

// `what` becomes the context of the wrapped error, and `key` is bound to the single placeholder of
// `sql`.
errors::Status Exec(sqldb::Tx& tx, const context::Context& ctx, std::string_view what, std::string_view sql,
                    std::string_view key) {
  if (auto done = tx.Exec(ctx, sql, key); !done) return errors::Fail(errors::Wrap(what, std::move(done).error()));
  return errors::Ok();
}

// Every token of the grant revoked, inside `tx`.
errors::Status RevokeGrantIn(sqldb::Tx& tx, const context::Context& ctx, std::string_view grant_id) {
  // The grant's flag alone already makes GetAccessToken and UseRefreshToken refuse. The token rows
  // are marked as well, so that their own state agrees with it.
  ERR_TRY(
      Exec(tx, ctx, "failed to revoke grant", R"(UPDATE "login_grant" SET "revoked" = 1 WHERE "id" = ?)", grant_id));
  ERR_TRY(Exec(tx, ctx, "failed to revoke access tokens",
               R"(UPDATE "login_access_token" SET "revoked" = 1 WHERE "grant_id" = ?)", grant_id));
  // The 2 is kRefreshRevoked. It also overwrites rotated rows, so a rotated token presented once
  // more after the revocation is merely inactive and no longer counts as reuse.
  ERR_TRY(Exec(tx, ctx, "failed to revoke refresh tokens",
               R"(UPDATE "login_refresh_token" SET "status" = 2 WHERE "grant_id" = ?)", grant_id));
  return errors::Ok();
}

// Only a missing row becomes ErrTokenNotFound; a database failure keeps its cause, so callers do
// not mistake an outage for an unknown token.
errors::Error NotFoundOr(errors::Error err, std::string_view what) {
  if (errors::Is(err, sqldb::ErrNoRows)) return ErrTokenNotFound;
  return errors::Wrap(what, std::move(err));
}

// A refresh token by digest with its state and its grant's.
struct RefreshRead {
  RefreshTokenRow row;
  std::int64_t status = 0;
  bool grant_revoked = false;
};

// Returns the row whatever its state and leaves the verdict to the caller: FindRefreshToken
// ignores the state, UseRefreshToken judges it.
errors::Result<RefreshRead> ReadRefresh(sqldb::DB& db, const context::Context& ctx, std::string_view hash) {
  RefreshRead out;
  std::int64_t grant_revoked = 0;
  RefreshTokenRow& row = out.row;
  // Targets follow the column order of kSelectRefresh: three token columns, then kGrantColumns.
  auto scanned = db.QueryRow(ctx, kSelectRefresh, hash)
                     .Scan(row.ID, row.ExpiresAt, out.status, row.Of.ID, row.Of.ClientID, row.Of.Subject, row.Of.Scopes,
                           row.Of.AuthTime, grant_revoked);
  if (!scanned) return errors::Fail(NotFoundOr(std::move(scanned).error(), "failed to get refresh token"));
  out.grant_revoked = grant_revoked != 0;
  return out;
}

}  // namespace

errors::Status TokenDB::IssueTokens(const context::Context& ctx, const Issue& issue, std::int64_t now) const {
  // The grant must outlive its longest-lived token, or Purge would delete it too early. With
  // expiries 1000 and 5000 it is 5000; without a refresh token the second is 0 by default and the
  // access token's 1000 counts.
  const std::int64_t grant_expiry = std::max(issue.expires_at, issue.refresh_expires_at);
  const Grant& g = issue.grant;
  // Set by the body when it found the code or the refresh token spent
  // already and revoked the grant instead of issuing: that revocation
  // commits with the group, and the caller learns it after the commit. The
  // body may run more than once, so it starts from nothing each time.
  const errors::Sentinel* refused = nullptr;
  auto written = db_->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    refused = nullptr;
    if (!issue.spends_code_of.empty()) {
      // Check and mark are one conditional update, so two exchanges cannot both see the code
      // unused. The last valid second is included: a code expiring at 100 is still spent at 100,
      // but not at 101.
      auto spent = tx.Exec(ctx,
                           R"(UPDATE "login_request" SET "code_used" = 1)"
                           R"( WHERE "id" = ? AND "code_used" = 0 AND "code_expires_at" >= ?)",
                           issue.spends_code_of, now);
      if (!spent) return errors::Fail(errors::Wrap("failed to spend code", std::move(spent).error()));
      // No row changed means spent, expired or no such request; the read below tells these apart.
      // A code both spent and expired counts as reused, because `used` is tested and not the time.
      if (spent->rows_affected != 1) {
        std::int64_t used = 0;
        auto state = tx.QueryRow(ctx, R"(SELECT "code_used" FROM "login_request" WHERE "id" = ?)", issue.spends_code_of)
                         .Scan(used);
        if (!state) return errors::Fail(errors::Wrap("failed to read code", std::move(state).error()));
        if (used == 0) return errors::Fail(ErrCodeExpired);
        // RFC 6749 §10.5: the code's other use revokes what the first issued.
        ERR_TRY(RevokeGrantIn(tx, ctx, g.ID));
        refused = &ErrCodeReused;
        // Ok, not an error, so that the revocation is committed; `refused` carries the real answer
        // past the commit.
        return errors::Ok();
      }
    }
    // The grant: created with its first token, kept alive by later ones.
    auto grant = tx.Exec(ctx,
                         R"(INSERT INTO "login_grant" ("id", "client_id", "subject", "scopes", "auth_time", "revoked",)"
                         R"( "created_at", "expires_at") VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT ("id") DO UPDATE)"
                         R"( SET "expires_at" = CASE WHEN "login_grant"."expires_at" < excluded."expires_at")"
                         R"( THEN excluded."expires_at" ELSE "login_grant"."expires_at" END)",
                         g.ID, g.ClientID, g.Subject, g.Scopes, g.AuthTime, now, grant_expiry);
    if (!grant) return errors::Fail(errors::Wrap("failed to store grant", std::move(grant).error()));
    std::int64_t revoked = 0;
    // The insert may have met an existing grant whose flag it left alone, so the flag is read back
    // before any token is stored.
    auto state = tx.QueryRow(ctx, R"(SELECT "revoked" FROM "login_grant" WHERE "id" = ?)", g.ID).Scan(revoked);
    if (!state) return errors::Fail(errors::Wrap("failed to read grant", std::move(state).error()));
    if (revoked != 0) return errors::Fail(ErrTokenInactive);

    if (!issue.rotates_hash.empty()) {
      // The status condition lets one rotation of a token succeed; a second finds it no longer
      // usable and changes no row. The grant must match too, so a digest belonging to another
      // grant is not retired here.
      auto retired = tx.Exec(ctx,
                             R"(UPDATE "login_refresh_token" SET "status" = ?)"
                             R"( WHERE "token_hash" = ? AND "status" = ? AND "grant_id" = ?)",
                             kRefreshRotated, issue.rotates_hash, kRefreshUsable, g.ID);
      if (!retired) return errors::Fail(errors::Wrap("failed to rotate refresh token", std::move(retired).error()));
      if (retired->rows_affected != 1) {
        // Two uses of one refresh token: the later one revokes the family.
        ERR_TRY(RevokeGrantIn(tx, ctx, g.ID));
        refused = &ErrRefreshReused;
        return errors::Ok();
      }
    }
    // The access token stores the scopes of this issue, while the refresh token below stores the
    // grant's, so a narrowed access token does not narrow later refreshes.
    auto access = tx.Exec(ctx,
                          R"(INSERT INTO "login_access_token" ("id", "grant_id", "client_id", "subject", "scopes",)"
                          R"( "issued_at", "expires_at", "revoked") VALUES (?, ?, ?, ?, ?, ?, ?, 0))",
                          issue.token_id, g.ID, g.ClientID, g.Subject, issue.scopes, now, issue.expires_at);
    if (!access) return errors::Fail(errors::Wrap("failed to store access token", std::move(access).error()));
    if (!issue.refresh_hash.empty()) {
      auto refresh = tx.Exec(ctx,
                             R"(INSERT INTO "login_refresh_token" ("id", "token_hash", "grant_id", "client_id",)"
                             R"( "subject", "scopes", "auth_time", "issued_at", "expires_at", "status"))"
                             R"( VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0))",
                             issue.refresh_id, issue.refresh_hash, g.ID, g.ClientID, g.Subject, g.Scopes, g.AuthTime,
                             now, issue.refresh_expires_at);
      if (!refresh) return errors::Fail(errors::Wrap("failed to store refresh token", std::move(refresh).error()));
    }
    return errors::Ok();
  });
  if (!written) {
    return errors::Fail(
        sqldb::WrapWriteError(written.error(), "failed to start transaction", "failed to commit transaction"));
  }
  // The pointer is still valid here because the sentinels are namespace-scope constants, not
  // locals of the body.
  if (refused != nullptr) return errors::Fail(*refused);
  return errors::Ok();
}

errors::Result<AccessTokenRow> TokenDB::GetAccessToken(const context::Context& ctx, std::string_view id,
                                                       std::int64_t now) const {
  AccessTokenRow row;
  std::int64_t revoked = 0;
  std::int64_t grant_revoked = 0;
  auto scanned = db_->QueryRow(ctx, kSelectAccess, id)
                     .Scan(row.ID, row.Scopes, row.IssuedAt, row.ExpiresAt, revoked, row.Of.ID, row.Of.ClientID,
                           row.Of.Subject, row.Of.Scopes, row.Of.AuthTime, grant_revoked);
  if (!scanned) return errors::Fail(NotFoundOr(std::move(scanned).error(), "failed to get access token"));
  // The expiry second itself is excluded: with ExpiresAt 1000 the token works at 999 and is
  // inactive at 1000.
  if (revoked != 0 || grant_revoked != 0 || row.ExpiresAt <= now) return errors::Fail(ErrTokenInactive);
  return row;
}

errors::Result<RefreshTokenRow> TokenDB::FindRefreshToken(const context::Context& ctx, std::string_view hash) const {
  auto found = ReadRefresh(*db_, ctx, hash);
  if (!found) return errors::Fail(std::move(found).error());
  // The status and the grant's flag are dropped, so a row returned from here is no proof that the
  // token is usable.
  return std::move(found->row);
}

errors::Result<RefreshTokenRow> TokenDB::UseRefreshToken(const context::Context& ctx, std::string_view hash,
                                                         std::int64_t now) const {
  auto found = ReadRefresh(*db_, ctx, hash);
  if (!found) return errors::Fail(std::move(found).error());
  RefreshTokenRow& row = found->row;
  // Tested before the expiry, so a rotated token revokes the family even when it has expired
  // itself. If the revocation fails, the caller gets that error instead of ErrRefreshReused.
  if (found->status == kRefreshRotated && !found->grant_revoked) {
    ERR_TRY(RevokeGrant(ctx, row.Of.ID));
    return errors::Fail(ErrRefreshReused);
  }
  if (found->status != kRefreshUsable || found->grant_revoked || row.ExpiresAt <= now) {
    return errors::Fail(ErrTokenInactive);
  }
  // `row` is a reference into `found`, so without the move it would be copied.
  return std::move(row);
}

// An unknown grant changes no rows and still answers Ok.
errors::Status TokenDB::RevokeGrant(const context::Context& ctx, std::string_view grant_id) const {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("failed to start transaction", std::move(tx).error()));
  ERR_TRY(RevokeGrantIn(*tx, ctx, grant_id));
  return Commit(*tx);
}

errors::Status TokenDB::RevokeAccessToken(const context::Context& ctx, std::string_view id,
                                          std::string_view client_id) const {
  auto done = db_->Exec(ctx, R"(UPDATE "login_access_token" SET "revoked" = 1 WHERE "id" = ? AND "client_id" = ?)", id,
                        client_id);
  if (!done) return errors::Fail(errors::Wrap("failed to revoke access token", std::move(done).error()));
  // The update does not look at "revoked", so revoking the same token twice succeeds both times.
  // The grant and its refresh tokens are left alone.
  if (done->rows_affected == 0) return errors::Fail(ErrTokenNotFound);
  return errors::Ok();
}

// `id` is the token's row ID, not its digest. The client is checked in the lookup; after that the
// whole grant goes, access tokens included.
errors::Status TokenDB::RevokeRefreshToken(const context::Context& ctx, std::string_view id,
                                           std::string_view client_id) const {
  std::string grant_id;
  auto found = db_->QueryRow(ctx, R"(SELECT "grant_id" FROM "login_refresh_token" WHERE "id" = ? AND "client_id" = ?)",
                             id, client_id)
                   .Scan(grant_id);
  if (!found) return errors::Fail(NotFoundOr(std::move(found).error(), "failed to get refresh token"));
  return RevokeGrant(ctx, grant_id);
}

errors::Status TokenDB::RevokeSessions(const context::Context& ctx, std::string_view subject,
                                       std::string_view client_id) const {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("failed to start transaction", std::move(tx).error()));
  // The IDs are collected first, and the inner block closes the result set before the updates run
  // on the same transaction.
  std::vector<std::string> grants;
  {
    // Rotation leaves several refresh rows per grant, hence DISTINCT. Grants are found through
    // these rows only, so one without a refresh token is not reached.
    auto rows =
        client_id.empty()
            ? tx->Query(ctx, R"(SELECT DISTINCT "grant_id" FROM "login_refresh_token" WHERE "subject" = ?)", subject)
            : tx->Query(ctx,
                        R"(SELECT DISTINCT "grant_id" FROM "login_refresh_token")"
                        R"( WHERE "subject" = ? AND "client_id" = ?)",
                        subject, client_id);
    if (!rows) return errors::Fail(errors::Wrap("failed to list sessions", std::move(rows).error()));
    while (rows->Next()) {
      std::string id;
      ERR_TRY(rows->Scan(id));
      grants.push_back(std::move(id));
    }
    // The loop also ends when reading fails; without this check a partial list would be revoked
    // and reported as complete.
    ERR_TRY(rows->Err());
  }
  for (const std::string& grant : grants) ERR_TRY(RevokeGrantIn(*tx, ctx, grant));
  return Commit(*tx);
}

errors::Result<std::int64_t> TokenDB::Purge(const context::Context& ctx, std::int64_t now, int limit) const {
  std::int64_t deleted = 0;
  // The limit sits in a subquery because PostgreSQL has no LIMIT on DELETE. It applies to each
  // statement, so one call deletes at most three times `limit` rows.
  for (std::string_view sql : {
           std::string_view(R"(DELETE FROM "login_access_token" WHERE "id" IN)"
                            R"( (SELECT "id" FROM "login_access_token" WHERE "expires_at" < ? LIMIT ?))"),
           std::string_view(R"(DELETE FROM "login_refresh_token" WHERE "id" IN)"
                            R"( (SELECT "id" FROM "login_refresh_token" WHERE "expires_at" < ? LIMIT ?))"),
           std::string_view(R"(DELETE FROM "login_grant" WHERE "id" IN)"
                            R"( (SELECT "id" FROM "login_grant" WHERE "expires_at" < ? LIMIT ?))"),
       }) {
    auto done = db_->Exec(ctx, sql, now, limit);
    if (!done) return errors::Fail(errors::Wrap("failed to purge tokens", std::move(done).error()));
    deleted += done->rows_affected;
  }
  return deleted;
}

}  // namespace internal::db::login
