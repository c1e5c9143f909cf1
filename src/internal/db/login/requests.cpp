/*
 * Keeps each login in progress as two rows with the same id, one in auth_request_2 and one in
 * login_request, and reads them back through one join. Create writes the pair, SignIn moves a
 * pending login to signed in while storing its code hash and user, and SaveCode gives a code to a
 * signed-in login that has none. FindCode looks a login up by that hash, and Purge deletes expired
 * pairs in batches. The moves are conditional UPDATEs: the number of rows changed, not an earlier
 * read, decides whether the caller won or gets ErrWrongState.
 */
#include "internal/db/login/requests.hpp"

#include <span>
#include <utility>

#include "internal/db/authrequest/authrequest.hpp"
#include "internal/db/sql_text.hpp"
#include "sqldb/sqldb.hpp"
#include "sqldb/string_list.hpp"

namespace internal::db::login {
namespace {

using detail::Join;

// The columns ScanPending reads, in its order.
constexpr char kPendingColumns[] =
    R"(r."id", r."client_id", r."backend_id", r."scopes", r."redirect_uri", r."state", r."nonce",)"
    R"( r."response_type", r."creation_time", l."upstream_state", l."upstream_nonce", l."code_verifier",)"
    R"( l."cookie_hash", l."code_challenge", l."code_challenge_method", l."prompt", l."max_age", l."login_hint",)"
    R"( l."status", l."subject", l."auth_time", l."expires_at", l."response_mode", l."claims",)"
    R"( l."session_id")";
// The inner join makes a login visible only while both of its rows exist; with one missing, the
// lookups answer ErrNotFound. The spaces at both ends separate it from the column list and the
// WHERE.
constexpr char kFrom[] = R"( FROM "login_request" l JOIN "auth_request_2" r ON r."id" = l."id" )";

constexpr auto kByID = Join("SELECT ", kPendingColumns, kFrom, R"(WHERE l."id" = ?)");
constexpr auto kByState = Join("SELECT ", kPendingColumns, kFrom, R"(WHERE l."upstream_state" = ?)");
// The code's state first, then the login it belongs to.
constexpr auto kByCode =
    Join(R"(SELECT l."code_used", l."code_expires_at", )", kPendingColumns, kFrom, R"(WHERE l."code_hash" = ?)");

// Twenty columns but 17 placeholders: a new login has no code yet, so code_hash and
// code_expires_at are literal NULLs and code_used is 0. The NULL hash is what SignIn and SaveCode
// test before they store a code.
constexpr char kInsert[] =
    R"(INSERT INTO "login_request" ("id", "upstream_state", "upstream_nonce", "code_verifier", "cookie_hash",)"
    R"( "code_challenge", "code_challenge_method", "prompt", "max_age", "login_hint", "status", "subject",)"
    R"( "auth_time", "code_hash", "code_expires_at", "code_used", "expires_at", "response_mode", "claims",)"
    R"( "session_id"))"
    R"( VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, 0, ?, ?, ?, ?))";

// The same batch of expired logins for both deletes: the first statement
// leaves login_request untouched, so the second selects the same rows.
constexpr char kExpired[] = R"(SELECT "id" FROM "login_request" WHERE "expires_at" < ? ORDER BY "id" LIMIT ?)";
// The ORDER BY makes the LIMIT pick a definite batch, without which the two deletes could choose
// different rows. The comparison is strict: with now = 1000, a login expiring at 999 is deleted
// and one expiring at 1000 stays.
constexpr auto kPurgeRequests = Join(R"(DELETE FROM "auth_request_2" WHERE "id" IN ()", kExpired, ")");
constexpr auto kPurgeLogins = Join(R"(DELETE FROM "login_request" WHERE "id" IN ()", kExpired, ")");

// Scans a row of kPendingColumns, after the columns `leading` take.
template <class... Leading>
errors::Status ScanPending(sqldb::Scannable& row, Pending& out, Leading&... leading) {
  // `r` and `l` match the table aliases in kPendingColumns, which makes the scan below easy to
  // check against the SQL.
  model::AuthRequest& r = out.Request;
  LoginRequest& l = out.Login;
  sqldb::Bytes scopes;
  int status = 0;
  // Targets are matched by position, so this order must follow kPendingColumns exactly; swapping
  // two text fields would still compile and scan. FindCode passes its two extra targets as
  // `leading` because kByCode selects those columns first.
  ERR_TRY(row.Scan(leading..., r.ID, r.ClientID, r.BackendID, scopes, r.RedirectURI, r.State, r.Nonce, r.ResponseType,
                   r.CreationDate, l.UpstreamState, l.UpstreamNonce, l.CodeVerifier, l.CookieHash, l.CodeChallenge,
                   l.CodeChallengeMethod, l.Prompt, l.MaxAge, l.LoginHint, status, l.Subject, l.AuthTime, l.ExpiresAt,
                   l.ResponseMode, l.Claims, l.SessionID));
  auto list = sqldb::DecodeStringList(std::span<const std::uint8_t>(scopes));
  if (!list) return errors::Fail(errors::Wrap("invalid format for scopes", std::move(list).error()));
  r.Scopes = std::move(*list);
  // The SELECT takes the code challenge from login_request alone, and the request gets a copy so
  // that both halves of the result agree. The id is read once as well, since the join makes both
  // equal.
  r.CodeChallenge = l.CodeChallenge;
  r.CodeChallengeMethod = l.CodeChallengeMethod;
  l.ID = r.ID;
  // The status is stored as the enumerator's integer, so renumbering LoginStatus would change the
  // meaning of rows already written.
  l.Status = static_cast<LoginStatus>(status);
  return errors::Ok();
}

errors::Status Commit(sqldb::Tx& tx) {
  if (auto committed = tx.Commit(); !committed) {
    return errors::Fail(errors::Wrap("failed to commit transaction", std::move(committed).error()));
  }
  return errors::Ok();
}

}  // namespace

// Both rows take their id from `request.ID`; `login.ID` is not read. The login's status is stored
// as given, so a login need not start as pending.
errors::Status LoginRequestDB::Create(const context::Context& ctx, const model::AuthRequest& request,
                                      const LoginRequest& login) const {
  // Two inserts and no decision on a read: committed together with the
  // writes of concurrent requests, both undone when either fails.
  auto written = db_->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    if (auto inserted = authrequest::InsertAuthRequest(tx, ctx, request); !inserted) {
      return errors::Fail(errors::Wrap("failed to insert in DB", std::move(inserted).error()));
    }
    // The arguments follow the placeholders of kInsert, which skip the three code columns: after
    // AuthTime comes ExpiresAt.
    auto inserted = tx.Exec(ctx, kInsert, request.ID, login.UpstreamState, login.UpstreamNonce, login.CodeVerifier,
                            login.CookieHash, login.CodeChallenge, login.CodeChallengeMethod, login.Prompt,
                            login.MaxAge, login.LoginHint, static_cast<int>(login.Status), login.Subject,
                            login.AuthTime, login.ExpiresAt, login.ResponseMode, login.Claims, login.SessionID);
    if (!inserted) return errors::Fail(errors::Wrap("failed to insert in DB", std::move(inserted).error()));
    return errors::Ok();
  });
  if (!written) {
    return errors::Fail(
        sqldb::WrapWriteError(written.error(), "failed to start transaction", "failed to commit transaction"));
  }
  return errors::Ok();
}

