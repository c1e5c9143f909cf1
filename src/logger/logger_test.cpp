/*
 * Logs through the process-wide `L` into sinks that keep the output, then compares it with whole
 * expected lines, with a fixed clock making times predictable. The fixture tests read `out_` and
 * `errors_`, while the others call `Init` with sinks of their own. What `Init` installs stays in
 * `L` after a test ends, so a test that depends on given sinks or a given threshold must have its
 * own `Init` run first. Fatal entries end the process, so they are logged in death-test children
 * whose standard error is matched against a pattern.
 */
#include "logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "logger/test_fakes.hpp"

namespace logger {
namespace {

using ::testing::HasSubstr;
using testing::kFixedTime;
using testing::kFixedTimeUTC;
using ::testing::Not;

// The escape sequences are spelled out here instead of being taken from the logger, so a changed
// colour, reset or capital name fails the tests. Error and fatal share colour 31 and differ only
// in the word.
constexpr std::string_view kDebug = "\x1b[35mDEBUG\x1b[0m";
constexpr std::string_view kInfo = "\x1b[34mINFO\x1b[0m";
constexpr std::string_view kWarn = "\x1b[33mWARN\x1b[0m";
constexpr std::string_view kError = "\x1b[31mERROR\x1b[0m";
constexpr std::string_view kFatal = "\x1b[31mFATAL\x1b[0m";

// The console line of an entry made from this file (stack trace excluded).
std::string Line(std::string_view level, int line, std::string_view message) {
  // The caller column holds only the last directory and the file name, so renaming or moving this
  // source file means changing the literal. No line end is added: callers append "\n" or compare
  // with `FirstLine`.
  return fmt::format("{}\t{}\tlogger/logger_test.cpp:{}\t{}", kFixedTime, level, line, message);
}

// Needed wherever literal text goes into a pattern: unescaped, the "[" of a colour code would open
// a character class. For example "100% {}" becomes "100% \{\}"; tabs and escape bytes pass
// unchanged.
std::string RegexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// With no newline, `find` gives npos and the whole text is returned.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The message element of a single-line entry.
std::string MessageOf(const std::string& line) {
  // Time, level and caller are each followed by one tab, so the message starts after the third.
  // The line must hold three tabs: npos + 1 wraps to 0, and the scan would start again from the
  // front.
  std::size_t start = 0;
  for (int tabs = 0; tabs < 3; ++tabs) start = line.find('\t', start) + 1;
  return line.substr(start, line.find('\n') - start);
}

class LoggerTest : public testing::CapturingLoggerTest {};

TEST_F(LoggerTest, InfoLineByteForByte) {
  // The comma expression keeps the call and `__LINE__` on one source line, so the number equals
  // the one the default `source_location` argument records. Splitting it over two lines would
  // break the comparison.
  const int line = (L.Info("Server started"), __LINE__);
  EXPECT_EQ(out_->Writes(), std::vector<std::string>{Line(kInfo, line, "Server started") + "\n"});
  EXPECT_EQ(out_->Flushes(), 0);
  EXPECT_EQ(errors_->Text(), "");
}

TEST_F(LoggerTest, EachLevelHasItsCapitalFormAndColour) {
  // Each lambda logs and returns its own line number, so it has to stay on a single source line.
  const struct {
    std::function<int()> log;
    std::string_view level;
  } kCases[] = {
      {[] { return (L.Debug("m"), __LINE__); }, kDebug}, {[] { return (L.Debugf("m"), __LINE__); }, kDebug},
      {[] { return (L.Info("m"), __LINE__); }, kInfo},   {[] { return (L.Infof("m"), __LINE__); }, kInfo},
      {[] { return (L.Warn("m"), __LINE__); }, kWarn},   {[] { return (L.Warnf("m"), __LINE__); }, kWarn},
      {[] { return (L.Error("m"), __LINE__); }, kError}, {[] { return (L.Errorf("m"), __LINE__); }, kError},
  };
  for (const auto& c : kCases) {
    const int line = c.log();
    const auto writes = out_->Writes();
    ASSERT_FALSE(writes.empty());
    // Error entries continue with a stack trace, so only the first line is compared.
    EXPECT_EQ(FirstLine(writes.back()), Line(c.level, line, "m"));
  }
  // Eight calls must give eight writes: an error entry and its trace reach the sink as one piece.
  EXPECT_EQ(out_->Writes().size(), std::size(kCases));
  EXPECT_EQ(out_->Flushes(), 0);  // Only entries above error are flushed.
}

TEST_F(LoggerTest, PrintFormMessages) {
  struct Case {
    std::string_view name;
    std::function<void()> log;
    std::string_view want;
  };
  const std::string text = "a";
  // A blank goes only between two neighbours that are both not text. In "a", 1, 2, "b", 3 that
  // holds only between 1 and 2, giving "a1 2b3". A single char such as 'x' does not count as text,
  // hence "2.5 x".
  const Case kCases[] = {
      {"no value", [] { L.Info(); }, ""},
      {"one text unchanged", [] { L.Info("100% %d {} {x}"); }, "100% %d {} {x}"},
      {"texts touch", [&] { L.Info(text, std::string_view("b"), "c"); }, "abc"},
      {"numbers get a blank", [] { L.Info(1, 2, -3); }, "1 2 -3"},
      {"no blank next to a text", [] { L.Info("a", 1, 2, "b", 3); }, "a1 2b3"},
      {"text between numbers", [] { L.Info(1, "x", 2); }, "1x2"},
      {"bool, float, char", [] { L.Info(true, 2.5, 'x'); }, "true 2.5 x"},
      {"level by name", [] { L.Info(config::Level::kWarn, 7); }, "warn 7"},
      {"error by text", [] { L.Info(errors::New("boom"), 3); }, "boom 3"},
      {"duration with unit", [] { L.Info(std::chrono::milliseconds(1500)); }, "1.5s"},
      {"null C string", [] { L.Info(static_cast<const char*>(nullptr), 1); }, "1"},
      {"full char array",
       [] {
         // There is no terminating NUL, so the append must stop at the array's extent, here 3;
         // treating it as a C string would read past the end.
         const char word[3] = {'a', 'b', 'c'};
         L.Info(word);
       },
       "abc"},
  };
  for (const auto& c : kCases) {
    c.log();
    EXPECT_EQ(MessageOf(out_->Writes().back()), c.want) << c.name;
  }
}

TEST_F(LoggerTest, FormatFormMessages) {
  struct Case {
    std::string_view name;
    std::function<void()> log;
    std::string_view want;
  };
  // Without values the `TextAt` overload is chosen and nothing is parsed, so "{x}" and a lone "{}"
  // survive. With `fmt::runtime` a bad format shows up only while logging: fmt throws at the
  // second placeholder, and the failure note replaces the whole message, including anything the
  // first placeholder produced.
  const Case kCases[] = {
      {"placeholders", [] { L.Infof("x {} y {}", 1, "s"); }, "x 1 y s"},
      {"specs", [] { L.Infof("[{:>4}] {:.2f}", 7, 3.14159); }, "[   7] 3.14"},
      {"no values: unformatted", [] { L.Infof("100% {} {x} %d"); }, "100% {} {x} %d"},
      {"level by name", [] { L.Infof("level {}", std::string_view("warn")); }, "level warn"},
      {"runtime format", [] { L.Infof(fmt::runtime("n={}"), 5); }, "n=5"},
      {"runtime format error", [] { L.Infof(fmt::runtime("{} {}"), 1); }, "[log message failed: argument not found]"},
  };
  for (const auto& c : kCases) {
    c.log();
    EXPECT_EQ(MessageOf(out_->Writes().back()), c.want) << c.name;
  }
}

TEST_F(LoggerTest, ThresholdFollowsTheSharedCell) {
  config::LevelCell copy = level_;  // shares the cell with the one given to Init
  // Only the copy is changed, never `L`: the logger reads the threshold through a pointer to the
  // shared cell on each call.
  copy.Set(config::Level::kWarn);
  L.Debug("hidden");
  L.Debugf("hidden {}", 1);
  L.Info("hidden");
  L.Infof("hidden");
  EXPECT_EQ(out_->Writes().size(), 0u);
  EXPECT_FALSE(L.Enabled(config::Level::kInfo));
  EXPECT_TRUE(L.Enabled(config::Level::kWarn));

  L.Warn("shown");
  L.Errorf("shown {}", 2);
  EXPECT_EQ(out_->Writes().size(), 2u);

  // The threshold must also move down again at run time, so a debug entry now raises the count
  // from 2 to 3.
  copy.Set(config::Level::kDebug);
  L.Debug("shown");
  EXPECT_EQ(out_->Writes().size(), 3u);
}

TEST_F(LoggerTest, ErrorEntriesCarryTheStackFromTheCaller) {
  // Traces print the path as the compiler recorded it, unlike the shortened caller column.
  const std::string file = std::source_location::current().file_name();
  const struct {
    std::function<int()> log;
    std::string_view message;
  } kCases[] = {
      {[] { return (L.Error("failed", 1), __LINE__); }, "failed1"},
      {[] { return (L.Errorf("failed {}", 2), __LINE__); }, "failed 2"},
      {[] { return (L.Errorf("failed"), __LINE__); }, "failed"},
      {[] { return (L.Error(), __LINE__); }, ""},
  };
  for (const auto& c : kCases) {
    const int line = c.log();
    const std::string text = out_->Writes().back();
    // The final newline ends the last frame line, so `getline` yields no empty part that would
    // upset the count below.
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part);) lines.push_back(part);
    EXPECT_EQ(lines[0], Line(kError, line, c.message));
    // Frames come in pairs: the function, then tab, full path, colon, line.
    ASSERT_GE(lines.size(), 5u);
    // One entry line plus two lines per frame is always odd; the minimum of five is the entry and
    // two frames.
    ASSERT_EQ(lines.size() % 2, 1u);
    EXPECT_THAT(lines[1], HasSubstr("::operator()"));  // the lambda that logged
    EXPECT_EQ(lines[2], fmt::format("\t{}:{}", file, line));
    // The lambda is called through `std::function`, which in libstdc++ goes through
    // `std::__invoke`. This expectation therefore depends on the standard library in use.
    EXPECT_THAT(lines[3], HasSubstr("std::__invoke"));
    for (std::size_t i = 1; i < lines.size(); i += 2) {
      EXPECT_NE(lines[i].front(), '\t') << lines[i];
      // The log methods are forced inline so that the capture starts in the caller; a logger name
      // here would mean that this no longer holds.
      EXPECT_THAT(lines[i], Not(HasSubstr("logger::Logger::"))) << "logger frame not skipped";
      EXPECT_THAT(lines[i], Not(HasSubstr("logger::detail::"))) << "logger frame not skipped";
      EXPECT_EQ(lines[i + 1].front(), '\t') << lines[i + 1];
      EXPECT_NE(lines[i + 1].rfind(':'), std::string::npos);
    }
  }
  EXPECT_EQ(out_->Flushes(), 0);
}

