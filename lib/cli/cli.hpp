#pragma once

// A nested-command line parser: a tree of commands, each with local flags
// (text, list of texts, boolean), an argument rule and an optional handler,
// generated help and usage text, and a built-in `help` command.
//
//   auto root = std::make_unique<cli::Command>("tool", "Short tagline", "Long text");
//   cli::Command& add = root->AddCommand(std::make_unique<cli::Command>("add <name>", "Add one"));
//   add.AddStringFlag("config", 'c', "config.json", "Path to the configuration file");
//   add.SetArgs(cli::ExactArgs(1));
//   add.SetRun([](const cli::Command& cmd, const std::vector<std::string>& args) {
//     cmd.Out() << cmd.GetString("config") << " " << args[0] << "\n";
//   });
//   return root->Execute(args, std::cout, std::cerr);
//
// Execute never ends the process: it returns the exit status (0 or 1) and
// writes help to `out`, errors and usage after an error to `err`.
//
// Thread-safety: a tree is used from one thread at a time. Execute mutates the
// flag values of the tree; handlers see them through the const Command&.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace cli {

class Command;

// A check of the positional arguments: the error message, or nullopt when
// they fit.
using ArgRule = std::function<std::optional<std::string>(const Command&, std::span<const std::string>)>;

// Runs a leaf command with its positional arguments (flags already removed).
using Handler = std::function<void(const Command&, const std::vector<std::string>&)>;

// Any number of positional arguments.
[[nodiscard]] ArgRule ArbitraryArgs();
// No positional argument: "unknown command {} for {}" with the first one and
// the command path, both quoted.
[[nodiscard]] ArgRule NoArgs();
// "accepts {} arg(s), received {}" unless exactly n.
[[nodiscard]] ArgRule ExactArgs(std::size_t n);
// "accepts at most {} arg(s), received {}" when more than n.
[[nodiscard]] ArgRule MaximumNArgs(std::size_t n);
// "requires at least {} arg(s), only received {}" when fewer than n.
[[nodiscard]] ArgRule MinimumNArgs(std::size_t n);
// "accepts between {} and {} arg(s), received {}" outside [min, max].
[[nodiscard]] ArgRule RangeArgs(std::size_t min, std::size_t max);

enum class FlagKind { kText, kTextList, kBool };

// One flag of a command: its definition and its value in the current run.
struct Flag {
  std::string name;
  char shorthand = '\0';  // '\0': no short form
  FlagKind kind = FlagKind::kText;
  std::string usage;
  bool required = false;

  std::string default_text;
  std::vector<std::string> default_list;
  bool default_bool = false;

  std::string text;
  std::vector<std::string> list;
  bool boolean = false;
  // True once the command line set the flag in this run.
  bool changed = false;
};

