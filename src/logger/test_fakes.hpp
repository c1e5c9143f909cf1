#pragma once

// Test doubles for the logger's outputs and clock, and a fixture that
// installs them in L. Test-only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/level.hpp"
#include "errors/errors.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"

namespace logger::testing {

// Records every Write as one element; optionally fails every Write.
class MemorySink final : public Sink {
 public:
  MemorySink() = default;
  explicit MemorySink(errors::Error failure) : failure_(std::move(failure)) {}

  errors::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (failure_) return errors::Fail(*failure_);
    writes_.emplace_back(data);
    return errors::Ok();
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
  }

  [[nodiscard]] std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  [[nodiscard]] std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& write : writes_) text += write;
    return text;
  }
  [[nodiscard]] int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<errors::Error> failure_;
  std::vector<std::string> writes_;
  int flushes_ = 0;
};

// Always the same time and zone.
class FixedClock final : public Clock {
 public:
  FixedClock(Time now, std::chrono::seconds offset) : now_(now), offset_(offset) {}
  Time Now() const override { return now_; }
  std::chrono::seconds UtcOffset(Time) const override { return offset_; }

 private:
  const Time now_;
  const std::chrono::seconds offset_;
};

// 2024-10-06T09:28:26.042Z, shown in a zone two hours east of UTC.
inline Clock::Time FixedNow() {
  using namespace std::chrono;
  return sys_days{year{2024} / October / 6} + hours(9) + minutes(28) + seconds(26) + milliseconds(42);
}
inline constexpr std::string_view kFixedTime = "2024-10-06T11:28:26.042+0200";
inline constexpr std::string_view kFixedTimeUTC = "2024-10-06T09:28:26.042Z";

// Installs capturing outputs and the fixed clock in L with the threshold at
// debug; each test gets fresh outputs.
class CapturingLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init(level_, Options{out_, errors_, std::make_shared<FixedClock>(FixedNow(), std::chrono::hours(2))});
  }

  config::LevelCell level_{config::Level::kDebug};
  std::shared_ptr<MemorySink> out_ = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> errors_ = std::make_shared<MemorySink>();
};

}  // namespace logger::testing
