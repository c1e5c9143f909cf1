/*
 * Requests are pushed through the middleware into a response recorder, and the log entries that a
 * memory sink caught are compared with what the handler sent. The tests share one logger,
 * logger::L, so logger::Init has to bind it to the sink before a request is served, and tests that
 * need a clean count bind a new sink per case. One fixture reads console lines as text, the other
 * parses JSON lines into objects. Coroutine tests start the task, look at the log while the
 * handler is suspended, then resume it and look again. The response writer wrapper is also tested
 * alone, over a fake writer that can fail.
 */
#include "internal/middlewares/logger.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "helpers/testing.hpp"
#include "http/testing.hpp"
#include "logger/test_fakes.hpp"

namespace internal::middlewares {
namespace {

using helpers::testing::Messages;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Only these four fields are set; tests add header fields afterwards, before serving. `remote` is
// "host:port" for a TCP peer and empty for a Unix-socket peer, and it is stored without a check so
// that malformed addresses can be tested too.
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
  // Static, so the pattern is compiled once. It accepts whole seconds and a final Z and nothing
  // else: a line with a fraction or a numeric offset is returned unchanged and then fails the
  // comparison with "[T]".
  static const std::regex kTime(R"( - \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )");
  return std::regex_replace(message, kTime, " - [T] ");
}

class LoggerMiddlewareTest : public logger::testing::CapturingLoggerTest {
 protected:
  // Takes the request by value because ServeHTTP needs a modifiable one, and temporaries are
  // passed in. The result holds the INFO messages of the fixture's sink; error entries have to be
  // read from out_ separately.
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
  // The expected line ends in status and body bytes. In the first case "hello" and " world" add up
  // to 5 + 6 = 11, and the first Write makes the status 200. In the query cases `%20` and `%2F`
  // stay encoded, and `code` loses its value while `state` keeps its own.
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
    // Binding a new sink for the case keeps the count at one line. With a sink shared by the loop,
    // the second case would find two.
    logger::Init(level_, logger::Options{sink, errors_, nullptr});
    LoggerMiddleware m(logger::L, http::MakeHandler(c.handler));
    http::testing::ResponseRecorder w;
    // A copy, since the table is const and ServeHTTP takes a modifiable reference.
    http::Request r = c.request;
    m.ServeHTTP(w, r);
    const auto lines = Messages(*sink, "INFO");
    // Fatal on purpose: lines[0] below needs an element to exist.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(WithoutTime(lines[0]), c.want) << c.name;
    EXPECT_THAT(Messages(*sink, "ERROR"), IsEmpty()) << c.name;
  }
}

// A missing port does not stop the request: the handler still answers 200 and the access line is
// still written. The error text names the address when there is one, and has no "address ...:"
// part when it is empty.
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

// A list that does not parse fails the test through EXPECT_TRUE, but the function goes on, because
// ASSERT macros cannot be used where a value is returned. The fallback to an empty set avoids
// dereferencing the failed result.
std::shared_ptr<const http::TrustedProxies> Trusting(std::vector<std::string> entries) {
  auto trusted = http::TrustedProxies::Parse(entries);
  EXPECT_TRUE(trusted);
  return std::make_shared<const http::TrustedProxies>(trusted ? *trusted : http::TrustedProxies());
}

