/*
 * Converts between database column values and C++ ones. Reading goes through Dest::Assign: it lets
 * scanners and generic values take the column first, settles NULL for optional targets, then picks
 * the conversion for the target's kind and hands the outcome to Store, which writes it through the
 * untyped target pointer or passes the error on. For binding, the Arg constructors here render
 * UUIDs and times as text and unpack a Value into the constructor for what it holds.
 */
#include "sqldb/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "strings/strings.hpp"

namespace sqldb {
namespace {

// Kind names in conversion errors.
std::string_view StorageName(ColumnType t) {
  // There is no default label, so that compilers can warn when a new enumerator is left out; the
  // return after the switch serves values outside the enumeration.
  switch (t) {
    case ColumnType::kNull:
      return "NULL";
    case ColumnType::kInteger:
      return "integer";
    case ColumnType::kFloat:
      return "real";
    case ColumnType::kText:
      return "text";
    case ColumnType::kBlob:
      return "blob";
  }
  return "value";
}

std::string_view TargetName(Dest::Kind k) {
  switch (k) {
    case Dest::Kind::kString:
      return "string";
    case Dest::Kind::kBytes:
      return "bytes";
    case Dest::Kind::kInt64:
      return "int64";
    case Dest::Kind::kInt:
      return "int";
    case Dest::Kind::kDouble:
      return "float64";
    case Dest::Kind::kBool:
      return "bool";
    case Dest::Kind::kUUID:
      return "UUID";
    case Dest::Kind::kTime:
      return "timestamp";
    case Dest::Kind::kValue:
    case Dest::Kind::kScanner:
      break;
  }
  return "value";
}

errors::Error NullUnsupported(Dest::Kind k) {
  return errors::Errorf("converting NULL to {} is unsupported", TargetName(k));
}

errors::Error Unsupported(const ColumnValue& v, Dest::Kind k) {
  return errors::Errorf("converting {} to {} is unsupported", StorageName(v.type), TargetName(k));
}

errors::Error BadText(const ColumnValue& v, Dest::Kind k, std::string_view why) {
  return errors::Errorf("converting {} {} to {}: {}", StorageName(v.type), errors::Quote(v.bytes), TargetName(k), why);
}

// For integer and real columns alone: another type would fall through to v.real. Plain {} prints a
// real with the fewest digits that read back the same, so 0.1 gives 0.1.
std::string DecimalText(const ColumnValue& v) {
  if (v.type == ColumnType::kInteger) return fmt::format("{}", v.integer);
  return fmt::format("{}", v.real);
}

errors::Result<std::int64_t> ToInt64(const ColumnValue& v, Dest::Kind k) {
  switch (v.type) {
    case ColumnType::kInteger:
      return v.integer;
    case ColumnType::kFloat:
      // Exactly representable integral values only; 2^63 itself is out.
      if (std::isfinite(v.real) && std::trunc(v.real) == v.real && v.real >= -9223372036854775808.0 &&
          v.real < 9223372036854775808.0) {
        // The range test has to come first, as the cast is undefined for a value outside int64.
        // The upper bound is exclusive because 2^63 is a double but one more than int64 holds. So
        // 3.0 gives 3, while 3.5 fails.
        return static_cast<std::int64_t>(v.real);
      }
      return errors::Fail(errors::Errorf("converting real {} to {} is unsupported", v.real, TargetName(k)));
    case ColumnType::kText:
    case ColumnType::kBlob: {
      std::string_view s = v.bytes;
      // from_chars takes no leading plus sign; without this step +42 would be invalid.
      if (s.starts_with('+')) s.remove_prefix(1);
      std::int64_t out = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec == std::errc::result_out_of_range) return errors::Fail(BadText(v, k, "value out of range"));
      // The text must be a number to its last byte: 12x stops at x and fails, as do an empty
      // string and one with white space around it.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return errors::Fail(BadText(v, k, "invalid syntax"));
      }
      return out;
    }
    case ColumnType::kNull:
      break;
  }
  return errors::Fail(NullUnsupported(k));
}

errors::Result<double> ToDouble(const ColumnValue& v) {
  switch (v.type) {
    case ColumnType::kInteger:
      // Beyond 2^53 neighbouring integers can share a double: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(v.integer);
    case ColumnType::kFloat:
      return v.real;
    case ColumnType::kText:
    case ColumnType::kBlob: {
      std::string_view s = v.bytes;
      if (s.starts_with('+')) s.remove_prefix(1);
      double out = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // 1e999 ends up here rather than as infinity, while the spelled-out inf and nan are accepted
      // by from_chars.
      if (ec == std::errc::result_out_of_range)
        return errors::Fail(BadText(v, Dest::Kind::kDouble, "value out of range"));
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return errors::Fail(BadText(v, Dest::Kind::kDouble, "invalid syntax"));
      }
      return out;
    }
    case ColumnType::kNull:
      break;
  }
  return errors::Fail(NullUnsupported(Dest::Kind::kDouble));
}

