/*
 * Checks HandleResponse against a recording writer and against one that fails on demand, and
 * checks that typed context keys stay apart from plain text keys. The log is part of the contract
 * here: messages are captured and compared in full, and the ResponseInfo is read back through the
 * same key that stored it.
 */
#include "helpers/helpers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/testing.hpp"
#include "http/testing.hpp"
#include "logger/test_fakes.hpp"

namespace helpers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A writer whose Write accepts `count` bytes and reports `error`.
class FailingWriter final : public http::ResponseWriter {
 public:
  FailingWriter(std::size_t count, std::optional<errors::Error> error) : count_(count), error_(std::move(error)) {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override { codes_.push_back(code); }
  // Ignores the body and returns the configured result, so count and error can be combined freely,
  // even an error after a complete write.
  http::WriteResult Write(std::string_view) override { return {count_, error_}; }

  std::vector<int> codes_;

 private:
  http::Header header_;
  std::size_t count_;
  std::optional<errors::Error> error_;
};

class HandleResponseTest : public logger::testing::CapturingLoggerTest {};

TEST_F(HandleResponseTest, WritesStatusAndBodyAndRecordsInfoOnTheSameRequest) {
  http::testing::ResponseRecorder w;
  http::Request r;
  // Reading through a second pointer shows that the context is replaced inside the request itself,
  // not in a copy.
  const http::Request* same = &r;
  HandleResponse(w, r, 418, "short and stout", logger::L);

  EXPECT_EQ(w.Code(), 418);
  EXPECT_EQ(w.Body(), "short and stout");
  EXPECT_THAT(out_->Writes(), IsEmpty());
  const ResponseInfo* info = Value<ResponseInfo>(same->Context(), kResponseInfoKey);
  ASSERT_NE(info, nullptr);
  // "short and stout" is 15 bytes long.
  EXPECT_EQ(*info, (ResponseInfo{418, 15}));
}

TEST_F(HandleResponseTest, EmptyBodyLogsNothingAndRecordsZeroLength) {
  http::testing::ResponseRecorder w;
  http::Request r;
  HandleResponse(w, r, 500, "", logger::L);

  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "");
  EXPECT_THAT(out_->Writes(), IsEmpty());
  // An empty body writes 0 of 0 bytes, which is no short write, yet the info must still be
  // attached.
  const ResponseInfo* info = Value<ResponseInfo>(r.Context(), kResponseInfoKey);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info, (ResponseInfo{500, 0}));
}

TEST_F(HandleResponseTest, WriteProblemsAreLoggedAndInfoKeepsTheRequestedLength) {
  struct Case {
    std::string_view name;
    std::size_t count;
    std::optional<errors::Error> error;
    std::vector<std::string> want;
  };
  // The body is "hello", 5 bytes. The error and the count are judged separately: 0 with an error
  // logs both lines, 5 with an error only the first, 3 without one only the second.
  const Case cases[] = {
      {"error and nothing written",
       0,
       errors::New("write tcp: broken \"pipe\""),
       {R"(Failed to write content to response: "write tcp: broken \"pipe\"")",
        "Failed to write the entire response (0/5)"}},
      {"error after everything was taken",
       5,
       errors::New("flush failed"),
       {R"(Failed to write content to response: "flush failed")"}},
      {"short count without an error", 3, std::nullopt, {"Failed to write the entire response (3/5)"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<logger::testing::MemorySink>();
    // A fresh sink for each case, so its messages are not mixed with those of the case before.
    logger::Init(level_, logger::Options{sink, errors_, nullptr});
    FailingWriter w(c.count, c.error);
    http::Request r;
    HandleResponse(w, r, 201, "hello", logger::L);

    EXPECT_THAT(w.codes_, ElementsAre(201)) << c.name;
    EXPECT_EQ(testing::Messages(*sink, "ERROR"), c.want) << c.name;
    const ResponseInfo* info = Value<ResponseInfo>(r.Context(), kResponseInfoKey);
    ASSERT_NE(info, nullptr) << c.name;
    // 5 in every case, whatever count the writer reported.
    EXPECT_EQ(*info, (ResponseInfo{201, 5})) << c.name;
  }
}

TEST(ContextKeyTest, DoesNotMeetPlainTextKeysWithTheSameLetters) {
  const context::Context base = context::Context::Background();

  const context::Context typed = WithValue(base, kResponseInfoKey, ResponseInfo{200, 1});
  // The plain lookup uses the bare name, while the value sits under the prefixed one.
  EXPECT_EQ(typed.Value<ResponseInfo>("response_info"), nullptr);
  EXPECT_NE(Value<ResponseInfo>(typed, kResponseInfoKey), nullptr);

  const context::Context plain = base.WithValue("response_info", ResponseInfo{200, 1});
  EXPECT_EQ(Value<ResponseInfo>(plain, kResponseInfoKey), nullptr);

  // A plain value set later does not hide the typed one either.
  const context::Context both = typed.WithValue("response_info", ResponseInfo{404, 2});
  const ResponseInfo* info = Value<ResponseInfo>(both, kResponseInfoKey);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info, (ResponseInfo{200, 1}));
}

}  // namespace
}  // namespace helpers
