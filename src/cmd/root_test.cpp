/*
 * Pins the command line's exact output: each case feeds arguments to cmd::Execute and compares
 * both streams and the exit status with text assembled from the constants here. The cases end in
 * help or in a parser error, so no command handler runs; a handler may end the process and take
 * the test run with it. They all share the single tree behind RootCmd, so a case has to pass
 * whatever an earlier one parsed. The last test compares that tree's top level with a freshly
 * built one.
 */
#include "cmd/root.hpp"

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Closes with a blank line, because the usage text follows directly in kRootHelp.
constexpr std::string_view kRootLong =
    "HearthbraidGate is a SSO OpenIDConnect provider which allows multiple authentication backends,\n"
    "and enables authentication federation among several infrastructures.\n\n";

// The root usage is cut into three pieces because the answer to an unknown help topic prints this
// one and the footer without the flags between them.
constexpr std::string_view kRootCommands =
    "Usage:\n"
    "  hearthbraidgate [command]\n"
    "\n"
    "Available Commands:\n"
    "  app         Handle client applications\n"
    "  backend     Handle authentication backends\n"
    "  db          Manage the database\n"
    "  help        Help about any command\n"
    "  serve       Start the web server\n";

constexpr std::string_view kRootFlags =
    "\n"
    "Flags:\n"
    "  -h, --help   help for hearthbraidgate\n";

constexpr std::string_view kRootFooter =
    "\n"
    "Use \"hearthbraidgate [command] --help\" for more information about a command.\n";

// Strings in this file are initialised from top to bottom, so a constant must stay below those it
// is built from. Moving kRootHelp above kRootUsage would read a string that is not constructed
// yet.
const std::string kRootUsage = std::string(kRootCommands) + std::string(kRootFlags) + std::string(kRootFooter);
const std::string kRootHelp = std::string(kRootLong) + kRootUsage;

// A group's help has no bare usage counterpart here: the groups are tested only for help, which
// they also print when run without a subcommand.
const std::string kAppHelp =
    "Add, Remove or Show currently installed client applications\n"
    "\n"
    "Usage:\n"
    "  hearthbraidgate app [command]\n"
    "\n"
    "Available Commands:\n"
    "  add         Add a new app to the storage\n"
    "  remove      Remove an app\n"
    "  show        Display installed apps\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for app\n"
    "\n"
    "Use \"hearthbraidgate app [command] --help\" for more information about a command.\n";

// Held apart from the help because a parser error prints the usage alone. Flags are sorted by long
// name; those without a short form are indented six spaces, the width of "  -h, ", so that the
// long names line up. Descriptions start three spaces after the widest flag.
const std::string kAppAddUsage =
    "Usage:\n"
    "  hearthbraidgate app add [flags]\n"
    "\n"
    "Flags:\n"
    "      --client-id string       OpenIDConnect client secret\n"
    "      --client-secret string   OpenIDConnect client secret\n"
    "  -h, --help                   help for add\n"
    "  -i, --id string              ID to identify the app in the storage\n"
    "      --interactive            Set the client ID and secret in an interactive way\n"
    "  -n, --name string            Name to represent the app\n"
    "  -r, --redirect-uri strings   Allowed redirect URI\n";

// The + before kAppAddUsage is required: adjacent literals join at compile time, but a std::string
// has to be appended at run time.
const std::string kAppAddHelp =
    "Add a new app to the storage.\n"
    "\n"
    "Parameters to provide:\n"
    "- id: Unique ID to represent the app in the storage\n"
    "- name: Human readable name to represent the app.\n"
    "- redirect-uri: list of allowed redirection URIs for this app\n"
    "\n"
    "Optional parameters:\n"
    "- client-id: Client ID used by the OpenIDConnect protocol, automatically generated if not provided\n"
    "- client-secret: Client secret used by the OpenIDConnect protocol, automatically generated if not provided\n"
    "- interactive: Pass this parameter to use a prompt to pass unset parameters (client id and secret)\n"
    "\n" +
    kAppAddUsage;

// The angle brackets mark a required argument, matching the error for zero arguments; app show
// uses square brackets for its optional one.
const std::string kAppRemoveUsage =
    "Usage:\n"
    "  hearthbraidgate app remove <app_client_id> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for remove\n";

const std::string kAppRemoveHelp = "Remove the app with the given ID from the database.\n\n" + kAppRemoveUsage;