errors::Result<bool> ToBool(const ColumnValue& v) {
  switch (v.type) {
    case ColumnType::kInteger:
      // 2 is an error and does not count as true.
      if (v.integer == 0 || v.integer == 1) return v.integer == 1;
      return errors::Fail(errors::Errorf("converting integer {} to bool is unsupported", v.integer));
    case ColumnType::kText:
    case ColumnType::kBlob: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      // Compared byte for byte, so TRUE passes and tRUE does not.
      for (auto t : kTrue) {
        if (v.bytes == t) return true;
      }
      for (auto f : kFalse) {
        if (v.bytes == f) return false;
      }
      return errors::Fail(BadText(v, Dest::Kind::kBool, "invalid syntax"));
    }
    case ColumnType::kFloat:
      return errors::Fail(Unsupported(v, Dest::Kind::kBool));
    case ColumnType::kNull:
      break;
  }
  return errors::Fail(NullUnsupported(Dest::Kind::kBool));
}

errors::Result<uuid::UUID> ToUUID(const ColumnValue& v) {
  switch (v.type) {
    case ColumnType::kNull:
      // A plain UUID target thus gets the default UUID for NULL, where numbers and times fail; an
      // optional target was already reset in Assign.
      return uuid::UUID();
    case ColumnType::kInteger:
      return errors::Fail(errors::New("Scan: unable to scan type int64 into UUID"));
    case ColumnType::kFloat:
      return errors::Fail(errors::New("Scan: unable to scan type float64 into UUID"));
    case ColumnType::kBlob:
      // The length decides: a blob of exactly kSize bytes is the raw value, one of another length
      // is read as text.
      if (v.bytes.size() == uuid::UUID::kSize) {
        return uuid::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size()));
      }
      [[fallthrough]];
    case ColumnType::kText: {
      // Empty text counts as success, so an optional target ends up holding the default UUID, not
      // nullopt.
      if (v.bytes.empty()) return uuid::UUID();
      auto parsed = uuid::Parse(v.bytes);
      if (!parsed) return errors::Fail(errors::Wrapf(parsed.error(), "Scan: {}", parsed.error().Text()));
      return *parsed;
    }
  }
  return uuid::UUID();
}

errors::Result<timestamp::Time> ToTime(const ColumnValue& v) {
  if (v.type == ColumnType::kNull) return errors::Fail(NullUnsupported(Dest::Kind::kTime));
  // The column's declared type matters as well as the value: text that looks like a time still
  // fails in a column declared as text.
  if (IsTimestampType(v.declared_type)) {
    if (v.type == ColumnType::kText) return timestamp::Decode(v.bytes);
    if (v.type == ColumnType::kInteger) {
      // Thirteen digits and more would be tens of thousands of years as
      // seconds: such values are milliseconds.
      constexpr std::int64_t kMillisThreshold = 1000000000000;
      // The bounds are exclusive: 1700000000 and 1000000000000 itself are seconds, 1700000000000
      // is milliseconds.
      if (v.integer > kMillisThreshold || v.integer < -kMillisThreshold) {
        return timestamp::Time::FromUnixMillis(v.integer);
      }
      return timestamp::Time::FromUnix(v.integer);
    }
  }
  return errors::Fail(Unsupported(v, Dest::Kind::kTime));
}

std::string ToString(const ColumnValue& v) {
  if (v.type == ColumnType::kInteger || v.type == ColumnType::kFloat) return DecimalText(v);
  return std::string(v.bytes);
}

// Assign lets NULL through to here for a plain bytes target, so unlike for a string it is no
// error; the result copies v.bytes as it stands.
Bytes ToBytes(const ColumnValue& v) {
  if (v.type == ColumnType::kInteger || v.type == ColumnType::kFloat) {
    const std::string s = DecimalText(v);
    return Bytes(s.begin(), s.end());
  }
  return Bytes(v.bytes.begin(), v.bytes.end());
}

Value ToValue(const ColumnValue& v) {
  switch (v.type) {
    case ColumnType::kNull:
      break;
    case ColumnType::kInteger:
      return v.integer;
    case ColumnType::kFloat:
      return v.real;
    case ColumnType::kText:
      return std::string(v.bytes);
    case ColumnType::kBlob:
      return Bytes(v.bytes.begin(), v.bytes.end());
  }
  return Null{};
}

