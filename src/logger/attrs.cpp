/*
 * Turns attribute lists into JSON object members appended to a string the caller owns. Members
 * walks a list, recurses into groups and passes other values to Value, which selects a Scalar
 * overload by the variant's held type. Separators go in front of a member, steered by a flag
 * passed by reference, so nothing has to be trimmed after the last one. The style fixed at
 * construction decides the spacing, the zone of times and the handling of raw JSON.
 */
#include "logger/attrs.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <variant>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "logger/encode.hpp"

namespace logger::detail {

namespace {

bool Ignored(const structlog::Attr& attr) {
  // Both conditions are needed: a null under the key "n" is still written as null, and a non-null
  // scalar with an empty key is written under the name "".
  return attr.key.empty() && std::holds_alternative<std::nullptr_t>(attr.value);
}

}  // namespace

std::string_view AttrEncoder::Separator() const { return style_ == AttrStyle::kJSON ? "," : ", "; }

std::string_view AttrEncoder::Colon() const { return style_ == AttrStyle::kJSON ? ":" : ": "; }

void AttrEncoder::Members(const std::vector<structlog::Attr>& attrs, bool& wrote) {
  for (const auto& attr : attrs) {
    if (Ignored(attr)) continue;
    if (const auto* group = std::get_if<structlog::Group>(&attr.value)) {
      if (attr.key.empty()) {
        // Handing on the parent's own flag lets inlined members continue its comma sequence: after
        // "a": 1, an unnamed group holding b = 2 adds , "b": 2.
        Members(*group, wrote);
        continue;
      }
      // Taken before the separator, so cutting back to it removes the comma, name and brace of an
      // empty group together. The flag is left alone in that case, and the next member is
      // separated as if the group had never been there.
      const std::size_t mark = out_.size();
      if (wrote) out_ += Separator();
      AppendJSONString(out_, attr.key);
      out_ += Colon();
      out_ += '{';
      // A fresh flag, because the first member after the brace takes no comma. It stays false when
      // the group holds just ignored attributes or empty groups, so emptiness spreads outwards.
      bool inner = false;
      Members(*group, inner);
      if (!inner) {
        out_.resize(mark);
        continue;
      }
      out_ += '}';
      wrote = true;
      continue;
    }
    if (wrote) out_ += Separator();
    AppendJSONString(out_, attr.key);
    out_ += Colon();
    Value(attr.value);
    wrote = true;
  }
}

void AttrEncoder::Value(const structlog::Value& value) {
  std::visit([this](const auto& v) { Scalar(v); }, value);
}

void AttrEncoder::Scalar(std::nullptr_t) { out_ += "null"; }
void AttrEncoder::Scalar(bool v) { out_ += v ? "true" : "false"; }
void AttrEncoder::Scalar(std::int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void AttrEncoder::Scalar(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void AttrEncoder::Scalar(double v) { AppendDouble(out_, v); }
void AttrEncoder::Scalar(const std::string& v) { AppendJSONString(out_, v); }

void AttrEncoder::Scalar(const structlog::Time& v) {
  out_ += '"';
  // The zero offset makes AppendTime end in "Z". The console style asks for the offset at v
  // itself, not at the current moment.
  AppendTime(out_, v, style_ == AttrStyle::kJSON ? std::chrono::seconds(0) : clock_.UtcOffset(v));
  out_ += '"';
}

void AttrEncoder::Scalar(const structlog::Duration& v) {
  out_ += '"';
  AppendDuration(out_, v);
  out_ += '"';
}

void AttrEncoder::Scalar(const structlog::RawJSON& v) {
  if (v.json.empty()) {
    out_ += "null";
    return;
  }
  if (style_ == AttrStyle::kConsole) {
    out_ += v.json;
    return;
  }
  // A JSON line must stay one valid line whatever a producer hands over.
  boost::system::error_code ec;
  // This overload reports bad input through ec instead of throwing, which leads to the string
  // fallback below.
  const boost::json::value parsed = boost::json::parse(v.json, ec);
  if (ec) {
    AppendJSONString(out_, v.json);
    return;
  }
  // Serializing the parsed value drops the blanks and line feeds between tokens: { "x": [1, 2] }
  // becomes {"x":[1,2]}.
  out_ += boost::json::serialize(parsed);
}

void AttrEncoder::Scalar(const structlog::Group& v) {
  // Reached only for a group inside a list position; Members handles keyed ones.
  out_ += '{';
  bool wrote = false;
  Members(v, wrote);
  out_ += '}';
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // The shortest text that reads back as the same number, as fmt writes it.
    char digits[32];
    // The shortest form of a double has at most 24 characters, so 32 are enough and ec needs no
    // check. No terminator is written, hence the append by range.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, end);
  }
}

}  // namespace logger::detail
