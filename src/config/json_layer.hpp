#pragma once

// Decoding of the configuration file's members onto plain values, without
// building a document tree: the parser's events are applied directly, so memory
// stays proportional to the longest string and the nesting depth.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "errors/errors.hpp"

namespace config::detail {

// One member the file may set: its dotted path ("storage.ssl.mode", the
// objects it sits in named by the parts before the last dot) and its type.
struct FileMember {
  std::string_view path;
  FileType type;
};

// A member's value as the file gives it.
using FileValue = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;

// Decodes `data` onto `values`, which holds one entry per member: the last
// value the file gives the member, untouched when the file gives none or only
// null. Object keys match a member's part exactly first, otherwise ignoring
// ASCII letter case; unknown keys are ignored. A text that is not one JSON
// value fails with "<reason> at line L, column C"; a member of the wrong JSON
// type (or a number that is not an integer literal for an integer member,
// or an array holding anything but strings for a list member) fails with
// "failed to read JSON: cannot read <member>: …". A syntax error
// anywhere wins over a type error. On failure `values` is partly written.
[[nodiscard]] errors::Status DecodeFile(std::string_view data, std::span<const FileMember> members,
                                        std::vector<std::optional<FileValue>>& values);

}  // namespace config::detail
