#include "internal/middlewares/logger.hpp"

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/testing.hpp"
#include "http/testing.hpp"
#include "logger/test_fakes.hpp"

namespace internal::middlewares {
namespace {

using helpers::testing::Messages;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

http::Request MakeRequest(std::string method, std::string target, std::string remote, std::string proto = "HTTP/1.1") {
  http::Request r;
  r.method = std::move(method);
  r.request_uri = std::move(target);
  r.remote_addr = std::move(remote);
  r.proto = std::move(proto);
  return r;
}

// The access message without its time, which the tests check separately.
std::string WithoutTime(const std::string& message) {
  static const std::regex kTime(R"( - \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )");
  return std::regex_replace(message, kTime, " - [T] ");
}

class LoggerMiddlewareTest : public logger::testing::CapturingLoggerTest {
 protected:
  std::vector<std::string> Serve(http::Request r, http::HandlerFunc::Func f) {
    LoggerMiddleware m(logger::L, http::MakeHandler(std::move(f)));
    http::testing::ResponseRecorder w;
    m.ServeHTTP(w, r);
    return Messages(*out_, "INFO");
  }
};

TEST_F(LoggerMiddlewareTest, AccessLineRecordsWhatTheHandlerSent) {
  struct Case {
    std::string_view name;
    http::Request request;
    http::HandlerFunc::Func handler;
    std::string want;
  };
  const Case cases[] = {
      {"body without a status is 200", MakeRequest("GET", "/static/x.css", "127.0.0.1:5555"),
       [](http::ResponseWriter& w, http::Request&) {
         (void)w.Write("hello");
         (void)w.Write(" world");
       },
       R"(127.0.0.1 - [T] "GET /static/x.css HTTP/1.1" 200 11)"},
      {"status without a body", MakeRequest("GET", "/authorize", "10.1.2.3:1"),
       [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(302); },
       R"(10.1.2.3 - [T] "GET /authorize HTTP/1.1" 302 0)"},
      {"nothing sent is -1", MakeRequest("POST", "/", "127.0.0.1:2"), [](http::ResponseWriter&, http::Request&) {},
       R"(127.0.0.1 - [T] "POST / HTTP/1.1" -1 0)"},
      {"IPv6 peer without brackets", MakeRequest("GET", "/", "[::1]:40000"),
       [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, R"(::1 - [T] "GET / HTTP/1.1" 204 0)"},
      {"full request-target with query, not decoded",
       MakeRequest("HEAD", "/a%20b?lang=en&x=%2F", "127.0.0.1:3", "HTTP/1.0"),
       [](http::ResponseWriter& w, http::Request&) { (void)w.Write("abc"); },
       R"(127.0.0.1 - [T] "HEAD /a%20b?lang=en&x=%2F HTTP/1.0" 200 3)"},
      {"secret query values redacted", MakeRequest("GET", "/callback?code=s3cr3t&state=xyz", "127.0.0.1:4"),
       [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(400); },
       R"(127.0.0.1 - [T] "GET /callback?code=REDACTED&state=xyz HTTP/1.1" 400 0)"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<logger::testing::MemorySink>();
    logger::Init(level_, logger::Options{sink, errors_, nullptr});
    LoggerMiddleware m(logger::L, http::MakeHandler(c.handler));
    http::testing::ResponseRecorder w;
    http::Request r = c.request;
    m.ServeHTTP(w, r);
    const auto lines = Messages(*sink, "INFO");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(WithoutTime(lines[0]), c.want) << c.name;
    EXPECT_THAT(Messages(*sink, "ERROR"), IsEmpty()) << c.name;
  }
}

TEST_F(LoggerMiddlewareTest, AddressWithoutPortIsUnknownAfterAnError) {
  struct Case {
    std::string remote;
    std::string error;
  };
  const Case cases[] = {
      {"", "Failed to read remote IP: missing port in address"},  // a Unix-socket peer
      {"10.0.0.1", "Failed to read remote IP: address 10.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<logger::testing::MemorySink>();
    logger::Init(level_, logger::Options{sink, errors_, nullptr});
    LoggerMiddleware m(logger::L,
                       http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }));
    http::testing::ResponseRecorder w;
    http::Request r = MakeRequest("GET", "/", c.remote);
    m.ServeHTTP(w, r);
    EXPECT_THAT(Messages(*sink, "ERROR"), ElementsAre(c.error));
    const auto lines = Messages(*sink, "INFO");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutTime(lines[0]), R"(unknown - [T] "GET / HTTP/1.1" 200 0)");
  }
}

TEST_F(LoggerMiddlewareTest, AtWarnOnlyTheAddressErrorIsWritten) {
  level_.Set(config::Level::kWarn);
  LoggerMiddleware m(logger::L, http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }));
  http::testing::ResponseRecorder w;
  http::Request ok = MakeRequest("GET", "/", "127.0.0.1:1");
  m.ServeHTTP(w, ok);
  http::Request unix_peer = MakeRequest("GET", "/", "");
  m.ServeHTTP(w, unix_peer);
  const auto entries = helpers::testing::Entries(*out_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (helpers::testing::LogEntry{"ERROR", "Failed to read remote IP: missing port in address"}));
}

