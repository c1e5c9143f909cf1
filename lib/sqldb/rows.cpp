/*
 * Walks the result of a query and gives back what it holds when done. A Rows owns its cursor and
 * holds either a pool to return the connection to or a share of a transaction's state. Next must
 * succeed before a scan; at the end or on an error it closes the Rows, and Err tells the two
 * apart. Row keeps the Rows or the query's error until its single scan.
 */
#include "sqldb/sqldb.hpp"

#include <utility>

#include "sqldb/internal/engine.hpp"
#include "sqldb/internal/pool.hpp"

namespace sqldb {

namespace internal {

// The result has no pool or transaction yet. The caller attaches one next; without it, closing
// would not return the connection.
Rows Ops::MakeRows(Conn& conn, std::unique_ptr<Cursor> cursor) {
  Rows rows;
  rows.conn_ = &conn;
  rows.cursor_ = std::move(cursor);
  rows.open_ = true;
  return rows;
}

}  // namespace internal

// Rows

Rows::Rows(Rows&& other) noexcept
    : pool_(std::move(other.pool_)),
      tx_(std::move(other.tx_)),
      conn_(std::exchange(other.conn_, nullptr)),
      cursor_(std::move(other.cursor_)),
      err_(std::move(other.err_)),
      open_(std::exchange(other.open_, false)),
      on_row_(std::exchange(other.on_row_, false)),
      started_(std::exchange(other.started_, false)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Gives back this object's own connection before its pointer is overwritten. The source ends
    // up not open, so its destructor does nothing.
    Close();
    pool_ = std::move(other.pool_);
    tx_ = std::move(other.tx_);
    conn_ = std::exchange(other.conn_, nullptr);
    cursor_ = std::move(other.cursor_);
    err_ = std::move(other.err_);
    open_ = std::exchange(other.open_, false);
    on_row_ = std::exchange(other.on_row_, false);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Rows::~Rows() { Close(); }

// Can be called repeatedly. err_ is kept, so Err still answers afterwards.
void Rows::Close() {
  if (!open_) return;
  open_ = false;
  on_row_ = false;
  // The cursor belongs to the connection: gone before the connection is
  // given back.
  cursor_.reset();
  if (pool_) {
    pool_->Release(conn_);
    pool_.reset();
  }
  // Dropped after the cursor, since this may be the last share of the state that holds the
  // connection.
  tx_.reset();
  conn_ = nullptr;
}

bool Rows::Next() {
  if (!open_) return false;
  started_ = true;
  on_row_ = false;
  // No cursor counts as an empty result, not as an error.
  if (cursor_ == nullptr) {
    Close();
    return false;
  }
  errors::Result<bool> stepped = cursor_->Step();
  if (stepped && *stepped) {
    on_row_ = true;
    return true;
  }
  if (!stepped) err_ = std::move(stepped).error();
  Close();
  return false;
}

errors::Status Rows::Err() const {
  if (err_) return errors::Fail(*err_);
  return errors::Ok();
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (cursor_ == nullptr) return names;
  const int n = cursor_->ColumnCount();
  for (int i = 0; i < n; ++i) names.push_back(cursor_->ColumnName(i));
  return names;
}

std::vector<std::string> Rows::ColumnTypes() const {
  std::vector<std::string> types;
  if (cursor_ == nullptr) return types;
  const int n = cursor_->ColumnCount();
  for (int i = 0; i < n; ++i) types.push_back(cursor_->ColumnDeclType(i));
  return types;
}

errors::Status Rows::ScanDests(std::span<const Dest> dests) {
  if (!on_row_) {
    // Tells a forgotten Next from a Rows that is finished or closed.
    if (open_ && !started_) return errors::Fail(errors::New("sql: Scan called without calling Next"));
    return errors::Fail(ErrRowsClosed);
  }
  const int n = cursor_->ColumnCount();
  // Checked before the loop, so a wrong count writes no destination.
  if (static_cast<std::size_t>(n) != dests.size()) {
    return errors::Fail(errors::Errorf("sql: expected {} destination arguments in Scan, not {}", n, dests.size()));
  }
  for (int i = 0; i < n; ++i) {
    const Dest& dest = dests[static_cast<std::size_t>(i)];
    const ColumnValue v = cursor_->Column(i, dest.NeedsDeclaredType());
    // Stops at the first failure; destinations before it keep their new values.
    if (auto st = dest.Assign(v); !st) {
      return errors::Fail(errors::Wrapf(st.error(), "sql: Scan error on column index {}, name {}: {}", i,
                                        errors::Quote(cursor_->ColumnName(i)), st.error().Text()));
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
  // Moved into a local so that every return below closes it; a second scan then gets
  // ErrRowsClosed.
  Rows rows = std::move(*rows_);
  rows_.reset();
  if (!rows.Next()) {
    // A failed step must not be reported as a missing row.
    if (auto st = rows.Err(); !st) return st;
    return errors::Fail(ErrNoRows);
  }
  return rows.ScanDests(dests);
  // `rows` closes here, ignoring any further rows.
}

}  // namespace sqldb