TEST_F(LoggerTest, RepeatedErrorsFromOneSiteCarryTheSameTrace) {
  // The second and later traces are put together from frames symbolised for
  // the first: the text must not change.
  std::vector<int> lines;
  // One call inside a loop gives all three entries the same call site and return address, which
  // the equal traces depend on.
  for (int i = 0; i < 3; ++i) lines.push_back((L.Errorf("failed {}", i), __LINE__));
  const auto writes = out_->Writes();
  ASSERT_EQ(writes.size(), 3u);
  // Drops the entry line, whose message differs each time, and keeps everything from the first
  // newline on.
  const auto trace = [](const std::string& entry) { return entry.substr(entry.find('\n')); };
  EXPECT_THAT(trace(writes[0]), HasSubstr(fmt::format("logger_test.cpp:{}\n", lines[0])));
  EXPECT_EQ(trace(writes[1]), trace(writes[0]));
  EXPECT_EQ(trace(writes[2]), trace(writes[0]));
}

TEST_F(LoggerTest, UnknownCallerIsUndefinedAndReported) {
  // An explicit location selects the overload without values, so the message is empty. A
  // default-constructed location names no file, which yields "undefined" plus a report on the
  // error output, stamped in UTC unlike the entry itself.
  L.Info(std::source_location());
  EXPECT_EQ(out_->Text(), fmt::format("{}\t{}\tundefined\t\n", kFixedTime, kInfo));
  EXPECT_EQ(errors_->Text(), fmt::format("{} Logger.check error: failed to get caller\n", kFixedTimeUTC));
}

