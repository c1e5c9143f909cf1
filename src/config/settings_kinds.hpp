#pragma once

// The kinds of setting value. Each builder takes a row's names and the record
// field it sets (a member of AppConfig, or of one of the records it holds) and
// returns the finished descriptor: its JSON type, the type that environment
// errors name, and the conversion, check and storage shared by the file and
// the environment, so that a setting is validated in one place.
//
//   kinds::Int64({.json = "server.port", .field = "Port", .tag = "SERVER_PORT",
//                 .help = "Listen port (integer)", .example = "8080"}, &AppConfig::Port)

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/settings.hpp"

namespace config::kinds {

// The record that holds a field of type C, and the scope it is read in.
template <class C>
struct Part;
template <>
struct Part<AppConfig> {
  static constexpr Scope kScope = Scope::kApp;
  static AppConfig& Of(AppConfig& c) { return c; }
  static const AppConfig& Of(const AppConfig& c) { return c; }
};
template <>
struct Part<LoginConfig> {
  static constexpr Scope kScope = Scope::kApp;
  static LoginConfig& Of(AppConfig& c) { return c.Login; }
  static const LoginConfig& Of(const AppConfig& c) { return c.Login; }
};
template <>
struct Part<MetricsConfig> {
  static constexpr Scope kScope = Scope::kApp;
  static MetricsConfig& Of(AppConfig& c) { return c.Metrics; }
  static const MetricsConfig& Of(const AppConfig& c) { return c.Metrics; }
};
template <>
struct Part<StorageConfig> {
  static constexpr Scope kScope = Scope::kStorage;
  static StorageConfig& Of(AppConfig& c) { return *c.StorageConfig; }
  static const StorageConfig& Of(const AppConfig& c) { return *c.StorageConfig; }
};
template <>
struct Part<SSLStorageConfig> {
  static constexpr Scope kScope = Scope::kSSL;
  static SSLStorageConfig& Of(AppConfig& c) { return c.StorageConfig->SSL; }
  static const SSLStorageConfig& Of(const AppConfig& c) { return c.StorageConfig->SSL; }
};

// How one kind reads a value of type T and writes it as text.
template <class T>
struct Codec {
  std::string_view type;  // named by environment errors
  FileType file_type;
  std::function<errors::Result<T>(const Value& value, Source source)> parse;
  std::function<std::optional<std::string>(const T& value)> show;
};

// A descriptor storing Codec's result in `member` by assignment.
template <class C, class T>
Setting Bind(Names names, T C::*member, Codec<T> codec) {
  Setting s;
  static_cast<Names&>(s) = names;
  s.scope = Part<C>::kScope;
  s.file_type = codec.file_type;
  s.type = codec.type;
  s.assign = [member, parse = codec.parse](const Value& value, Source source, AppConfig& cfg) -> errors::Status {
    auto parsed = parse(value, source);
    if (!parsed) return errors::Fail(std::move(parsed).error());
    Part<C>::Of(cfg).*member = std::move(*parsed);
    return errors::Ok();
  };
  s.show = [member, show = codec.show, secret = names.secret](const AppConfig& cfg) -> std::optional<std::string> {
    if (secret) return std::nullopt;
    return show(Part<C>::Of(cfg).*member);
  };
  s.same = [member](const AppConfig& a, const AppConfig& b) {
    return Part<C>::Of(a).*member == Part<C>::Of(b).*member;
  };
  return s;
}

// The text of a value that is text (every environment value; the file's
// strings). The layers never hand over anything else for a string setting.
[[nodiscard]] errors::Result<std::string_view> TextOf(const Value& value);

// Refuses a NUL byte, which would silently cut the text short at every C
// interface a setting reaches (getaddrinfo, open, bind). Error: "contains a
// NUL byte".
[[nodiscard]] errors::Status CheckNoNul(std::string_view text);

using TextCheck = errors::Status (*)(std::string_view text);

// Text without a NUL byte, which `check` (when given) accepts. Type "string".
template <class C>
Setting Text(Names names, std::string C::*member, TextCheck check = nullptr) {
  return Bind(names, member,
              Codec<std::string>{
                  .type = "string",
                  .file_type = FileType::kString,
                  .parse = [check](const Value& value, Source) -> errors::Result<std::string> {
                    auto text = TextOf(value);
                    if (!text) return errors::Fail(std::move(text).error());
                    ERR_TRY(CheckNoNul(*text));
                    if (check != nullptr) ERR_TRY(check(*text));
                    return std::string(*text);
                  },
                  .show = [](const std::string& text) -> std::optional<std::string> { return text; },
              });
}

// Text that `parse` turns into a T with errors of its own (no NUL check
// first: the parser refuses what it does not know). `type` is what
// environment errors name.
template <class C, class T>
Setting Parsed(Names names, T C::*member, std::string_view type,
               std::function<errors::Result<T>(std::string_view text)> parse,
               std::function<std::string(const T& value)> show) {
  return Bind(
      names, member,
      Codec<T>{
          .type = type,
          .file_type = FileType::kString,
          .parse = [parse = std::move(parse)](const Value& value, Source) -> errors::Result<T> {
            auto text = TextOf(value);
            if (!text) return errors::Fail(std::move(text).error());
            return parse(*text);
          },
          .show = [show = std::move(show)](const T& value) -> std::optional<std::string> { return show(value); },
      });
}

// A list of texts: in the file a JSON array of strings, in the environment
// the items separated by commas, blanks around each ignored (an empty or
// blank variable is the empty list, "a,,b" has an empty item); no item may
// hold a NUL byte, and `check` (when given) must accept the whole list.
// Shown comma-separated. Type "list".
using ListCheck = errors::Status (*)(std::span<const std::string> items);
[[nodiscard]] Codec<std::vector<std::string>> StringListCodec(ListCheck check);
template <class C>
Setting StringList(Names names, std::vector<std::string> C::*member, ListCheck check = nullptr) {
  return Bind(names, member, StringListCodec(check));
}

// Fails with ErrOutOfRange, "<value> is out of range [<min>, <max>]", outside `bounds`.
[[nodiscard]] errors::Status CheckBounds(std::int64_t value, const Bounds& bounds);

// A signed 64-bit integer: in the environment the integer-literal syntax of
// envload::ParseInt64, in the file a JSON integer; within `bounds` when given.
// Type "int64".
[[nodiscard]] Codec<std::int64_t> Int64Codec(std::optional<Bounds> bounds);
template <class C>
Setting Int64(Names names, std::int64_t C::*member, std::optional<Bounds> bounds = std::nullopt) {
  Setting s = Bind(names, member, Int64Codec(bounds));
  s.bounds = bounds;
  return s;
}

// A boolean: in the environment the texts of ParseBool (login.hpp), in the
// file a JSON boolean. Type "bool".
[[nodiscard]] Codec<bool> BoolCodec();
template <class C>
Setting Bool(Names names, bool C::*member) {
  return Bind(names, member, BoolCodec());
}

// A duration in the text of ParseDuration (login.hpp), within [minimum,
// maximum]; shown in the largest unit that divides it ("1h", "90d"). Type
// "duration".
[[nodiscard]] std::string DurationText(std::chrono::seconds value);
template <class C>
Setting Duration(Names names, std::chrono::seconds C::*member, std::chrono::seconds minimum,
                 std::chrono::seconds maximum) {
  Setting s = Parsed<C, std::chrono::seconds>(
      names, member, "duration",
      [minimum, maximum](std::string_view text) { return ParseDuration(text, minimum, maximum); }, DurationText);
  s.bounds = Bounds{.min = minimum.count(), .max = maximum.count()};
  return s;
}

// The level, read into the record's level cell (never replacing the cell,
// which the logger may already hold). The environment refuses a text naming
// no level; the file takes it as info. Type "Level".
[[nodiscard]] Setting LogLevel(Names names, LevelCell AppConfig::*member);

// The provider's symmetric key (crypto_key.hpp): secret, and its file error
// is ErrInvalidCryptoKey alone. Type "32-byte key".
[[nodiscard]] Setting Key(Names names, std::optional<SymmetricKey> AppConfig::*member);

}  // namespace config::kinds