// Behind reverse proxies: a trusted peer's forwarded client is logged, and
// handed to the handler, without the address error; any other peer is
// served exactly as without proxies.
TEST_F(LoggerMiddlewareTest, ATrustedProxysClientIsLoggedWithoutTheAddressError) {
  struct Case {
    std::string_view name;
    std::vector<std::string> trusted;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string client;                         // logged
    std::optional<http::ForwardedClient> seen;  // by the handler
    std::vector<std::string> errors;
  };
  using F = std::vector<std::pair<std::string, std::string>>;
  const std::string kAddressError = "Failed to read remote IP: missing port in address";
  const Case cases[] = {
      {"unix peer forwarding",
       {"unix"},
       "",
       F{{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "https"}},
       "203.0.113.7",
       http::ForwardedClient{"203.0.113.7", "https"},
       {}},
      {"unix peer forwarding nothing", {"unix"}, "", F{}, "unknown", http::ForwardedClient{"", ""}, {}},
      {"unix peer forwarding garbage",
       {"unix"},
       "",
       F{{"X-Forwarded-For", "not an address"}},
       "unknown",
       http::ForwardedClient{"", ""},
       {}},
      {"unix peer via Forwarded",
       {"unix"},
       "",
       F{{"Forwarded", "for=\"[2001:db8::7]:443\";proto=https"}},
       "2001:db8::7",
       http::ForwardedClient{"2001:db8::7", "https"},
       {}},
      {"tcp proxy, spoofed left-most",
       {"10.0.0.0/8"},
       "10.0.0.2:4000",
       F{{"X-Forwarded-For", "1.1.1.1, 203.0.113.7"}},
       "203.0.113.7",
       http::ForwardedClient{"203.0.113.7", ""},
       {}},
      {"tcp proxy forwarding nothing",
       {"10.0.0.0/8"},
       "10.0.0.2:4000",
       F{},
       "10.0.0.2",
       http::ForwardedClient{"10.0.0.2", ""},
       {}},
      {"untrusted tcp peer",
       {"10.0.0.0/8"},
       "192.0.2.1:4000",
       F{{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "https"}},
       "192.0.2.1",
       std::nullopt,
       {}},
      {"untrusted unix peer",
       {"10.0.0.0/8"},
       "",
       F{{"X-Forwarded-For", "203.0.113.7"}},
       "unknown",
       std::nullopt,
       {kAddressError}},
      {"nobody trusted", {}, "", F{{"X-Forwarded-For", "203.0.113.7"}}, "unknown", std::nullopt, {kAddressError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<logger::testing::MemorySink>();
    logger::Init(level_, logger::Options{sink, errors_, nullptr});
    // Filled by the handler through a reference capture, so it has to be declared before the
    // middleware and afresh for each case. It stays nullopt when the context carries no client,
    // which is what the untrusted cases expect.
    std::optional<http::ForwardedClient> seen;
    LoggerMiddleware m(logger::L, http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                         if (const auto* client = http::ForwardedClientOf(r.Context())) seen = *client;
                         w.WriteHeader(200);
                       }),
                       Trusting(c.trusted));
    http::testing::ResponseRecorder w;
    http::Request r = MakeRequest("GET", "/", c.remote);
    for (const auto& [name, value] : c.fields) r.header.Add(name, value);
    m.ServeHTTP(w, r);
    // Compares the whole list, so a trusted case, whose expected list is empty, fails on any error
    // entry.
    EXPECT_EQ(Messages(*sink, "ERROR"), c.errors);
    EXPECT_THAT(Messages(*sink, "INFO"),
                ElementsAre(::testing::ResultOf(WithoutTime, c.client + R"( - [T] "GET / HTTP/1.1" 200 0)")));
    EXPECT_EQ(seen, c.seen);
  }
}

// The same lookup on the coroutine path: the forwarded client has to reach the access line even
// though that line is written after the suspension.
TEST_F(LoggerMiddlewareTest, ASuspendedHandlerBehindAProxyIsLoggedWithTheForwardedClient) {
  auto h = std::make_shared<http::testing::SuspendingHandler>(
      [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  LoggerMiddleware m(logger::L, h, Trusting({"unix"}));
  http::Request r = MakeRequest("GET", "/callback", "");
  r.header.Add("X-Forwarded-For", "198.51.100.9");
  http::testing::ResponseRecorder w;
  // The coroutine takes `w` and `r` by reference and uses them after resuming. Both are declared
  // before the runner, so they are destroyed after it.
  http::testing::TaskRunner run(m.ServeHTTPAsync(w, r));
  run.Start();
  h->ResumeAll();
  ASSERT_TRUE(run.Finished());
  EXPECT_THAT(Messages(*out_, "ERROR"), IsEmpty());
  EXPECT_THAT(Messages(*out_, "INFO"),
              ElementsAre(::testing::ResultOf(WithoutTime, R"(198.51.100.9 - [T] "GET /callback HTTP/1.1" 204 0)")));
}

TEST_F(LoggerMiddlewareTest, AtWarnOnlyTheAddressErrorIsWritten) {
  // Changing the level cell is enough here; the logger is not initialised again. Warn lies above
  // info and below error, so access lines are dropped and the address error passes.
  level_.Set(config::Level::kWarn);
  LoggerMiddleware m(logger::L, http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }));
  http::testing::ResponseRecorder w;
  http::Request ok = MakeRequest("GET", "/", "127.0.0.1:1");
  m.ServeHTTP(w, ok);
  http::Request unix_peer = MakeRequest("GET", "/", "");
  m.ServeHTTP(w, unix_peer);
  // Reads entries of all levels, not just errors, so a count of one also shows that neither
  // request left an access line.
  const auto entries = helpers::testing::Entries(*out_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (helpers::testing::LogEntry{"ERROR", "Failed to read remote IP: missing port in address"}));
}

