// End-to-end checks of the stop: SIGINT lets a request in flight finish and
// its answer go out, refuses connections made after it, and ends with status
// 0 and the stop lines in order. The request in flight is a completed
// login's /callback whose token exchange the fake backend answers slowly.

#include <chrono>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "login_harness.hpp"

namespace serve_e2e {
namespace {

// How long the backend holds its token answer: long enough that SIGINT
// comes while the callback waits for it, well inside the stop's 10 s.
constexpr auto kSlowToken = std::chrono::seconds(2);

std::size_t TokenRequests(fakes::OIDCBackend& backend) {
  std::size_t n = 0;
  for (const auto& r : backend.Requests()) n += r.target.starts_with("/token") ? 1 : 0;
  return n;
}

// Where `needle` starts in `text`, npos when absent.
std::size_t At(const std::string& text, const std::string& needle) { return text.find(needle); }

class StopTest : public LoginTest {};

TEST_F(StopTest, InterruptLetsTheRequestInFlightFinishAndRefusesNewConnections) {
  env_["LOG_LEVEL"] = "debug";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto authorize = Authorize();
  ASSERT_TRUE(authorize);
  auto back = AtBackend(*authorize);
  ASSERT_TRUE(back);

  fakes::Faults slow;
  slow.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kSlowToken);
  backend_->SetFaults(slow);
  RawConn callback = RawConn::TCP(port_);
  ASSERT_TRUE(callback.ok());
  ASSERT_TRUE(callback.Send(Request("GET", Target(*back), browser_.Header())));
  // The callback is in its handler once the backend has its token request.
  ASSERT_TRUE(WaitUntil([&] { return TokenRequests(*backend_) == 1; }, std::chrono::seconds(10)));

  ASSERT_TRUE(Find(serve_pid_)->Signal(SIGINT));
  EXPECT_TRUE(WaitUntil([&] { return !Accepting(port_); }, std::chrono::seconds(10)))
      << "serve still accepts connections after SIGINT";
  // The answer of the request in flight still comes, whole.
  auto r = callback.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 302) << r->raw;
  EXPECT_TRUE(r->header.Get("Location").starts_with(std::string(kRedirect) + "?code=")) << r->raw;

  const Outcome run = Wait(serve_pid_, "serve");
  serve_pid_ = -1;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string& out = run.out;
  const std::size_t stopping = At(out, "\tStopping main application\n");
  const std::size_t waiting = At(out, "\tWaiting 10s for all daemons to stop\n");
  const std::size_t answered = At(out, "\"GET /callback?");
  const std::size_t stopped = At(out, "\tweb server successfully stopped\n");
  const std::size_t ended = At(out, "\tApplication successfully stopped\n");
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(waiting, std::string::npos) << out;
  ASSERT_NE(answered, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  EXPECT_LT(stopping, waiting);
  // The web server is stopped only once the request in flight is answered.
  EXPECT_LT(waiting, answered);
  EXPECT_LT(answered, stopped);
  EXPECT_LT(stopped, ended);
  // An orderly stop is no serving failure.
  EXPECT_EQ(At(out, "failed to serve HTTP server"), std::string::npos) << out;
  EXPECT_EQ(run.err, "");
}

TEST_F(StopTest, InterruptWithNothingInFlightStopsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An idle keep-alive connection does not hold the stop up.
  RawConn idle = RawConn::TCP(port_);
  ASSERT_TRUE(idle.Send(Request("GET", "/healthz")));
  ASSERT_TRUE(idle.ReadResponse());

  // Held up by the idle connection, the stop would reach its deadline and
  // end with status 1.
  const Outcome run = StopServe(SIGINT);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::size_t at = 0;
  for (const std::string line : {"\tStopping main application\n", "\tweb server successfully stopped\n",
                                 "\tApplication successfully stopped\n"}) {
    const std::size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << run.out;
    at = found;
  }
  // At info level the debug line between them is not written.
  EXPECT_EQ(At(run.out, "Waiting 10s"), std::string::npos);
}

}  // namespace
}  // namespace serve_e2e
