// The JSON line format of L and of the log bridge.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "logger/bridge.hpp"
#include "logger/logger.hpp"
#include "logger/test_fakes.hpp"
#include "structlog/structlog.hpp"

namespace logger {
namespace {

namespace json = boost::json;
using namespace std::chrono;
using structlog::Attr;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The start of an entry written under the fixed clock, left open so that tests can add the
// remaining members. The time is in UTC although the clock is given an offset of two hours: the
// JSON format does not use the offset.
constexpr std::string_view kTS = R"({"ts":"2024-10-06T09:28:26.042Z")";

// Installs capturing outputs and the fixed clock with the JSON format.
class JSONLoggerTest : public ::testing::Test {
 protected:
  // Init replaces the core behind the global L, so each test starts with empty sinks of its own.
  void SetUp() override {
    Init(level_, Options{out_, errors_, std::make_shared<testing::FixedClock>(testing::FixedNow(), hours(2)),
                         config::LogFormat::kJSON});
  }
  void TearDown() override {
    // Leave L as the other tests of this binary expect it: console lines.
    Init(level_, Options{out_, errors_, std::make_shared<testing::FixedClock>(testing::FixedNow(), hours(2))});
  }

  // Gives an empty string when nothing was written, which Parse then reports as a failure.
  std::string Last() const {
    const auto writes = out_->Writes();
    return writes.empty() ? "" : writes.back();
  }

