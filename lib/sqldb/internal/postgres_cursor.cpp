/*
 * Steps through a result that libpq has already fetched whole and turns its text-format fields
 * into typed column values. Stepping only moves a row index, so no call here waits for the server.
 * Reading a column picks the conversion by type OID, and what has no conversion, or fails to parse
 * as a number, is handed over as text. Values that must be rewritten first go through a scratch
 * string per column.
 */
#include <charconv>
#include <cstring>

#include "sqldb/internal/postgres_conn.hpp"
#include "strings/hex.hpp"

namespace sqldb::internal {
namespace {

// Type OIDs of the built-in types the cursor decodes (pg_type.dat).
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kCharOid = 18,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kOidOid = 26,
  kJsonOid = 114,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimeOid = 1083,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kNumericOid = 1700,
  kUuidOid = 2950,
  kJsonbOid = 3802,
};

// bytea's text output: "\x" and two hex digits a byte (the default), or
// the older escape format, which libpq decodes.
void DecodeBytea(std::string_view text, std::string& out) {
  // The string still holds this column's value from an earlier row.
  out.clear();
  if (text.starts_with("\\x")) {
    text.remove_prefix(2);
    out.reserve(text.size() / 2);
    // Takes two digits at a time: "\x4142" gives the bytes 0x41 and 0x42.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      const int byte = strings::HexByteValue(text[i], text[i + 1]);
      if (byte < 0) break;
      out.push_back(static_cast<char>(byte));
    }
    return;
  }
  std::size_t n = 0;
  // PQunescapeBytea reads up to a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(copy.c_str()), &n);
  if (raw == nullptr) return;
  out.assign(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
}

// timestamptz's ISO output ends in a zone offset of hours alone ("+00",
// "-05") unless it has minutes; timestamp::Decode wants "+hh:mm".
std::string_view CompleteOffset(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  if (n < 4) return text;
  // In "03:04:05+00" the third character from the end is the sign, so the text becomes
  // "03:04:05+00:00". In "+05:30" it is a colon, and in "infinity" a letter, so both stay
  // unchanged.
  const char sign = text[n - 3];
  const bool digits = text[n - 2] >= '0' && text[n - 2] <= '9' && text[n - 1] >= '0' && text[n - 1] <= '9';
  if ((sign != '+' && sign != '-') || !digits) return text;
  out.assign(text);
  out.append(":00");
  return out;
}

}  // namespace

// result_ is declared before the counts, so it is already filled when they read it; the parameter
// is empty by then.
PgCursor::PgCursor(PgResult result)
    : result_(std::move(result)),
      rows_(PQntuples(result_.get())),
      columns_(PQnfields(result_.get())),
      scratch_(static_cast<std::size_t>(columns_)) {}

errors::Result<bool> PgCursor::Step() {
  if (row_ + 1 >= rows_) {
    // Parks the index past the end, so further calls keep returning false. With two rows row_ goes
    // -1, 0, 1, 2.
    row_ = rows_;
    return false;
  }
  ++row_;
  return true;
}

// Needs a current row, so Step must have returned true last.
ColumnValue PgCursor::Column(int i, bool with_declared_type) {
  PGresult* r = result_.get();
  ColumnValue v;
  const Oid type = PQftype(r, i);
  // Set before the null check, so that a null date or timestamp still carries its declared type.
  if (with_declared_type) {
    if (type == kTimestampOid || type == kTimestamptzOid) {
      v.declared_type = "timestamp";
    } else if (type == kDateOid) {
      v.declared_type = "date";
    }
  }
  if (PQgetisnull(r, row_, i) != 0) return v;
  const std::string_view text(PQgetvalue(r, row_, i), static_cast<std::size_t>(PQgetlength(r, row_, i)));
  std::string& scratch = scratch_[static_cast<std::size_t>(i)];
  switch (type) {
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid: {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be consumed; a partial parse falls through to text.
      if (ec == std::errc() && end == text.data() + text.size()) {
        v.type = ColumnType::kInteger;
        v.integer = n;
        return v;
      }
      break;  // out of int64 (an oid is unsigned 32-bit: never)
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // "NaN" and "Infinity" parse here too, as from_chars accepts them.
      if (ec == std::errc() && end == text.data() + text.size()) {
        v.type = ColumnType::kFloat;
        v.real = d;
        return v;
      }
      break;
    }
    case kBoolOid:
      v.type = ColumnType::kInteger;
      v.integer = text == "t" ? 1 : 0;
      return v;
    case kByteaOid:
      DecodeBytea(text, scratch);
      v.type = ColumnType::kBlob;
      v.bytes = scratch;
      return v;
    case kTimestamptzOid:
      v.type = ColumnType::kText;
      v.bytes = CompleteOffset(text, scratch);
      return v;
    default:
      break;
  }
  // numeric arrives here as well, keeping all its digits instead of being rounded to a double.
  v.type = ColumnType::kText;
  v.bytes = text;
  return v;
}

std::string PgCursor::ColumnName(int i) const {
  const char* name = PQfname(result_.get(), i);
  // PQfname returns null for a column number out of range, and a std::string cannot be built from
  // null.
  return name != nullptr ? name : "";
}

std::string PgCursor::ColumnDeclType(int i) const {
  switch (PQftype(result_.get(), i)) {
    case kBoolOid:
      return "boolean";
    case kByteaOid:
      return "bytea";
    case kCharOid:
      return "char";
    case kNameOid:
      return "name";
    case kInt8Oid:
      return "bigint";
    case kInt2Oid:
      return "smallint";
    case kInt4Oid:
      return "integer";
    case kTextOid:
      return "text";
    case kOidOid:
      return "oid";
    case kJsonOid:
      return "json";
    case kFloat4Oid:
      return "real";
    case kFloat8Oid:
      return "double precision";
    case kBpcharOid:
      return "character";
    case kVarcharOid:
      return "character varying";
    case kDateOid:
      return "date";
    case kTimeOid:
      return "time";
    // Both share the name that Column gives as their declared type.
    case kTimestampOid:
    case kTimestamptzOid:
      return "timestamp";
    case kNumericOid:
      return "numeric";
    case kUuidOid:
      return "uuid";
    case kJsonbOid:
      return "jsonb";
    default:
      return "";
  }
}

}  // namespace sqldb::internal
