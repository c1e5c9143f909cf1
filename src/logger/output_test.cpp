/*
 * Runs FdSink against real files and pipes and compares the bytes that come out with the lines
 * that went in. The load and ending tests share one path: threads log numbered entries through L,
 * the bytes are read back, and LineChecker rebuilds each expected line from the thread and entry
 * numbers found in it. A fixed clock makes those lines predictable to the byte. The ending tests
 * do the logging in a child process and read its file from the parent once the child has ended.
 */
#include "logger/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/level.hpp"
#include "logger/logger.hpp"
#include "logger/test_fakes.hpp"

namespace logger {
namespace {

// Gives each test a path of its own, made from the process id and a random number. The file itself
// is created by the test; removing a path that was never created is not an error.
class FdSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("fd_sink_test_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path path_;
};

TEST_F(FdSinkTest, WritesAllBytes) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  FdSink sink(fd, "out");
  // 1 << 20 is 1,048,576 bytes. A regular file has no size limit for lock-free writes, so even
  // this entry goes straight to WriteAll without mu_.
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(sink.Write("one\n"));
  ASSERT_TRUE(sink.Write(big));
  sink.Flush();
  ::close(fd);
  EXPECT_EQ(Contents(), "one\n" + big);
}

TEST_F(FdSinkTest, FailedWriteNamesTheOutput) {
  { std::ofstream(path_) << ""; }
  // A read-only descriptor makes write(2) fail with EBADF. The sink's name is only a label in the
  // error text, so it need not match the path opened.
  const int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdSink sink(fd, "/dev/stdout");
  const auto written = sink.Write("line\n");
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "write /dev/stdout: Bad file descriptor");
}

TEST(StandardStreams, AreShared) {
  EXPECT_EQ(StandardOutput().get(), StandardOutput().get());
  EXPECT_EQ(StandardError().get(), StandardError().get());
  EXPECT_NE(StandardOutput().get(), StandardError().get());
}

TEST(SystemClock, OffsetIsTheLocalZones) {
  const auto clock = SystemClock();
  const auto before = std::chrono::system_clock::now();
  const auto now = clock->Now();
  EXPECT_LE(before, now);
  // The last two times fall in November 2023 and July 2024, so a zone with daylight saving has a
  // different offset at each. Every time is a new second for the clock's per-thread cache, which
  // must therefore look the offset up again.
  for (const std::time_t t : {std::time_t{0}, std::time_t{1'700'000'000}, std::time_t{1'720'000'000}}) {
    std::tm tm{};
    ASSERT_NE(::localtime_r(&t, &tm), nullptr);
    EXPECT_EQ(clock->UtcOffset(std::chrono::system_clock::from_time_t(t)).count(), tm.tm_gmtoff);
  }
}

// Many threads logging access lines at once through L into one output. Every
// entry names its thread and its number in the request-target, so that a
// checker can rebuild the exact line it must find and follow each thread's
// order.
struct LoadCase {
  std::string_view name;
  enum Output { kPipe, kFile, kAppendFile } output;
  int threads;
  int per_thread;
  int long_every;     // every n-th entry of a thread is longer than PIPE_BUF; 0: none
  int pipe_capacity;  // F_SETPIPE_SZ for a pipe; 0: the default
};

constexpr std::string_view kInfoLevel = "\x1b[34mINFO\x1b[0m";

// With long_every 7, entries 6, 13, 20 and so on are long. Testing for 0 first also keeps the
// remainder from dividing by zero.
bool IsLong(const LoadCase& c, int i) { return c.long_every != 0 && i % c.long_every == c.long_every - 1; }

// Three times PIPE_BUF puts the entry above a pipe's lock-free limit, so it takes WriteExclusive
// and closes the gate to the short entries.
std::string Padding(const LoadCase& c, int i) { return IsLong(c, i) ? "&pad=" + std::string(3 * PIPE_BUF, 'p') : ""; }

std::string Target(int thread, int i, const std::string& padding) {
  return fmt::format("/t?thread={}&i={}{}", thread, i, padding);
}

// The access line as the middleware writes it, with a fixed client and time.
constexpr int kAccessCallLine = __LINE__ + 3;
void LogAccess(const std::string& target) {
  constexpr std::string_view kFormat = "{} - [{}] \"{} {} {}\" {} {}";
  L.Infof(kFormat, "127.0.0.1", "2024-10-06T09:28:26Z", "GET", target, "HTTP/1.1", 200, 1342);
}

