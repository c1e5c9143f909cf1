#include "logger/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace logger {
namespace {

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
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(sink.Write("one\n"));
  ASSERT_TRUE(sink.Write(big));
  sink.Flush();
  ::close(fd);
  EXPECT_EQ(Contents(), "one\n" + big);
}

TEST_F(FdSinkTest, FailedWriteNamesTheOutput) {
  { std::ofstream(path_) << ""; }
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
  for (const std::time_t t : {std::time_t{0}, std::time_t{1'700'000'000}, std::time_t{1'720'000'000}}) {
    std::tm tm{};
    ASSERT_NE(::localtime_r(&t, &tm), nullptr);
    EXPECT_EQ(clock->UtcOffset(std::chrono::system_clock::from_time_t(t)).count(), tm.tm_gmtoff);
  }
}

}  // namespace
}  // namespace logger