// `sql` must select exactly kPendingColumns and take one parameter, `key`. Expiry is not checked,
// so a login past its expires_at is still returned until Purge deletes it.
errors::Result<Pending> LoginRequestDB::GetWhere(const context::Context& ctx, std::string_view sql,
                                                 std::string_view key) const {
  sqldb::Row row = db_->QueryRow(ctx, sql, key);
  Pending out;
  if (auto scanned = ScanPending(row, out); !scanned) {
    // Only the absence of a row becomes ErrNotFound; a scopes column that cannot be decoded is a
    // wrapped failure, not a missing login.
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("failed to get login request", std::move(scanned).error()));
  }
  return out;
}

errors::Result<Pending> LoginRequestDB::GetByID(const context::Context& ctx, const uuid::UUID& id) const {
  // The view passed on points into this local array, so it has to live until GetWhere returns.
  const auto chars = id.Chars();
  return GetWhere(ctx, kByID, std::string_view(chars.data(), chars.size()));
}

errors::Result<Pending> LoginRequestDB::GetByState(const context::Context& ctx, std::string_view state) const {
  return GetWhere(ctx, kByState, state);
}

// Of two callers making the same move to a different status, one changes the row and the other
// gets ErrWrongState. An unknown id gives the same error, as no row matches either. Subject, code
// and expiry stay as they were.
errors::Status LoginRequestDB::Transition(const context::Context& ctx, const uuid::UUID& id, LoginStatus from,
                                          LoginStatus to) const {
  // One conditional UPDATE, committed with concurrent requests' writes.
  auto written = db_->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    auto moved = tx.Exec(ctx, R"(UPDATE "login_request" SET "status" = ? WHERE "id" = ? AND "status" = ?)",
                         static_cast<int>(to), id, static_cast<int>(from));
    if (!moved) return errors::Fail(errors::Wrap("failed to update login request", std::move(moved).error()));
    if (moved->rows_affected != 1) return errors::Fail(ErrWrongState);
    return errors::Ok();
  });
  if (!written) {
    return errors::Fail(
        sqldb::WrapWriteError(written.error(), "failed to update login request", "failed to update login request"));
  }
  return errors::Ok();
}