TEST(LoggerWriteError, ReportedOnTheErrorOutputAndTheCallerGoesOn) {
  auto out = std::make_shared<testing::MemorySink>(errors::New("write /dev/stdout: broken pipe"));
  auto errs = std::make_shared<testing::MemorySink>();
  config::LevelCell level;
  Init(level, {out, errs, std::make_shared<testing::FixedClock>(testing::FixedNow(), std::chrono::hours(2))});
  L.Info("lost");
  L.Warnf("lost {}", 2);
  const std::string report = fmt::format("{} write error: write /dev/stdout: broken pipe\n", kFixedTime);
  // Both calls return normally, and each failed write yields its own report, flushed separately.
  EXPECT_EQ(errs->Writes(), (std::vector<std::string>{report, report}));
  EXPECT_EQ(errs->Flushes(), 2);
}

// A value whose text form itself logs: the nested entry must not clobber the
// outer entry's buffer.
struct Chatty {};

// A value that counts how often its text form is built.
struct Counted {};
// Shared by the whole process and not atomic, so a test resets it before counting and logs from
// one thread.
int g_counted_formats = 0;

}  // namespace
}  // namespace logger

// A specialisation of an fmt template cannot be declared inside namespace `logger`, so that
// namespace is closed here and reopened below.
template <>
struct fmt::formatter<logger::Chatty> : fmt::formatter<std::string_view> {
  auto format(const logger::Chatty&, format_context& ctx) const {
    // Runs while the outer entry is half built and holds the thread's line buffer. The inner entry
    // is complete first, so it is also written first.
    logger::L.Info("inner");
    return fmt::formatter<std::string_view>::format("chatty", ctx);
  }
};