class Command {
 public:
  // `use` is the name followed by an optional placeholder ("remove <id>");
  // the name is `use` up to its first space.
  explicit Command(std::string use, std::string short_text = {}, std::string long_text = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  // --- Assembly (before Execute). Definition mistakes (a flag name or
  // shorthand defined twice, an unknown flag marked required, a child added
  // twice) are programming errors: they print a message and abort.

  // Takes ownership of `child` and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command& SetShort(std::string text);
  Command& SetLong(std::string text);
  // Without a rule every positional argument is accepted, except on a root
  // with children, which refuses a word that names no child.
  Command& SetArgs(ArgRule rule);
  Command& SetRun(Handler handler);

  // A text flag; " (default {})" with the quoted default is shown in the
  // usage when `default_value` is not empty.
  Command& AddStringFlag(std::string name, char shorthand, std::string default_value, std::string usage);
  // A list flag: each value is split as one record of comma-separated
  // values (double-quoted fields may hold commas); the first occurrence
  // replaces the default, later ones append.
  Command& AddStringListFlag(std::string name, char shorthand, std::vector<std::string> default_value,
                             std::string usage);
  // A boolean flag: `--name` sets true; `--name=<bool>` accepts 1, t, T,
  // TRUE, true, True, 0, f, F, FALSE, false, False.
  Command& AddBoolFlag(std::string name, char shorthand, bool default_value, std::string usage);
  // The run fails with "required flag(s) ... not set" when the flag is not given.
  Command& MarkFlagRequired(std::string_view name);

  // --- Running.

  // Runs the tree; must be called on the root. `args` excludes the program
  // name. Returns 0 after a handler finished or help was printed, 1 after a
  // parser error (already printed on `err`).
  [[nodiscard]] int Execute(std::span<const std::string> args, std::ostream& out, std::ostream& err);

  // --- Flag values of the current run, for handlers. Asking for a flag that
  // is not defined, or with the wrong kind, is a programming error (aborts).

  [[nodiscard]] const std::string& GetString(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& GetStringList(std::string_view name) const;
  [[nodiscard]] bool GetBool(std::string_view name) const;
  // True when the command line gave the flag.
  [[nodiscard]] bool Changed(std::string_view name) const;

  // The streams of the current run (std::cout / std::cerr outside a run).
  [[nodiscard]] std::ostream& Out() const;
  [[nodiscard]] std::ostream& Err() const;

  // --- Introspection and generated texts.

  [[nodiscard]] std::string Name() const;
  [[nodiscard]] const std::string& Use() const { return use_; }
  [[nodiscard]] const std::string& Short() const { return short_; }
  [[nodiscard]] const std::string& Long() const { return long_; }
  [[nodiscard]] Command* Parent() const { return parent_; }
  [[nodiscard]] const Command& Root() const;
  // Names from the root down to this command, joined by spaces.
  [[nodiscard]] std::string CommandPath() const;
  // The parent's command path, the use string and " [flags]".
  [[nodiscard]] std::string UseLine() const;
  [[nodiscard]] bool Runnable() const { return static_cast<bool>(run_); }
  // Children in name order.
  [[nodiscard]] std::vector<const Command*> Commands() const;
  // A child by exact name, or nullptr.
  [[nodiscard]] Command* FindChild(std::string_view name) const;
  // The flag by long name, or nullptr.
  [[nodiscard]] const Flag* LookupFlag(std::string_view name) const;

  // The usage block ("Usage:" ... final line break).
  [[nodiscard]] std::string UsageString() const;
  // The long (or short) text, an empty line and the usage block.
  [[nodiscard]] std::string HelpString() const;

 private:
  struct Found;
  struct Parsed;

  Command& AddFlag(Flag flag);
  const Flag& FlagOfKind(std::string_view name, FlagKind kind) const;
  const Flag* LookupShorthand(char c) const;
  Flag* MutableFlag(std::string_view name);
  Flag* MutableShorthand(char c);
  bool HasAvailableSubCommands() const;
  bool IsAvailableCommand() const;
  std::size_t NamePadding() const;
  std::string FlagUsages() const;

  // Gives the command its --help/-h flag (done when the command runs or its
  // help is shown, not before: the target search does not know it).
  void EnsureHelpFlag();
  void EnsureHelpCommand();
  // Restores every flag of the subtree to its default and drops help flags.
  void Reset();

  std::vector<std::string> StripFlags(std::span<const std::string> args) const;
  bool TakesNextToken(std::string_view s) const;
  std::vector<std::string> ArgsMinusFirst(std::span<const std::string> args, std::string_view word) const;
  Found Find(std::span<const std::string> args);
  std::optional<std::string> LegacyArgs(std::span<const std::string> words) const;
  std::string FindSuggestions(std::string_view word) const;
  Parsed ParseFlags(std::span<const std::string> args);
  std::optional<std::string> ParseLong(const std::string& token, std::span<const std::string>& rest);
  std::optional<std::string> ParseShort(const std::string& token, std::span<const std::string>& rest);
  std::optional<std::string> SetValue(Flag& flag, const std::string& value);
  std::optional<std::string> MissingRequired() const;
  int ExecuteTarget(std::span<const std::string> args);
  void RunHelp(const std::vector<std::string>& args);

  std::string use_;
  std::string short_;
  std::string long_;
  ArgRule args_;
  Handler run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  // Sorted by long name, which is the order of the "Flags:" block.
  std::map<std::string, Flag, std::less<>> flags_;
  bool help_flag_added_ = false;
  Command* help_command_ = nullptr;
  // Set on the root for the length of Execute.
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// One record of comma-separated values, as a list flag reads its value:
// fields split at commas, a field enclosed in double quotes may hold commas,
// line breaks and doubled quotes; blank leading lines are skipped and only
// the first record counts. An empty value is an empty list. The error text is
// the reason shown in "invalid argument" messages (e.g. "parse error on line
// 1, column 2: bare \" in non-quoted-field", or "EOF" for only blank lines).
[[nodiscard]] errors::Result<std::vector<std::string>> ReadCsvRecord(std::string_view value);

// The inverse of ReadCsvRecord for one record (fields quoted where needed).
[[nodiscard]] std::string WriteCsvRecord(std::span<const std::string> fields);

}  // namespace cli
