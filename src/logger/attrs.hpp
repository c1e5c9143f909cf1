#pragma once

// Encoding of structured attributes as JSON object members, in the two
// styles of the log lines: the console line's object ({"key": "value", "n": 3},
// a blank after each comma and colon, times in the entry time's local form)
// and the JSON line's members ("key":"value","n":3, compact, times in UTC).
// Private to the logger module.

#include <string>
#include <vector>

#include "logger/output.hpp"
#include "structlog/structlog.hpp"

namespace logger::detail {

enum class AttrStyle {
  kConsole,
  kJSON,
};

// Appends members to one string; never fails (short of memory).
class AttrEncoder {
 public:
  AttrEncoder(std::string& out, const Clock& clock, AttrStyle style) : out_(out), clock_(clock), style_(style) {}

  // Appends `attrs` as object members; `wrote` says whether a member
  // precedes them and becomes true once one is written.
  //
  // Values keep their type: booleans and numbers unquoted (NaN and the
  // infinities as the strings "NaN", "+Inf", "-Inf"), texts as JSON strings,
  // times as quoted entry times, durations as quoted text with unit, groups
  // as nested objects. A group that ends up empty is left out, a group with
  // an empty key is inlined into its parent, and an attribute with an empty
  // key and a null value is ignored. RawJSON is copied as is in the console
  // style; in the JSON style it is written compactly (so that it stays on
  // one line) when it parses as JSON, and as a JSON string otherwise.
  void Members(const std::vector<structlog::Attr>& attrs, bool& wrote);

  // ", " or ",".
  [[nodiscard]] std::string_view Separator() const;
  // ": " or ":".
  [[nodiscard]] std::string_view Colon() const;

 private:
  void Value(const structlog::Value& value);
  void Scalar(std::nullptr_t);
  void Scalar(bool v);
  void Scalar(std::int64_t v);
  void Scalar(std::uint64_t v);
  void Scalar(double v);
  void Scalar(const std::string& v);
  void Scalar(const structlog::Time& v);
  void Scalar(const structlog::Duration& v);
  void Scalar(const structlog::RawJSON& v);
  void Scalar(const structlog::Group& v);

  std::string& out_;
  const Clock& clock_;
  const AttrStyle style_;
};

// Appends `v` as JSON: a finite number as fmt writes it (shortest form that
// reads back the same), NaN and the infinities as the strings "NaN", "+Inf"
// and "-Inf", which JSON has no numbers for.
void AppendDouble(std::string& out, double v);

}  // namespace logger::detail
