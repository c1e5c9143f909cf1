/*
 * Checks the bridge by sending records through handlers and comparing the exact text captured from
 * the outputs. The fixture builds its bridge after the base set-up, because a bridge binds to the
 * core that is current at that moment. Its helpers send a record with a fixed time and message and
 * cut the attribute object out of the resulting line. The tests go from line layout and levels
 * through value types and groups to derived handlers, all in the console style.
 */
#include "logger/bridge.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/test_fakes.hpp"

namespace logger {
namespace {

using namespace std::chrono;
using structlog::Attr;

// A record time distinct from the clock's, to show the record's own is used:
// 2024-10-06T08:00:00.5Z, shown two hours east.
const structlog::Time kRecordTime = sys_days{year{2024} / October / 6} + hours(8) + milliseconds(500);
// 08:00 UTC plus two hours gives 10:00, and the half second is padded to three digits. The offset
// of 7200 seconds prints as +0200: 7200 / 3600 is 2 and 7200 / 60 % 60 is 0.
constexpr std::string_view kRecordTimeText = "2024-10-06T10:00:00.500+0200";

class BridgeTest : public testing::CapturingLoggerTest {
 protected:
  void SetUp() override {
    CapturingLoggerTest::SetUp();
    bridge_ = NewBridge();
  }

  // Returns the line one record produced, or an empty string when it was dropped. Comparing the
  // write counts keeps an earlier line from being taken for this record's, and also checks that a
  // record goes out in one write.
  std::string Handle(const std::shared_ptr<structlog::Handler>& handler, int level, std::vector<Attr> attrs) {
    const std::size_t before = out_->Writes().size();
    handler->Handle(structlog::Record{kRecordTime, level, "auth request", std::move(attrs)});
    const auto writes = out_->Writes();
    if (writes.size() == before) return "";
    EXPECT_EQ(writes.size(), before + 1);
    return writes.back();
  }
  std::string Handle(int level, std::vector<Attr> attrs = {}) { return Handle(bridge_, level, std::move(attrs)); }

  // The attribute element of a line, without the tab and the line feed.
  std::string AttrsOf(const std::string& line) {
    // The position found is that of the tab. For "m\t{}\n" it is 1 of 5 characters, so the
    // substring starts at 2 and has 5 - 1 - 2 = 2 characters, "{}". The fixed message holds no
    // tab, so the first match is the attribute element.
    const std::size_t brace = line.find("\t{");
    return brace == std::string::npos ? "" : line.substr(brace + 1, line.size() - brace - 2);
  }

