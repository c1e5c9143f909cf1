#pragma once

// Values passed into and read out of SQL statements.
//
// Arg is one bound parameter: NULL, an integer (bool as 1/0), a float, text
// or a blob. UUIDs are bound as their canonical 36-character text and
// timestamps as their text form ("2025-03-01 09:30:12.25+00:00"). An Arg
// holding text or a blob refers to the caller's memory, which must outlive
// the call it is passed to (the variadic Exec/Query forms guarantee that).
//
// Dest is one scan destination: a typed reference to a caller's variable.
// ColumnScanner lets a type of the caller decode a column itself.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors/errors.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace sqldb {

// The SQL NULL.
struct Null {
  friend constexpr bool operator==(Null, Null) = default;
};

using Bytes = std::vector<std::uint8_t>;

// An owned column value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<Null, std::int64_t, double, std::string, Bytes>;

class Arg {
 public:
  enum class Kind : std::uint8_t { kNull, kInteger, kFloat, kText, kBlob };

  Arg() = default;
  Arg(std::nullptr_t) {}                                       // NOLINT(google-explicit-constructor)
  Arg(Null) {}                                                 // NOLINT(google-explicit-constructor)
  Arg(bool v) : kind_(Kind::kInteger), integer_(v ? 1 : 0) {}  // NOLINT(google-explicit-constructor)
  // Signed integers and unsigned ones narrower than 64 bits (an unsigned
  // 64-bit value may not fit SQLite's INTEGER).
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && (std::is_signed_v<T> || sizeof(T) < 8)) Arg(T v)
      : kind_(Kind::kInteger), integer_(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  Arg(double v) : kind_(Kind::kFloat), real_(v) {}                        // NOLINT(google-explicit-constructor)
  Arg(std::string_view v) : kind_(Kind::kText), data_(v.data()), size_(v.size()) {}  // NOLINT
  Arg(const std::string& v) : Arg(std::string_view(v)) {}                            // NOLINT
  // A null pointer binds NULL.
  Arg(const char* v) : kind_(v == nullptr ? Kind::kNull : Kind::kText), data_(v), size_(v ? Length(v) : 0) {}  // NOLINT
  Arg(std::span<const std::uint8_t> v) : kind_(Kind::kBlob), data_(v.data()), size_(v.size()) {}               // NOLINT
  Arg(const Bytes& v) : Arg(std::span<const std::uint8_t>(v)) {}                                               // NOLINT
  Arg(const uuid::UUID& v);       // NOLINT(google-explicit-constructor)
  Arg(const timestamp::Time& v);  // NOLINT(google-explicit-constructor)
  Arg(const Value& v);            // NOLINT(google-explicit-constructor)
  // nullopt binds NULL.
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}  // NOLINT(google-explicit-constructor)

  // An Arg refers to the text of strings and blobs: temporaries would be
  // gone before the statement runs.
  Arg(std::string&&) = delete;
  Arg(sqldb::Bytes&&) = delete;
  Arg(Value&&) = delete;
  template <class T>
  Arg(std::optional<T>&&) = delete;

  Arg(const Arg& other) = default;
  Arg& operator=(const Arg& other) = default;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::int64_t Integer() const { return integer_; }
  [[nodiscard]] double Float() const { return real_; }
  // Text or blob bytes (never a null pointer, also when empty).
  [[nodiscard]] std::string_view Data() const {
    if (inline_) return std::string_view(buf_, size_);
    return data_ == nullptr ? std::string_view("", 0) : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  static std::size_t Length(const char* s) { return std::char_traits<char>::length(s); }

  Kind kind_ = Kind::kNull;
  bool inline_ = false;  // the text lives in buf_ (formatted UUID or time)
  std::int64_t integer_ = 0;
  double real_ = 0;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  char buf_[timestamp::Time::kMaxTextSize];
};

// The storage class of a column value as SQLite reports it.
enum class ColumnType : std::uint8_t { kNull, kInteger, kFloat, kText, kBlob };

// A column value as read from the current row. `bytes` (TEXT or BLOB) is
// valid only during the ScanColumn call it is passed to.
struct ColumnValue {
  ColumnType type = ColumnType::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
  // The column's declared type as written in the schema ("" for expressions).
  std::string_view declared_type;
};

// A destination that decodes a column itself. An error returned here reaches
// the caller wrapped as "sql: Scan error on column index {}, name {}: {}"
// (the index, the quoted column name, the error).
class ColumnScanner {
 public:
  [[nodiscard]] virtual errors::Status ScanColumn(const ColumnValue& value) = 0;

 protected:
  ~ColumnScanner() = default;
};