template <>
struct fmt::formatter<logger::Counted> : fmt::formatter<std::string_view> {
  auto format(const logger::Counted&, format_context& ctx) const {
    ++logger::g_counted_formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace logger {
namespace {

TEST_F(LoggerTest, NothingBelowTheThresholdIsFormatted) {
  level_.Set(config::Level::kError);
  g_counted_formats = 0;
  L.Debug(Counted{});
  L.Info("x", Counted{});
  L.Warnf("{}", Counted{});
  EXPECT_EQ(g_counted_formats, 0);
  EXPECT_EQ(out_->Writes().size(), 0u);
  // Shows that the counter does work, so the zero above means skipped formatting and not a
  // formatter that is never reached.
  L.Error(Counted{});
  EXPECT_EQ(g_counted_formats, 1);
}

TEST_F(LoggerTest, NestedEntryOnTheSameThreadKeepsBothLines) {
  const int line = (L.Info("outer", Chatty{}, 1), __LINE__);
  const auto writes = out_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], HasSubstr("\tinner\n"));
  // `Chatty` is not a text, but it follows one, so no blank precedes it; the 1 follows a non-text
  // and gets one.
  EXPECT_EQ(writes[1], Line(kInfo, line, "outerchatty 1") + "\n");
}

TEST_F(LoggerTest, ConcurrentEntriesAreWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) L.Infof("thread {} entry {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto writes = out_->Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // One digit stands for the thread, so `kThreads` may not exceed 10 without changing this
  // pattern.
  const std::regex shape(RegexEscape(kFixedTime) + "\t\x1b\\[34mINFO\x1b\\[0m\tlogger/logger_test\\.cpp:[0-9]+\t" +
                         "thread [0-9] entry [0-9]+\n");
  // `regex_match` must cover the whole string, so two entries joined in one write, or half an
  // entry, would fail.
  for (const auto& write : writes) EXPECT_TRUE(std::regex_match(write, shape)) << write;
}

TEST(LoggerFileOutput, ConcurrentLinesNeverInterleave) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("logger_test_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  // With O_APPEND each write lands at the current end of the file, so threads do not overwrite one
  // another's lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  config::LevelCell level;
  Init(level, {std::make_shared<FdSink>(fd, path.string()), nullptr,
               std::make_shared<testing::FixedClock>(testing::FixedNow(), std::chrono::hours(2))});
  // Long lines make a torn or mixed write easier to notice. Being text, the padding follows the
  // number without a blank, as in "entry0 17ppp...".
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) L.Info("entry", t, i, padding);
    });
  }
  for (auto& thread : threads) thread.join();
  ::close(fd);

  std::ifstream in(path);
  const std::regex shape(RegexEscape(kFixedTime) + "\t\x1b\\[34mINFO\x1b\\[0m\tlogger/logger_test\\.cpp:[0-9]+\t" +
                         "entry[0-9] [0-9]+" + padding);
  int count = 0;
  // `getline` removes the newline, so this pattern ends at the padding, unlike the in-memory test
  // above.
  for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(count, 2000);
  std::filesystem::remove(path);
}