// Stores `r` into `*out`, or into the optional `*out` when `optional`.
template <class T>
errors::Status Store(void* out, bool optional, errors::Result<T>&& r) {
  // An error leaves *out as it was. The casts below are unchecked, so T has to be the exact type
  // behind the target pointer.
  if (!r) return errors::Fail(std::move(r).error());
  if (optional) {
    static_cast<std::optional<T>*>(out)->emplace(std::move(*r));
  } else {
    *static_cast<T*>(out) = std::move(*r);
  }
  return errors::Ok();
}

}  // namespace

bool IsTimestampType(std::string_view declared_type) {
  static constexpr std::string_view kNames[] = {"date", "datetime", "timestamp"};
  for (std::string_view name : kNames) {
    // Whole names match in either case: TIMESTAMP does, "timestamp with time zone" does not.
    if (strings::EqualFold(declared_type, name)) return true;
  }
  return false;
}

// The text lives in the Arg's own buffer, so no outside string has to outlive it. buf_ must have
// room for the full text, as memcpy checks nothing.
Arg::Arg(const uuid::UUID& v) : kind_(Kind::kText), inline_(true) {
  const auto chars = v.Chars();
  std::memcpy(buf_, chars.data(), chars.size());
  size_ = chars.size();
}

Arg::Arg(const timestamp::Time& v) : kind_(Kind::kText), inline_(true) { size_ = v.FormatTo(buf_); }

Arg::Arg(const Value& v) {
  // The alternative held selects the constructor, so binding a Value gives the same as binding its
  // content; Null becomes a default Arg.
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          *this = Arg();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          *this = Arg(std::span<const std::uint8_t>(x));
        } else {
          *this = Arg(x);
        }
      },
      v);
}

errors::Status Dest::Assign(const ColumnValue& v) const {
  // Scanners and generic values come before the NULL handling because they take NULL themselves.
  if (kind_ == Kind::kScanner) return static_cast<ColumnScanner*>(ptr_)->ScanColumn(v);
  if (kind_ == Kind::kValue) {
    *static_cast<Value*>(ptr_) = ToValue(v);
    return errors::Ok();
  }
  if (optional_ && v.type == ColumnType::kNull) {
    // ptr_ is untyped, so the kind tells which optional to reset; a kind missing here would leave
    // the old value in place and still report success.
    switch (kind_) {
      case Kind::kString:
        static_cast<std::optional<std::string>*>(ptr_)->reset();
        break;
      case Kind::kBytes:
        static_cast<std::optional<Bytes>*>(ptr_)->reset();
        break;
      case Kind::kInt64:
        static_cast<std::optional<std::int64_t>*>(ptr_)->reset();
        break;
      case Kind::kInt:
        static_cast<std::optional<int>*>(ptr_)->reset();
        break;
      case Kind::kDouble:
        static_cast<std::optional<double>*>(ptr_)->reset();
        break;
      case Kind::kBool:
        static_cast<std::optional<bool>*>(ptr_)->reset();
        break;
      case Kind::kUUID:
        static_cast<std::optional<uuid::UUID>*>(ptr_)->reset();
        break;
      case Kind::kTime:
        static_cast<std::optional<timestamp::Time>*>(ptr_)->reset();
        break;
      case Kind::kValue:
      case Kind::kScanner:
        break;
    }
    return errors::Ok();
  }
  switch (kind_) {
    case Kind::kString:
      if (v.type == ColumnType::kNull) return errors::Fail(NullUnsupported(kind_));
      return Store<std::string>(ptr_, optional_, ToString(v));
    case Kind::kBytes:
      return Store<Bytes>(ptr_, optional_, ToBytes(v));
    case Kind::kInt64:
      return Store<std::int64_t>(ptr_, optional_, ToInt64(v, kind_));
    case Kind::kInt: {
      // Read as int64, then narrowed: 3000000000 passes ToInt64 and fails the range test, where a
      // bare cast would change the number.
      auto wide = ToInt64(v, kind_);
      if (!wide) return errors::Fail(std::move(wide).error());
      if (*wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
        return errors::Fail(
            errors::Errorf("converting {} {} to int: value out of range", StorageName(v.type),
                           v.type == ColumnType::kInteger ? fmt::format("{}", *wide) : errors::Quote(v.bytes)));
      }
      return Store<int>(ptr_, optional_, static_cast<int>(*wide));
    }
    case Kind::kDouble:
      return Store<double>(ptr_, optional_, ToDouble(v));
    case Kind::kBool:
      return Store<bool>(ptr_, optional_, ToBool(v));
    case Kind::kUUID:
      return Store<uuid::UUID>(ptr_, optional_, ToUUID(v));
    case Kind::kTime:
      return Store<timestamp::Time>(ptr_, optional_, ToTime(v));
    case Kind::kValue:
    case Kind::kScanner:
      break;
  }
  return errors::Ok();
}

}  // namespace sqldb