  std::shared_ptr<structlog::Handler> bridge_;
};

TEST_F(BridgeTest, LineHasTimeLevelMessageAndAttributes) {
  // The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(Handle(structlog::kLevelInfo, {structlog::String("key", "value"), structlog::Int("n", 3)}),
            fmt::format("{}\t\x1b[34mINFO\x1b[0m\tauth request\t{{\"key\": \"value\", \"n\": 3}}\n", kRecordTimeText));
  // The core flushes the entry output just for levels above error, so an info line must leave the
  // count at zero.
  EXPECT_EQ(out_->Flushes(), 0);
  // A failed write would have left a message on this output.
  EXPECT_EQ(errors_->Text(), "");
}

// The tab in front of the object has to vanish with it, so the line feed follows the message
// directly.
TEST_F(BridgeTest, NoAttributesNoElement) {
  EXPECT_EQ(Handle(structlog::kLevelWarn), fmt::format("{}\t\x1b[33mWARN\x1b[0m\tauth request\n", kRecordTimeText));
}

// Error is the highest level a record can map to. Comparing the whole line rules out any text
// after the message.
TEST_F(BridgeTest, ErrorRecordsHaveNoStackTrace) {
  EXPECT_EQ(Handle(structlog::kLevelError), fmt::format("{}\t\x1b[31mERROR\x1b[0m\tauth request\n", kRecordTimeText));
}

TEST_F(BridgeTest, ZeroRecordTimeTakesTheClock) {
  // Bypasses the helper, which would fill in a record time. Level 0 maps to info.
  bridge_->Handle(structlog::Record{structlog::Time(), 0, "m", {}});
  EXPECT_EQ(out_->Text(), fmt::format("{}\t\x1b[34mINFO\x1b[0m\tm\n", testing::kFixedTime));
}

// The cases sit on both sides of the thresholds 8, 4 and 0, with 100 and -100 to show that both
// ends are open.
TEST_F(BridgeTest, LevelMapping) {
  const struct {
    int level;
    std::string_view coloured;
  } kCases[] = {
      {8, "\x1b[31mERROR\x1b[0m"},  {100, "\x1b[31mERROR\x1b[0m"},  {7, "\x1b[33mWARN\x1b[0m"},
      {6, "\x1b[33mWARN\x1b[0m"},   {4, "\x1b[33mWARN\x1b[0m"},     {3, "\x1b[34mINFO\x1b[0m"},
      {2, "\x1b[34mINFO\x1b[0m"},   {0, "\x1b[34mINFO\x1b[0m"},     {-1, "\x1b[35mDEBUG\x1b[0m"},
      {-4, "\x1b[35mDEBUG\x1b[0m"}, {-100, "\x1b[35mDEBUG\x1b[0m"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Handle(c.level), fmt::format("{}\t{}\tauth request\n", kRecordTimeText, c.coloured)) << c.level;
  }
}

TEST_F(BridgeTest, RecordsBelowTheConfiguredLevelAreDropped) {
  // The bridge already exists at this point, so the test also shows that the threshold is read for
  // each record and not fixed when the bridge is built.
  level_.Set(config::Level::kWarn);
  EXPECT_FALSE(bridge_->Enabled(3));
  EXPECT_TRUE(bridge_->Enabled(4));
  EXPECT_EQ(Handle(3), "");
  EXPECT_EQ(Handle(-4), "");
  EXPECT_NE(Handle(4), "");
  // The two dropped records must not have reached the output, not even as empty writes.
  EXPECT_EQ(out_->Writes().size(), 1u);
}

// The largest unsigned value shows that it does not pass through a signed or floating type on the
// way. 3.0 prints as 3 because the shortest form has no fraction, and 1500 ms becomes "1.5s". Raw
// JSON keeps its own compact spacing inside the spaced console object.
TEST_F(BridgeTest, TypedValues) {
  // 07:30 UTC, expected in the output as 09:30 with +0200.
  const structlog::Time at = sys_days{year{2025} / March / 1} + hours(7) + minutes(30) + milliseconds(250);
  const struct {
    Attr attr;
    std::string_view want;
  } kCases[] = {
      {structlog::Bool("b", true), R"({"b": true})"},
      {structlog::Bool("b", false), R"({"b": false})"},
      {structlog::Int("i", -42), R"({"i": -42})"},
      {structlog::Uint("u", std::numeric_limits<std::uint64_t>::max()), R"({"u": 18446744073709551615})"},
      {structlog::Float("f", 1.5), R"({"f": 1.5})"},
      {structlog::Float("f", 3.0), R"({"f": 3})"},
      {structlog::Float("f", std::nan("")), R"({"f": "NaN"})"},
      {structlog::Float("f", -INFINITY), R"({"f": "-Inf"})"},
      {structlog::String("s", "say \"hi\"\n"), R"({"s": "say \"hi\"\n"})"},
      {structlog::String("s", ""), R"({"s": ""})"},
      {structlog::TimeAttr("t", at), R"({"t": "2025-03-01T09:30:00.250+0200"})"},
      {structlog::DurationAttr("d", milliseconds(1500)), R"({"d": "1.5s"})"},
      {structlog::DurationAttr("d", microseconds(3)), "{\"d\": \"3\xc2\xb5s\"}"},
      {structlog::JSON("j", R"({"x":[1,2]})"), R"({"j": {"x":[1,2]}})"},
      {Attr{"n", nullptr}, R"({"n": null})"},
      {structlog::String("we\"ird", "v"), R"({"we\"ird": "v"})"},
      {structlog::GroupAttr("g", {structlog::Int("a", 1), structlog::GroupAttr("h", {structlog::Bool("b", true)})}),
       R"({"g": {"a": 1, "h": {"b": true}}})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AttrsOf(Handle(0, {c.attr})), c.want) << c.attr.key;
  }
}