TEST_F(LoggerMiddlewareTest, TimeIsUTCWholeSecondsTakenAfterTheHandler) {
  using namespace std::chrono;
  // The wall-clock second in which the handler began. The handler does not return within it, so an
  // access time equal to this value can only have been taken too early.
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
  // The peer is an IPv4 address, so the first bracket pair in the line is the time. The capture
  // group leaves the brackets out.
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(\[([^\]]+)\])")));
  const std::string logged = m[1];
  EXPECT_THAT(logged, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  std::vector<std::string> allowed;
  // Lists the acceptable seconds, from the one after `entered` up to the one in which serving
  // ended. If the handler began in second 10 and `after` is 11, only 11 is allowed; on a slow
  // machine with `after` at 13, the seconds 11, 12 and 13 are. A time taken before the handler,
  // 10, is not in the list.
  for (sys_seconds t = entered + seconds(1); t <= after; t += seconds(1)) allowed.push_back(FormatAccessTime(t));
  EXPECT_THAT(allowed, ::testing::Contains(logged));
}

// A handler coroutine is logged once it has finished, with what it sent
// after resuming.
TEST_F(LoggerMiddlewareTest, ASuspendedHandlerIsLoggedWhenItFinishes) {
  auto h = std::make_shared<http::testing::SuspendingHandler>([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(201);
    (void)w.Write("late");
  });
  LoggerMiddleware m(logger::L, h);
  http::Request r = MakeRequest("GET", "/callback?code=c", "127.0.0.1:1");
  EXPECT_TRUE(m.MaySuspend(r));
  http::testing::ResponseRecorder w;
  http::testing::TaskRunner run(m.ServeHTTPAsync(w, r));
  run.Start();
  EXPECT_FALSE(run.Finished());
  // While the handler is suspended no status or size is known yet, so a line found here would have
  // been written too early.
  EXPECT_THAT(Messages(*out_, "INFO"), IsEmpty());
  h->ResumeAll();
  ASSERT_TRUE(run.Finished());
  EXPECT_FALSE(run.Error());
  // Status 201 and the 4 bytes of "late" are both sent after the resumption, so they can appear
  // only if the recorded values are read once the coroutine is done.
  EXPECT_THAT(Messages(*out_, "INFO"),
              ElementsAre(MatchesRegex(R"(127\.0\.0\.1 - \[[^]]+\] "GET /callback\?code=REDACTED HTTP/1\.1" 201 4)")));
}

// Checks both answers, since a constant true or false would pass with just one kind of handler.
TEST_F(LoggerMiddlewareTest, AnswersMaySuspendAsTheWrappedHandlerDoes) {
  const auto plain = http::MakeHandler([](http::ResponseWriter&, http::Request&) {});
  const auto suspending = std::make_shared<http::testing::SuspendingHandler>([](auto&, auto&) {});
  const http::Request r = MakeRequest("GET", "/", "127.0.0.1:1");
  EXPECT_FALSE(LoggerMiddleware(logger::L, plain).MaySuspend(r));
  EXPECT_TRUE(LoggerMiddleware(logger::L, suspending).MaySuspend(r));
}

