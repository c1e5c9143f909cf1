/*
 * Tests the procfs parsers on fixed texts, then the collector on a made-up tree, and last on the
 * live procfs. The fixture's temporary root stands for /proc and its self directory for that of
 * the process. Tests write their files before calling Collected, which builds a collector and
 * reads the tree at that moment; a file not written counts as missing.
 */
#include "metrics/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace metrics {
namespace {

namespace fs = std::filesystem;

// A stat line whose command name holds blanks and parentheses; utime 250,
// stime 150, 7 threads, started 1000 ticks after boot, vsize 8192, rss 3.
constexpr std::string_view kStat =
    "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 1000 8192 3 18446744073709551615 "
    "1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ParseProcStat, ReadsTheFieldsAfterTheCommandName) {
  // At 100 ticks a second, 250 + 150 ticks make 4 s of CPU time and 1000 ticks make 10 s after
  // boot.
  const auto stat = ParseProcStat(kStat, 100, 4096);
  ASSERT_TRUE(stat.has_value());
  EXPECT_DOUBLE_EQ(stat->cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(stat->start_seconds_after_boot, 10.0);
  EXPECT_DOUBLE_EQ(stat->virtual_bytes, 8192);
  EXPECT_DOUBLE_EQ(stat->resident_bytes, 3 * 4096);
  EXPECT_DOUBLE_EQ(stat->threads, 7);
}

TEST(ParseProcStat, RefusesOtherShapes) {
  // In order: no text, no closing parenthesis, too few fields, and a utime that is not a number.
  for (std::string_view text :
       {std::string_view(""), std::string_view("4242 (x S 1 2 3"), std::string_view("4242 (x) S 1 2 3"),
        std::string_view("4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 2x0 150 0 0 20 0 7 "
                         "0 1000 8192 3")}) {
    EXPECT_FALSE(ParseProcStat(text, 100, 4096).has_value()) << text;
  }
  // The line itself is good; the zero tick rate alone must cause the refusal, as it would be
  // divided by.
  EXPECT_FALSE(ParseProcStat(kStat, 0, 4096).has_value());
}

TEST(ParseMaxOpenFiles, TakesTheSoftLimit) {
  constexpr std::string_view kLimits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n";
  EXPECT_EQ(ParseMaxOpenFiles(kLimits), 1024);
  // Here the key is found but its value is no number; in the next check the key is missing.
  EXPECT_FALSE(ParseMaxOpenFiles("Max open files            unlimited            unlimited  files\n").has_value());
  EXPECT_FALSE(ParseMaxOpenFiles("Max cpu time unlimited\n").has_value());
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  // The cpu line has four words and is passed over, so btime need not come first.
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").has_value());
}

class ProcessCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name into this array, so it must be writable and not a string
    // literal.
    char tmpl[] = "/tmp/hbg-metrics-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "self" / "fd");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // collector reads it. The parent directory must exist already.
  void Write(const fs::path& rel, std::string_view text) { std::ofstream(root_ / rel) << text; }

  // Reduces each family to its name and single value, taken from the member that its type selects.
  std::map<std::string, double> Collected() const {
    std::map<std::string, double> out;
    for (const auto& mf : ProcessCollector(root_ / "self", root_).Collect()) {
      EXPECT_EQ(mf.metric.size(), 1u) << mf.name;
      if (mf.metric.empty()) continue;
      out[mf.name] = mf.type == prometheus::MetricType::Counter ? mf.metric[0].counter.value : mf.metric[0].gauge.value;
    }
    return out;
  }

  fs::path root_;
};

TEST_F(ProcessCollectorTest, ReportsEveryFigureItCanRead) {
  Write("self/stat", kStat);
  Write("self/limits", "Max open files            512                  512                  files\n");
  Write("stat", "btime 1700000000\n");
  // The collector counts directory entries and never opens them, so empty plain files can stand
  // for descriptors.
  for (const char* fd : {"0", "1", "2"}) Write(fs::path("self/fd") / fd, "");
  const auto got = Collected();
  // The collector asks sysconf itself, so the expected values must use this machine's figures and
  // not fixed ones.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 400 / ticks},
      {"process_resident_memory_bytes", 3 * page},
      {"process_virtual_memory_bytes", 8192},
      {"process_start_time_seconds", 1700000000 + 1000 / ticks},
      {"process_open_fds", 3},
      {"process_max_fds", 512},
      {"process_threads", 7},
  };
  // Comparing whole maps also catches a figure that should not be there.
  EXPECT_EQ(got, want);
}

TEST_F(ProcessCollectorTest, LeavesOutWhatIsMissing) {
  // The unparsable stat costs five figures, the start time among them; the fd directory is removed
  // and limits was never written, so nothing remains.
  Write("self/stat", "garbage");
  fs::remove(root_ / "self" / "fd");
  EXPECT_TRUE(Collected().empty());
}

TEST(ProcessCollector, ReadsThisProcess) {
  const auto families = ProcessCollector().Collect();
  std::map<std::string, double> got;
  // The member a type does not use stays 0, so the sum is the value for counters and gauges alike.
  for (const auto& mf : families) got[mf.name] = mf.metric.at(0).gauge.value + mf.metric.at(0).counter.value;
  ASSERT_EQ(got.size(), 7u);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GE(got["process_threads"], 1);
  EXPECT_GE(got["process_open_fds"], 3);  // at least the standard streams
  // A start time counted from boot, without the boot time added, would fall far short of this.
  EXPECT_GT(got["process_start_time_seconds"], 1.5e9);
}

}  // namespace
}  // namespace metrics