// Death tests: the child's output must reach the parent through stderr, so the
// entry output there is a sink that only passes data on when flushed, which
// also proves that fatal entries are flushed before the exit.
class FlushToStderrSink final : public Sink {
 public:
  // Only collects the data and reports success, so nothing is visible to the parent yet.
  errors::Status Write(std::string_view data) override {
    pending_ += data;
    return errors::Ok();
  }
  // Writes straight to the descriptor, since the fatal exit does no clean-up and buffered stdio
  // output would be lost.
  void Flush() override {
    (void)!::write(STDERR_FILENO, pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  // Data still here when the process ends is lost, which is how a missing flush makes the death
  // tests fail.
  std::string pending_;
};

class LoggerFatalTest : public ::testing::Test {
 protected:
  // Called inside the `EXPECT_EXIT` statement, so it runs in the child and leaves the parent's `L`
  // alone. The static cell outlives the call, so the threshold is set anew each time.
  static void InitForDeath(config::Level threshold = config::Level::kInfo) {
    static config::LevelCell level;
    level.Set(threshold);
    Init(level, {std::make_shared<FlushToStderrSink>(), nullptr,
                 std::make_shared<testing::FixedClock>(testing::FixedNow(), std::chrono::hours(2))});
  }
};

TEST_F(LoggerFatalTest, FatalIsWrittenFlushedAndExitsOne) {
  // The logging call must sit on the very next line: insert nothing between the two. `TestBody` is
  // the function GoogleTest generates for the test, expected in the trace as the caller of
  // `Fatal`.
  const int line_print = __LINE__ + 1;
  EXPECT_EXIT((InitForDeath(), L.Fatal("Failed to start:", 3)), ::testing::ExitedWithCode(1),
              "^" + RegexEscape(Line(kFatal, line_print, "Failed to start:3") + "\n") + ".*TestBody");
  const int line_format = __LINE__ + 1;
  EXPECT_EXIT((InitForDeath(), L.Fatalf("code {}", 7)), ::testing::ExitedWithCode(1),
              "^" + RegexEscape(Line(kFatal, line_format, "code 7") + "\n"));
  const int line_text = __LINE__ + 1;
  EXPECT_EXIT((InitForDeath(), L.Fatalf("100% {}")), ::testing::ExitedWithCode(1),
              "^" + RegexEscape(Line(kFatal, line_text, "100% {}") + "\n"));
}

TEST_F(LoggerFatalTest, FatalIsWrittenWhateverTheThreshold) {
  const int line = __LINE__ + 1;
  // The "^" anchor also proves that the error entry was dropped, as its text would otherwise come
  // first.
  EXPECT_EXIT((InitForDeath(config::Level::kFatal), L.Error("hidden"), L.Fatal()), ::testing::ExitedWithCode(1),
              "^" + RegexEscape(Line(kFatal, line, "") + "\n"));
}

// Before `Init` the real clock supplies the time, so only its shape can be checked.
constexpr std::string_view kTimePattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})";

TEST(LoggerBeforeInit, WritesFromInfoUpAndFatalStillExits) {
  // A fresh process, so that no earlier test has called Init.
  const std::string previous_style = GTEST_FLAG_GET(death_test_style);
  // In this style the child runs the test binary afresh instead of continuing from a fork, so `L`
  // is still in its initial state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // fmt does not parse inserted arguments, so the braces inside `kTimePattern` reach the regular
  // expression unchanged.
  const std::string pattern = fmt::format(
      "^{0}\t\x1b\\[34mINFO\x1b\\[0m\tlogger/logger_test\\.cpp:[0-9]+\tshown\n"
      "{0}\t\x1b\\[31mFATAL\x1b\\[0m\tlogger/logger_test\\.cpp:[0-9]+\tbye\n.*TestBody",
      kTimePattern);
  // Entries go to standard output before `Init`, but the parent matches standard error, so the
  // child first joins the two. The pattern starting with "shown" proves that the debug entry was
  // dropped.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        L.Debug("hidden");
        L.Info("shown");
        L.Fatal("bye");
      },
      ::testing::ExitedWithCode(1), pattern);
  // The flag applies to the whole process, so later death tests get their former style back.
  GTEST_FLAG_SET(death_test_style, previous_style);
}

TEST(LoggerInit, MissingLevelFails) {
  // Anchored at both ends, so the child may print nothing else on standard error.
  EXPECT_EXIT(Init(nullptr), ::testing::ExitedWithCode(1), "^failed to init logger: missing Level\n$");
}

}  // namespace
}  // namespace logger