TEST(FormatAccessTimeTest, UTCWithoutFraction) {
  using namespace std::chrono;
  // The 999 milliseconds tell truncation from rounding: 26.999 seconds has to print as 26, not 27.
  // The second value is the last second of a year, where an error of one second or a shift of time
  // zone would change the date as well.
  const auto t = sys_days{year{2024} / October / 6} + hours(9) + minutes(28) + seconds(26) + milliseconds(999);
  EXPECT_EQ(FormatAccessTime(t), "2024-10-06T09:28:26Z");
  EXPECT_EQ(FormatAccessTime(sys_days{year{1999} / December / 31} + hours(23) + minutes(59) + seconds(59)),
            "1999-12-31T23:59:59Z");
}

// JSON lines: the access entry's members and the request identifier.
class JSONAccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { Use(config::LogFormat::kJSON); }
  // Goes back to console lines because logger::L outlives the fixture, and tests that run later in
  // the same process would otherwise get JSON.
  void TearDown() override { Use(config::LogFormat::kConsole); }
  // Replaces the sink along with the format, so entries written before the call are no longer
  // visible through out_.
  void Use(config::LogFormat format) {
    out_ = std::make_shared<logger::testing::MemorySink>();
    logger::Init(level_, logger::Options{out_, nullptr, nullptr, format});
  }

  // Serves `r` and answers the entries written, parsed.
  std::vector<boost::json::object> Serve(
      http::Request& r, http::testing::ResponseRecorder& w,
      http::HandlerFunc::Func f = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("hello"); }) {
    LoggerMiddleware m(logger::L, http::MakeHandler(std::move(f)));
    // `r` and `w` belong to the caller, who can inspect the response header afterwards. The
    // entries returned are those of the whole sink, so serving twice without a new sink returns
    // the first request's entries again.
    m.ServeHTTP(w, r);
    return Entries();
  }

  // The entries written so far, parsed.
  std::vector<boost::json::object> Entries() {
    std::vector<boost::json::object> entries;
    for (const std::string& write : out_->Writes()) {
      // One write has to be one complete line: the first line break must be its last byte. A break
      // inside the entry, or none at all, fails here.
      EXPECT_EQ(write.find('\n'), write.size() - 1) << write;
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(write, ec);
      EXPECT_FALSE(ec) << write;
      // Anything that did not parse has already failed the check above. It is left out so that
      // as_object is called on objects alone.
      if (!ec && v.is_object()) entries.push_back(v.as_object());
    }
    return entries;
  }

  // Debug, so that the info-level access entry is not filtered out.
  config::LevelCell level_{config::Level::kDebug};
  std::shared_ptr<logger::testing::MemorySink> out_;
};

TEST_F(JSONAccessLogTest, AccessEntryCarriesTheRequestAsMembers) {
  http::Request r = MakeRequest("GET", "/callback?code=s3cr3t&state=x", "[::1]:40000");
  // The value has two hazards for a JSON string: quotes, which need escaping, and the byte 0xff,
  // which is not valid UTF-8. After parsing, the quotes are back and the bad byte has become
  // U+FFFD, the bytes ef bf bd.
  r.header.Add("User-Agent", "curl/8.0 \"quoted\" \xff");
  http::testing::ResponseRecorder w;
  const auto entries = Serve(r, w, [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(302);
    (void)w.Write("abc");
  });
  ASSERT_EQ(entries.size(), 1u);
  const boost::json::object& e = entries[0];
  std::vector<std::string> keys;
  // A parsed Boost.JSON object iterates in insertion order, so this compares the order of the
  // members on the line as well as their names.
  for (const auto& member : e) keys.emplace_back(member.key());
  EXPECT_THAT(keys, ElementsAre("ts", "level", "caller", "msg", "remote", "method", "target", "proto", "status",
                                "bytes", "duration_ms", "user_agent", "request_id"));
  EXPECT_EQ(e.at("level").as_string(), "info");
  EXPECT_EQ(e.at("msg").as_string(), "access");
  EXPECT_EQ(e.at("remote").as_string(), "::1");
  EXPECT_EQ(e.at("method").as_string(), "GET");
  EXPECT_EQ(e.at("target").as_string(), "/callback?code=REDACTED&state=x");
  EXPECT_EQ(e.at("proto").as_string(), "HTTP/1.1");
  EXPECT_EQ(e.at("status").as_int64(), 302);
  EXPECT_EQ(e.at("bytes").as_int64(), 3);
  // to_number accepts a number stored as an integer or as a double, so the check does not depend
  // on how the duration was written.
  EXPECT_GE(e.at("duration_ms").to_number<double>(), 0.0);
  EXPECT_EQ(e.at("user_agent").as_string(), "curl/8.0 \"quoted\" \xef\xbf\xbd");
  EXPECT_THAT(std::string(e.at("request_id").as_string()), MatchesRegex("[0-9a-f]{32}"));
  // Set before the handler ran: it went out with the status.
  EXPECT_EQ(w.SentHeader().Get("X-Request-Id"), e.at("request_id").as_string());
}