TEST_F(LoggerMiddlewareTest, TimeIsUTCWholeSecondsTakenAfterTheHandler) {
  using namespace std::chrono;
  sys_seconds entered{};
  const auto lines = Serve(MakeRequest("GET", "/", "127.0.0.1:1"), [&](http::ResponseWriter& w, http::Request&) {
    entered = floor<seconds>(system_clock::now());
    // Stay in the handler until the wall clock has moved to a later second,
    // so a time taken before the handler returned would show `entered`.
    while (floor<seconds>(system_clock::now()) == entered) std::this_thread::sleep_for(milliseconds(5));
    w.WriteHeader(200);
  });
  const sys_seconds after = floor<seconds>(system_clock::now());
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(\[([^\]]+)\])")));
  const std::string logged = m[1];
  EXPECT_THAT(logged, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  std::vector<std::string> allowed;
  for (sys_seconds t = entered + seconds(1); t <= after; t += seconds(1)) allowed.push_back(FormatAccessTime(t));
  EXPECT_THAT(allowed, ::testing::Contains(logged));
}

TEST(FormatAccessTimeTest, UTCWithoutFraction) {
  using namespace std::chrono;
  const auto t = sys_days{year{2024} / October / 6} + hours(9) + minutes(28) + seconds(26) + milliseconds(999);
  EXPECT_EQ(FormatAccessTime(t), "2024-10-06T09:28:26Z");
  EXPECT_EQ(FormatAccessTime(sys_days{year{1999} / December / 31} + hours(23) + minutes(59) + seconds(59)),
            "1999-12-31T23:59:59Z");
}

// What the wrapped writer reports goes back unchanged and only its count is
// added up.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override { codes.push_back(code); }
  http::WriteResult Write(std::string_view data) override {
    if (fail) return {1, errors::New("connection reset")};
    return {data.size(), std::nullopt};
  }
  http::Header header_;
  std::vector<int> codes;
  bool fail = false;
};

TEST(LoggedResponseWriterTest, RecordsStatusAndAcceptedBytes) {
  CountingWriter inner;
  loggedResponseWriter w(inner);
  EXPECT_EQ(w.StatusCode(), -1);
  EXPECT_EQ(&w.Header(), &inner.header_);

  auto first = w.Write("abcd");
  EXPECT_EQ(first.count, 4u);
  EXPECT_EQ(w.StatusCode(), 200);
  inner.fail = true;
  auto second = w.Write("efgh");
  EXPECT_EQ(second.count, 1u);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Text(), "connection reset");
  EXPECT_EQ(w.ContentLength(), 5);

  // A status set through WriteHeader is passed on and recorded, even late.
  w.WriteHeader(500);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_THAT(inner.codes, ElementsAre(500));
}

}  // namespace
}  // namespace internal::middlewares