// A typed reference to a scan destination. Conversions:
//   std::string    TEXT/BLOB bytes; INTEGER/REAL as decimal text; NULL fails
//                  ("converting NULL to string is unsupported").
//   Bytes          TEXT/BLOB bytes; INTEGER/REAL as decimal text; NULL empties.
//   std::int64_t, int, double
//                  numbers (REAL into an integer only when integral), TEXT/BLOB
//                  parsed as decimal; NULL fails.
//   bool           INTEGER 1/0, text 1/0/t/f/true/false (three letter cases);
//                  NULL fails.
//   uuid::UUID     TEXT in any form uuid::Parse accepts; a 16-byte BLOB as
//                  the raw bytes, another BLOB as text; NULL or empty gives the
//                  nil UUID; "Scan: {}" around a parse error; INTEGER/REAL
//                  fail "Scan: unable to scan type int64|float64 into UUID".
//   timestamp::Time
//                  only when the column's declared type, lower-cased, is
//                  exactly date, datetime or timestamp: TEXT decoded with
//                  timestamp::Decode (zero time when nothing fits), INTEGER as
//                  seconds since 1970, or milliseconds when |v| > 10^12.
//                  Anything else fails ("converting text to timestamp is
//                  unsupported", ...).
//   Value          the raw value.
//   std::optional<T> of the above: NULL gives nullopt, else as T.
//   ColumnScanner  its ScanColumn.
class Dest {
 public:
  enum class Kind : std::uint8_t {
    kString,
    kBytes,
    kInt64,
    kInt,
    kDouble,
    kBool,
    kUUID,
    kTime,
    kValue,
    kScanner,
  };

  Dest(std::string& d) : kind_(Kind::kString), ptr_(&d) {}     // NOLINT(google-explicit-constructor)
  Dest(Bytes& d) : kind_(Kind::kBytes), ptr_(&d) {}            // NOLINT(google-explicit-constructor)
  Dest(std::int64_t& d) : kind_(Kind::kInt64), ptr_(&d) {}     // NOLINT(google-explicit-constructor)
  Dest(int& d) : kind_(Kind::kInt), ptr_(&d) {}                // NOLINT(google-explicit-constructor)
  Dest(double& d) : kind_(Kind::kDouble), ptr_(&d) {}          // NOLINT(google-explicit-constructor)
  Dest(bool& d) : kind_(Kind::kBool), ptr_(&d) {}              // NOLINT(google-explicit-constructor)
  Dest(uuid::UUID& d) : kind_(Kind::kUUID), ptr_(&d) {}        // NOLINT(google-explicit-constructor)
  Dest(timestamp::Time& d) : kind_(Kind::kTime), ptr_(&d) {}   // NOLINT(google-explicit-constructor)
  Dest(Value& d) : kind_(Kind::kValue), ptr_(&d) {}            // NOLINT(google-explicit-constructor)
  Dest(ColumnScanner& d) : kind_(Kind::kScanner), ptr_(&d) {}  // NOLINT(google-explicit-constructor)
  template <std::derived_from<ColumnScanner> T>
  Dest(T& d) : Dest(static_cast<ColumnScanner&>(d)) {}  // NOLINT(google-explicit-constructor)

  Dest(std::optional<std::string>& d) : kind_(Kind::kString), optional_(true), ptr_(&d) {}    // NOLINT
  Dest(std::optional<Bytes>& d) : kind_(Kind::kBytes), optional_(true), ptr_(&d) {}           // NOLINT
  Dest(std::optional<std::int64_t>& d) : kind_(Kind::kInt64), optional_(true), ptr_(&d) {}    // NOLINT
  Dest(std::optional<int>& d) : kind_(Kind::kInt), optional_(true), ptr_(&d) {}               // NOLINT
  Dest(std::optional<double>& d) : kind_(Kind::kDouble), optional_(true), ptr_(&d) {}         // NOLINT
  Dest(std::optional<bool>& d) : kind_(Kind::kBool), optional_(true), ptr_(&d) {}             // NOLINT
  Dest(std::optional<uuid::UUID>& d) : kind_(Kind::kUUID), optional_(true), ptr_(&d) {}       // NOLINT
  Dest(std::optional<timestamp::Time>& d) : kind_(Kind::kTime), optional_(true), ptr_(&d) {}  // NOLINT

  // Stores `value` into the destination.
  [[nodiscard]] errors::Status Assign(const ColumnValue& value) const;
  // Whether the conversion looks at ColumnValue::declared_type.
  [[nodiscard]] bool NeedsDeclaredType() const { return kind_ == Kind::kTime || kind_ == Kind::kScanner; }

 private:
  Kind kind_;
  bool optional_ = false;
  void* ptr_;
};

// Converts one column value into a destination outside of any query (the
// same rules as Scan, without the column wrapping). Useful for tests and for
// ColumnScanner implementations that delegate.
[[nodiscard]] inline errors::Status AssignColumn(const ColumnValue& value, Dest dest) { return dest.Assign(value); }

// True when the declared type, lower-cased, is exactly date, datetime or
// timestamp: the columns whose values decode into timestamp::Time.
[[nodiscard]] bool IsTimestampType(std::string_view declared_type);

}  // namespace sqldb