TEST_F(JSONAccessLogTest, ADurationCoversTheHandlerSuspension) {
  auto h = std::make_shared<http::testing::SuspendingHandler>([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(302);
    (void)w.Write("abc");
  });
  LoggerMiddleware m(logger::L, h);
  http::Request r = MakeRequest("GET", "/callback", "127.0.0.1:2");
  http::testing::ResponseRecorder w;
  http::testing::TaskRunner run(m.ServeHTTPAsync(w, r));
  run.Start();
  EXPECT_TRUE(Entries().empty());
  // Both clock readings lie between Start and ResumeAll, so the measured span falls wholly within
  // the suspension and is a lower bound for the logged duration. It is measured rather than taken
  // as 30 ms because a sleep may last longer.
  const auto suspended = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const double slept_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - suspended).count();
  h->ResumeAll();
  ASSERT_TRUE(run.Finished());
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("status").as_int64(), 302);
  EXPECT_EQ(entries[0].at("bytes").as_int64(), 3);
  EXPECT_GE(entries[0].at("duration_ms").to_number<double>(), slept_ms);
  // The identifier went out with the answer.
  EXPECT_EQ(w.SentHeader().Get("X-Request-Id"), entries[0].at("request_id").as_string());
}

// The members are present even without a value: a request with no User-Agent gets an empty string,
// and a silent handler gets -1 with 0 bytes, so readers of the log find the same keys.
TEST_F(JSONAccessLogTest, NothingSentIsMinusOneAndNoAgentIsEmpty) {
  http::Request r = MakeRequest("POST", "/", "127.0.0.1:2");
  http::testing::ResponseRecorder w;
  const auto entries = Serve(r, w, [](http::ResponseWriter&, http::Request&) {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("status").as_int64(), -1);
  EXPECT_EQ(entries[0].at("bytes").as_int64(), 0);
  EXPECT_EQ(entries[0].at("user_agent").as_string(), "");
}

// Runs each identifier through SaneRequestID and then through the middleware, so that the
// predicate and its use cannot drift apart. The limit is pinned from both sides: 128 bytes are
// kept, 129 are replaced. An empty header value counts as no identifier.
TEST_F(JSONAccessLogTest, SaneClientRequestIDsAreKeptOthersReplaced) {
  const struct {
    std::string_view name;
    std::string incoming;
    bool kept;
  } kCases[] = {
      {"Token", "req-42_abc.DEF:1/2", true},
      {"AtTheLimit", std::string(128, 'a'), true},
      {"TooLong", std::string(129, 'a'), false},
      {"Empty", "", false},
      {"Space", "a b", false},
      {"DoubleQuote", "a\"b", false},
      {"SingleQuote", "a'b", false},
      {"Backslash", "a\\b", false},
      {"ControlByte", "a\x01", false},
      {"LineBreak", "a\r\nSet-Cookie: x", false},
      {"NonASCII", "caf\xc3\xa9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaneRequestID(c.incoming), c.kept);
    out_ = std::make_shared<logger::testing::MemorySink>();
    logger::Init(level_, logger::Options{out_, nullptr, nullptr, config::LogFormat::kJSON});
    http::Request r = MakeRequest("GET", "/", "127.0.0.1:1");
    r.header.Add("X-Request-Id", c.incoming);
    http::testing::ResponseRecorder w;
    const auto entries = Serve(r, w);
    ASSERT_EQ(entries.size(), 1u);
    const std::string logged(entries[0].at("request_id").as_string());
    // Holds for kept and replaced identifiers alike: the client is told the same value that the
    // log has, which is what lets the two be matched.
    EXPECT_EQ(w.Header().Get("X-Request-Id"), logged);
    if (c.kept) {
      EXPECT_EQ(logged, c.incoming);
    } else {
      EXPECT_THAT(logged, MatchesRegex("[0-9a-f]{32}"));
    }
  }
}

TEST_F(JSONAccessLogTest, FreshIDsDiffer) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(NewRequestID());
  // std::unique drops only neighbouring duplicates, so the identifiers are sorted first. If it
  // returns the old end, nothing was dropped and all 100 differ.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// A request without a usable address writes two entries, the error first and the access entry
// second. Both carry one identifier, so the error can be traced to its request.
TEST_F(JSONAccessLogTest, AddressErrorCarriesTheRequestID) {
  http::Request r = MakeRequest("GET", "/", "");  // a Unix-socket peer
  http::testing::ResponseRecorder w;
  const auto entries = Serve(r, w);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("level").as_string(), "error");
  EXPECT_EQ(entries[0].at("msg").as_string(), "Failed to read remote IP: missing port in address");
  EXPECT_TRUE(entries[0].contains("stacktrace"));
  EXPECT_EQ(entries[0].at("request_id"), entries[1].at("request_id"));
  EXPECT_EQ(entries[1].at("remote").as_string(), "unknown");
}

TEST_F(JSONAccessLogTest, ATrustedProxysClientIsTheRemoteWithoutAnError) {
  http::Request r = MakeRequest("GET", "/", "");
  r.header.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.3");
  http::testing::ResponseRecorder w;
  // Built here because the fixture's Serve makes a middleware without trusted proxies.
  LoggerMiddleware m(logger::L, http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); }),
                     Trusting({"unix", "10.0.0.0/8"}));
  m.ServeHTTP(w, r);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("msg").as_string(), "access");
  EXPECT_EQ(entries[0].at("remote").as_string(), "203.0.113.7");
}