const std::string kAppShowUsage =
    "Usage:\n"
    "  hearthbraidgate app show [app_id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for show\n"
    "      --show-secrets   Show client secrets in clear text\n";

const std::string kAppShowHelp =
    "Display the configuration for the apps.\n"
    "\n"
    "Optional parameters:\n"
    "- app-id: id of the application to display. If empty, display the list of available apps instead\n"
    "\n" +
    kAppShowUsage;

const std::string kBackendHelp =
    "Add, Remove or Show currently installed authentication backends\n"
    "\n"
    "Usage:\n"
    "  hearthbraidgate backend [command]\n"
    "\n"
    "Available Commands:\n"
    "  add         Add a new backend to the storage\n"
    "  remove      Remove a backend\n"
    "  show        Display installed backends\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for backend\n"
    "\n"
    "Use \"hearthbraidgate backend [command] --help\" for more information about a command.\n";

// The tabs that open the continuation lines belong to the expected output. "Usage:" must occur
// just once in this text, since the BackendAddUnknownShort case cuts the usage out by searching
// for that word.
const std::string kBackendAddHelp =
    "Add a new backend to the storage.\n"
    "\n"
    "Parameters to provide:\n"
    "- id: Unique ID to represent the backend in the storage\n"
    "- name: Human readable name to represent the backend. It will be used by\n"
    "\tthe user in the authentication page to select a backend during\n"
    "\tauthentication\n"
    "- issuer: Full hostname of the OIDC provider, e.g. 'https://accounts.google.com'\n"
    "- client-id: OIDC Client ID for the backend\n"
    "- client-secret OIDC Client secret for the backend\n"
    "\n"
    "Usage:\n"
    "  hearthbraidgate backend add [flags]\n"
    "\n"
    "Flags:\n"
    "      --client-id string       OIDC Client ID for the backend\n"
    "      --client-secret string   OIDC Client secret for the backend\n"
    "  -h, --help                   help for add\n"
    "  -i, --id string              ID to identify the backend in the storage\n"
    "  -d, --issuer string          Full hostname of the backend\n"
    "  -n, --name string            Name to represent the backend\n";

const std::string kBackendRemoveHelp =
    "Remove the backend with the given ID from the database.\n"
    "\n"
    "Usage:\n"
    "  hearthbraidgate backend remove <backend_id> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for remove\n";

// With the optional argument the parser takes zero or one; the error cases try two.
const std::string kBackendShowUsage =
    "Usage:\n"
    "  hearthbraidgate backend show [backend_id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for show\n"
    "      --show-secrets   Show client secrets in clear text\n";

const std::string kBackendShowHelp =
    "Display the configuration for the backends.\n"
    "\n"
    "Optional parameters:\n"
    "- app-id: id of the backend to display. If empty, display the list of available backends instead\n"
    "\n" +
    kBackendShowUsage;

const std::string kDbHelp =
    "Manage the database.\n"
    "\n"
    "Usage:\n"
    "  hearthbraidgate db [command]\n"
    "\n"
    "Available Commands:\n"
    "  connect     Connect to the database\n"
    "  destroy     Completely delete the current database\n"
    "  migrate     Run the database migrations\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for db\n"
    "\n"
    "Use \"hearthbraidgate db [command] --help\" for more information about a command.\n";

// Builds the help of a command whose only flag is --help. The path fills the usage line and the
// name the flag's description: "db connect" and "connect" give "hearthbraidgate db connect
// [flags]" and "help for connect". The long text comes without a trailing newline, as one is added
// here.
std::string LeafHelp(std::string_view long_text, std::string_view path, std::string_view name) {
  return std::string(long_text) + "\n\nUsage:\n  hearthbraidgate " + std::string(path) +
         " [flags]\n\nFlags:\n  -h, --help   help for " + std::string(name) + "\n";
}

// The default is printed in quotes after the description, so changing the flag's default in the
// serve command changes this text too.
const std::string kServeUsage =
    "Usage:\n"
    "  hearthbraidgate serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --config string   Path to the JSON configuration file (default \"config.json\")\n"
    "  -h, --help            help for serve\n";

const std::string kServeHelp =
    "Start the HearthbraidGate web server using the configuration defined through environment\n"
    "variables\n"
    "\n" +
    kServeUsage;

