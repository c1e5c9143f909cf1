#pragma once

// Loading a record from environment variables.
//
// A record is described by a list of field descriptors; each descriptor binds
// one destination (held by reference, so the record must outlive Load) to a
// variable name built from a prefix and the field's tag:
//
//   name   = upper(prefix + "_" + (tag, or the field name when there is no tag))
//   second = upper(tag), tried only for a tagged field whose name is not set
//
// A nested record is not read as one variable: its own fields are read with
// the prefix extended to the record's name. A variable set to the empty text
// counts as set. Every variable found is converted; the first conversion that
// fails stops Load with
//
//   envload: assigning <name> to <Field>: converting '<value>' to type <type>. details: <reason>
//
// where <name> is always the prefixed name, also when the value came from the
// bare tag. A field marked Secret() shows "<hidden>" in place of its value.
//
//   std::int64_t port = 5000;
//   std::string host = "0.0.0.0";
//   std::vector<envload::Field> fields = {envload::Int64("Port", "SERVER_PORT", port),
//                                         envload::Text("Host", "SERVER_HOST", host)};
//   ERR_TRY(envload::Load("APP", fields, envload::ProcessEnvironment()));
//
// Thread-safety: descriptors are plain values; Load writes the destinations
// and must not run concurrently with other users of them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace envload {

// Answers the value of a variable, or nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process (getenv). Safe to call from several threads
// as long as nothing modifies the environment meanwhile.
[[nodiscard]] Lookup ProcessEnvironment();

// A fixed set of variables, for tests and for callers that assemble their own
// environment. The map is copied into the lookup.
[[nodiscard]] Lookup FromMap(std::map<std::string, std::string> vars);

// Converts a variable's text into the field's destination; on failure returns
// the reason, which ends up after "details: " in Load's error.
using Converter = std::function<errors::Status(std::string_view value)>;

struct Field {
  std::string name;           // the field's name, as shown in errors and used when tag is empty
  std::string tag;            // empty: no tag (no second name)
  std::string type_name;      // shown in conversion errors; empty for records
  Converter convert;          // empty for records
  std::vector<Field> fields;  // the nested record's fields
  bool record = false;
  bool secret = false;  // the value is never repeated in an error

  // Marks the field's value as confidential.
  [[nodiscard]] Field Secret() && {
    secret = true;
    return std::move(*this);
  }
};

// Takes the value unchanged (an empty value empties the field). Type "string".
[[nodiscard]] Field Text(std::string name, std::string tag, std::string& dest);
// Parses the value with ParseInt64. Type "int64".
[[nodiscard]] Field Int64(std::string name, std::string tag, std::int64_t& dest);
// Hands the value to `convert`, which assigns the destination it knows.
[[nodiscard]] Field Custom(std::string name, std::string tag, std::string type_name, Converter convert);
// A nested record whose fields are read under the prefix extended by this
// field's name.
[[nodiscard]] Field Record(std::string name, std::string tag, std::vector<Field> fields);

// Reads every field in order, as described above. Returns the first
// conversion error; the fields assigned before it keep their new values.
[[nodiscard]] errors::Status Load(std::string_view prefix, std::span<const Field> fields, const Lookup& lookup);

// The reasons ParseInt64 gives.
inline constexpr errors::Sentinel ErrSyntax{"invalid syntax"};
inline constexpr errors::Sentinel ErrRange{"value out of range"};

// Parses a signed 64-bit integer literal: an optional sign, then decimal
// digits, or 0x/0X (base 16), 0o/0O or a bare leading 0 (base 8), 0b/0B
// (base 2) followed by digits of that base; single underscores may separate
// digits (and follow a base prefix). Fails with ErrSyntax or ErrRange.
[[nodiscard]] errors::Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace envload