TEST_F(JSONAccessLogTest, ConsoleLinesMakeNoRequestID) {
  // SetUp chose JSON, so the format is switched before the request is served. The incoming "abc"
  // would be kept and echoed in JSON mode; its absence from the response shows that console mode
  // does neither that nor generate one.
  Use(config::LogFormat::kConsole);
  http::Request r = MakeRequest("GET", "/", "127.0.0.1:1");
  r.header.Add("X-Request-Id", "abc");
  http::testing::ResponseRecorder w;
  LoggerMiddleware m(logger::L, http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }));
  m.ServeHTTP(w, r);
  EXPECT_FALSE(w.Header().Has("X-Request-Id"));
  EXPECT_THAT(Messages(*out_, "INFO"), ElementsAre(MatchesRegex(R"(127\.0\.0\.1 - \[.*\] "GET / HTTP/1\.1" 204 0)")));
}

// What the wrapped writer reports goes back unchanged and only its count is
// added up.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override { codes.push_back(code); }
  http::WriteResult Write(std::string_view data) override {
    // A failure that still accepted one byte. It shows whether the wrapper counts what was
    // accepted or what was offered, and whether it counts anything when there is an error.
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
  // Compares addresses: the wrapper has to hand out the inner writer's own header object, since
  // fields set on a copy would not reach the response.
  EXPECT_EQ(&w.Header(), &inner.header_);

  auto first = w.Write("abcd");
  EXPECT_EQ(first.count, 4u);
  // This 200 is recorded in the wrapper but not passed on as a WriteHeader call; the final check
  // on `codes` finds 500 alone.
  EXPECT_EQ(w.StatusCode(), 200);
  inner.fail = true;
  auto second = w.Write("efgh");
  EXPECT_EQ(second.count, 1u);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Text(), "connection reset");
  // 4 bytes from the first write and 1 from the failed one. Counting the offered data would give
  // 8, and skipping failed writes would give 4.
  EXPECT_EQ(w.ContentLength(), 5);

  // A status set through WriteHeader is passed on and recorded, even late.
  w.WriteHeader(500);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_THAT(inner.codes, ElementsAre(500));
}

}  // namespace
}  // namespace internal::middlewares
