// Engine-neutral classification of database errors.

#include <optional>
#include <string>

#include "sqldb/internal/sqlstate.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb {

// Empty unless the error carries a code in the Postgres domain; that integer is the packed state,
// which is unpacked into text here.
std::optional<std::string> SQLState(const errors::Error& err) {
  const std::optional<std::int64_t> code = errors::CodeIn(err, kPostgresDomain);
  if (!code) return std::nullopt;
  return internal::DecodeSQLState(*code);
}

// SQLite has separate codes for a duplicate primary key and other unique constraints, so both
// count. An SQLite code decides alone.
bool IsUniqueViolation(const errors::Error& err) {
  if (const std::optional<int> code = ExtendedCode(err)) {
    return *code == kConstraintUnique || *code == kConstraintPrimaryKey;
  }
  return errors::CodeIn(err, kPostgresDomain) == internal::EncodeSQLState("23505");
}

bool IsForeignKeyViolation(const errors::Error& err) {
  if (const std::optional<int> code = ExtendedCode(err)) return *code == kConstraintForeignKey;
  // Without a Postgres code the optional is empty and compares unequal, giving false.
  return errors::CodeIn(err, kPostgresDomain) == internal::EncodeSQLState("23503");
}

}  // namespace sqldb
