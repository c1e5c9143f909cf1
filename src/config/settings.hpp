#pragma once

// The table of settings: one descriptor per setting, the one place that says
// what a setting is called in the file and in the environment, how its text
// converts, which values it accepts and how it is documented. The file layer
// (AppConfig::UnmarshalJSON), the three environment passes of New and the
// settings tables of the README and the manual page (settings_docs.hpp) are
// all driven by it, so no two of them can disagree.
//
// A setting's default is the initialiser of its field in the record
// (config.hpp); the table only renders it, so the two cannot disagree either.
//
// Adding a setting: give the record its field, with the default as the
// initialiser, and add one row to the table in settings.cpp, at the place
// where the environment pass should read it (rows of one record stay
// together). The row names the kind of value (settings_kinds.hpp), the JSON
// member, the field name and tag of the environment, the help text and an
// example. Then run the config tests with HBG_UPDATE_DOCS=1 once to rewrite
// the README and manual-page tables (without it they fail, showing the diff).
//
// Thread-safety: the table is built on first use (thread-safe) and never
// changes afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/errors.hpp"

namespace config {

struct AppConfig;

// The prefix of every environment variable.
inline constexpr std::string_view kEnvironmentPrefix = "HEARTHBRAIDGATE";

// The record that holds a setting's field, which decides its environment
// names: the whole configuration (pass 1 only), the storage record (read in
// pass 1 under HEARTHBRAIDGATE_STORAGECONFIG and alone in pass 2) or its TLS
// record (also under HEARTHBRAIDGATE_STORAGECONFIG_SSL and HEARTHBRAIDGATE_SSL
// in passes 1 and 2, and alone in pass 3).
enum class Scope { kApp, kStorage, kSSL };

// The JSON type of a setting's member in the file.
enum class FileType { kString, kInteger, kBoolean, kStringList };

// Where a value comes from: a variable (always text) or the file (the
// member's JSON type; an array of strings as the span).
enum class Source { kEnvironment, kFile };
using Value = std::variant<std::string_view, std::int64_t, bool, std::span<const std::string>>;

// A bounded integer or duration that is out of its range.
inline constexpr errors::Sentinel ErrOutOfRange{"out of range"};

// An inclusive range of integers (of seconds, for a duration).
struct Bounds {
  std::int64_t min;
  std::int64_t max;
};

// What a row says about its setting; the kind of value adds the rest.
struct Names {
  std::string_view json = {};   // the member's dotted path ("server.port"); empty: not in the file
  std::string_view field = {};  // the field as environment errors name it ("Port")
  std::string_view tag = {};    // the environment tag ("SERVER_PORT"); empty: the field upper-cased, no bare name
  std::string_view help = {};   // Markdown for the settings tables: one line, no "|"
  // A valid value other than the default, in the form the table shows values
  // (the tests load it from every name and the file and expect it back).
  std::string_view example = {};
  // The tables' default when the record's value is not shown (absent, or secret).
  std::string_view default_doc = {};
  bool secret = false;  // never repeated in an error, never shown
};

struct Setting : Names {
  Scope scope = Scope::kApp;
  FileType file_type = FileType::kString;
  std::string_view type;  // the type that environment errors name ("int64")
  // The file's error names the member ("server.sock_mode: invalid ..."); the
  // crypto key's message is complete on its own.
  bool file_error_names_member = true;
  // The range a bounded integer or duration must lie in.
  std::optional<Bounds> bounds;

  // Converts and checks a value and stores it in the record. Errors are the
  // setting's own reason ("invalid socket mode ..."), without any name.
  std::function<errors::Status(const Value& value, Source source, AppConfig& cfg)> assign;
  // The record's value as text (the form `example` uses); nullopt when the
  // value is absent or secret.
  std::function<std::optional<std::string>(const AppConfig& cfg)> show;
  // Whether two records hold the same value of this setting.
  std::function<bool(const AppConfig& a, const AppConfig& b)> same;
};

// Every setting, in the order the environment reads them.
[[nodiscard]] std::span<const Setting> Settings();

// The names that set `setting`, strongest first: the prefixed name that the
// tables show, the bare tag, then the weaker names of the earlier passes.
[[nodiscard]] std::vector<std::string> VariableNames(const Setting& setting);

// The record holding `scope`'s fields, and the field under which its parent's
// environment pass reads it ("StorageConfig", "SSL"); kApp has no parent.
[[nodiscard]] Scope ParentScope(Scope scope);
[[nodiscard]] std::string_view RecordField(Scope scope);

}  // namespace config