  // The one write made since the mark, parsed; fails the test unless it is
  // exactly one JSON object followed by one line feed.
  static json::object Parse(const std::string& write) {
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // The empty case therefore leaves by hand, before back() is called on an empty string.
    EXPECT_FALSE(write.empty());
    if (write.empty()) return {};
    EXPECT_EQ(write.back(), '\n');
    // The first line feed must also be the last character. A raw line feed inside a message would
    // split the entry in two for a reader that goes line by line.
    EXPECT_EQ(write.find('\n'), write.size() - 1) << write;
    boost::system::error_code ec;
    json::value value = json::parse(write, ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << write;
    EXPECT_TRUE(value.is_object()) << write;
    return value.is_object() ? value.as_object() : json::object();
  }

  // Debug is the lowest level used here, so that no entry is held back unless a test raises it.
  config::LevelCell level_{config::Level::kDebug};
  std::shared_ptr<testing::MemorySink> out_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<testing::MemorySink> errors_ = std::make_shared<testing::MemorySink>();
};

TEST_F(JSONLoggerTest, InfoLineByteForByte) {
  // The comma operator keeps the call and __LINE__ on one source line, so that the number equals
  // the caller line in the entry. Splitting the statement could make them differ.
  const int line = (L.Info("Server started"), __LINE__);
  // In the format string a doubled brace stands for one brace. The line feed sits in an ordinary
  // literal of its own because a raw string would keep the backslash and the n as two characters.
  EXPECT_EQ(Last(), fmt::format(R"({},"level":"info","caller":"logger/json_test.cpp:{}","msg":"Server started"}})"
                                "\n",
                                kTS, line));
  EXPECT_EQ(L.Format(), config::LogFormat::kJSON);
  // The second sink receives only the logger's own reports, such as a failed write or a missing
  // caller, so it stays empty here.
  EXPECT_EQ(errors_->Text(), "");
}

TEST_F(JSONLoggerTest, LevelsAreLowerCaseNamesWithoutColour) {
  const struct {
    // A plain function pointer is enough, as the lambdas use only the global L and capture
    // nothing.
    void (*log)();
    std::string_view level;
  } kCases[] = {
      {[] { L.Debug("m"); }, "debug"},
      {[] { L.Info("m"); }, "info"},
      {[] { L.Warn("m"); }, "warn"},
      {[] { L.Error("m"); }, "error"},
  };
  for (const auto& c : kCases) {
    c.log();
    const std::string write = Last();
    // The escape byte starts a colour code, which belongs to console lines only.
    EXPECT_EQ(write.find('\x1b'), std::string::npos) << write;
    EXPECT_EQ(Parse(write).at("level").as_string(), c.level);
  }
}

// Each message is checked twice: as the exact bytes in the line, and as the text a JSON reader
// gets back. The two differ for invalid UTF-8, where the original byte is lost and U+FFFD is read
// instead. Some literals are split because a hexadecimal escape would otherwise take in a
// following letter such as b.
TEST_F(JSONLoggerTest, MessagesAreEscaped) {
  const struct {
    std::string_view name;
    std::string message;
    std::string_view encoded;  // as written between the quotes
    std::string_view decoded;  // as a JSON reader gives it back
  } kCases[] = {
      {"Plain", "GET /x 200", "GET /x 200", "GET /x 200"},
      {"Quotes", R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"Backslash", R"(C:\dir)", R"(C:\\dir)", R"(C:\dir)"},
      {"LineBreaks", "a\nb\r\tc", R"(a\nb\r\tc)", "a\nb\r\tc"},
      {"ControlBytes", std::string("\x01\x1b[31m\x7f", 7),
       R"(\u0001\u001b[31m)"
       "\x7f",
       "\x01\x1b[31m\x7f"},
      {"NulByte", std::string("a\0b", 3), R"(a\u0000b)", std::string_view("a\0b", 3)},
      {"UTF8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      // Each byte that is not part of valid UTF-8 becomes U+FFFD.
      {"InvalidByte",
       "a\xff"
       "b",
       R"(a\ufffdb)",
       "a\xef\xbf\xbd"
       "b"},
      {"TruncatedSequence", "\xe2\x82", R"(\ufffd\ufffd)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"Overlong", "\xc0\xaf", R"(\ufffd\ufffd)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"Surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"PercentAndBraces", "100% {done}", "100% {done}", "100% {done}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    L.Info(c.message);
    const std::string write = Last();
    // The closing quote and brace in the pattern fix the end of the message and show that no
    // member follows it.
    EXPECT_THAT(write, HasSubstr(fmt::format(R"("msg":"{}"}})", c.encoded)));
    EXPECT_EQ(Parse(write).at("msg").as_string(), c.decoded);
  }
}

TEST_F(JSONLoggerTest, FieldsFollowTheMessage) {
  // The call starts on the next line, hence the added 1. Keep the two together, or the wanted
  // caller line no longer fits.
  const int line = __LINE__ + 1;
  L.Infow("access", {Field::Text("method", "GET"), Field::Int("status", -1), Field::Float("duration_ms", 1.25),
                     Field::Text("agent", "a\"b\xff")});
  EXPECT_EQ(Last(), fmt::format(R"({},"level":"info","caller":"logger/json_test.cpp:{}","msg":"access",)"
                                R"("method":"GET","status":-1,"duration_ms":1.25,"agent":"a\"b\ufffd"}})"
                                "\n",
                                kTS, line));
  // JSON has no number for NaN or the infinities, so these are written as quoted strings and the
  // line stays parseable.
  const struct {
    double value;
    std::string_view encoded;
  } kFloats[] = {
      {0, "0"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const auto& c : kFloats) {
    L.Infow("m", {Field::Float("x", c.value)});
    // The closing brace is part of the pattern so that a longer number, such as 0.50 for 0.5,
    // would not match.
    EXPECT_THAT(Last(), HasSubstr(fmt::format(R"("x":{}}})", c.encoded)));
    (void)Parse(Last());
  }
  // This is the longest integer a field can hold: 20 characters with its sign, which must fit the
  // digit buffer in AppendField.
  L.Infow("m", {Field::Int("min", std::numeric_limits<std::int64_t>::min())});
  EXPECT_THAT(Last(), HasSubstr(R"("min":-9223372036854775808})"));
}

TEST_F(JSONLoggerTest, ErrorsCarryTheConsoleTraceAsOneString) {
  // An error entry also captures the stack, and the same line number is looked for twice: in the
  // caller and in the first frame of the trace.
  const int line = (L.Errorw("Failed to read remote IP: missing port", {Field::Text("request_id", "r1")}), __LINE__);
  const json::object entry = Parse(Last());
  EXPECT_EQ(entry.at("msg").as_string(), "Failed to read remote IP: missing port");
  EXPECT_EQ(entry.at("request_id").as_string(), "r1");
  EXPECT_EQ(entry.at("caller").as_string(), fmt::format("logger/json_test.cpp:{}", line));
  // Members in a fixed order: the trace last.
  std::vector<std::string> keys;
  // A Boost.JSON object keeps its members in the order of insertion, so walking the parsed object
  // shows the order in the written line.
  for (const auto& member : entry) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "caller", "msg", "request_id", "stacktrace"}));
  // Parsing has turned the escaped \n and \t back into real characters, so the trace can be split
  // into lines as on the console.
  const std::string trace(entry.at("stacktrace").as_string());
  // The console layout: function, then tab, full path, colon, line.
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string part; std::getline(in, part);) lines.push_back(part);
  // A frame takes two lines, the function and then its place, so one frame gives at least two
  // lines and the total is even.
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(lines.size() % 2, 0u);
  EXPECT_THAT(lines[1], StartsWith("\t"));
  EXPECT_THAT(lines[1], HasSubstr(fmt::format("json_test.cpp:{}", line)));
  // Below error no trace.
  L.Warn("careful");
  EXPECT_FALSE(Parse(Last()).contains("stacktrace"));
}