// The line number in the result must be that of the L.Infof call in LogAccess, so adding or
// removing a line between kAccessCallLine and that call breaks every comparison. The leading time
// is the fixed clock's, shown at +0200; the one in brackets is plain message text and stays in
// UTC.
std::string ExpectedLine(const std::string& target) {
  return fmt::format(
      "{}\t{}\tlogger/output_test.cpp:{}\t127.0.0.1 - [2024-10-06T09:28:26Z] \"GET {} HTTP/1.1\" 200 1342\n",
      testing::kFixedTime, kInfoLevel, kAccessCallLine, target);
}

// Follows the bytes of one output as they arrive.
class LineChecker {
 public:
  explicit LineChecker(const LoadCase& c) : case_(c), next_(c.threads, 0) {}

  // Chunks may end anywhere in a line, so the unfinished tail stays in pending_ for the next call:
  // "ab\ncd" checks "ab\n" and keeps "cd". The views given to Check point into pending_, which is
  // why it is trimmed only after the loop.
  void Feed(std::string_view bytes) {
    pending_ += bytes;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      Check(std::string_view(pending_).substr(start, end + 1 - start));
    }
    pending_.erase(0, start);
  }

  // Failures so far, the first few of them spelt out.
  [[nodiscard]] std::string Problems() const {
    // Meaningful only once the output has ended, since until then a partial line or a low count is
    // normal. The final count catches entries lost at a thread's end, which no later entry would
    // reveal.
    std::string problems = failures_;
    if (!pending_.empty()) problems += "bytes after the last line feed: " + pending_.substr(0, 120) + "\n";
    for (int t = 0; t < case_.threads; ++t) {
      if (next_[t] != case_.per_thread) problems += fmt::format("thread {}: {} entries\n", t, next_[t]);
    }
    return problems;
  }

 private:
  // The numbers parsed here only choose which line to expect; the comparison with the whole
  // rebuilt line is what detects mixed or cut bytes. A number that can't be parsed stays -1 and
  // fails the range test, which must come before next_ is indexed.
  void Check(std::string_view line) {
    int thread = -1;
    int i = -1;
    const std::size_t at = line.find("thread=");
    const std::size_t amp = at == std::string_view::npos ? at : line.find("&i=", at);
    if (amp != std::string_view::npos) {
      const char* begin = line.data() + at + 7;
      std::from_chars(begin, line.data() + amp, thread);
      const char* number = line.data() + amp + 3;
      std::from_chars(number, line.data() + line.size(), i);
    }
    if (thread < 0 || thread >= case_.threads || i < 0 || i >= case_.per_thread ||
        line != ExpectedLine(Target(thread, i, Padding(case_, i)))) {
      Fail(fmt::format("not an entry's line: {}", line.substr(0, 200)));
      return;
    }
    // Counting resumes from the entry seen, so one gap gives one message: if 5 was due and 6
    // arrives, that is reported and 7 is due next.
    if (i != next_[thread]) Fail(fmt::format("thread {}: entry {} where {} was due", thread, i, next_[thread]));
    next_[thread] = i + 1;
  }

  // Keeps the text of the first five failures, so a badly broken run doesn't build a huge message.
  void Fail(const std::string& what) {
    if (++failure_count_ <= 5) failures_ += what + "\n";
  }

  // Held by reference, so the case must outlive the checker.
  const LoadCase& case_;
  std::vector<int> next_;
  std::string pending_;
  std::string failures_;
  int failure_count_ = 0;
};

class FdSinkLoadTest : public FdSinkTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(FdSinkLoadTest, EveryEntryIsOneWholeLineInThreadOrder) {
  const LoadCase& c = GetParam();
  int fd = -1;
  int read_end = -1;
  if (c.output == LoadCase::kPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    read_end = ends[0];
    fd = ends[1];
    if (c.pipe_capacity != 0) {
      ASSERT_GE(::fcntl(fd, F_SETPIPE_SZ, c.pipe_capacity), 0);
    }
  } else {
    // Without O_APPEND the threads still share one file offset, because they all write through the
    // same descriptor.
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (c.output == LoadCase::kAppendFile ? O_APPEND : 0), 0600);
    ASSERT_GE(fd, 0);
  }
  config::LevelCell level;
  Init(level, {std::make_shared<FdSink>(fd, "out"), nullptr,
               std::make_shared<testing::FixedClock>(testing::FixedNow(), std::chrono::hours(2))});
  // This short line fits in an empty pipe, so the write doesn't block though nobody reads yet. It
  // has no thread number and LineChecker would reject it, so both branches below take it off and
  // compare it separately.
  LogAccess("/warm-up");
  LineChecker checker(c);
  std::thread reader;
  std::string skipped;
  // The reader must run before the writers are joined: they block once the pipe is full, and the
  // join would never return. Its loop normally ends when read returns 0, which happens after the
  // write end is closed.
  if (read_end >= 0) {
    reader = std::thread([&] {
      bool first = true;
      char buffer[16384];
      for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (first) {
          // The warm-up line was written before the reader started.
          const std::size_t end = bytes.find('\n');
          skipped += bytes.substr(0, end + 1);
          if (end == std::string_view::npos) continue;
          bytes.remove_prefix(end + 1);
          first = false;
        }
        checker.Feed(bytes);
      }
    });
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    // The thread number is captured by value because t changes while the threads run.
    threads.emplace_back([&c, t] {
      for (int i = 0; i < c.per_thread; ++i) LogAccess(Target(t, i, Padding(c, i)));
    });
  }
  // The sink doesn't own fd, so it may be closed only when no thread can write any more.
  for (auto& thread : threads) thread.join();
  ::close(fd);

  if (reader.joinable()) {
    // Joining first makes it sound to read skipped and checker here, as the reader thread changes
    // both.
    reader.join();
    ::close(read_end);
    EXPECT_EQ(skipped, ExpectedLine("/warm-up"));
  } else {
    const std::string text = Contents();
    const std::size_t first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_EQ(text.substr(0, first_end + 1), ExpectedLine("/warm-up"));
    checker.Feed(std::string_view(text).substr(first_end + 1));
  }
  EXPECT_EQ(checker.Problems(), "");
}

