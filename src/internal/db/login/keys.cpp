#include "internal/db/login/keys.hpp"

#include <utility>

#include "internal/db/sql_text.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::db::login {
namespace {

using detail::Join;

constexpr char kColumns[] =
    R"("id", "algorithm", "public_jwk", "private_key", "created_at", "retired_at", "published_until")";

// Current keys (retired_at NULL) sort before retired ones on both engines
// through the CASE, which avoids relying on where each puts NULLs.
constexpr auto kList = Join("SELECT ", kColumns, R"( FROM "login_signing_key")",
                            R"( ORDER BY CASE WHEN "retired_at" IS NULL THEN 0 ELSE 1 END,)",
                            R"( "retired_at" DESC, "created_at" DESC, "id")");

constexpr auto kInsert = Join(R"(INSERT INTO "login_signing_key" ()", kColumns, ") VALUES (?, ?, ?, ?, ?, ?, ?)");

// One statement, so that checking for a current key and inserting cannot be
// separated. The casts give PostgreSQL the types of the selected parameters.
constexpr auto kInsertFirst =
    Join(R"(INSERT INTO "login_signing_key" ()", kColumns, ")",
         R"( SELECT CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS BIGINT), NULL, NULL)",
         R"( WHERE NOT EXISTS (SELECT 1 FROM "login_signing_key" WHERE "retired_at" IS NULL))",
         // Two instances inserting at once on PostgreSQL both see no current
         // key; its partial unique index on the current key makes the later
         // insert a conflict, skipped here (0 rows: another key is current).
         R"( ON CONFLICT DO NOTHING)");

constexpr char kRetire[] = R"(UPDATE "login_signing_key" SET "retired_at" = ?, "published_until" = ?)"
                           R"( WHERE "id" = ? AND "retired_at" IS NULL)";

constexpr char kDeleteExpired[] =
    R"(DELETE FROM "login_signing_key" WHERE "retired_at" IS NOT NULL AND "published_until" <= ?)";

// The statements shared by the handle-level operations and Rotate's
// transaction (sqldb::DB and sqldb::Tx have the same Exec).
template <class Executor>
errors::Result<bool> ExecInsertFirst(Executor& on, const context::Context& ctx, const SigningKeyRow& key) {
  auto inserted = on.Exec(ctx, kInsertFirst, key.ID, key.Algorithm, key.PublicJWK, key.PrivateKey, key.CreatedAt);
  if (!inserted) return errors::Fail(errors::Wrap("failed to insert signing key", std::move(inserted).error()));
  return inserted->rows_affected == 1;
}

template <class Executor>
errors::Status ExecRetire(Executor& on, const context::Context& ctx, std::string_view id, std::int64_t retired_at,
                          std::int64_t published_until) {
  auto retired = on.Exec(ctx, kRetire, retired_at, published_until, id);
  if (!retired) return errors::Fail(errors::Wrap("failed to retire signing key", std::move(retired).error()));
  if (retired->rows_affected != 1) return errors::Fail(ErrKeyNotCurrent);
  return errors::Ok();
}

}  // namespace

errors::Result<std::vector<SigningKeyRow>> SigningKeyDB::List(const context::Context& ctx) const {
  auto rows = db_->Query(ctx, kList);
  if (!rows) return errors::Fail(errors::Wrap("failed to list signing keys", std::move(rows).error()));
  std::vector<SigningKeyRow> keys;
  while (rows->Next()) {
    SigningKeyRow& key = keys.emplace_back();
    if (auto scanned = rows->Scan(key.ID, key.Algorithm, key.PublicJWK, key.PrivateKey, key.CreatedAt, key.RetiredAt,
                                  key.PublishedUntil);
        !scanned) {
      return errors::Fail(errors::Wrap("failed to list signing keys", std::move(scanned).error()));
    }
  }
  if (auto done = rows->Err(); !done) {
    return errors::Fail(errors::Wrap("failed to list signing keys", std::move(done).error()));
  }
  return keys;
}

errors::Status SigningKeyDB::Insert(const context::Context& ctx, const SigningKeyRow& key) const {
  auto inserted = db_->Exec(ctx, kInsert, key.ID, key.Algorithm, key.PublicJWK, key.PrivateKey, key.CreatedAt,
                            key.RetiredAt, key.PublishedUntil);
  if (!inserted) return errors::Fail(errors::Wrap("failed to insert signing key", std::move(inserted).error()));
  return errors::Ok();
}

errors::Result<bool> SigningKeyDB::InsertFirst(const context::Context& ctx, const SigningKeyRow& key) const {
  return ExecInsertFirst(*db_, ctx, key);
}

errors::Status SigningKeyDB::Retire(const context::Context& ctx, std::string_view id, std::int64_t retired_at,
                                    std::int64_t published_until) const {
  return ExecRetire(*db_, ctx, id, retired_at, published_until);
}

errors::Result<bool> SigningKeyDB::Rotate(const context::Context& ctx, std::string_view current_id,
                                          const SigningKeyRow& next, std::int64_t retired_at,
                                          std::int64_t published_until) const {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("failed to start transaction", std::move(tx).error()));
  // Leaving early rolls the transaction back (Tx's destructor).
  if (auto retired = ExecRetire(*tx, ctx, current_id, retired_at, published_until); !retired) {
    if (errors::Is(retired.error(), ErrKeyNotCurrent)) return false;
    return errors::Fail(std::move(retired).error());
  }
  // A second current key beside the one just retired would mean the table
  // was changed behind this protocol; refuse to add a third.
  auto inserted = ExecInsertFirst(*tx, ctx, next);
  if (!inserted) return errors::Fail(std::move(inserted).error());
  if (!*inserted) return false;
  if (auto committed = tx->Commit(); !committed) {
    return errors::Fail(errors::Wrap("failed to commit transaction", std::move(committed).error()));
  }
  return true;
}

errors::Result<std::int64_t> SigningKeyDB::DeleteExpired(const context::Context& ctx, std::int64_t now) const {
  auto deleted = db_->Exec(ctx, kDeleteExpired, now);
  if (!deleted) {
    return errors::Fail(errors::Wrap("failed to delete expired signing keys", std::move(deleted).error()));
  }
  return deleted->rows_affected;
}

}  // namespace internal::db::login
