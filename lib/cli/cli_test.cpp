/*
 * Runs whole command lines through a small command tree and compares the exact text on both
 * streams and the exit status. MakeTree builds the tree, Execute runs one argument vector against
 * string streams, and the shared handler Describe turns what it received into a single line, so a
 * case is plain data: arguments in, two strings and a status out. The expected help and usage
 * blocks are shared constants that small helpers wrap the way the parser does for help, for errors
 * after flag parsing and for unknown commands. Four parameterized groups cover dispatch, flags,
 * flag errors and the help command. The single tests after them cover reuse of a tree, handler
 * exceptions, argument rules, random input and the mistakes that abort.
 */
#include "cli/cli.hpp"

#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// Puts "|" before an item once some text has been collected, so the words "-" and "" print as
// [-|]. An empty list prints as [].
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += out.empty() ? item : "|" + item;
  }
  return "[" + out + "]";
}

// Prints what a handler saw, so cases compare one line of output.
void Describe(const cli::Command& cmd, const std::vector<std::string>& args) {
  // The path starts at the root, so the line also proves which command the search picked, as in
  // "run tool grp leaf args=[a|b]".
  std::string line = "run " + cmd.CommandPath() + " args=" + Join(args);
  // GetString aborts on a flag that is not defined, so each name is looked up first. This lets one
  // handler serve commands with different flags: serve prints only config, while leaf prints all
  // of these names.
  for (const char* name : {"config", "name", "plain"}) {
    if (cmd.LookupFlag(name) != nullptr) {
      line += fmt::format(" {}={}", name, cmd.GetString(name));
    }
  }
  // List values go through Join as well, so the default of tags prints as tags=[x|y], without the
  // commas used on the command line and in the usage text.
  for (const char* name : {"list", "tags"}) {
    if (cmd.LookupFlag(name) != nullptr) {
      line += fmt::format(" {}={}", name, Join(cmd.GetStringList(name)));
    }
  }
  // fmt writes a bool as true or false, which is the form the expected lines use.
  for (const char* name : {"verbose", "quiet", "on"}) {
    if (cmd.LookupFlag(name) != nullptr) {
      line += fmt::format(" {}={}", name, cmd.GetBool(name));
    }
  }
  // The names come out in the order of the array below, not in command line order: "-n a -cb"
  // still gives changed=[config|name]. A flag missing from the array is never reported, which is
  // why req prints changed=[] even when both alpha and beta were given. A new flag in the tree
  // must be added here before a case can see it.
  std::vector<std::string> changed;
  for (const char* name : {"config", "name", "plain", "list", "tags", "verbose", "quiet", "on"}) {
    if (cmd.LookupFlag(name) != nullptr && cmd.Changed(name)) {
      changed.emplace_back(name);
    }
  }
  cmd.Out() << line << " changed=" << Join(changed) << "\n";
}

// tool
//   grp: a-rather-long-name, exact <x>, leaf, max [x], req
//   serve, status, empty (a group without children: not listed)
std::unique_ptr<cli::Command> MakeTree() {
  // The long text ends in two line breaks on purpose. The expected help has exactly one empty line
  // between "Tool does things." and the usage block, so the cases fail if trailing line breaks are
  // not trimmed.
  auto root = std::make_unique<cli::Command>("tool", "A test tool", "Tool does things.\n\n");

  // The tree owns the group through a unique_ptr, so this reference stays valid while more
  // commands are added and root is moved out to the caller.
  auto& grp = root->AddCommand(std::make_unique<cli::Command>("grp", "Group of leaves", "Group long text."));
  // AddCommand returns the child, so the chained calls configure the leaf and not grp. At 18
  // characters this name is wider than the minimum name column and forces the group's listing to
  // widen.
  grp.AddCommand(std::make_unique<cli::Command>("a-rather-long-name", "Long name")).SetRun(Describe);
  grp.AddCommand(std::make_unique<cli::Command>("exact <x>", "Exactly one"))
      .SetArgs(cli::ExactArgs(1))
      .SetRun(Describe);
  // The use string holds a placeholder after the name. The command is found and listed as "max",
  // while its usage line shows "max [x]".
  grp.AddCommand(std::make_unique<cli::Command>("max [x]", "At most one"))
      .SetArgs(cli::MaximumNArgs(1))
      .SetRun(Describe);
  // The flags are added and marked as beta, then alpha. The expected error and usage list alpha
  // first, so the cases prove that the order comes from the names and not from the order of
  // definition.
  grp.AddCommand(std::make_unique<cli::Command>("req", "Needs flags"))
      .AddStringFlag("beta", '\0', "", "Beta")
      .AddStringFlag("alpha", 'a', "", "Alpha")
      .AddBoolFlag("verbose", 'v', false, "Verbose output")
      .MarkFlagRequired("beta")
      .MarkFlagRequired("alpha")
      .SetRun(Describe);
  // Covers each flag kind with and without a shorthand, and with defaults that the usage shows or
  // leaves out. It is added last yet listed between exact and max, which proves that children are
  // listed by name. A change to a flag here must be carried into kLeafUsage, kLeafRun and the full
  // output lines of the cases.
  grp.AddCommand(std::make_unique<cli::Command>("leaf", "Many flags", "Leaf long text."))
      .AddStringFlag("config", 'c', "config.json", "Path to config")
      .AddStringFlag("name", 'n', "", "Name")
      .AddStringFlag("plain", '\0', "", "Plain text")
      .AddStringListFlag("list", 'l', {}, "Items")
      .AddStringListFlag("tags", '\0', {"x", "y"}, "Tags")
      .AddBoolFlag("verbose", 'v', false, "Verbose output")
      .AddBoolFlag("quiet", 'q', false, "Quiet")
      .AddBoolFlag("on", '\0', true, "Enabled by default")
      .SetArgs(cli::ArbitraryArgs())
      .SetRun(Describe);

  // Has no argument rule. A child command then accepts every word, unlike the root, which refuses
  // a word that names no child.
  root->AddCommand(std::make_unique<cli::Command>("serve", "Serve things"))
      .AddStringFlag("config", 'c', "config.json", "Path to config")
      .SetRun(Describe);
  root->AddCommand(std::make_unique<cli::Command>("status", "Show status")).SetRun(Describe);
  // Has neither a handler nor children, so it is left out of the listing and of the suggestions.
  // It can still be reached by its exact name, and then shows its short text alone.
  root->AddCommand(std::make_unique<cli::Command>("empty", "Nothing inside"));
  return root;
}