errors::Status LoginRequestDB::SignIn(const context::Context& ctx, const uuid::UUID& id, const User& user,
                                      std::int64_t auth_time, std::string_view code_hash, std::int64_t code_expires_at,
                                      std::int64_t now) const {
  // The login's move, its code and the user in one write, committed with
  // the writes of concurrent requests (one group commit). The move is a
  // conditional UPDATE: of two callbacks racing for the login exactly one
  // changes the row; the other's write is undone alone (ErrWrongState) and
  // leaves the user as the winner stored it.
  auto written = db_->Write(ctx, [&](sqldb::Tx& tx) -> errors::Status {
    // The CASE keeps the login at least as long as its code, so that Purge cannot remove it while
    // the code may still be exchanged: with expires_at 1000 and a code valid until 1060 it becomes
    // 1060, while 1200 stays 1200. That is why code_expires_at is bound three times in a row.
    auto moved = tx.Exec(ctx,
                         R"(UPDATE "login_request" SET "status" = ?, "subject" = ?, "auth_time" = ?,)"
                         R"( "code_hash" = ?, "code_expires_at" = ?,)"
                         R"( "expires_at" = CASE WHEN "expires_at" < ? THEN ? ELSE "expires_at" END)"
                         R"( WHERE "id" = ? AND "status" = ? AND "code_hash" IS NULL)",
                         static_cast<int>(LoginStatus::kSignedIn), user.Subject, auth_time, code_hash, code_expires_at,
                         code_expires_at, code_expires_at, id, static_cast<int>(LoginStatus::kPending));
    if (!moved) return errors::Fail(errors::Wrap("failed to update login request", std::move(moved).error()));
    // Checked before the user is written. No row changes when the id is unknown, the login is not
    // pending or it already has a code.
    if (moved->rows_affected != 1) return errors::Fail(ErrWrongState);
    // One statement that both SQLite and PostgreSQL accept as an upsert.
    auto stored = tx.Exec(ctx,
                          R"(INSERT INTO "login_user" ("subject", "backend_id", "claims", "updated_at"))"
                          R"( VALUES (?, ?, ?, ?) ON CONFLICT ("subject") DO UPDATE SET)"
                          R"( "backend_id" = excluded."backend_id", "claims" = excluded."claims",)"
                          R"( "updated_at" = excluded."updated_at")",
                          user.Subject, user.BackendID, user.Claims, now);
    if (!stored) return errors::Fail(errors::Wrap("failed to store user", std::move(stored).error()));
    return errors::Ok();
  });
  if (!written) {
    return errors::Fail(
        sqldb::WrapWriteError(written.error(), "failed to start transaction", "failed to commit transaction"));
  }
  return errors::Ok();
}