// An expected empty string means that the line has no attribute element at all. In the nested case
// h is dropped first, which leaves g without members, so g goes too.
TEST_F(BridgeTest, EmptyAndInlineGroups) {
  const struct {
    std::string_view name;
    std::vector<Attr> attrs;
    std::string_view want;
  } kCases[] = {
      {"empty group left out", {structlog::Int("a", 1), structlog::GroupAttr("g", {})}, R"({"a": 1})"},
      {"only an empty group", {structlog::GroupAttr("g", {})}, ""},
      {"nested empty groups", {structlog::GroupAttr("g", {structlog::GroupAttr("h", {})})}, ""},
      {"unnamed group inlined",
       {structlog::Int("a", 1), structlog::GroupAttr("", {structlog::Int("b", 2), structlog::Int("c", 3)})},
       R"({"a": 1, "b": 2, "c": 3})"},
      {"zero attribute ignored", {Attr{"", nullptr}, structlog::Int("a", 1)}, R"({"a": 1})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AttrsOf(Handle(0, c.attrs)), c.want) << c.name;
  }
}

TEST_F(BridgeTest, AddedAttributesComeFirstAndGroupsNestWhatFollows) {
  // Each call works on the innermost scope, which gives three of them: the top level with
  // function, rp with a, and config with b. The record's c then lands after b, inside config.
  const auto handler = bridge_->WithAttrs({structlog::String("function", "discover")})
                           ->WithGroup("rp")
                           ->WithAttrs({structlog::Int("a", 1)})
                           ->WithGroup("config")
                           ->WithAttrs({structlog::Bool("b", true)});
  EXPECT_EQ(AttrsOf(Handle(handler, 0, {structlog::Int("c", 3)})),
            R"({"function": "discover", "rp": {"a": 1, "config": {"b": true, "c": 3}}})");
  // Without record attributes the open groups still hold the added ones.
  EXPECT_EQ(AttrsOf(Handle(handler, 0, {})), R"({"function": "discover", "rp": {"a": 1, "config": {"b": true}}})");
  // The handlers it was derived from are unchanged.
  EXPECT_EQ(AttrsOf(Handle(bridge_, 0, {structlog::Int("c", 3)})), R"({"c": 3})");
}

TEST_F(BridgeTest, GroupWithoutAttributesIsLeftOut) {
  // The intermediate handler is gone after this statement; grouped works on because it has its own
  // copy of the scopes and a share in the core.
  const auto grouped = bridge_->WithAttrs({structlog::Int("a", 1)})->WithGroup("g");
  EXPECT_EQ(AttrsOf(Handle(grouped, 0, {})), R"({"a": 1})");
  EXPECT_EQ(AttrsOf(Handle(grouped, 0, {structlog::Int("b", 2)})), R"({"a": 1, "g": {"b": 2}})");
  // The cut-back runs from the inside out: h, then g, then the tab and brace of the element
  // itself.
  EXPECT_EQ(Handle(bridge_->WithGroup("g")->WithGroup("h"), 0, {}),
            fmt::format("{}\t\x1b[34mINFO\x1b[0m\tauth request\n", kRecordTimeText));
}

TEST_F(BridgeTest, ThroughTheStructuredLogger) {
  // With and WithGroup of the logger have to reach the handler in call order, so k stays at the
  // top level and issuer goes into rp.
  const structlog::Logger log = structlog::Logger(bridge_).With({structlog::String("k", "v")}).WithGroup("rp");
  log.Debug("discover", {structlog::String("issuer", "https://idp.example")});
  const std::string line = out_->Writes().back();
  // The search starts at the tab before the level, so the result does not depend on the time the
  // logger puts into the record. The debug record must pass the fixture's level for a line to
  // exist.
  EXPECT_NE(
      line.find("\t\x1b[35mDEBUG\x1b[0m\tdiscover\t{\"k\": \"v\", \"rp\": {\"issuer\": \"https://idp.example\"}}\n"),
      std::string::npos)
      << line;
}

}  // namespace
}  // namespace logger