// The help entry and the -h flag are not part of MakeTree; the parser adds them. The root has no
// handler, so there is no "tool [flags]" line. Names are padded to at least 11 characters plus a
// space: "status" (6) is followed by 6 spaces, which puts the descriptions at the same column for
// every entry.
constexpr std::string_view kRootUsage =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  grp         Group of leaves\n"
    "  help        Help about any command\n"
    "  serve       Serve things\n"
    "  status      Show status\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// The root's usage before the root ever ran: no help flag yet.
constexpr std::string_view kRootUsageWithoutFlags =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  grp         Group of leaves\n"
    "  help        Help about any command\n"
    "  serve       Serve things\n"
    "  status      Show status\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// The longest name has 18 characters, above the minimum of 11, so the column grows to 18 plus one
// space: "exact" (5) is followed by 14 spaces.
constexpr std::string_view kGroupUsage =
    "Usage:\n"
    "  tool grp [command]\n"
    "\n"
    "Available Commands:\n"
    "  a-rather-long-name Long name\n"
    "  exact              Exactly one\n"
    "  leaf               Many flags\n"
    "  max                At most one\n"
    "  req                Needs flags\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for grp\n"
    "\n"
    "Use \"tool grp [command] --help\" for more information about a command.\n";

// Flags are in long name order, and one without a shorthand is indented so that the long names
// line up. Defaults appear quoted for text, bracketed for lists and bare for booleans. An empty
// text, an empty list and false show no default, so only config, on and tags carry one.
constexpr std::string_view kLeafUsage =
    "Usage:\n"
    "  tool grp leaf [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --config string   Path to config (default \"config.json\")\n"
    "  -h, --help            help for leaf\n"
    "  -l, --list strings    Items\n"
    "  -n, --name string     Name\n"
    "      --on              Enabled by default (default true)\n"
    "      --plain string    Plain text\n"
    "  -q, --quiet           Quiet\n"
    "      --tags strings    Tags (default [x,y])\n"
    "  -v, --verbose         Verbose output\n";

// The usage line is the parent's path, the whole use string with its placeholder, and then
// [flags].
constexpr std::string_view kExactUsage =
    "Usage:\n"
    "  tool grp exact <x> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for exact\n";

constexpr std::string_view kMaxUsage =
    "Usage:\n"
    "  tool grp max [x] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for max\n";

// A required flag looks like any other here; the mark only shows in the error when the flag is not
// given.
constexpr std::string_view kReqUsage =
    "Usage:\n"
    "  tool grp req [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --alpha string   Alpha\n"
    "      --beta string    Beta\n"
    "  -h, --help           help for req\n"
    "  -v, --verbose        Verbose output\n";

constexpr std::string_view kServeUsage =
    "Usage:\n"
    "  tool serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --config string   Path to config (default \"config.json\")\n"
    "  -h, --help            help for serve\n";

// The text is passed without trailing line breaks. Exactly one empty line separates it from the
// usage block, which brings its own final line break.
std::string Help(std::string_view text, std::string_view usage) {
  return std::string(text) + "\n\n" + std::string(usage);
}

// The stderr of an error after flag parsing: message, usage, empty line.
std::string UsageError(std::string_view message, std::string_view usage) {
  return "Error: " + std::string(message) + "\n" + std::string(usage) + "\n";
}

// The stderr of an unknown root command.
std::string FindError(std::string_view message) {
  return "Error: " + std::string(message) + "\nRun 'tool --help' for usage.\n";
}