// Serves a login that is signed in without a code, for instance one that Create stored with that
// status or Transition moved there. A code is never replaced: a second call finds code_hash set
// and gets ErrWrongState. As in SignIn, expires_at is raised to the code's expiry when it is
// earlier.
errors::Status LoginRequestDB::SaveCode(const context::Context& ctx, const uuid::UUID& id, std::string_view code_hash,
                                        std::int64_t expires_at) const {
  auto saved = db_->Exec(ctx,
                         R"(UPDATE "login_request" SET "code_hash" = ?, "code_expires_at" = ?,)"
                         R"( "expires_at" = CASE WHEN "expires_at" < ? THEN ? ELSE "expires_at" END)"
                         R"( WHERE "id" = ? AND "status" = ? AND "code_hash" IS NULL)",
                         code_hash, expires_at, expires_at, expires_at, id, static_cast<int>(LoginStatus::kSignedIn));
  if (!saved) return errors::Fail(errors::Wrap("failed to save code", std::move(saved).error()));
  if (saved->rows_affected != 1) return errors::Fail(ErrWrongState);
  return errors::Ok();
}

errors::Result<LoginRequestDB::FoundCode> LoginRequestDB::FindCode(const context::Context& ctx,
                                                                   std::string_view code_hash, std::int64_t now) const {
  // Only read: the code is spent where its tokens are stored
  // (TokenDB::IssueTokens), so that of two concurrent exchanges exactly one
  // commits and a failure before that commit leaves the code usable.
  FoundCode out;
  // Plain integers are enough here: SignIn and SaveCode set code_expires_at together with the
  // hash, and a row whose hash is NULL cannot match the lookup.
  std::int64_t used = 0;
  std::int64_t expires_at = 0;
  sqldb::Row found = db_->QueryRow(ctx, kByCode, code_hash);
  if (auto scanned = ScanPending(found, out.pending, used, expires_at); !scanned) {
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("failed to get login request", std::move(scanned).error()));
  }
  // Tested before the expiry, so a spent code is reported as a replay however old it is. The login
  // is returned with it, which tells the caller whose code was presented again.
  if (used != 0) {
    out.replay = true;
    return out;
  }
  // A code is still good in the second it expires: with expires_at 1000, now = 1000 passes and
  // 1001 fails.
  if (expires_at < now) return errors::Fail(ErrCodeExpired);
  return out;
}

// Reads what SignIn stored last for this subject, since each sign-in overwrites the backend and
// the claims. The row belongs to no single login, and Purge leaves it in place.
errors::Result<User> LoginRequestDB::GetUser(const context::Context& ctx, std::string_view subject) const {
  User user;
  auto scanned =
      db_->QueryRow(ctx, R"(SELECT "subject", "backend_id", "claims" FROM "login_user" WHERE "subject" = ?)", subject)
          .Scan(user.Subject, user.BackendID, user.Claims);
  if (!scanned) {
    if (errors::Is(scanned.error(), sqldb::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("failed to get user", std::move(scanned).error()));
  }
  return user;
}

// Returns the number of login rows deleted. A result equal to `limit` can mean that more expired
// logins remain for another call.
errors::Result<std::int64_t> LoginRequestDB::Purge(const context::Context& ctx, std::int64_t now, int limit) const {
  // A bounded batch per transaction keeps the write lock short, so requests
  // never wait long behind the purge.
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("failed to start transaction", std::move(tx).error()));
  // The requests must go first, because the batch is chosen from login_request. With a, b and c
  // expired and a limit of 2, both deletes take a and b; in the reverse order, logins a and b
  // would go first and the second statement would then pick c, leaving the requests of a and b
  // behind.
  auto requests = tx->Exec(ctx, kPurgeRequests, now, limit);
  if (!requests) return errors::Fail(errors::Wrap("failed to purge auth requests", std::move(requests).error()));
  auto logins = tx->Exec(ctx, kPurgeLogins, now, limit);
  if (!logins) return errors::Fail(errors::Wrap("failed to purge login requests", std::move(logins).error()));
  // Until this commit nothing is final: an early return above destroys the transaction, which
  // rolls back, so a request is never deleted without its login.
  ERR_TRY(Commit(*tx));
  return logins->rows_affected;
}

}  // namespace internal::db::login