TEST_F(JSONLoggerTest, LevelRulesAreThoseOfTheConsole) {
  // The level is changed after Init, which shows that the logger follows the cell and does not
  // keep the level it started with.
  level_.Set(config::Level::kWarn);
  // Counting writes is what proves that an entry was held back; Last would merely return an older
  // one.
  const std::size_t before = out_->Writes().size();
  L.Info("hidden");
  L.Infow("hidden", {Field::Int("n", 1)});
  L.Debugf("hidden {}", 1);
  EXPECT_EQ(out_->Writes().size(), before);
  // The wanted caller line below is counted back from __LINE__ by 4 to this call, so lines added
  // in between must change that number. An empty field list leaves no trace in the entry.
  L.Warnw("shown", {});
  EXPECT_EQ(out_->Writes().size(), before + 1);
  EXPECT_EQ(Last(), fmt::format(R"({},"level":"warn","caller":"logger/json_test.cpp:{}","msg":"shown"}})"
                                "\n",
                                kTS, __LINE__ - 4));
}

// Bridge records in the JSON format: every attribute kind.

const structlog::Time kRecordTime = sys_days{year{2024} / October / 6} + hours(8) + milliseconds(500);

// Sends records straight to a bridge handler, which writes to the sinks that the base fixture
// installed.
class JSONBridgeTest : public JSONLoggerTest {
 protected:
  // Returns the single write that the record caused, or an empty string when there was none. More
  // than one write for a record fails the test.
  std::string Handle(const std::shared_ptr<structlog::Handler>& handler, std::vector<Attr> attrs,
                     int level = structlog::kLevelInfo) {
    const std::size_t before = out_->Writes().size();
    handler->Handle(structlog::Record{kRecordTime, level, "auth request", std::move(attrs)});
    const auto writes = out_->Writes();
    if (writes.size() == before) return "";
    EXPECT_EQ(writes.size(), before + 1);
    return writes.back();
  }
};

// Bridge entries carry the record's own time, 08:00:00.500, not the 09:28:26.042 of the fixed
// clock, and have no caller member between level and message.
constexpr std::string_view kBridgeStart = R"({"ts":"2024-10-06T08:00:00.500Z","level":"info","msg":"auth request")";