// In SmallPipeLongEntries each thread writes 285 long entries among its 2,000, so gate closings
// and short writes keep meeting. FileLongEntries sends the same sizes down the lock-free path.
INSTANTIATE_TEST_SUITE_P(Outputs, FdSinkLoadTest,
                         ::testing::Values(LoadCase{"Pipe", LoadCase::kPipe, 64, 10'000, 0, 0},
                                           LoadCase{"File", LoadCase::kFile, 64, 10'000, 0, 0},
                                           LoadCase{"AppendFile", LoadCase::kAppendFile, 16, 2'000, 0, 0},
                                           // Entries longer than PIPE_BUF into a pipe that fills
                                           // at once, so the kernel splits their writes.
                                           LoadCase{"SmallPipeLongEntries", LoadCase::kPipe, 16, 2'000, 7, 4096},
                                           LoadCase{"FileLongEntries", LoadCase::kFile, 16, 2'000, 7, 0}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// However the process ends, every line logged before is in the output: a
// fatal entry, the _Exit that ends serve after its stop sequence, SIGINT.
struct Ending {
  std::string_view name;
  void (*end)();
  std::string_view last_line_start;  // of the line after the entries; empty: none
};

constexpr int kEndingThreads = 8;
constexpr int kEndingEntries = 2'000;

class FdSinkEndingTest : public FdSinkTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(FdSinkEndingTest, NoLineIsLost) {
  const Ending& ending = GetParam();
  const LoadCase c{"", LoadCase::kFile, kEndingThreads, kEndingEntries, 0, 0};
  // Runs in the child process that EXPECT_EXIT starts, so the L set up here and the threads are
  // the child's own.
  const auto run = [&] {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // No ending expects status 3, so a failed open fails the test.
    if (fd < 0) std::_Exit(3);
    static config::LevelCell level;
    Init(level, {std::make_shared<FdSink>(fd, "out"), nullptr,
                 std::make_shared<testing::FixedClock>(testing::FixedNow(), std::chrono::hours(2))});
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&c, t] {
        for (int i = 0; i < c.per_thread; ++i) LogAccess(Target(t, i, ""));
      });
    }
    // All entries have been logged before the process ends. FdSink has no buffer of its own, so
    // what it has written is already with the kernel and survives an exit that runs no
    // destructors.
    for (auto& thread : threads) thread.join();
    ending.end();
  };
  if (ending.name == "SIGINT") {
    EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGINT), "");
  } else {
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(ending.name == "Fatal" ? 1 : 0), "");
  }

  std::string text = Contents();
  if (!ending.last_line_start.empty()) {
    // Cuts off the closing line and all after it, since it is no numbered entry and LineChecker
    // would report it.
    const std::size_t last = text.rfind(ending.last_line_start);
    ASSERT_NE(last, std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    text.resize(last);
  }
  LineChecker checker(c);
  checker.Feed(text);
  EXPECT_EQ(checker.Problems(), "");
}

// The start of the fatal line carries the fixed clock's time, as the entries do. SIGINT ends the
// child by signal and not by exit status, hence the separate expectation in the test.
INSTANTIATE_TEST_SUITE_P(Endings, FdSinkEndingTest,
                         ::testing::Values(Ending{"Fatal", [] { L.Fatal("stopping"); },
                                                  "2024-10-06T11:28:26.042+0200\t\x1b[31mFATAL"},
                                           Ending{"ExitAfterStop", [] { std::_Exit(0); }, ""},
                                           Ending{"SIGINT", [] { std::raise(SIGINT); }, ""}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logger