// One command line and everything it must produce. The arguments leave out the program name, and
// out and err are compared in full, so an empty string means that nothing may be written to that
// stream.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// GoogleTest prints a parameter with this operator. Without it a failure would show the raw bytes
// of the struct instead of the case name.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// GoogleTest makes the name part of the test name, so it may hold only letters, digits and
// underscores and must be unique within its group.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class ExecuteTest : public ::testing::TestWithParam<Case> {};

// Each case builds its own tree, so no flag value can pass from one case to the next. The three
// checks are EXPECT and not ASSERT, so a failing case reports both streams and the status
// together.
TEST_P(ExecuteTest, WritesExactOutputAndStatus) {
  const Case& c = GetParam();
  auto root = MakeTree();
  std::ostringstream out;
  std::ostringstream err;
  const int status = root->Execute(c.args, out, err);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), c.err);
  EXPECT_EQ(status, c.status);
}

// The start of the line Describe prints for leaf when no word, text flag or list flag is given. It
// stops before the booleans, so a case appends their values and the changed list. It is a
// std::string because a string_view cannot be joined to a literal with +.
const std::string kLeafRun = "run tool grp leaf args=[] config=config.json name= plain= list=[] tags=[x|y] ";

// Which command gets the line, and what wins when several things apply. The search does not know
// the flags yet: in "-v x nosuch" it skips x as the value of -v and takes nosuch as the command,
// while in "-x grp" only one token follows the flag, so the search stops and the root reports -x.
// After the search a flag error comes before help, and help before required flags and argument
// rules. Suggestions match by small distance or by prefix, ignoring case. An unknown word is an
// error on the root, but under grp it only shows the group's help.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ExecuteTest,
    ::testing::Values(
        Case{"NoArgumentsShowsRootHelp", {}, 0, Help("Tool does things.", kRootUsage), ""},
        Case{"RootLongHelpFlag", {"--help"}, 0, Help("Tool does things.", kRootUsage), ""},
        Case{"RootShortHelpFlag", {"-h"}, 0, Help("Tool does things.", kRootUsage), ""},
        Case{"DoubleDashAloneShowsRootHelp", {"--", "grp"}, 0, Help("Tool does things.", kRootUsage), ""},
        Case{"UnknownWordSuggestsByDistance",
             {"servee"},
             1,
             "",
             FindError("unknown command \"servee\" for \"tool\"\n\nDid you mean this?\n\tserve\n")},
        Case{"SuggestionIgnoresCase",
             {"Serve"},
             1,
             "",
             FindError("unknown command \"Serve\" for \"tool\"\n\nDid you mean this?\n\tserve\n")},
        Case{"SuggestionByPrefixListsAllInNameOrder",
             {"s"},
             1,
             "",
             FindError("unknown command \"s\" for \"tool\"\n\nDid you mean this?\n\tserve\n\tstatus\n")},
        Case{"NoSuggestionFarAway", {"completion"}, 1, "", FindError("unknown command \"completion\" for \"tool\"")},
        Case{"HelpIsNeverSuggested", {"hel"}, 1, "", FindError("unknown command \"hel\" for \"tool\"")},
        Case{"UnlistedGroupIsNotSuggested", {"empt"}, 1, "", FindError("unknown command \"empt\" for \"tool\"")},
        Case{"WordAfterFlagsIsStillACommand",
             {"-v", "x", "nosuch"},
             1,
             "",
             FindError("unknown command \"nosuch\" for \"tool\"")},
        Case{"UnknownWordIsQuoted", {"a\"b"}, 1, "", FindError("unknown command \"a\\\"b\" for \"tool\"")},
        Case{"SearchStopsAtFlagWithOneTokenAfterIt",
             {"-x", "grp"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -x", kRootUsage)},
        Case{"UnknownLongFlagOnRoot", {"--nope"}, 1, "", UsageError("unknown flag: --nope", kRootUsage)},
        Case{"GroupWithUnknownWordShowsGroupHelp", {"grp", "nosuch"}, 0, Help("Group long text.", kGroupUsage), ""},
        Case{"GroupAloneShowsGroupHelp", {"grp"}, 0, Help("Group long text.", kGroupUsage), ""},
        Case{"GroupFlagErrorBeforeHelp", {"grp", "--nope"}, 1, "", UsageError("unknown flag: --nope", kGroupUsage)},
        Case{"EmptyGroupShowsItsHelpWithoutCommands", {"empty"}, 0, "Nothing inside\n\n", ""},
        Case{"ExactRuleTooFew", {"grp", "exact"}, 1, "", UsageError("accepts 1 arg(s), received 0", kExactUsage)},
        Case{"ExactRuleTooMany",
             {"grp", "exact", "a", "b"},
             1,
             "",
             UsageError("accepts 1 arg(s), received 2", kExactUsage)},
        Case{"ExactRuleFits", {"grp", "exact", "a"}, 0, "run tool grp exact args=[a] changed=[]\n", ""},
        Case{"HelpWinsOverArgRule", {"grp", "exact", "a", "b", "-h"}, 0, Help("Exactly one", kExactUsage), ""},
        Case{"MaxRuleTooMany",
             {"grp", "max", "a", "b"},
             1,
             "",
             UsageError("accepts at most 1 arg(s), received 2", kMaxUsage)},
        Case{"MaxRuleNone", {"grp", "max"}, 0, "run tool grp max args=[] changed=[]\n", ""},
        Case{"RequiredAllMissingInNameOrder",
             {"grp", "req"},
             1,
             "",
             UsageError("required flag(s) \"alpha\", \"beta\" not set", kReqUsage)},
        Case{"RequiredOneMissing",
             {"grp", "req", "-a", "x"},
             1,
             "",
             UsageError("required flag(s) \"beta\" not set", kReqUsage)},
        Case{"RequiredGivenEmptyCounts",
             {"grp", "req", "--alpha=", "--beta", ""},
             0,
             "run tool grp req args=[] verbose=false changed=[]\n",
             ""},
        Case{"HelpWinsOverRequired", {"grp", "req", "--help"}, 0, Help("Needs flags", kReqUsage), ""},
        Case{"ArgsIgnoredByServe",
             {"serve", "a", "b"},
             0,
             "run tool serve args=[a|b] config=config.json changed=[]\n",
             ""},
        Case{"ServeUnknownFlag", {"serve", "--port=1"}, 1, "", UsageError("unknown flag: --port", kServeUsage)},
        Case{"ServeUnknownShortAfterHelp",
             {"serve", "-hx"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -hx", kServeUsage)},
        Case{"ServeShortMissingValue",
             {"serve", "-c"},
             1,
             "",
             UsageError("flag needs an argument: 'c' in -c", kServeUsage)},
        Case{"ServeLongMissingValue",
             {"serve", "--config"},
             1,
             "",
             UsageError("flag needs an argument: --config", kServeUsage)},
        Case{"HelpFlagAfterCommandWordsOfAnotherLevel",
             {"serve", "-h", "extra"},
             0,
             Help("Serve things", kServeUsage),
             ""}),
    CaseName);

// In a group of short flags, booleans are read letter by letter until a flag that needs a value,
// which takes the rest of the token or else the next one: "-vnbob" sets v and gives n the value
// bob. "-n=a" drops the equals sign, but "-n=" has nothing after it, so the value is "=" itself. A
// boolean takes a value only after an equals sign, so "--on false" leaves false as a word. For
// lists, "--tags a,b" replaces the default x,y and "--tags=c" appends, giving a|b|c. In "grp
// --name leaf leaf" the first leaf is the value and the second the command.
INSTANTIATE_TEST_SUITE_P(
    Flags, ExecuteTest,
    ::testing::Values(
        Case{"Defaults", {"grp", "leaf"}, 0, kLeafRun + "verbose=false quiet=false on=true changed=[]\n", ""},
        Case{"LongSpaceValue",
             {"grp", "leaf", "--name", "bob"},
             0,
             "run tool grp leaf args=[] config=config.json name=bob plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"LongEqualsValueMayHoldEquals",
             {"grp", "leaf", "--name=a=b"},
             0,
             "run tool grp leaf args=[] config=config.json name=a=b plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"ShortForms",
             {"grp", "leaf", "-n", "a", "-cb", "--plain=p"},
             0,
             "run tool grp leaf args=[] config=b name=a plain=p list=[] tags=[x|y] verbose=false quiet=false "
             "on=true changed=[config|name|plain]\n",
             ""},
        Case{"ShortEquals",
             {"grp", "leaf", "-n=a"},
             0,
             "run tool grp leaf args=[] config=config.json name=a plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"ShortEqualsAloneIsTheValue",
             {"grp", "leaf", "-n="},
             0,
             "run tool grp leaf args=[] config=config.json name== plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"ValueMayLookLikeAFlag",
             {"grp", "leaf", "--name", "-v"},
             0,
             "run tool grp leaf args=[] config=config.json name=-v plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"GroupedBooleans",
             {"grp", "leaf", "-vq"},
             0,
             kLeafRun + "verbose=true quiet=true on=true changed=[verbose|quiet]\n",
             ""},
        Case{"GroupedBooleansThenValueFlag",
             {"grp", "leaf", "-vnbob", "-qc", "cfg"},
             0,
             "run tool grp leaf args=[] config=cfg name=bob plain= list=[] tags=[x|y] verbose=true quiet=true "
             "on=true changed=[config|name|verbose|quiet]\n",
             ""},
        Case{"BoolExplicitValues",
             {"grp", "leaf", "--on=false", "--verbose=T", "-q=1"},
             0,
             kLeafRun + "verbose=true quiet=true on=false changed=[verbose|quiet|on]\n",
             ""},
        Case{"BoolDoesNotTakeNextWord",
             {"grp", "leaf", "--on", "false"},
             0,
             "run tool grp leaf args=[false] config=config.json name= plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[on]\n",
             ""},
        Case{"MixedFlagsAndPositionals",
             {"grp", "leaf", "a", "-v", "b", "--name", "grp", "c"},
             0,
             "run tool grp leaf args=[a|b|c] config=config.json name=grp plain= list=[] tags=[x|y] verbose=true "
             "quiet=false on=true changed=[name|verbose]\n",
             ""},
        Case{"FlagValueIsNotTakenForCommand",
             {"grp", "--name", "leaf", "leaf"},
             0,
             "run tool grp leaf args=[] config=config.json name=leaf plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"GroupLevelFlagSwallowsTheLeafName",
             {"grp", "-v", "leaf"},
             1,
             "",
             UsageError("unknown shorthand flag: 'v' in -v", kGroupUsage)},
        Case{"DoubleDashEndsFlags",
             {"grp", "leaf", "--", "-v", "--name", "x"},
             0,
             "run tool grp leaf args=[-v|--name|x] config=config.json name= plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[]\n",
             ""},
        Case{"LoneDashIsPositional",
             {"grp", "leaf", "-", ""},
             0,
             "run tool grp leaf args=[-|] config=config.json name= plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[]\n",
             ""},
        Case{"RepeatedTextKeepsLast",
             {"grp", "leaf", "-n", "a", "-n", "b"},
             0,
             "run tool grp leaf args=[] config=config.json name=b plain= list=[] tags=[x|y] verbose=false "
             "quiet=false on=true changed=[name]\n",
             ""},
        Case{"ListFirstReplacesLaterAppend",
             {"grp", "leaf", "--tags", "a,b", "--tags=c", "-l", "\"d,e\",f", "-l", ""},
             0,
             "run tool grp leaf args=[] config=config.json name= plain= list=[d,e|f] tags=[a|b|c] verbose=false "
             "quiet=false on=true changed=[list|tags]\n",
             ""},
        Case{"ListEmptyFirstValueEmptiesDefault",
             {"grp", "leaf", "--tags="},
             0,
             "run tool grp leaf args=[] config=config.json name= plain= list=[] tags=[] verbose=false "
             "quiet=false on=true changed=[tags]\n",
             ""},
        Case{"HelpInBooleanGroup", {"grp", "leaf", "-vh"}, 0, Help("Leaf long text.", kLeafUsage), ""},
        Case{"HelpFalseRunsHandler",
             {"grp", "leaf", "--help=false"},
             0,
             kLeafRun + "verbose=false quiet=false on=true changed=[]\n",
             ""}),
    CaseName);

// The exact wording of each flag error. An unknown letter is reported with the whole token ('x' in
// -vxq), but a missing value only with its own letter: "-vn" gives 'n' in -n. In "-v=" nothing
// follows the equals sign, so it is read as the next letter and is itself unknown. Columns in list
// errors count from 1: in a"b the quote is at column 2, and the two characters of "a put the
// missing end quote at column 3. Parsing stops at the first error, before help or an argument rule
// is looked at.
INSTANTIATE_TEST_SUITE_P(
    FlagErrors, ExecuteTest,
    ::testing::Values(
        Case{"UnknownLong", {"grp", "leaf", "--nope"}, 1, "", UsageError("unknown flag: --nope", kLeafUsage)},
        Case{
            "UnknownLongWithValue", {"grp", "leaf", "--nope=3"}, 1, "", UsageError("unknown flag: --nope", kLeafUsage)},
        Case{"UnknownShort", {"grp", "leaf", "-x"}, 1, "", UsageError("unknown shorthand flag: 'x' in -x", kLeafUsage)},
        Case{"UnknownShortFirstInGroup",
             {"grp", "leaf", "-xv"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -xv", kLeafUsage)},
        Case{"UnknownShortLaterInGroup",
             {"grp", "leaf", "-vxq"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -vxq", kLeafUsage)},
        Case{"UnknownShortLastInGroup",
             {"grp", "leaf", "-vqx"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -vqx", kLeafUsage)},
        Case{"UnknownShortAfterHelp",
             {"grp", "leaf", "-hx"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -hx", kLeafUsage)},
        Case{"UnknownShortBeforeValue",
             {"grp", "leaf", "-vxn", "a"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -vxn", kLeafUsage)},
        Case{"UnknownShortWithValueAfterEquals",
             {"grp", "leaf", "-vx=1"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -vx=1", kLeafUsage)},
        Case{"UnknownShortSecondOfTwoUnknown",
             {"grp", "leaf", "-qyz"},
             1,
             "",
             UsageError("unknown shorthand flag: 'y' in -qyz", kLeafUsage)},
        Case{"UnknownShortAfterBoolEquals",
             {"grp", "leaf", "-v="},
             1,
             "",
             UsageError("unknown shorthand flag: '=' in -v=", kLeafUsage)},
        Case{"ValueSwallowsUnknownLetters",
             {"grp", "leaf", "-vnxy"},
             0,
             "run tool grp leaf args=[] config=config.json name=xy plain= list=[] tags=[x|y] verbose=true "
             "quiet=false on=true changed=[name|verbose]\n",
             ""},
        Case{"UnknownShortControlByte",
             {"grp", "leaf", "-\x01"},
             1,
             "",
             UsageError("unknown shorthand flag: '\\x01' in -\x01", kLeafUsage)},
        Case{"UnknownShortQuote",
             {"grp", "leaf", "-'"},
             1,
             "",
             UsageError("unknown shorthand flag: '\\'' in -'", kLeafUsage)},
        Case{"MissingLongValue",
             {"grp", "leaf", "--name"},
             1,
             "",
             UsageError("flag needs an argument: --name", kLeafUsage)},
        Case{"MissingShortValueInGroup",
             {"grp", "leaf", "-vn"},
             1,
             "",
             UsageError("flag needs an argument: 'n' in -n", kLeafUsage)},
        Case{"TripleDash", {"grp", "leaf", "---x"}, 1, "", UsageError("bad flag syntax: ---x", kLeafUsage)},
        Case{"DashDashEquals", {"grp", "leaf", "--=x"}, 1, "", UsageError("bad flag syntax: --=x", kLeafUsage)},
        Case{"InvalidBoolLong",
             {"grp", "leaf", "--on=maybe"},
             1,
             "",
             UsageError("invalid argument \"maybe\" for \"--on\" flag: not a boolean: \"maybe\"", kLeafUsage)},
        Case{"InvalidBoolShortNamesBothForms",
             {"grp", "leaf", "-v=yes"},
             1,
             "",
             UsageError("invalid argument \"yes\" for \"-v, --verbose\" flag: not a boolean: \"yes\"", kLeafUsage)},
        Case{"InvalidListBareQuote",
             {"grp", "leaf", "-l", "a\"b"},
             1,
             "",
             UsageError("invalid argument \"a\\\"b\" for \"-l, --list\" flag: parse error on line 1, column 2: bare "
                        "\" in non-quoted-field",
                        kLeafUsage)},
        Case{"InvalidListUnclosedQuote",
             {"grp", "leaf", "--tags", "\"a"},
             1,
             "",
             UsageError("invalid argument \"\\\"a\" for \"--tags\" flag: parse error on line 1, column 3: extraneous "
                        "or missing \" in quoted-field",
                        kLeafUsage)},
        Case{"FirstErrorWins", {"grp", "leaf", "--nope", "-x"}, 1, "", UsageError("unknown flag: --nope", kLeafUsage)},
        Case{"FlagErrorBeatsHelp",
             {"grp", "leaf", "-h", "--nope"},
             1,
             "",
             UsageError("unknown flag: --nope", kLeafUsage)},
        Case{"FlagErrorBeatsArgRule",
             {"grp", "exact", "--nope"},
             1,
             "",
             UsageError("unknown flag: --nope", kExactUsage)}),
    CaseName);

// The words after help are searched like a command line, and words left over after a command are
// ignored. When not even the first word is found, the answer goes to err with status 0, the one
// case of error output without a failure. That usage has no flags block, because only the help
// command ran and the root never got its -h flag; showing the root's own help does add it. Words
// are put in backquotes, or in double quotes with escapes when they hold a backquote or a line
// break.
INSTANTIATE_TEST_SUITE_P(
    HelpCommand, ExecuteTest,
    ::testing::Values(
        Case{"NoWordsShowsRootHelp", {"help"}, 0, Help("Tool does things.", kRootUsage), ""},
        Case{"GroupPath", {"help", "grp"}, 0, Help("Group long text.", kGroupUsage), ""},
        Case{"LeafPathShowsHelpFlag", {"help", "grp", "leaf"}, 0, Help("Leaf long text.", kLeafUsage), ""},
        Case{"ExtraWordsAfterLeaf", {"help", "grp", "exact", "a", "b"}, 0, Help("Exactly one", kExactUsage), ""},
        Case{"UnknownGroupWordFallsBackToGroup",
             {"help", "grp", "nosuch"},
             0,
             Help("Group long text.", kGroupUsage),
             ""},
        Case{"UnknownTopic",
             {"help", "nosuch"},
             0,
             "",
             "Unknown help topic [`nosuch`]\n" + std::string(kRootUsageWithoutFlags)},
        Case{"UnknownTopicSeveralWords",
             {"help", "nosuch", "grp"},
             0,
             "",
             "Unknown help topic [`nosuch` `grp`]\n" + std::string(kRootUsageWithoutFlags)},
        Case{"UnknownTopicQuotesOddWords",
             {"help", "a`b", "c\nd"},
             0,
             "",
             "Unknown help topic [\"a`b\" \"c\\nd\"]\n" + std::string(kRootUsageWithoutFlags)},
        Case{"HelpOfHelp",
             {"help", "help"},
             0,
             "Help provides help for any command in the application.\nSimply type tool help [path to command] for "
             "full details.\n\nUsage:\n  tool help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n",
             ""},
        Case{"HelpFlagOnHelp",
             {"help", "-h"},
             0,
             "Help provides help for any command in the application.\nSimply type tool help [path to command] for "
             "full details.\n\nUsage:\n  tool help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n",
             ""},
        Case{"HelpUnknownFlag",
             {"help", "--nope"},
             1,
             "",
             UsageError("unknown flag: --nope",
                        "Usage:\n  tool help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n")}),
    CaseName);

// Flag values live in the tree, so a second Execute on it must start again from the defaults. The
// first run sets a boolean, a text and a list flag, and the second must print none of that.
TEST(Command, FlagStateIsResetBetweenRuns) {
  auto root = MakeTree();
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> first = {"grp", "leaf", "-v", "-n", "x", "-l", "a"};
  ASSERT_EQ(root->Execute(first, out, err), 0);
  // Drops the first run's line so that only the second is compared. err is not cleared, so the
  // last check covers both runs.
  out.str("");
  // The temporary vector lives until the end of the full expression, so the span that Execute
  // receives stays valid for the whole call.
  ASSERT_EQ(root->Execute(std::vector<std::string>{"grp", "leaf"}, out, err), 0);
  EXPECT_EQ(out.str(), kLeafRun + "verbose=false quiet=false on=true changed=[]\n");
  EXPECT_EQ(err.str(), "");
}

// An exception from a handler must not leave Execute. Its message is printed as an error, but
// without the usage block, since the command line itself was correct.
TEST(Command, HandlerExceptionEndsTheRunWithStatusOne) {
  auto root = std::make_unique<cli::Command>("tool");
  root->SetRun([](const cli::Command&, const std::vector<std::string>&) { throw std::runtime_error("boom"); });
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(root->Execute(std::vector<std::string>{}, out, err), 1);
  EXPECT_EQ(err.str(), "Error: boom\n");
}

// The root refuses unknown words only when it has children. With none and no rule, the same words
// become arguments of its handler.
TEST(Command, RootWithoutChildrenTakesWords) {
  auto root = std::make_unique<cli::Command>("tool [words]", "Short only");
  root->SetRun(Describe);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(root->Execute(std::vector<std::string>{"a", "b"}, out, err), 0);
  EXPECT_EQ(out.str(), "run tool args=[a|b] changed=[]\n");
  out.str("");
  // A handler on the root does not get in the way of help. With no long text the short one is
  // shown, and the flag text uses the name "tool" without the placeholder.
  EXPECT_EQ(root->Execute(std::vector<std::string>{"-h"}, out, err), 0);
  EXPECT_EQ(out.str(), "Short only\n\nUsage:\n  tool [words] [flags]\n\nFlags:\n  -h, --help   help for tool\n");
}

// The message matches that of an unknown root command, but it comes from an argument rule after
// flag parsing. It is therefore followed by the usage block and an empty line, not by the "Run
// 'tool --help'" hint.
TEST(Command, NoArgsRule) {
  auto root = std::make_unique<cli::Command>("tool");
  root->SetArgs(cli::NoArgs()).SetRun(Describe);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(root->Execute(std::vector<std::string>{"x"}, out, err), 1);
  EXPECT_EQ(err.str(),
            "Error: unknown command \"x\" for \"tool\"\nUsage:\n  tool [flags]\n\nFlags:\n  -h, --help   "
            "help for tool\n\n");
}

// Calls the rules directly, without a run. A rule returns nullopt when the arguments fit, which
// never equals a text, so a rule that wrongly accepts fails these checks too. Three arguments
// against RangeArgs(1, 3) show that the upper bound is inclusive.
TEST(Command, OtherArgRuleTexts) {
  cli::Command cmd("x");
  const std::vector<std::string> none;
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(cli::MinimumNArgs(1)(cmd, none), "requires at least 1 arg(s), only received 0");
  EXPECT_EQ(cli::MinimumNArgs(1)(cmd, three), std::nullopt);
  EXPECT_EQ(cli::RangeArgs(1, 2)(cmd, three), "accepts between 1 and 2 arg(s), received 3");
  EXPECT_EQ(cli::RangeArgs(1, 3)(cmd, three), std::nullopt);
  EXPECT_EQ(cli::ArbitraryArgs()(cmd, three), std::nullopt);
}

// A command that uses 'h' itself keeps it. The generated help flag then gets no shorthand instead
// of aborting as a double definition, and is indented like any flag without one. With neither a
// short nor a long text the output begins directly with "Usage:".
TEST(Command, OwnShorthandHOnlyLeavesLongHelp) {
  auto root = std::make_unique<cli::Command>("tool");
  root->AddBoolFlag("host", 'h', false, "Host mode").SetRun(Describe);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(root->Execute(std::vector<std::string>{"--help"}, out, err), 0);
  EXPECT_EQ(out.str(), "Usage:\n  tool [flags]\n\nFlags:\n      --help   help for tool\n  -h, --host   Host mode\n");
}

// Random argument vectors over the tree's own words, flags and odd bytes:
// every run ends with status 0 or 1 and writes to exactly the stream its
// status calls for.
TEST(Command, RandomArgumentVectorsNeverCrash) {
  // Real words and flags are mixed with broken pieces: an unclosed list quote, malformed dashes,
  // an invalid boolean, a line break and lone bytes that are not valid UTF-8. The real ones matter
  // as much, because they let a vector get past the search and reach the flag parser and the
  // handlers.
  const std::vector<std::string> tokens = {
      "grp", "leaf",       "exact",   "max",  "req",    "serve",  "status", "help",     "empty",  "-",
      "--",  "---",        "--=",     "-h",   "--help", "-v",     "-vq",    "-n",       "--name", "--name=",
      "-l",  "--list=\"a", "a,\"b\"", "-c=",  "-=",     "--on=x", "-\xff",  "\xc3",     "x",      "",
      "-a",  "--alpha",    "--beta",  "a\nb", "`",      "-nvq",   "--tags", "--unknown"};
  // The seed is fixed and the standard defines the exact output of mt19937, so every run tests the
  // same vectors. Taking the remainder directly avoids the library distributions, whose results
  // may differ between implementations.
  std::mt19937 rng(12345);
  // One tree serves all 3000 runs, so anything a run leaves behind, such as a flag value or an
  // added help flag, meets the vectors that follow.
  auto root = MakeTree();
  for (int i = 0; i < 3000; ++i) {
    // Gives 0 to 6 tokens, so the empty command line is drawn as well.
    std::vector<std::string> args(rng() % 7);
    for (auto& arg : args) {
      arg = tokens[rng() % tokens.size()];
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = root->Execute(args, out, err);
    // Adds the argument vector to the message of any check that fails in the rest of this
    // iteration.
    SCOPED_TRACE(testing::PrintToString(args));
    ASSERT_TRUE(status == 0 || status == 1);
    // An error may write nothing to out, so a caller that reads the output of a failed run gets no
    // partial text.
    if (status == 1) {
      EXPECT_EQ(out.str(), "");
      EXPECT_TRUE(err.str().starts_with("Error: "));
    } else {
      // With status 0, err may hold text only for an unknown help topic; the streamed text shows
      // what was found there instead.
      EXPECT_TRUE(err.str().empty() || err.str().starts_with("Unknown help topic ")) << err.str();
    }
  }
}

// The word has 1,048,576 bytes. The error repeats it, so only the end of the text is compared. The
// closing quote is followed at once by the rest of the message and the hint, which also proves
// that no suggestion was added.
TEST(Command, HugeUnknownWordIsAnsweredQuickly) {
  auto root = MakeTree();
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> args = {std::string(1 << 20, 'z')};
  EXPECT_EQ(root->Execute(args, out, err), 1);
  EXPECT_TRUE(err.str().ends_with("\" for \"tool\"\nRun 'tool --help' for usage.\n"));
}

// Compares addresses, because the accessors must return the standard streams themselves and not
// something that merely writes to the same place.
TEST(Command, StreamsFallBackOutsideARun) {
  cli::Command cmd("x");
  EXPECT_EQ(&cmd.Out(), &std::cout);
  EXPECT_EQ(&cmd.Err(), &std::cerr);
}

// EXPECT_DEATH runs its block in a child process and searches that process's error output for the
// pattern, so the abort does not end the test program. GoogleTest runs suites whose name ends in
// DeathTest before the others.
TEST(CommandDeathTest, DefinitionMistakesAbort) {
  // The second flag differs in kind and has no shorthand, so only the repeated long name can cause
  // the abort.
  EXPECT_DEATH(
      {
        cli::Command cmd("x");
        cmd.AddStringFlag("a", 'a', "", "").AddBoolFlag("a", '\0', false, "");
      },
      "cli: flag --a redefined on command x");
  // Here the long names differ and only the shorthand is shared, which must be refused on its own.
  EXPECT_DEATH(
      {
        cli::Command cmd("x");
        cmd.AddStringFlag("a", 'a', "", "").AddBoolFlag("b", 'a', false, "");
      },
      "cli: shorthand -a redefined on command x");
  EXPECT_DEATH(
      {
        cli::Command cmd("x");
        cmd.MarkFlagRequired("nope");
      },
      "cli: no flag --nope to mark required on command x");
  // The flag exists but is read as the wrong kind, so the message names both kinds. The cast to
  // void is needed because GetBool is marked nodiscard.
  EXPECT_DEATH(
      {
        cli::Command cmd("x");
        cmd.AddStringFlag("a", '\0', "", "");
        (void)cmd.GetBool("a");
      },
      "cli: flag --a of command x is a text flag, not a boolean flag");
  // Only the root may run a command line. Calling Execute on a child is a mistake in the program
  // and not in the user's input, so it aborts instead of returning 1. Nothing written is compared,
  // so one stream serves as both.
  EXPECT_DEATH(
      {
        auto root = MakeTree();
        std::ostringstream out;
        (void)root->FindChild("grp")->Execute(std::vector<std::string>{}, out, out);
      },
      "cli: Execute called on grp, which is not the root command");
}

}  // namespace