// Text of the help command itself, which the tree adds on its own; none of the Register calls
// supplies it.
const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type hearthbraidgate help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  hearthbraidgate help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// A known command that gets bad flags or arguments answers with the message and then its usage.
// The usage already ends in a newline, so the one added here leaves a blank line at the end.
std::string UsageError(std::string_view message, std::string_view usage) {
  return "Error: " + std::string(message) + "\n" + std::string(usage) + "\n";
}

// An unknown word at the root gets a pointer to --help in place of the usage. The suggestions
// follow the message directly and so bring their own leading newlines; an empty string means that
// nothing similar was found.
std::string UnknownCommand(std::string_view word, std::string_view suggestions) {
  return "Error: unknown command \"" + std::string(word) + "\" for \"hearthbraidgate\"" + std::string(suggestions) +
         "\nRun 'hearthbraidgate --help' for usage.\n";
}

// One command line and its full answer. An empty out or err is an expectation as well: that stream
// must stay silent.
struct Case {
  // Becomes part of the test's name, so it must be unique within its suite and hold only letters
  // and digits.
  std::string name;
  // Without the program name, as the span overload of Execute expects.
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Lets GoogleTest print a failing parameter by its name; it would otherwise dump the object's raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class TreeTest : public ::testing::TestWithParam<Case> {};

// Uses expectations rather than assertions, so a failure shows both streams and the status
// together.
TEST_P(TreeTest, AnswersExactly) {
  const Case& c = GetParam();
  std::ostringstream out;
  std::ostringstream err;
  const int status = cmd::Execute(c.args, out, err);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), c.err);
  EXPECT_EQ(status, c.status);
}

// The suggestion block follows a blank line and indents its candidate with a tab.
const std::string kSuggestServe = "\n\nDid you mean this?\n\tserve\n";

