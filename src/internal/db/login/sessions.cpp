/*
 * Keeps browser sessions in the login_session table, with the longer statements joined from shared
 * pieces so that they cannot drift apart. Replace brings a row in, FindLive reads it by cookie
 * digest, Touch moves its last use forward, and Delete and Purge remove it. Liveness is decided in
 * SQL from the caller's `now` and idle lifetime; no clock is read here. A session past a lifetime
 * may stay in the table until it is deleted, but FindLive no longer returns it.
 */
#include "internal/db/login/sessions.hpp"

#include <utility>

#include "internal/db/sql_text.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db::login {
namespace {

using detail::Join;

// The order matters beyond this string: the values bound in Replace and the targets of Scan in
// FindLive follow it position by position. A new column needs a change in both, and another
// placeholder in kInsert.
constexpr char kColumns[] =
    R"("id", "token_hash", "subject", "backend_id", "auth_time", "acr", "amr", "created_at", "last_used_at",)"
    R"( "expires_at")";
constexpr auto kInsert =
    Join(R"(INSERT INTO "login_session" ()", kColumns, R"() VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?))");
// Live: neither lifetime has passed (the idle one counts from the last use).
constexpr char kLive[] = R"("expires_at" >= ? AND "last_used_at" >= ?)";
// Binds the digest, then now, then now minus idle. Both bounds are inclusive: with an idle
// lifetime of 100, a session last used at 1000 is found at 1100 (cutoff 1000) but not at 1101
// (cutoff 1001).
constexpr auto kFindLive = Join("SELECT ", kColumns, R"( FROM "login_session" WHERE "token_hash" = ? AND )", kLive);
// A bounded batch of dead sessions.
constexpr auto kPurge = Join(R"(DELETE FROM "login_session" WHERE "id" IN (SELECT "id" FROM "login_session")",
                             R"( WHERE "expires_at" < ? OR "last_used_at" < ? ORDER BY "id" LIMIT ?))");

}  // namespace

errors::Status SessionDB::Replace(const context::Context& ctx, const Session& session, std::string_view replaced,
                                  std::string_view login_id) const {
  // A delete and an insert, no decision on a read: committed with the
  // writes of concurrent requests, both undone when either fails.
  auto written = db_->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    // A digest that matches no row deletes nothing and is no error, so a stale cookie does not
    // block a new login.
    if (!replaced.empty()) {
      auto deleted = tx.Exec(ctx, R"(DELETE FROM "login_session" WHERE "token_hash" = ?)", replaced);
      if (!deleted) return errors::Fail(errors::Wrap("failed to store session", std::move(deleted).error()));
    }
    auto inserted =
        tx.Exec(ctx, kInsert, session.ID, session.TokenHash, session.Subject, session.BackendID, session.AuthTime,
                session.ACR, session.AMR, session.CreatedAt, session.LastUsedAt, session.ExpiresAt);
    if (!inserted) return errors::Fail(errors::Wrap("failed to store session", std::move(inserted).error()));
    if (!login_id.empty()) {
      // The number of rows changed is not checked: if the login is gone, the session is stored all
      // the same.
      auto named = tx.Exec(ctx, R"(UPDATE "login_request" SET "session_id" = ? WHERE "id" = ?)", session.ID, login_id);
      if (!named) return errors::Fail(errors::Wrap("failed to store session", std::move(named).error()));
    }
    return errors::Ok();
  });
  if (!written) {
    // These prefixes are for starting and committing; a failed statement already got its own text
    // inside the callback.
    return errors::Fail(
        sqldb::WrapWriteError(written.error(), "failed to start transaction", "failed to commit transaction"));
  }
  return errors::Ok();
}

errors::Result<Session> SessionDB::FindLive(const context::Context& ctx, std::string_view token_hash, std::int64_t now,
                                            std::chrono::seconds idle) const {
  Session s;
  auto scanned = db_->QueryRow(ctx, kFindLive, token_hash, now, now - idle.count())
                     .Scan(s.ID, s.TokenHash, s.Subject, s.BackendID, s.AuthTime, s.ACR, s.AMR, s.CreatedAt,
                           s.LastUsedAt, s.ExpiresAt);
  if (!scanned) {
    // An unknown digest and a session past a lifetime both come back as no row, so the caller sees
    // one answer for them. Only real database failures take the other path.
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNoSession);
    return errors::Fail(errors::Wrap("failed to get session", std::move(scanned).error()));
  }
  return s;
}

// Success does not mean that a row changed. With the last use at 1090, a call with 1050 matches
// nothing and still returns Ok, as does an unknown ID. Liveness is not tested here, so call this
// for a session that FindLive has just returned.
errors::Status SessionDB::Touch(const context::Context& ctx, std::string_view id, std::int64_t now) const {
  // Never backwards: of two uses racing, the later time stays.
  auto touched = db_->Exec(
      ctx, R"(UPDATE "login_session" SET "last_used_at" = ? WHERE "id" = ? AND "last_used_at" < ?)", now, id, now);
  if (!touched) return errors::Fail(errors::Wrap("failed to update session", std::move(touched).error()));
  return errors::Ok();
}

// Deleting twice is fine: the second call matches no row and succeeds.
errors::Status SessionDB::Delete(const context::Context& ctx, std::string_view token_hash) const {
  auto deleted = db_->Exec(ctx, R"(DELETE FROM "login_session" WHERE "token_hash" = ?)", token_hash);
  if (!deleted) return errors::Fail(errors::Wrap("failed to delete session", std::move(deleted).error()));
  return errors::Ok();
}

errors::Result<std::int64_t> SessionDB::Purge(const context::Context& ctx, std::int64_t now, std::chrono::seconds idle,
                                              int limit) const {
  // The condition in kPurge is the exact opposite of kLive, so a session that FindLive would
  // return for the same `now` and `idle` is not deleted. A result equal to `limit` can mean that
  // more dead sessions remain.
  auto purged = db_->Exec(ctx, kPurge, now, now - idle.count(), limit);
  if (!purged) return errors::Fail(errors::Wrap("failed to purge sessions", std::move(purged).error()));
  return purged->rows_affected;
}

}  // namespace internal::db::login
