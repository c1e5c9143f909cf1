/*
 * Implements the conversions behind the setting kinds. A codec's parse takes a Value from either
 * layer, tells text from typed JSON values by the variant's alternative, checks the result and
 * returns it; Bind in the header then stores it, so a refused value leaves the record unchanged.
 * LogLevel fills in its descriptor by hand because it writes into an existing cell, while Key goes
 * through Parsed and adjusts the result.
 */
#include "config/settings_kinds.hpp"

#include <array>
#include <utility>

#include <fmt/ranges.h>

#include "envload/envload.hpp"
#include "strings/strings.hpp"

namespace config::kinds {

namespace {

inline constexpr errors::Sentinel ErrNulByte{"contains a NUL byte"};
// A value of another JSON type than the setting's: the file layer checks the
// type before any setting sees the value, so this marks a broken caller.
inline constexpr errors::Sentinel ErrValueType{"value of the wrong type"};

}  // namespace

errors::Result<std::string_view> TextOf(const Value& value) {
  // The view still points into the caller's text, so a result that outlives the call has to copy
  // it.
  if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
  return errors::Fail(errors::Error(ErrValueType));
}

errors::Status CheckNoNul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return errors::Fail(errors::Error(ErrNulByte));
  return errors::Ok();
}

errors::Status CheckBounds(std::int64_t value, const Bounds& bounds) {
  // Both ends are allowed: with [1, 10000], 1 and 10000 pass while 0 and 10001 fail.
  if (value >= bounds.min && value <= bounds.max) return errors::Ok();
  return errors::Fail(
      errors::Wrapf(errors::Error(ErrOutOfRange), "{} is out of range [{}, {}]", value, bounds.min, bounds.max));
}

Codec<std::int64_t> Int64Codec(std::optional<Bounds> bounds) {
  return Codec<std::int64_t>{
      .type = "int64",
      .file_type = FileType::kInteger,
      .parse = [bounds](const Value& value, Source) -> errors::Result<std::int64_t> {
        std::int64_t number = 0;
        if (const auto* text = std::get_if<std::string_view>(&value)) {
          auto parsed = envload::ParseInt64(*text);
          if (!parsed) return errors::Fail(std::move(parsed).error());
          number = *parsed;
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
          number = *integer;
        } else {
          return errors::Fail(errors::Error(ErrValueType));
        }
        // Text and JSON integers meet here, so "0x2710" and 10000 face the same limits. Malformed
        // text such as "08" has already returned its syntax error.
        if (bounds) ERR_TRY(CheckBounds(number, *bounds));
        return number;
      },
      .show = [](const std::int64_t& number) -> std::optional<std::string> { return fmt::format("{}", number); },
  };
}

Codec<bool> BoolCodec() {
  return Codec<bool>{
      .type = "bool",
      .file_type = FileType::kBoolean,
      .parse = [](const Value& value, Source) -> errors::Result<bool> {
        if (const auto* text = std::get_if<std::string_view>(&value)) return ParseBool(*text);
        if (const auto* boolean = std::get_if<bool>(&value)) return *boolean;
        return errors::Fail(errors::Error(ErrValueType));
      },
      .show = [](const bool& on) -> std::optional<std::string> { return std::string(on ? "true" : "false"); },
  };
}

Codec<std::vector<std::string>> StringListCodec(ListCheck check) {
  return Codec<std::vector<std::string>>{
      .type = "list",
      .file_type = FileType::kStringList,
      .parse = [check](const Value& value, Source) -> errors::Result<std::vector<std::string>> {
        std::vector<std::string> items;
        if (const auto* list = std::get_if<std::span<const std::string>>(&value)) {
          // Items from the file are taken as they stand, so " unix" keeps its blank and `check`
          // sees it; only the environment form is trimmed.
          items.assign(list->begin(), list->end());
        } else if (const auto* text = std::get_if<std::string_view>(&value)) {
          // The loop below adds at least one item, so blank text must skip it to give an empty
          // list instead of one empty item.
          if (!strings::Trim(*text, " \t").empty()) {
            std::string_view rest = *text;
            for (;;) {
              const std::size_t comma = rest.find(',');
              items.emplace_back(strings::Trim(rest.substr(0, comma), " \t"));
              // Leaving only after the item is added keeps the last one. "a,,b" adds "a", then ""
              // with "b" left, then "b", where no comma remains.
              if (comma == std::string_view::npos) break;
              rest.remove_prefix(comma + 1);
            }
          }
        } else {
          return errors::Fail(errors::Error(ErrValueType));
        }
        // Runs before `check`, which therefore sees only items without a NUL byte.
        for (const std::string& item : items) ERR_TRY(CheckNoNul(item));
        if (check != nullptr) ERR_TRY(check(items));
        return items;
      },
      .show = [](const std::vector<std::string>& items) -> std::optional<std::string> {
        return fmt::format("{}", fmt::join(items, ","));
      },
  };
}

std::string DurationText(std::chrono::seconds value) {
  struct Unit {
    std::int64_t seconds;
    char suffix;
  };
  // Must stay ordered from largest to smallest, since the first unit that divides the value wins:
  // 5400 fails for days and hours and gives "90m".
  static constexpr std::array<Unit, 3> kUnits = {{{24 * 3600, 'd'}, {3600, 'h'}, {60, 'm'}}};
  const std::int64_t count = value.count();
  for (const Unit& unit : kUnits) {
    // Zero is divisible by every unit and would read "0d"; excluding it gives "0s".
    if (count != 0 && count % unit.seconds == 0) return fmt::format("{}{}", count / unit.seconds, unit.suffix);
  }
  return fmt::format("{}s", count);
}

Setting LogLevel(Names names, LevelCell AppConfig::*member) {
  Setting s;
  // Assigns only the Names part of the descriptor; the remaining fields are set one by one below.
  static_cast<Names&>(s) = names;
  s.scope = Scope::kApp;
  s.file_type = FileType::kString;
  s.type = "Level";
  s.assign = [member](const Value& value, Source source, AppConfig& cfg) -> errors::Status {
    auto text = TextOf(value);
    if (!text) return errors::Fail(std::move(text).error());
    auto level = ParseLevel(*text);
    if (!level) {
      // Only the environment reports an unknown level. From the file it is stored as info and the
      // status is Ok, so loading goes on.
      if (source == Source::kEnvironment) return errors::Fail(std::move(level).error());
      level = config::Level::kInfo;
    }
    (cfg.*member).Set(*level);
    return errors::Ok();
  };
  s.show = [member](const AppConfig& cfg) -> std::optional<std::string> { return LevelName((cfg.*member).Get()); };
  // Compares the levels held at the time of the call, not the identity of the cells.
  s.same = [member](const AppConfig& a, const AppConfig& b) { return (a.*member).Get() == (b.*member).Get(); };
  return s;
}

Setting Key(Names names, std::optional<SymmetricKey> AppConfig::*member) {
  // Has to come before Parsed: Bind copies the flag into its show function, so setting it on the
  // finished descriptor would not hide the key.
  names.secret = true;
  Setting s = Parsed<AppConfig, std::optional<SymmetricKey>>(
      names, member, "32-byte key",
      [](std::string_view text) -> errors::Result<std::optional<SymmetricKey>> {
        auto key = ParseCryptoKey(text);
        if (!key) return errors::Fail(std::move(key).error());
        return std::optional<SymmetricKey>(*key);
      },
      // Never called: Bind shows no secret.
      [](const std::optional<SymmetricKey>&) { return std::string(); });
  s.file_error_names_member = false;
  return s;
}

}  // namespace config::kinds
