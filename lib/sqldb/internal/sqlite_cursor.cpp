/*
 * Reads the rows of one leased prepared statement on a SQLite connection. The constructor ties the
 * context's stop token to the connection, Step advances a row at a time, and the column methods
 * read the current row. Destruction hands the statement back through StmtCache.
 */
#include <utility>

#include "sqldb/internal/sqlite_conn.hpp"

namespace sqldb::internal {

SqliteCursor::SqliteCursor(SqliteConn& conn, StmtLease lease, const context::Context& ctx)
    : conn_(conn), lease_(lease) {
  // Must precede the guard: a token already stopped fires its callback during emplace, and a later
  // store would erase that cancellation.
  conn_.cancel.store(false, std::memory_order_relaxed);
  if (std::stop_token token = ctx.StopToken(); token.stop_possible()) {
    cancel_.emplace(std::move(token), &conn_);
    ctx_ = ctx;
  }
}

SqliteCursor::~SqliteCursor() {
  // The interrupt callback refers to the connection: gone before it is.
  cancel_.reset();
  StmtCache::Release(lease_);
}

errors::Result<bool> SqliteCursor::Step() {
  const int rc = [this] {
    // Scoped to one step, so the thread's previous connection is restored between rows.
    StepScope stepping(conn_);
    return sqlite3_step(lease_.stmt);
  }();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The low byte is the primary code, so extended interrupt codes match too.
  if ((rc & 0xFF) == SQLITE_INTERRUPT && ctx_) {
    if (auto err = ctx_->Err()) return errors::Fail(*err);
  }
  return errors::Fail(SQLiteError(conn_.db, rc));
}

ColumnValue SqliteCursor::Column(int i, bool with_declared_type) {
  sqlite3_stmt* stmt = lease_.stmt;
  ColumnValue v;
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      v.type = ColumnType::kInteger;
      v.integer = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v.type = ColumnType::kFloat;
      v.real = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT: {
      v.type = ColumnType::kText;
      // Fetch the text before its length, as the call may convert the value; the view lasts only
      // until the next step or reset.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      if (p != nullptr) v.bytes = std::string_view(p, static_cast<std::size_t>(n));
      break;
    }
    case SQLITE_BLOB: {
      v.type = ColumnType::kBlob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      // A zero-length blob gives a null pointer, leaving bytes untouched; kBlob still
      // distinguishes it from NULL.
      if (p != nullptr) v.bytes = std::string_view(p, static_cast<std::size_t>(n));
      break;
    }
    default:
      break;
  }
  // Every column call takes the connection's mutex: skip the ones not needed.
  if (with_declared_type) {
    if (const char* decl = sqlite3_column_decltype(stmt, i)) v.declared_type = decl;
  }
  return v;
}

std::string SqliteCursor::ColumnName(int i) const {
  const char* name = sqlite3_column_name(lease_.stmt, i);
  return name ? name : "";
}

std::string SqliteCursor::ColumnDeclType(int i) const {
  const char* decl = sqlite3_column_decltype(lease_.stmt, i);
  return decl ? decl : "";
}

}  // namespace sqldb::internal