// Covers the choices made per kind. Raw JSON is written again without spaces, becomes a quoted
// string when it does not parse, and null when it is empty. A group without members is left out, a
// group with an empty key puts its members in the parent, and a null under an empty key is
// dropped. The largest unsigned value must not pass through a signed type, which could not hold
// it.
TEST_F(JSONBridgeTest, EveryAttributeKind) {
  const auto bridge = NewBridge();
  const struct {
    std::string_view name;
    std::vector<Attr> attrs;
    std::string_view members;  // what follows the message, without the closing brace
  } kCases[] = {
      {"None", {}, ""},
      {"String", {structlog::String("k", "v")}, R"(,"k":"v")"},
      {"StringEscaped", {structlog::String("k", "a\"\\\n\x01\xff")}, R"(,"k":"a\"\\\n\u0001\ufffd")"},
      {"KeyEscaped", {structlog::String("a\"b", "v")}, R"(,"a\"b":"v")"},
      {"Int", {structlog::Int("n", -3)}, R"(,"n":-3)"},
      {"Uint", {structlog::Uint("u", std::numeric_limits<std::uint64_t>::max())}, R"(,"u":18446744073709551615)"},
      {"Bool", {structlog::Bool("t", true), structlog::Bool("f", false)}, R"(,"t":true,"f":false)"},
      {"Float", {structlog::Float("x", 0.25)}, R"(,"x":0.25)"},
      {"NaN", {structlog::Float("x", std::nan(""))}, R"(,"x":"NaN")"},
      {"Null", {{"z", nullptr}}, R"(,"z":null)"},
      {"Time", {structlog::TimeAttr("at", kRecordTime)}, R"(,"at":"2024-10-06T08:00:00.500Z")"},
      {"Duration", {structlog::DurationAttr("took", milliseconds(1500))}, R"(,"took":"1.5s")"},
      {"RawJSON", {structlog::JSON("config", R"({"a": [1, 2]})")}, R"(,"config":{"a":[1,2]})"},
      {"RawJSONOnManyLines", {structlog::JSON("config", "{\n  \"a\": 1\n}")}, R"(,"config":{"a":1})"},
      {"RawJSONInvalid", {structlog::JSON("config", "{\"a\":")}, R"(,"config":"{\"a\":")"},
      {"RawJSONEmpty", {structlog::JSON("config", "")}, R"(,"config":null)"},
      {"Group",
       {structlog::GroupAttr("rp", {structlog::String("function", "NewRelyingPartyOIDC")}), structlog::Int("n", 1)},
       R"(,"rp":{"function":"NewRelyingPartyOIDC"},"n":1)"},
      {"NestedGroups",
       {structlog::GroupAttr("a", {structlog::GroupAttr("b", {structlog::Int("c", 1)})})},
       R"(,"a":{"b":{"c":1}})"},
      {"EmptyGroupLeftOut", {structlog::GroupAttr("g", {}), structlog::Int("n", 1)}, R"(,"n":1)"},
      {"EmptyKeyGroupInlined", {structlog::GroupAttr("", {structlog::Int("n", 1)})}, R"(,"n":1)"},
      {"EmptyKeyNullIgnored", {{"", nullptr}, structlog::Int("n", 1)}, R"(,"n":1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string write = Handle(bridge, c.attrs);
    // Only the format string has its braces interpreted; those in the members are copied as they
    // are. The comparison covers the full line, so an extra or missing comma would show.
    EXPECT_EQ(write, fmt::format("{}{}}}\n", kBridgeStart, c.members));
    (void)Parse(write);
  }
}

TEST_F(JSONBridgeTest, AddedAttributesAndGroupsNest) {
  // The order of the calls decides the nesting: client comes before the first group and stays at
  // the top, id lands in request, and the attributes of a record go into inner.
  const auto handler = NewBridge()
                           ->WithAttrs({structlog::String("client", "web")})
                           ->WithGroup("request")
                           ->WithAttrs({structlog::Int("id", 7)})
                           ->WithGroup("inner");
  // The handler serves two records in turn. The second line must not show ok from the first, so
  // the attributes of a record may not stay behind in the handler.
  EXPECT_EQ(Handle(handler, {structlog::Bool("ok", true)}),
            fmt::format(R"({},"client":"web","request":{{"id":7,"inner":{{"ok":true}}}}}})"
                        "\n",
                        kBridgeStart));
  // With no record attributes the empty inner group is left out.
  EXPECT_EQ(Handle(handler, {}), fmt::format(R"({},"client":"web","request":{{"id":7}}}})"
                                             "\n",
                                             kBridgeStart));
  // With no attribute anywhere inside it, the open group vanishes and the entry ends after the
  // message.
  const auto empty = NewBridge()->WithGroup("g");
  EXPECT_EQ(Handle(empty, {}), fmt::format("{}}}\n", kBridgeStart));
}

TEST_F(JSONBridgeTest, LevelsMapAsInTheConsole) {
  const auto bridge = NewBridge();
  // Numbers between the named levels take the name below them: 9 counts as error, 6 as warn and 2
  // as info, while -1 is already debug.
  EXPECT_THAT(Handle(bridge, {}, 9), HasSubstr(R"("level":"error")"));
  EXPECT_THAT(Handle(bridge, {}, 6), HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(Handle(bridge, {}, 2), HasSubstr(R"("level":"info")"));
  EXPECT_THAT(Handle(bridge, {}, -1), HasSubstr(R"("level":"debug")"));
  // A bridge error has no caller and no trace, as on the console.
  const json::object entry = Parse(Handle(bridge, {}, 8));
  // This differs from an error logged through L, which has both members.
  EXPECT_FALSE(entry.contains("caller"));
  EXPECT_FALSE(entry.contains("stacktrace"));
}

// Console lines of the *w forms: the fields as the bridge's JSON object.
class ConsoleFieldsTest : public testing::CapturingLoggerTest {};

// On the console the object follows the message after a tab and has a space after each colon and
// comma, unlike the compact members of a JSON entry.
TEST_F(ConsoleFieldsTest, FieldsFollowTheMessageAsAnObject) {
  const int line = (L.Infow("access", {Field::Text("method", "GET"), Field::Int("status", 200)}), __LINE__);
  EXPECT_EQ(out_->Writes().back(),
            fmt::format("{}\t\x1b[34mINFO\x1b[0m\tlogger/json_test.cpp:{}\taccess\t{{\"method\": \"GET\", \"status\": "
                        "200}}\n",
                        testing::kFixedTime, line));
  // Without fields neither the tab nor the braces are written, so the line ends with the message.
  L.Infow("bare", {});
  EXPECT_THAT(out_->Writes().back(), ::testing::EndsWith("\tbare\n"));
  EXPECT_EQ(L.Format(), config::LogFormat::kConsole);
}

// Every line stays one valid JSON object while many threads log hostile text,
// errors with traces and bridge records at once into a real file.
TEST(JSONLoggerConcurrency, EveryLineIsValidJSON) {
  // The process id and a random number in the name keep test runs on one machine from sharing a
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("json_logger_test_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  // O_APPEND puts each write at the end of the file at that moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  config::LevelCell level(config::Level::kDebug);
  // The null sink and clock are replaced by standard error and the system clock, so these entries
  // carry real times and only their form can be checked.
  Init(level, Options{std::make_shared<FdSink>(fd, path.string()), nullptr, nullptr, config::LogFormat::kJSON});
  const auto bridge = NewBridge();

  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bridge] {
      // Each thread has its own structlog logger, but they share the one bridge, which is thereby
      // used from eight threads at once.
      const structlog::Logger log(bridge);
      for (int i = 0; i < kPerThread; ++i) {
        // Holds what could break a line: a quote, a backslash, a line feed, a tab, a control byte,
        // an invalid byte and a UTF-8 sequence cut short at the end.
        const std::string hostile = fmt::format("t{} i{} \"\\\n\t\x01\xff\xc3", t, i);
        // Four ways of logging in turn, so each thread makes 300 / 4 = 75 entries of each kind.
        // The last kind also captures a stack, which makes its lines much longer than the rest.
        switch (i % 4) {
          case 0:
            L.Info(hostile);
            break;
          case 1:
            L.Infow("access", {Field::Text("target", hostile), Field::Int("i", i)});
            break;
          case 2:
            log.Info(hostile, {structlog::GroupAttr("g", {structlog::String("v", hostile)})});
            break;
          default:
            L.Errorf("failed {}", hostile);
        }
      }
    });
  }
  // No thread may still be writing when the descriptor is closed below.
  for (auto& thread : threads) thread.join();
  // Back to console lines on standard output before the file goes away.
  Init(level);
  ::close(fd);

  std::ifstream in(path);
  int lines = 0;
  int errors = 0;
  // Splitting at line feeds is part of the check: a line feed that was not escaped would leave two
  // pieces that do not parse.
  for (std::string line; std::getline(in, line); ++lines) {
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << line;
    ASSERT_TRUE(value.is_object()) << line;
    const json::object& entry = value.as_object();
    // The members must exist before they are read, as at() throws for a missing key.
    ASSERT_TRUE(entry.contains("ts") && entry.contains("level") && entry.contains("msg")) << line;
    if (entry.at("level").as_string() == "error") {
      ++errors;
      EXPECT_TRUE(entry.contains("stacktrace")) << line;
    }
  }
  // 8 * 300 = 2400 lines. Lost entries would lower the count even if the remaining lines were
  // valid.
  EXPECT_EQ(lines, kThreads * kPerThread);
  // Only the Errorf quarter counts, 2400 / 4 = 600; the bridge records here are logged as info.
  EXPECT_EQ(errors, kThreads * kPerThread / 4);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace logger