// Requests for help exit with 0 and write to out, whether made by flag, by the help command or by
// naming a bare group. Help wins over the argument rules: "app remove a b -h" has one argument too
// many and still prints help. An unknown word below a group also yields that group's help, while
// the same word at the root is an error. The unknown help topic is the exception in this suite:
// its answer goes to err, yet the status stays 0.
INSTANTIATE_TEST_SUITE_P(
    Help, TreeTest,
    ::testing::Values(
        Case{"NoArguments", {}, 0, kRootHelp, ""}, Case{"RootDashH", {"-h"}, 0, kRootHelp, ""},
        Case{"HelpCommandAlone", {"help"}, 0, kRootHelp, ""}, Case{"App", {"app"}, 0, kAppHelp, ""},
        Case{"AppUnknownWord", {"app", "nosuch"}, 0, kAppHelp, ""}, Case{"Backend", {"backend"}, 0, kBackendHelp, ""},
        Case{"Db", {"db", "--help"}, 0, kDbHelp, ""}, Case{"AppAdd", {"app", "add", "-h"}, 0, kAppAddHelp, ""},
        Case{"AppRemove", {"help", "app", "remove"}, 0, kAppRemoveHelp, ""},
        Case{"AppRemoveHelpBeatsArgRule", {"app", "remove", "a", "b", "-h"}, 0, kAppRemoveHelp, ""},
        Case{"AppShow", {"app", "show", "--help"}, 0, kAppShowHelp, ""},
        Case{"BackendAdd", {"backend", "add", "--help"}, 0, kBackendAddHelp, ""},
        Case{"BackendRemove", {"backend", "remove", "-h"}, 0, kBackendRemoveHelp, ""},
        Case{"BackendShow", {"help", "backend", "show"}, 0, kBackendShowHelp, ""},
        Case{
            "DbConnect", {"db", "connect", "-h"}, 0, LeafHelp("Connect to the database.", "db connect", "connect"), ""},
        Case{"DbDestroy",
             {"db", "destroy", "-h"},
             0,
             LeafHelp("Delete the current database.", "db destroy", "destroy"),
             ""},
        Case{"DbMigrate",
             {"help", "db", "migrate"},
             0,
             LeafHelp("Run the database migrations.", "db migrate", "migrate"),
             ""},
        Case{"Serve", {"serve", "-h", "extra"}, 0, kServeHelp, ""},
        Case{"HelpOfHelp", {"help", "help"}, 0, kHelpHelp, ""},
        Case{"UnknownHelpTopic",
             {"help", "nosuch"},
             0,
             "",
             "Unknown help topic [`nosuch`]\n" + std::string(kRootCommands) + std::string(kRootFooter)}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Errors exit with 1 and leave out empty. "servee" is one letter off, "Serve" differs in case and
// "ser" is a prefix, and all three suggest serve without running it. Flag values are checked
// before required flags: "--interactive=maybe" is reported although name and redirect-uri are
// missing too. Redirect lists are read as CSV, so in a"b the bare quote stands at column 2.
// AppAddRequiredFlags expects name to be missing although other cases set it on the shared tree,
// so values must not carry over between runs.
INSTANTIATE_TEST_SUITE_P(
    Errors, TreeTest,
    ::testing::Values(
        Case{"Servee", {"servee"}, 1, "", UnknownCommand("servee", kSuggestServe)},
        Case{"CapitalServe", {"Serve"}, 1, "", UnknownCommand("Serve", kSuggestServe)},
        Case{"Abbreviation", {"ser"}, 1, "", UnknownCommand("ser", kSuggestServe)},
        Case{"Completion", {"completion"}, 1, "", UnknownCommand("completion", "")},
        Case{"AppRemoveNoArgument",
             {"app", "remove"},
             1,
             "",
             UsageError("accepts 1 arg(s), received 0", kAppRemoveUsage)},
        Case{"BackendShowTwoArguments",
             {"backend", "show", "a", "b"},
             1,
             "",
             UsageError("accepts at most 1 arg(s), received 2", kBackendShowUsage)},
        Case{"AppShowTwoArguments",
             {"app", "show", "a", "b"},
             1,
             "",
             UsageError("accepts at most 1 arg(s), received 2", kAppShowUsage)},
        Case{"ServeUnknownLongFlag", {"serve", "--port", "1"}, 1, "", UsageError("unknown flag: --port", kServeUsage)},
        Case{"ServeShortFlagWithoutValue",
             {"serve", "-c"},
             1,
             "",
             UsageError("flag needs an argument: 'c' in -c", kServeUsage)},
        Case{"AppAddRequiredFlags",
             {"app", "add"},
             1,
             "",
             UsageError("required flag(s) \"name\", \"redirect-uri\" not set", kAppAddUsage)},
        Case{"AppAddRedirectMissing",
             {"app", "add", "-n", "x", "extra"},
             1,
             "",
             UsageError("required flag(s) \"redirect-uri\" not set", kAppAddUsage)},
        Case{"AppAddInvalidRedirectList",
             {"app", "add", "-n", "x", "-r", "a\"b"},
             1,
             "",
             UsageError("invalid argument \"a\\\"b\" for \"-r, --redirect-uri\" flag: parse error on line 1, column "
                        "2: bare \" in non-quoted-field",
                        kAppAddUsage)},
        Case{"AppAddInvalidInteractive",
             {"app", "add", "--interactive=maybe"},
             1,
             "",
             UsageError("invalid argument \"maybe\" for \"--interactive\" flag: not a boolean: \"maybe\"",
                        kAppAddUsage)},
        Case{"BackendAddUnknownShort",
             {"backend", "add", "-x"},
             1,
             "",
             UsageError("unknown shorthand flag: 'x' in -x", kBackendAddHelp.substr(kBackendAddHelp.find("Usage:")))}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Comparing addresses shows that repeated calls return one object, not equal copies.
TEST(RootCmd, IsBuiltOnceAndMatchesAFreshTree) {
  EXPECT_EQ(&cmd::RootCmd(), &cmd::RootCmd());
  // This tree is never run, so its children are just the registered groups and serve.
  auto fresh = cmd::NewRootCmd();
  EXPECT_EQ(fresh->Name(), "hearthbraidgate");
  EXPECT_FALSE(fresh->Short().empty());
  // The short text must fit on one line, as a command list gives each entry a single row.
  EXPECT_EQ(fresh->Short().find('\n'), std::string::npos);
  std::vector<std::string> names;
  // Collects the names in the order Commands returns them; the comparison below is sensitive to
  // that order.
  for (const cli::Command* child : fresh->Commands()) {
    names.push_back(child->Name());
  }
  // The help command joins when the tree first runs.
  EXPECT_EQ(names, (std::vector<std::string>{"app", "backend", "db", "serve"}));
}

}  // namespace
