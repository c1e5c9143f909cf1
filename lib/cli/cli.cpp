/*
 * Builds a tree of commands with flags, runs one typed line against it, and generates help and
 * usage text from the same definitions. Execute, allowed on the root only, puts flag values back
 * to their defaults, adds a help child where there are children, and lets Find walk down the tree
 * by the words that are not flags. The command it reaches parses the remaining tokens against its
 * own flags, checks them and calls its handler, which reads values through the typed getters. The
 * root holds the output streams during a run. Mistakes in the definitions abort the process;
 * mistakes in the typed line travel back as optional error texts.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "strings/strings.hpp"

namespace cli {

// Parts of one run, kept out of the header.
struct Command::Found {
  // Find sets this to the command it started from or to a descendant, so it is not null even when
  // error is set.
  Command* target = nullptr;
  // The tokens left once the command words are taken out. Flags typed before a command word are
  // still here, for the target to parse.
  std::vector<std::string> args;
  std::optional<std::string> error;
};

// Result of ParseFlags. When error is set, positional holds just the words met before the bad
// token.
struct Command::Parsed {
  std::vector<std::string> positional;
  std::optional<std::string> error;
};

namespace {

// Listed command names are padded to at least this width.
constexpr std::size_t kMinNamePadding = 11;
// Largest edit distance at which a child is suggested for a mistyped word.
constexpr std::size_t kSuggestionDistance = 2;

// For errors in the program's own definitions, not in what a user typed. Callers use the pointer
// or iterator they have just checked without another test, so this must not return.
[[noreturn]] void DefinitionError(std::string_view message) {
  // The precision argument bounds the read, because a string_view need not end in a null byte.
  std::fprintf(stderr, "cli: %.*s\n", static_cast<int>(message.size()), message.data());
  // abort does not have to flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// substr clamps the length, so an `s` shorter than the prefix compares unequal instead of reading
// past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string TrimRightSpace(std::string_view s) { return std::string(strings::TrimRight(s, " \t\n\v\f\r")); }

// Edit distance over bytes; two rows keep memory linear in the shorter side
// whatever the length of the typed word.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  // Distance is symmetric, so the shorter text can become `b`, which sets the length of both rows.
  if (a.size() < b.size()) {
    std::swap(a, b);
  }
  std::vector<std::size_t> prev(b.size() + 1);
  std::vector<std::size_t> cur(b.size() + 1);
  // Row zero: turning an empty text into the first j bytes of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) {
    prev[j] = j;
  }
  // After pass i, prev[j] is the distance between the first i bytes of `a` and the first j of `b`.
  // A swap of neighbouring letters counts as two edits: "sevre" against "serve" gives 2, still
  // within the suggestion limit.
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      if (a[i - 1] == b[j - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = std::min({prev[j], cur[j - 1], prev[j - 1]}) + 1;
      }
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into prev. With `a` empty too, no pass ran and the answer
  // is prev[0], which is 0.
  return prev[b.size()];
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// "é" counts once.
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Pads by code points rather than bytes, so names with multi-byte letters get enough spaces. Text
// already at or over the width is returned whole, not cut.
std::string RightPad(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = CodePoints(s);
  if (n < width) {
    out.append(width - n, ' ');
  }
  return out;
}

// One byte of a short-flag group as a quoted character literal ('x', '\n',
// '\x01'); bytes above 0x7f are shown as the Latin-1 character of that value.
std::string QuoteLetter(char letter) {
  // The value goes through unsigned char because plain char may be signed; the range tests and the
  // hex table index below need 0 to 255.
  constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(letter);
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {
        // C1 controls, the no-break space and the soft hyphen do not print.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        // Two-byte UTF-8 for 0xa1 to 0xff. For 0xe9 the bytes are 0xc0 | 3 = 0xc3 and 0x80 | 0x29
        // = 0xa9, which is "é".
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

// True when `word` can be shown between back quotes: valid UTF-8 without
// back quotes, byte-order marks or control characters other than tab.
bool CanBackquote(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x80) {
      if (c == '`' || c == 0x7f || (c < ' ' && c != '\t')) {
        return false;
      }
      ++i;
      continue;
    }
    // Advancing by the decoded length keeps the next step on a character boundary; an invalid
    // sequence ends the scan before its length is used.
    const strings::Rune rune = strings::DecodeRune(word, i);
    if (!rune.valid || rune.code_point == 0xFEFF) {
      return false;
    }
    i += rune.length;
  }
  return true;
}

// The words as a bracketed list, each in back quotes where it can be,
// otherwise in double quotes with escapes: [`a` `b`].
std::string QuoteWordList(std::span<const std::string> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    if (CanBackquote(words[i])) {
      out += '`';
      out += words[i];
      out += '`';
    } else {
      out += errors::Quote(words[i]);
    }
  }
  out += ']';
  return out;
}

// Accepts just these spellings: "tRue" or "yes" gives nullopt, which SetValue turns into an error
// instead of treating it as false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string KindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kText:
      return "text";
    case FlagKind::kTextList:
      return "list";
    case FlagKind::kBool:
      return "boolean";
  }
  return "unknown";
}

}  // namespace

// --- Argument rules.

ArgRule ArbitraryArgs() {
  // A rule returns nullopt to accept the arguments, or the error text to refuse them.
  // ExecuteTarget uses this one when a command has no rule of its own.
  return [](const Command&, std::span<const std::string>) -> std::optional<std::string> { return std::nullopt; };
}

ArgRule NoArgs() {
  return [](const Command& cmd, std::span<const std::string> args) -> std::optional<std::string> {
    if (!args.empty()) {
      return fmt::format("unknown command {} for {}", errors::Quote(args[0]), errors::Quote(cmd.CommandPath()));
    }
    return std::nullopt;
  };
}

ArgRule ExactArgs(std::size_t n) {
  // The limit is captured by value, since the rule is stored on a command and runs long after this
  // call has returned.
  return [n](const Command&, std::span<const std::string> args) -> std::optional<std::string> {
    if (args.size() != n) {
      return fmt::format("accepts {} arg(s), received {}", n, args.size());
    }
    return std::nullopt;
  };
}

ArgRule MaximumNArgs(std::size_t n) {
  return [n](const Command&, std::span<const std::string> args) -> std::optional<std::string> {
    if (args.size() > n) {
      return fmt::format("accepts at most {} arg(s), received {}", n, args.size());
    }
    return std::nullopt;
  };
}

ArgRule MinimumNArgs(std::size_t n) {
  return [n](const Command&, std::span<const std::string> args) -> std::optional<std::string> {
    if (args.size() < n) {
      return fmt::format("requires at least {} arg(s), only received {}", n, args.size());
    }
    return std::nullopt;
  };
}

ArgRule RangeArgs(std::size_t min, std::size_t max) {
  return [min, max](const Command&, std::span<const std::string> args) -> std::optional<std::string> {
    // Both ends are allowed: RangeArgs(1, 3) takes one, two or three arguments.
    if (args.size() < min || args.size() > max) {
      return fmt::format("accepts between {} and {} arg(s), received {}", min, max, args.size());
    }
    return std::nullopt;
  };
}

// --- Assembly.

Command::Command(std::string use, std::string short_text, std::string long_text)
    : use_(std::move(use)), short_(std::move(short_text)), long_(std::move(long_text)) {}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  if (!child) {
    DefinitionError("null child command");
  }
  if (child->parent_ != nullptr) {
    DefinitionError(fmt::format("command {} already has a parent", child->Name()));
  }
  // The parent link is a plain pointer back to the owner of the child. Root, CommandPath and the
  // stream lookup climb along it, so a parent must stay at its address once it has children.
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The reference is to the heap object, not to the vector slot, so it stays good when later
  // children make the vector grow.
  return *children_.back();
}

Command& Command::SetShort(std::string text) {
  short_ = std::move(text);
  return *this;
}

Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

Command& Command::SetArgs(ArgRule rule) {
  args_ = std::move(rule);
  return *this;
}

Command& Command::SetRun(Handler handler) {
  run_ = std::move(handler);
  return *this;
}

Command& Command::AddFlag(Flag flag) {
  if (flag.name.empty()) {
    DefinitionError(fmt::format("empty flag name on command {}", Name()));
  }
  if (flags_.contains(flag.name)) {
    DefinitionError(fmt::format("flag --{} redefined on command {}", flag.name, Name()));
  }
  // Flags without a shorthand hold '\0', so without the first test a second such flag would be
  // taken for a clash with the first.
  if (flag.shorthand != '\0' && LookupShorthand(flag.shorthand) != nullptr) {
    DefinitionError(fmt::format("shorthand -{} redefined on command {}", flag.shorthand, Name()));
  }
  // The current values start as the defaults, so the getters work before any Execute. Reset
  // repeats the same three copies.
  flag.text = flag.default_text;
  flag.list = flag.default_list;
  flag.boolean = flag.default_bool;
  // The key is copied out first because the flag, with its name inside, is moved into the map in
  // the next statement.
  std::string name = flag.name;
  flags_.emplace(std::move(name), std::move(flag));
  return *this;
}

Command& Command::AddStringFlag(std::string name, char shorthand, std::string default_value, std::string usage) {
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.kind = FlagKind::kText;
  flag.usage = std::move(usage);
  flag.default_text = std::move(default_value);
  return AddFlag(std::move(flag));
}

Command& Command::AddStringListFlag(std::string name, char shorthand, std::vector<std::string> default_value,
                                    std::string usage) {
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.kind = FlagKind::kTextList;
  flag.usage = std::move(usage);
  flag.default_list = std::move(default_value);
  return AddFlag(std::move(flag));
}

Command& Command::AddBoolFlag(std::string name, char shorthand, bool default_value, std::string usage) {
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.kind = FlagKind::kBool;
  flag.usage = std::move(usage);
  flag.default_bool = default_value;
  return AddFlag(std::move(flag));
}

// The flag has to be added first; an unknown name aborts. A default value does not satisfy the
// requirement, because MissingRequired looks at whether the flag was typed.
Command& Command::MarkFlagRequired(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    DefinitionError(fmt::format("no flag --{} to mark required on command {}", name, Name()));
  }
  it->second.required = true;
  return *this;
}

// --- Flag values.

const Flag* Command::LookupFlag(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* Command::LookupShorthand(char c) const {
  for (const auto& [name, flag] : flags_) {
    if (flag.shorthand == c) {
      return &flag;
    }
  }
  return nullptr;
}

Flag* Command::MutableFlag(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Flag* Command::MutableShorthand(char c) {
  for (auto& [name, flag] : flags_) {
    if (flag.shorthand == c) {
      return &flag;
    }
  }
  return nullptr;
}

// Shared check behind the typed getters. A wrong name or kind is a programming error and aborts.
// The getters for text and lists return references into the stored flag, so a later Execute
// changes what they show.
const Flag& Command::FlagOfKind(std::string_view name, FlagKind kind) const {
  const Flag* flag = LookupFlag(name);
  if (flag == nullptr) {
    DefinitionError(fmt::format("flag --{} is not defined on command {}", name, Name()));
  }
  if (flag->kind != kind) {
    DefinitionError(fmt::format("flag --{} of command {} is a {} flag, not a {} flag", name, Name(),
                                KindName(flag->kind), KindName(kind)));
  }
  return *flag;
}

const std::string& Command::GetString(std::string_view name) const { return FlagOfKind(name, FlagKind::kText).text; }

const std::vector<std::string>& Command::GetStringList(std::string_view name) const {
  return FlagOfKind(name, FlagKind::kTextList).list;
}

bool Command::GetBool(std::string_view name) const { return FlagOfKind(name, FlagKind::kBool).boolean; }

bool Command::Changed(std::string_view name) const {
  const Flag* flag = LookupFlag(name);
  if (flag == nullptr) {
    DefinitionError(fmt::format("flag --{} is not defined on command {}", name, Name()));
  }
  return flag->changed;
}

std::ostream& Command::Out() const {
  // A run sets the streams on the root alone, so a command at any depth finds them by climbing
  // there. Outside a run the pointers are null and the standard streams are used.
  const Command& root = Root();
  return root.out_ != nullptr ? *root.out_ : std::cout;
}

std::ostream& Command::Err() const {
  const Command& root = Root();
  return root.err_ != nullptr ? *root.err_ : std::cerr;
}

// --- Introspection.

std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) {
    c = c->parent_;
  }
  return *c;
}

// Joins the names from the root down, for example "app remote add". Only the first word of each
// use text goes in, unlike UseLine, which ends with this command's whole use text.
std::string Command::CommandPath() const {
  if (parent_ == nullptr) {
    return Name();
  }
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  // A use text that already places "[flags]" itself does not get a second one at the end.
  if (!flags_.empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// Sorted for display only: children_ keeps the order of adding, which is the order FindChild
// searches. The pointers stay owned by this command.
std::vector<const Command*> Command::Commands() const {
  std::vector<const Command*> out;
  out.reserve(children_.size());
  for (const auto& child : children_) {
    out.push_back(child.get());
  }
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) {
      return child.get();
    }
  }
  return nullptr;
}

bool Command::IsAvailableCommand() const {
  // The generated help command does not count, so it is left out of suggestions and cannot by
  // itself make its parent look as if it had subcommands. UsageString lists it by name instead.
  if (parent_ != nullptr && parent_->help_command_ == this) {
    return false;
  }
  // Calls itself through HasAvailableSubCommands over the whole subtree, so a command without a
  // handler counts as soon as some descendant can run.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

std::size_t Command::NamePadding() const {
  std::size_t longest = 0;
  if (parent_ != nullptr) {
    // All siblings are measured, this command included, so each row of a listing gets the same
    // width. A root has none and gets the minimum.
    for (const auto& sibling : parent_->children_) {
      longest = std::max(longest, sibling->Name().size());
    }
  }
  return std::max(longest, kMinNamePadding);
}

// --- Generated texts.

std::string Command::FlagUsages() const {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const auto& [name, flag] : flags_) {
    Line line;
    if (flag.shorthand != '\0') {
      line.left = fmt::format("  -{}, --{}", flag.shorthand, name);
    } else {
      // Six spaces take the place of "  -h, ", so the long names line up whether or not a flag has
      // a shorthand.
      line.left = fmt::format("      --{}", name);
    }
    switch (flag.kind) {
      case FlagKind::kText:
        line.left += " string";
        break;
      case FlagKind::kTextList:
        line.left += " strings";
        break;
      case FlagKind::kBool:
        break;
    }
    // The width is known only after each left part is built, which is why the lines are collected
    // first and joined in a second loop.
    widest = std::max(widest, line.left.size());
    line.usage = flag.usage;
    switch (flag.kind) {
      case FlagKind::kText:
        if (!flag.default_text.empty()) {
          line.usage += " (default " + errors::Quote(flag.default_text) + ")";
        }
        break;
      case FlagKind::kTextList:
        if (!flag.default_list.empty()) {
          line.usage += " (default [" + WriteCsvRecord(flag.default_list) + "])";
        }
        break;
      case FlagKind::kBool:
        if (flag.default_bool) {
          line.usage += " (default true)";
        }
        break;
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const Line& line : lines) {
    // Usage texts start three spaces after the widest left part.
    out += line.left;
    out.append(widest - line.left.size() + 3, ' ');
    out += line.usage;
    out += '\n';
  }
  return out;
}

std::string Command::UsageString() const {
  const bool has_children = HasAvailableSubCommands();
  std::string out = "Usage:";
  if (Runnable()) {
    out += "\n  " + UseLine();
  }
  if (has_children) {
    out += "\n  " + CommandPath() + " [command]";
    out += "\n\nAvailable Commands:";
    for (const Command* child : Commands()) {
      // The generated help command fails the availability test but should still be listed, hence
      // the test by name.
      if (child->IsAvailableCommand() || child->Name() == "help") {
        out += "\n  " + RightPad(child->Name(), child->NamePadding()) + " " + child->short_;
      }
    }
  }
  if (!flags_.empty()) {
    // FlagUsages ends with a newline; trimming it leaves exactly one blank line before the next
    // section.
    out += "\n\nFlags:\n" + TrimRightSpace(FlagUsages());
  }
  if (has_children) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

std::string Command::HelpString() const {
  const std::string& text = long_.empty() ? short_ : long_;
  std::string out;
  if (!text.empty()) {
    out = TrimRightSpace(text) + "\n\n";
  }
  // A command with neither a handler nor children has no usage to show, so just its description
  // comes out.
  if (Runnable() || !children_.empty()) {
    out += UsageString();
  }
  return out;
}

// --- Running.

void Command::EnsureHelpFlag() {
  // A command may define its own --help, but it must be boolean, since ExecuteTarget reads it with
  // GetBool. The early return also covers a second call in one run, as in "app help help", where
  // RunHelp lands on the help command that is already executing.
  if (const Flag* existing = LookupFlag("help"); existing != nullptr) {
    if (existing->kind != FlagKind::kBool) {
      DefinitionError(fmt::format("flag --help of command {} must be boolean", Name()));
    }
    return;
  }
  const std::string name = Name();
  // A command that uses -h for something else keeps it, and help then has only the long form.
  const char shorthand = LookupShorthand('h') == nullptr ? 'h' : '\0';
  AddBoolFlag("help", shorthand, false, "help for " + (name.empty() ? std::string("this command") : name));
  // Tells Reset that this flag was generated and may be erased, unlike one the command defined
  // itself.
  help_flag_added_ = true;
}

void Command::EnsureHelpCommand() {
  // Without children there is nothing to choose between, so "help" stays an ordinary argument. A
  // help command the program defined, or one left from an earlier run, is kept.
  if (children_.empty() || help_command_ != nullptr || FindChild("help") != nullptr) {
    return;
  }
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        "Help provides help for any command in the application.\nSimply type " +
                                            Name() + " help [path to command] for full details.");
  // The handler keeps a pointer to this command, which owns the help child, so this command must
  // not move while that child exists.
  help->SetRun([this](const Command&, const std::vector<std::string>& args) { RunHelp(args); });
  help_command_ = &AddCommand(std::move(help));
}

void Command::Reset() {
  // Find has to see the same flags on each run. If the generated flag stayed, a second run would
  // know --help as boolean and no longer skip the token after it.
  if (help_flag_added_) {
    flags_.erase("help");
    help_flag_added_ = false;
  }
  for (auto& [name, flag] : flags_) {
    flag.text = flag.default_text;
    flag.list = flag.default_list;
    flag.boolean = flag.default_bool;
    flag.changed = false;
  }
  for (auto& child : children_) {
    child->Reset();
  }
}

// While the target is searched for, whether the flag token `s` takes the
// token after it as its value: a long flag without "=" or a one-letter short
// flag, unless it is a boolean flag of this command (unknown flags take one).
bool Command::TakesNextToken(std::string_view s) const {
  if (s.find('=') != std::string_view::npos) return false;
  const Flag* flag = nullptr;
  if (StartsWith(s, "--")) {
    flag = LookupFlag(s.substr(2));
  } else if (StartsWith(s, "-") && s.size() == 2) {
    flag = LookupShorthand(s[1]);
  } else {
    return false;
  }
  // An unknown flag is assumed to take a value because it may belong to a child: in "app --out x
  // sub y", with --out defined only on sub, x must not be looked up as a command.
  return flag == nullptr || flag->kind != FlagKind::kBool;
}

// The words of `args` that may name a child: tokens starting with "-" are set
// aside, and so is the token after a flag that takes a value ("--name" without
// "=", or a lone "-n"), unless that flag is a boolean of this command. The
// scan stops at "--" and at such a flag with at most one token after it.
std::vector<std::string> Command::StripFlags(std::span<const std::string> args) const {
  std::vector<std::string> words;
  while (!args.empty()) {
    const std::string& s = args.front();
    args = args.subspan(1);
    if (s == "--") {
      break;
    }
    if (TakesNextToken(s)) {
      // A single token left is the flag's value, so no command word can follow.
      if (args.size() <= 1) {
        break;
      }
      args = args.subspan(1);
      continue;
    }
    if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// `args` without the first occurrence of `word` that is neither a flag nor a
// flag's value.
std::vector<std::string> Command::ArgsMinusFirst(std::span<const std::string> args, std::string_view word) const {
  // Skips tokens by the same test as StripFlags, so the word removed is the one StripFlags found
  // and not an equal flag value: in "--name sub sub x" the second "sub" goes.
  for (std::size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") {
      break;
    }
    if (TakesNextToken(s)) {
      ++pos;
      continue;
    }
    if (!StartsWith(s, "-") && s == word) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return {args.begin(), args.end()};
}

Command::Found Command::Find(std::span<const std::string> args) {
  Command* current = this;
  std::vector<std::string> remaining(args.begin(), args.end());
  for (;;) {
    // Recomputed at each level, because which tokens are values depends on the flags of the
    // current command.
    const std::vector<std::string> words = current->StripFlags(remaining);
    if (words.empty()) {
      break;
    }
    Command* next = current->FindChild(words.front());
    if (next == nullptr) {
      break;
    }
    // Only the command word goes. With a boolean -v on the root, "-v sub x" becomes "-v x", and
    // sub must know -v itself, since flags are not looked up in parents.
    remaining = current->ArgsMinusFirst(remaining, words.front());
    current = next;
  }
  Found found;
  found.target = current;
  if (!current->args_) {
    // Runs on the stripped words, so flags and their values are not reported as unknown commands.
    // A command with its own rule is checked later, in ExecuteTarget.
    found.error = current->LegacyArgs(current->StripFlags(remaining));
  }
  found.args = std::move(remaining);
  return found;
}

// Without an explicit rule, only a root with children checks its words: one
// that names no child is an unknown command.
std::optional<std::string> Command::LegacyArgs(std::span<const std::string> words) const {
  if (children_.empty() || parent_ != nullptr || words.empty()) {
    return std::nullopt;
  }
  return fmt::format("unknown command {} for {}{}", errors::Quote(words.front()), errors::Quote(CommandPath()),
                     FindSuggestions(words.front()));
}

std::string Command::FindSuggestions(std::string_view word) const {
  const std::string typed = strings::ToLowerAscii(word);
  std::string out;
  for (const Command* child : Commands()) {
    if (!child->IsAvailableCommand()) {
      continue;
    }
    const std::string name = strings::ToLowerAscii(child->Name());
    // The prefix test catches words that are cut short: "st" is four edits from "status" but still
    // suggests it.
    if (Levenshtein(typed, name) <= kSuggestionDistance || StartsWith(name, typed)) {
      out += "\t" + child->Name() + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

std::optional<std::string> Command::SetValue(Flag& flag, const std::string& value) {
  std::optional<std::string> reason;
  switch (flag.kind) {
    case FlagKind::kText:
      flag.text = value;
      break;
    case FlagKind::kTextList: {
      auto fields = ReadCsvRecord(value);
      if (!fields) {
        reason = fields.error().Text();
        break;
      }
      // The first use replaces the default and later ones append: with default [a], "--x=b,c
      // --x=d" ends as [b, c, d]. This relies on changed being set only after a value was
      // accepted.
      if (!flag.changed) {
        flag.list = std::move(*fields);
      } else {
        flag.list.insert(flag.list.end(), std::make_move_iterator(fields->begin()),
                         std::make_move_iterator(fields->end()));
      }
      break;
    }
    case FlagKind::kBool: {
      const std::optional<bool> parsed = ParseBool(value);
      if (!parsed) {
        // The same reason text whatever the flag, so scripts can match it.
        reason = "not a boolean: " + errors::Quote(value);
        break;
      }
      flag.boolean = *parsed;
      break;
    }
  }
  if (reason) {
    const std::string flag_name =
        flag.shorthand != '\0' ? fmt::format("-{}, --{}", flag.shorthand, flag.name) : fmt::format("--{}", flag.name);
    return fmt::format("invalid argument {} for {} flag: {}", errors::Quote(value), errors::Quote(flag_name), *reason);
  }
  flag.changed = true;
  return std::nullopt;
}

// Handles one token that starts with "--" and has more after it. When the value is the next token,
// `rest` is shortened through the reference, so the loop in ParseFlags does not see that token
// again.
std::optional<std::string> Command::ParseLong(const std::string& token, std::span<const std::string>& rest) {
  const std::string_view body = std::string_view(token).substr(2);
  if (body.empty() || body.front() == '-' || body.front() == '=') {
    return "bad flag syntax: " + token;
  }
  const std::size_t eq = body.find('=');
  // Only the first "=" splits: "--set=a=b" gives name "set" and value "a=b". Without "=", eq is
  // npos and the whole body is the name.
  const std::string_view name = body.substr(0, eq);
  Flag* found = MutableFlag(name);
  if (found == nullptr) {
    return fmt::format("unknown flag: --{}", name);
  }
  Flag& flag = *found;
  std::string value;
  if (eq != std::string_view::npos) {
    value = body.substr(eq + 1);
  } else if (flag.kind == FlagKind::kBool) {
    // A boolean flag does not take the next token, so in "--verbose false" the word "false"
    // becomes a positional argument; "--verbose=false" is the way to turn it off.
    value = "true";
  } else if (!rest.empty()) {
    value = rest.front();
    rest = rest.subspan(1);
  } else {
    return "flag needs an argument: " + token;
  }
  return SetValue(flag, value);
}

std::optional<std::string> Command::ParseShort(const std::string& token, std::span<const std::string>& rest) {
  std::string_view shorthands = std::string_view(token).substr(1);
  // Each pass handles one letter. In "-vn5", with v boolean and n text, v becomes true and leaves
  // "n5", then n takes "5". Letters before a bad one have already been set when the error returns.
  while (!shorthands.empty()) {
    const char letter = shorthands.front();
    std::string_view after = shorthands.substr(1);
    Flag* found = MutableShorthand(letter);
    if (found == nullptr) {
      // Name the whole token as typed, not just what is left of it, so that
      // "-hx" reads as the user wrote it.
      return fmt::format("unknown shorthand flag: {} in {}", QuoteLetter(letter), token);
    }
    Flag& flag = *found;
    std::string value;
    // Needs at least one byte after the "=". "-n=5" gives "5", while "-n=" on a text flag falls
    // through to the attached form and gives "=".
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      after = {};
    } else if (flag.kind == FlagKind::kBool) {
      value = "true";
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      after = {};
    } else if (!rest.empty()) {
      value = rest.front();
      rest = rest.subspan(1);
    } else {
      return fmt::format("flag needs an argument: {} in -{}", QuoteLetter(letter), shorthands);
    }
    if (auto err = SetValue(flag, value)) {
      return err;
    }
    shorthands = after;
  }
  return std::nullopt;
}

Command::Parsed Command::ParseFlags(std::span<const std::string> args) {
  Parsed parsed;
  while (!args.empty()) {
    const std::string& s = args.front();
    args = args.subspan(1);
    // An empty token and a lone "-" are plain arguments, not flags. Flags and positional words may
    // be mixed in any order.
    if (s.size() < 2 || s[0] != '-') {
      parsed.positional.push_back(s);
      continue;
    }
    std::optional<std::string> err;
    if (s[1] == '-') {
      if (s.size() == 2) {
        // "--" is dropped and all that follows is positional, even words that begin with "-".
        parsed.positional.insert(parsed.positional.end(), args.begin(), args.end());
        break;
      }
      err = ParseLong(s, args);
    } else {
      err = ParseShort(s, args);
    }
    if (err) {
      parsed.error = std::move(err);
      return parsed;
    }
  }
  return parsed;
}

std::optional<std::string> Command::MissingRequired() const {
  std::string names;
  for (const auto& [name, flag] : flags_) {
    if (flag.required && !flag.changed) {
      // The separator carries the closing and opening quotes, and the return adds the outer pair:
      // a and b come out as "a", "b".
      names += names.empty() ? name : "\", \"" + name;
    }
  }
  if (names.empty()) {
    return std::nullopt;
  }
  return "required flag(s) \"" + names + "\" not set";
}

int Command::ExecuteTarget(std::span<const std::string> args) {
  auto fail = [this](const std::string& message) {
    Err() << "Error: " << message << "\n" << UsageString() << "\n";
    return 1;
  };

  // Has to come before parsing, so that --help is known, and before GetBool, which aborts on a
  // flag that does not exist.
  EnsureHelpFlag();
  Parsed parsed = ParseFlags(args);
  if (parsed.error) {
    return fail(*parsed.error);
  }
  // Checked before the argument rule and the required flags, so --help works on an incomplete
  // line. A command without a handler shows its help and also ends with status 0.
  if (GetBool("help") || !Runnable()) {
    Out() << HelpString();
    return 0;
  }
  // One branch is a temporary, so the conditional yields a new rule object, and binding it to a
  // const reference keeps it alive to the end of the function.
  const ArgRule& rule = args_ ? args_ : ArbitraryArgs();
  if (auto err = rule(*this, parsed.positional)) {
    return fail(*err);
  }
  if (auto err = MissingRequired()) {
    return fail(*err);
  }
  try {
    run_(*this, parsed.positional);
  } catch (const std::exception& e) {
    // Handlers report failures themselves; an escaping exception is a bug,
    // but it still ends the run with a message instead of a crash.
    Err() << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

void Command::RunHelp(const std::vector<std::string>& args) {
  // Starts from the command that owns the help child, so "app help remote add" looks up "remote
  // add" from the root.
  Found found = Find(args);
  if (found.error) {
    Err() << "Unknown help topic " << QuoteWordList(args) << "\n" << UsageString();
    return;
  }
  // The topic command is not executed, so its generated --help flag is added here to appear in the
  // printed list.
  found.target->EnsureHelpFlag();
  Out() << found.target->HelpString();
}

int Command::Execute(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (parent_ != nullptr) {
    DefinitionError(fmt::format("Execute called on {}, which is not the root command", Name()));
  }
  // Clears the stream pointers on each return path, because the streams belong to the caller and
  // may be gone after the run.
  struct StreamScope {
    Command& root;
    ~StreamScope() {
      root.out_ = nullptr;
      root.err_ = nullptr;
    }
  } scope{*this};
  out_ = &out;
  err_ = &err;

  // Done at the start rather than the end, so flag values can still be read after a run, and a
  // second run does not inherit them.
  Reset();
  // Must precede Find, which otherwise would report "help" as an unknown command on the first run.
  EnsureHelpCommand();
  Found found = Find(args);
  if (found.error) {
    err << "Error: " << *found.error << "\n"
        << "Run '" << found.target->CommandPath() << " --help' for usage.\n";
    return 1;
  }
  const int status = found.target->ExecuteTarget(found.args);
  out.flush();
  err.flush();
  return status;
}

}  // namespace cli
