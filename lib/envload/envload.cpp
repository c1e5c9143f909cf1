/*
 * Fills bound destinations from named text variables and parses integer literals. Load derives a
 * variable name for a descriptor, asks the Lookup for it and hands the text found to the
 * descriptor's converter; for a record it calls itself with the derived name as the new prefix.
 * Int64's converter goes through ParseInt64, which strips the sign and leaves the unsigned value
 * to ParseMagnitude. No state is kept between calls here: it lives in the Lookup and in the
 * destinations that converters capture.
 */
#include "envload/envload.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace envload {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes ASCII letters alone, whatever the locale. Repeating it has no effect, so a prefix
// already upper-cased by an outer Load passes through unchanged.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Underscores are digit separators only: each one must sit between two digits,
// a base prefix counting as a digit. `text` is the whole literal.
bool UnderscoresOk(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is why "0x_1f" passes while "_1" fails on the '^' start
    // state.
    saw = '0';
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // A second underscore in a row finds saw at '_' and fails here: "1__0" stops at its third
      // character.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // Catches a trailing underscore, as in "1_" or "0x_".
  return saw != '_';
}

// Magnitude of an unsigned literal (no sign), with the same rules as ParseInt64.
errors::Result<std::uint64_t> ParseMagnitude(std::string_view text, std::string_view whole) {
  if (text.empty()) return errors::Fail(ErrSyntax);
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone therefore drops to the bare-zero
    // case, where 'x' is no octal digit and gives ErrSyntax.
    if (text.size() >= 3 && Lower(text[1]) == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (text.size() >= 3 && Lower(text[1]) == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (text.size() >= 3 && Lower(text[1]) == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      // Dropping the zero leaves nothing of a plain "0"; the loop then does not run and the value
      // stays 0.
      base = 8, text.remove_prefix(1);
    }
  }
  std::uint64_t value = 0;
  bool underscores = false;
  for (const char c : text) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10..35 in every base and the test against base below sorts them out: 'e' is
      // 14, so "1e3" fails in base 10 but "0x1e3" is valid.
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return errors::Fail(ErrSyntax);
    }
    if (digit >= base) return errors::Fail(ErrSyntax);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with
    // value 1844674407370955161, digit 5 gives exactly the maximum and passes; digit 6 lowers the
    // quotient to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return errors::Fail(ErrRange);
    value = value * base + digit;
  }
  // Needs the whole literal, not the stripped text: for "0_7" the remaining "_7" would look like a
  // leading underscore.
  if (underscores && !UnderscoresOk(whole)) return errors::Fail(ErrSyntax);
  return value;
}

std::string VariableName(std::string_view prefix, const Field& field) {
  std::string key = field.tag.empty() ? field.name : field.tag;
  if (prefix.empty()) return Upper(std::move(key));
  return Upper(fmt::format("{}_{}", prefix, key));
}

}  // namespace

Lookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copies the text, so the result does not depend on getenv's storage after a later change to
    // the environment.
    return std::string(value);
  };
}

Lookup FromMap(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Field Text(std::string name, std::string tag, std::string& dest) {
  return Field{.name = std::move(name),
               .tag = std::move(tag),
               .type_name = "string",
               .convert =
                   [&dest](std::string_view value) {
                     dest.assign(value);
                     return errors::Ok();
                   },
               .fields = {}};
}

Field Int64(std::string name, std::string tag, std::int64_t& dest) {
  return Field{.name = std::move(name),
               .tag = std::move(tag),
               .type_name = "int64",
               .convert = [&dest](std::string_view value) -> errors::Status {
                 auto parsed = ParseInt64(value);
                 // Returns before the assignment, so a value that fails to parse leaves dest as it
                 // was.
                 if (!parsed) return errors::Fail(std::move(parsed).error());
                 dest = *parsed;
                 return errors::Ok();
               },
               .fields = {}};
}

Field Custom(std::string name, std::string tag, std::string type_name, Converter convert) {
  return Field{.name = std::move(name),
               .tag = std::move(tag),
               .type_name = std::move(type_name),
               .convert = std::move(convert),
               .fields = {}};
}

// The record flag, not the presence of fields, makes Load recurse; a record with no fields simply
// reads nothing.
Field Record(std::string name, std::string tag, std::vector<Field> fields) {
  return Field{.name = std::move(name),
               .tag = std::move(tag),
               .type_name = {},
               .convert = {},
               .fields = std::move(fields),
               .record = true};
}

errors::Status Load(std::string_view prefix, std::span<const Field> fields, const Lookup& lookup) {
  for (const Field& field : fields) {
    std::string name = VariableName(prefix, field);
    if (field.record) {
      // Prefix "app" and an untagged "Inner" give "APP_INNER", so a field tagged SSL_MODE is read
      // as "APP_INNER_SSL_MODE" and then as plain "SSL_MODE". An inner error already carries the
      // full name and is passed up without further wrapping.
      ERR_TRY(Load(name, field.fields, lookup));
      continue;
    }
    std::optional<std::string> value = lookup(name);
    // Tests presence, not content: an empty prefixed value still blocks the bare tag.
    if (!value && !field.tag.empty()) value = lookup(Upper(field.tag));
    // An unset variable is no error; the destination keeps its current value, which serves as the
    // default.
    if (!value) continue;
    if (!field.convert) continue;  // a descriptor without a destination: nothing to assign
    errors::Status converted = field.convert(*value);
    if (!converted) {
      const errors::Error& reason = converted.error();
      // Wrapf keeps the converter's error as the cause, so errors::Is still finds ErrSyntax or a
      // custom sentinel under the new text.
      return errors::Fail(errors::Wrapf(reason, "envload: assigning {} to {}: converting '{}' to type {}. details: {}",
                                        name, field.name, field.secret ? std::string_view("<hidden>") : *value,
                                        field.type_name, reason.Text()));
    }
  }
  return errors::Ok();
}

errors::Result<std::int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return errors::Fail(ErrSyntax);
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(digits, text);
  if (!magnitude) return errors::Fail(std::move(magnitude).error());
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > kLimit) return errors::Fail(ErrRange);
    return static_cast<std::int64_t>(*magnitude);
  }
  // The negative side reaches one further than the positive: magnitude 9223372036854775808 is
  // valid only after a minus sign.
  if (*magnitude > kLimit + 1) return errors::Fail(ErrRange);
  // Returned directly because 2^63 has no positive int64 form that could be negated.
  if (*magnitude == kLimit + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace envload
