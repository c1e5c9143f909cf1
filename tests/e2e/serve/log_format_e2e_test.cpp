// End-to-end checks of the log line format: `serve` with JSON lines writes
// nothing else on standard output, names its version second, and logs each
// request with its identifier, which the response carries back; with the
// default console lines responses carry no identifier.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "serve_harness.hpp"

namespace serve_e2e {
namespace {

namespace json = boost::json;
using ::testing::MatchesRegex;

// Every line of `out`, each parsed as one JSON object.
std::vector<json::object> JSONLines(const std::string& out) {
  // A line that fails to parse is reported and then left out, because gtest's ASSERT macros cannot
  // be used in a function that returns a value. Positions in the result match the output only when
  // no line was dropped.
  std::vector<json::object> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // With an error code the parser does not throw, so one bad line fails its expectations and the
    // loop goes on to the next.
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    EXPECT_FALSE(ec) << "not JSON: " << line;
    EXPECT_TRUE(!ec && value.is_object()) << line;
    if (!ec && value.is_object()) lines.push_back(value.as_object());
  }
  return lines;
}

// A missing key and a value that is not a string both give "", so a comparison fails with a
// message instead of throwing. It cannot tell an absent field from an empty one.
std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

TEST_F(ServeTest, JSONLinesCarryVersionAndRequestIdentifiers) {
  env_["LOG_FORMAT"] = "json";
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_TRUE(WaitForOutput("Application successfully started"));

  // The quotes in the user agent must be escaped in the JSON line, or it would not parse; the
  // parsed value is compared with the original below.
  auto given = Get("/healthz", {"X-Request-Id: e2e-42", "User-Agent: e2e \"agent\""});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->code, 200);
  EXPECT_EQ(given->header.Get("X-Request-Id"), "e2e-42");
  // An identifier with a space is not taken over: the response carries 32 hex digits instead,
  // which is 128 bits.
  auto fresh = Get("/healthz", {"X-Request-Id: has space"});
  ASSERT_TRUE(fresh);
  const std::string fresh_id = fresh->header.Get("X-Request-Id");
  EXPECT_THAT(fresh_id, MatchesRegex("[0-9a-f]{32}"));
  // Waiting for the second identifier in the output makes sure its access line is written before
  // the interrupt ends the server.
  ASSERT_TRUE(WaitForOutput(fresh_id));

  const Outcome run = StopServe(SIGINT);
  EXPECT_EQ(run.status, 0);
  const std::vector<json::object> lines = JSONLines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(Str(lines[0], "msg"), "Initialized logger with level info");
  EXPECT_EQ(Str(lines[1], "msg"), "hearthbraidgate starting");
  EXPECT_THAT(Str(lines[1], "version"), MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
  EXPECT_FALSE(Str(lines[1], "commit").empty());
  // These pointers refer to elements of `lines`, which must not grow or move while they are in
  // use.
  std::vector<const json::object*> access;
  for (const auto& line : lines) {
    EXPECT_THAT(Str(line, "ts"), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    if (Str(line, "msg") == "access") access.push_back(&line);
  }
  ASSERT_EQ(access.size(), 2u) << run.out;
  const json::object& first = *access[0];
  EXPECT_EQ(Str(first, "request_id"), "e2e-42");
  EXPECT_EQ(Str(first, "remote"), "127.0.0.1");
  EXPECT_EQ(Str(first, "method"), "GET");
  EXPECT_EQ(Str(first, "target"), "/healthz");
  EXPECT_EQ(Str(first, "proto"), "HTTP/1.1");
  // Here at() throws if the key is missing and as_int64() if the value is a string, so the status
  // must be logged as a JSON integer.
  EXPECT_EQ(first.at("status").as_int64(), 200);
  EXPECT_EQ(first.at("bytes").as_int64(), 16);
  EXPECT_EQ(Str(first, "user_agent"), "e2e \"agent\"");
  EXPECT_TRUE(first.at("duration_ms").is_number());
  EXPECT_EQ(Str(*access[1], "request_id"), fresh_id);
  // No escape character anywhere means no terminal colours in the JSON output.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST_F(ServeTest, ConsoleLinesByDefaultWithoutRequestIdentifiers) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  auto r = Get("/healthz", {"X-Request-Id: e2e-42"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_FALSE(r->header.Has("X-Request-Id"));
  ASSERT_TRUE(WaitForOutput("\"GET /healthz HTTP/1.1\" 200 16"));
  const Outcome run = StopServe(SIGINT);
  std::istringstream in(run.out);
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  // MatchesRegex must match the whole line, so the leading ".*" takes up the columns before the
  // source position; the tabs separate the columns.
  EXPECT_THAT(first, MatchesRegex(".*\tserve/serve\\.cpp:[0-9]+\tInitialized logger with level info"));
  EXPECT_THAT(second,
              MatchesRegex(".*\thearthbraidgate starting\t\\{\"version\": \"[^\"]+\", \"commit\": \"[^\"]+\"\\}"));
}

TEST_F(ServeTest, UnknownLogFormatStopsLoading) {
  env_["HEARTHBRAIDGATE_LOG_FORMAT"] = "yaml";
  env_["SERVER_PORT"] = std::to_string(FreePort());
  // The process is expected to exit by itself, so it is spawned and waited for directly instead of
  // through StartServe, and the error goes to standard error only.
  const Outcome run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Failed to load the configuration: envload: assigning HEARTHBRAIDGATE_LOG_FORMAT to LogFormat: converting "
            "'yaml' to type LogFormat. details: invalid log format \"yaml\": want \"console\" or \"json\"\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace serve_e2e
