#include "sqldb/sqldb.hpp"

#include <utility>

#include "sqldb/internal/pool.hpp"

namespace sqldb {
namespace {

ColumnValue ReadColumn(sqlite3_stmt* stmt, int i, bool with_declared_type) {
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
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      if (p != nullptr) v.bytes = std::string_view(p, static_cast<std::size_t>(n));
      break;
    }
    case SQLITE_BLOB: {
      v.type = ColumnType::kBlob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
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

}  // namespace

// Rows

Rows::Rows(Rows&& other) noexcept
    : pool_(std::move(other.pool_)),
      tx_(std::move(other.tx_)),
      conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      cancel_(std::move(other.cancel_)),
      ctx_(std::move(other.ctx_)),
      err_(std::move(other.err_)),
      open_(std::exchange(other.open_, false)),
      on_row_(std::exchange(other.on_row_, false)),
      started_(std::exchange(other.started_, false)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::move(other.pool_);
    tx_ = std::move(other.tx_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    cancel_ = std::move(other.cancel_);
    ctx_ = std::move(other.ctx_);
    err_ = std::move(other.err_);
    open_ = std::exchange(other.open_, false);
    on_row_ = std::exchange(other.on_row_, false);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Rows::~Rows() { Close(); }

void Rows::Close() {
  if (!open_) return;
  open_ = false;
  on_row_ = false;
  // The interrupt callback refers to the connection: gone before it is.
  cancel_.reset();
  internal::StmtLease lease{stmt_, entry_};
  internal::StmtCache::Release(lease);
  stmt_ = nullptr;
  entry_ = nullptr;
  if (pool_) {
    pool_->Release(conn_);
    pool_.reset();
  }
  tx_.reset();
  conn_ = nullptr;
}

bool Rows::Next() {
  if (!open_) return false;
  started_ = true;
  on_row_ = false;
  if (stmt_ == nullptr) {
    Close();
    return false;
  }
  const int rc = [this] {
    internal::StepScope stepping(*conn_);
    return sqlite3_step(stmt_);
  }();
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) {
    if ((rc & 0xFF) == SQLITE_INTERRUPT && ctx_ && ctx_->Err()) {
      err_ = *ctx_->Err();
    } else {
      err_ = internal::SQLiteError(conn_->db, rc);
    }
  }
  Close();
  return false;
}

errors::Status Rows::Err() const {
  if (err_) return errors::Fail(*err_);
  return errors::Ok();
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (stmt_ == nullptr) return names;
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names.emplace_back(name ? name : "");
  }
  return names;
}

std::vector<std::string> Rows::ColumnTypes() const {
  std::vector<std::string> types;
  if (stmt_ == nullptr) return types;
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* decl = sqlite3_column_decltype(stmt_, i);
    types.emplace_back(decl ? decl : "");
  }
  return types;
}

errors::Status Rows::ScanDests(std::span<const Dest> dests) {
  if (!on_row_) {
    if (open_ && !started_) return errors::Fail(errors::New("sql: Scan called without calling Next"));
    return errors::Fail(ErrRowsClosed);
  }
  const int n = sqlite3_column_count(stmt_);
  if (static_cast<std::size_t>(n) != dests.size()) {
    return errors::Fail(errors::Errorf("sql: expected {} destination arguments in Scan, not {}", n, dests.size()));
  }
  for (int i = 0; i < n; ++i) {
    const Dest& dest = dests[static_cast<std::size_t>(i)];
    const ColumnValue v = ReadColumn(stmt_, i, dest.NeedsDeclaredType());
    if (auto st = dest.Assign(v); !st) {
      const char* name = sqlite3_column_name(stmt_, i);
      return errors::Fail(errors::Wrapf(st.error(), "sql: Scan error on column index {}, name {}: {}", i,
                                        errors::Quote(name ? name : ""), st.error().Text()));
    }
  }
  return errors::Ok();
}

// Row

Row::Row(errors::Result<Rows> rows) {
  if (rows) {
    rows_.emplace(std::move(*rows));
  } else {
    err_ = std::move(rows).error();
  }
}

errors::Status Row::Err() const {
  if (err_) return errors::Fail(*err_);
  return errors::Ok();
}

errors::Status Row::ScanDests(std::span<const Dest> dests) {
  if (err_) return errors::Fail(*err_);
  if (!rows_) return errors::Fail(ErrRowsClosed);
  Rows rows = std::move(*rows_);
  rows_.reset();
  if (!rows.Next()) {
    if (auto st = rows.Err(); !st) return st;
    return errors::Fail(ErrNoRows);
  }
  return rows.ScanDests(dests);
  // `rows` closes here, ignoring any further rows.
}

}  // namespace sqldb
