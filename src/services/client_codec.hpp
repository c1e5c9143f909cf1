#pragma once

// The value encodings of the client-application store's `client` table, in
// one place for every reader and writer of that table (this store and the
// local SQL store, which reads the table directly).
//
//   redirect_uris, trusted_peers  written as a BLOB holding a compact JSON
//                                 array of strings; trusted_peers `null` for
//                                 a list that was never set. Read from a
//                                 BLOB or a TEXT value alike: a row entered
//                                 by hand (the sqlite3 shell stores a quoted
//                                 literal as TEXT) or a PostgreSQL column
//                                 declared text or json holds the same array.
//   public                        INTEGER 1 or 0
//
// A value that does not have this form fails its column's scan: a corrupted
// list is an error, never an empty list (an empty redirect-URI list would
// silently lock a client out; an empty trusted-peer list would silently
// change who is trusted).
//
// Pure values; thread-safe as long as each scanner is used by one thread.

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "sqldb/value.hpp"

namespace services::codec {

// A list for a list column. Text that is not valid UTF-8 is refused
// ("marshal: invalid UTF-8 in %q"): the JSON encoder would replace it, and a
// stored value must read back as it was written.
[[nodiscard]] errors::Result<sqldb::Bytes> MarshalList(const std::optional<std::vector<std::string>>& list);

// A list column: a BLOB or TEXT value holding a JSON array of strings, or
// `null`. Errors: "converting <storage class> to JSON list is unsupported"
// for a value that is neither (NULL, integer, real); "unmarshal: invalid
// string list: ..." for a BLOB or TEXT that is not a JSON array of strings.
class ListColumn final : public sqldb::ColumnScanner {
 public:
  [[nodiscard]] errors::Status ScanColumn(const sqldb::ColumnValue& value) override;

  // The list read; nullopt for `null`.
  [[nodiscard]] std::optional<std::vector<std::string>> Take() { return std::move(list_); }

 private:
  std::optional<std::vector<std::string>> list_;
};

// The `public` column: exactly the INTEGER 1 or 0. Errors: "converting
// integer %d to bool is unsupported", "converting <storage class> to bool is
// unsupported".
class FlagColumn final : public sqldb::ColumnScanner {
 public:
  explicit FlagColumn(bool& out) : out_(out) {}

  [[nodiscard]] errors::Status ScanColumn(const sqldb::ColumnValue& value) override;

 private:
  bool& out_;
};

}  // namespace services::codec
