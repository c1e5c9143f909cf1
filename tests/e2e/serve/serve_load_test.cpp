// Load and reliability checks of `serve`: many concurrent authorisation
// flows, another process holding the database's write lock, and malformed
// requests of every kind. Bounded in time and request count; they assert
// correctness, never latency.

#include <atomic>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serve_harness.hpp"
#include "uuid/uuid.hpp"

namespace serve_e2e {
namespace {

// The load test also uses this as a floor. More than 64 successes among 64 threads means at least
// one thread got through a second round.
constexpr int kClients = 64;
// Clients check this deadline only before a request goes out, so the run ends once the requests
// already in flight are answered or fail.
constexpr auto kLoadDuration = std::chrono::seconds(5);

// Gives each test a provisioned database and a running server. Provisioning comes first, and the
// backend's ID is read once the server is up.
class ServeLoadTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be looked for
    // here before anything is started.
    if (IsSkipped()) return;
    // A fatal failure inside a helper leaves only the helper. The wrapper makes SetUp stop too, so
    // the server is not started on a half-filled database.
    ASSERT_NO_FATAL_FAILURE(Provision());
    ASSERT_NO_FATAL_FAILURE(StartServe());
    backend_id_ = BackendID();
    ASSERT_FALSE(backend_id_.empty());
  }

  // The closing "&" ends the client_id value, so a longer ID that merely begins the same does not
  // match. It also requires client_id to be the first parameter.
  std::string UpstreamPrefix() const { return upstream_.URL("/auth") + "?client_id=" + kBackendClientID + "&"; }

  // The status alone is not enough, because an error sent back to the client is a 302 as well.
  // Parameters after client_id are not compared.
  bool IsUpstreamRedirect(const RawResponse& r) const {
    return r.code == 302 && r.header.Get("Location").starts_with(UpstreamPrefix());
  }

  // Searches everything the server has printed so far for SQLite's busy message and for the report
  // markers of the address and undefined-behaviour sanitizers. It then asks for an answer too,
  // since a process can be running and still hang.
  void ExpectNoTrouble() {
    const std::string out = ServeOut() + ServeErr();
    EXPECT_EQ(out.find("database is locked"), std::string::npos);
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos);
    EXPECT_EQ(out.find("runtime error:"), std::string::npos);
    EXPECT_TRUE(ServeRunning());
    auto health = Get("/healthz");
    ASSERT_TRUE(health) << "server no longer answers";
    EXPECT_EQ(health->code, 200);
  }

  // Compared with the backend_id column of the stored rows.
  std::string backend_id_;
};

// Each request carries a state of its own, and its nonce is built from that state. A stored row
// can therefore be matched to the request that made it and checked for values mixed up between
// threads.
TEST_F(ServeLoadTest, ConcurrentAuthorisationFlowsAllSucceedAndStoreCompleteRows) {
  std::atomic<long> ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::set<std::string> states;  // of the successful requests
  const auto end = Clock::now() + kLoadDuration;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. Everything else is shared by reference and outlives them, since they are joined below.
    clients.emplace_back([&, t] {
      RawConn conn = RawConn::TCP(port_);
      for (long n = 0; Clock::now() < end; ++n) {
        // Thread 3 in its 18th round sends state "t3-17" and nonce "nonce-t3-17".
        const std::string state = "t" + std::to_string(t) + "-" + std::to_string(n);
        std::optional<RawResponse> r;
        // The connection is reused from round to round. If it is down or the send fails, r stays
        // empty and the round is recorded as "no answer".
        if (conn.ok() && conn.Send(Request("GET", "/authorize?" + AuthorizeQuery(state) + "&nonce=nonce-" + state))) {
          r = conn.ReadResponse();
        }
        // Taken only after the answer has arrived, so the requests themselves overlap and just the
        // bookkeeping is serialised.
        std::lock_guard lock(mu);
        if (r && IsUpstreamRedirect(*r)) {
          ++ok;
          states.insert(state);
        } else {
          failures.push_back(state + ": " + (r ? r->status_line + " " + r->header.Get("Location") : "no answer"));
          conn = RawConn::TCP(port_);  // a fresh connection for the next round
        }
      }
    });
  }
  // After the join no thread writes any more, so the results below are read without the mutex.
  for (auto& c : clients) c.join();

  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_GT(ok.load(), kClients);
  ExpectNoTrouble();

  Database db(db_file_);
  // Exact equality works both ways: a success without a row fails the test, and so does a row left
  // by a request that was counted as failed.
  EXPECT_EQ(db.Count("auth_request_2"), ok.load());
  // With as many distinct IDs as successes, no two requests were given the same one.
  EXPECT_EQ(db.Query("SELECT count(DISTINCT id) FROM auth_request_2")[0][0], std::to_string(ok.load()));
  // Accepts "2024-01-02 03:04:05.123+00:00", with or without the fraction. A "T" between date and
  // time, a "Z" or another offset is rejected.
  const std::regex timestamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?\+00:00)");
  std::set<std::string> stored_states;
  long bad_rows = 0;
  for (const auto& row : db.Query("SELECT id, client_id, backend_id, CAST(scopes AS TEXT), redirect_uri, state, "
                                  "nonce, response_type, CAST(creation_time AS TEXT) FROM auth_request_2")) {
    auto id = uuid::Parse(row[0].value_or(""));
    // The order matters: row[5] is tested before it is dereferenced for the nonce. The other
    // columns need no such test, since a NULL compares unequal to any string.
    const bool complete = id && id->Version() == 4 && row[1] == kClientID && row[2] == backend_id_ &&
                          row[3] == "[\"openid\"]" && row[4] == kRedirect && row[5] && row[6] == "nonce-" + *row[5] &&
                          row[7] == "code" && std::regex_match(row[8].value_or(""), timestamp);
    // The counter moves only for incomplete rows, and only the first one is described, so a
    // widespread fault does not flood the output. The total is checked after the loop.
    if (!complete && bad_rows++ == 0) ADD_FAILURE() << "incomplete row, state " << row[5].value_or("NULL");
    if (row[5]) stored_states.insert(*row[5]);
  }
  EXPECT_EQ(bad_rows, 0);
  // Equal counts could still hide one lost row and one foreign row; comparing the sets of states
  // cannot.
  EXPECT_EQ(stored_states, states);
}

// Runs /authorize requests on threads of their own while the caller holds a
// lock on the database.
class Blocked {
 public:
  // Returns as soon as the threads are started, without waiting for any answer. The states are the
  // tag plus an index, so "lock-" with a count of 4 gives "lock-0" to "lock-3".
  Blocked(ServeLoadTest& test, int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &test, i, tag] {
        auto r = test.Get("/authorize?" + ServeTest::AuthorizeQuery(tag + std::to_string(i)));
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(r));
        // Raised after the answer is stored and under the same lock, so a caller who sees Done()
        // reach n finds at least n entries in Answers().
        ++done_;
      });
    }
  }
  // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
  // would terminate the whole process.
  ~Blocked() { Join(); }
  void Join() {
    for (auto& t : threads_) {
      // Lets Join run twice, once from the test and again from the destructor.
      if (t.joinable()) t.join();
    }
  }
  int Done() const { return done_.load(); }
  // Returns a copy in the order the answers came in, which need not be the order of the indexes.
  std::vector<std::optional<RawResponse>> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<RawResponse>> answers_;
  // Atomic so that Done() can be polled without the mutex.
  std::atomic<int> done_{0};
  std::vector<std::thread> threads_;
};

// What answers without touching the database while it is locked.
void ExpectDatabaseFreeRoutesAnswer(ServeLoadTest& test) {
  for (const char* target : {"/.well-known/openid-configuration", "/healthz", "/", "/static/css/main.css"}) {
    SCOPED_TRACE(target);
    auto r = test.Get(target);
    ASSERT_TRUE(r) << "no answer while the database is locked";
    EXPECT_EQ(r->code, 200);
  }
}

// The lock is held for one second, well within the server's busy timeout, so the waiting flows
// must be delayed and then succeed.
TEST_F(ServeLoadTest, ExclusiveLockHeldElsewhereDelaysOnlyTheFlow) {
  Database locker(db_file_);
  // BEGIN EXCLUSIVE takes the lock at once instead of at the first write. Exec reports success as
  // nullopt.
  ASSERT_EQ(locker.Exec("BEGIN EXCLUSIVE; INSERT INTO backend VALUES ('x', 'x', 'x', 'x', 'x', 'x')"), std::nullopt);
  const auto locked_at = Clock::now();
  Blocked blocked(*this, 4, "lock-");
  ExpectDatabaseFreeRoutesAnswer(*this);
  // Counted from the moment of locking, so the time spent on the other routes is part of the
  // second.
  std::this_thread::sleep_until(locked_at + std::chrono::milliseconds(1000));
  EXPECT_EQ(blocked.Done(), 0) << "a flow finished although the database was locked";
  // Must come before Join, which would otherwise wait for flows that are themselves waiting for
  // this lock.
  ASSERT_EQ(locker.Exec("ROLLBACK"), std::nullopt);
  blocked.Join();
  for (const auto& r : blocked.Answers()) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsUpstreamRedirect(*r)) << r->raw;
  }
  // One row for each of the four delayed flows; the row inserted under the lock was rolled back.
  EXPECT_EQ(locker.Count("auth_request_2"), 4);
  ExpectNoTrouble();
}

TEST_F(ServeLoadTest, WriteLockHeldBeyondTheBusyTimeoutEndsInServerError) {
  Database locker(db_file_);
  // A reserved lock: readers go on, every other writer waits.
  ASSERT_EQ(locker.Exec("BEGIN IMMEDIATE; INSERT INTO backend VALUES ('x', 'x', 'x', 'x', 'x', 'x')"), std::nullopt);
  const auto locked_at = Clock::now();
  // One writer: queued writers of the process take the lock in turn, each
  // with a busy timeout of its own.
  Blocked blocked(*this, 1, "late-");
  ExpectDatabaseFreeRoutesAnswer(*this);
  // Past the server's 5 s busy timeout, with room for a loaded machine.
  ASSERT_TRUE(WaitUntil([&] { return blocked.Done() == 1; }, std::chrono::seconds(20)));
  // The clock started before the request did, so a full 5 s wait always shows; 100 ms are allowed
  // for imprecise timers. An early error would mean the server had not waited.
  EXPECT_GE(Clock::now() - locked_at, std::chrono::milliseconds(4900));
  ASSERT_EQ(locker.Exec("ROLLBACK"), std::nullopt);
  for (const auto& r : blocked.Answers()) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 302);
    const std::string location = r->header.Get("Location");
    // The failure reaches the client as an OAuth error at its redirect URI. The prefix stops at
    // "late-" because the index follows, here "late-0".
    EXPECT_TRUE(location.starts_with(
        "https://app.example/cb?error=server_error&error_description=unable+to+save+auth+request&state=late-"))
        << location;
  }
  // A save that timed out must not leave a row behind, even after the lock is released.
  EXPECT_EQ(locker.Count("auth_request_2"), 0);
  // Once the lock is gone the flow works again.
  auto r = Get("/authorize?" + AuthorizeQuery("after"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(IsUpstreamRedirect(*r)) << r->raw;
}

// ---------------------------------------------------------------------------
// Malformed requests

enum class Expect {
  kExact,      // status and body as given
  kClient4xx,  // any 4xx
  kNot5xx,     // any answer below 500
  kStatus,     // the status given, whatever the body
};

// status matters only for kExact and kStatus, and body only for kExact. The other kinds ignore
// both.
struct BadCase {
  const char* name;
  std::string request;  // raw bytes
  Expect expect;
  int status = 0;
  std::string body;
};

// The length is computed from the body, so these requests are framed correctly and only their
// content is bad.
std::string Form(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each header line in extra must bring its own line end, because the final CRLF here is the blank
// line that closes the header block.
std::string GetReq(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

std::vector<BadCase> BadCases() {
  // The same 1 MiB value is used in a body, in a query and in a header, since the expected answer
  // depends on where it stands.
  const std::string mib(std::size_t{1} << 20, 'a');
  const std::string flow = ServeTest::AuthorizeQuery("bad");
  std::string many;
  // Adds up to 788,890 bytes, less than the 1 MiB values, so this case is about the number of
  // parameters. The real ones are appended after them.
  for (int i = 0; i < 100000; ++i) many += "p=" + std::to_string(i) + "&";
  return {
      {"authorize malformed escape", GetReq("/authorize?connector_id=corp&client_id=%zz"), Expect::kExact, 400, ""},
      {"authorize malformed connector", GetReq("/authorize?connector_id=%z"), Expect::kExact, 400, ""},
      {"authorize malformed body", Form("/authorize", "connector_id=corp&x=%"), Expect::kExact, 400, ""},
      {"callback malformed", GetReq("/authorize/callback?connector_id=corp&id=%zz"), Expect::kExact, 400, ""},
      {"token malformed", Form("/oauth/token", "grant_type=%zz"), Expect::kClient4xx, 0, ""},
      {"userinfo malformed", GetReq("/userinfo?access_token=%zz"), Expect::kExact, 401, "access token missing\n"},
      {"revoke malformed", Form("/revoke", "client_id=%zz"), Expect::kClient4xx, 0, ""},
      {"introspect malformed", Form("/oauth/introspect", "token=%zz"), Expect::kClient4xx, 0, ""},
      {"device malformed", Form("/device_authorization", "client_id=%zz"), Expect::kClient4xx, 0, ""},
      // An end-session form that cannot be parsed is answered with 500.
      {"end session malformed", Form("/end_session", "client_id=%zz"), Expect::kStatus, 500, ""},
      {"huge client id", Form("/authorize", "connector_id=corp&response_type=code&scope=openid&client_id=" + mib),
       Expect::kExact, 400, "auth request is missing redirect_uri\n"},
      {"huge client id with redirect",
       Form("/authorize",
            "connector_id=corp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&client_id=" + mib),
       Expect::kExact, 400, "unable to retrieve client by id\n"},
      {"huge nonce", Form("/authorize", flow + "&nonce=" + mib), Expect::kNot5xx, 0, ""},
      {"huge grant type", Form("/oauth/token", "grant_type=" + mib), Expect::kClient4xx, 0, ""},
      {"huge query", GetReq("/authorize?connector_id=corp&state=" + mib), Expect::kClient4xx, 0, ""},
      {"huge header", GetReq("/healthz", "X-Pad: " + mib + "\r\n"), Expect::kClient4xx, 0, ""},
      {"many parameters", Form("/authorize", many + flow), Expect::kNot5xx, 0, ""},
      {"repeated client id", GetReq("/authorize?client_id=stranger&" + flow), Expect::kNot5xx, 0, ""},
      {"repeated connector", GetReq("/authorize?" + flow + "&connector_id=nope"), Expect::kNot5xx, 0, ""},
      {"repeated grant type", Form("/oauth/token", "grant_type=refresh_token&grant_type=password"), Expect::kClient4xx,
       0, ""},
      {"non-utf8 state", GetReq("/authorize?" + ServeTest::AuthorizeQuery("%FF%FE%C0")), Expect::kNot5xx, 0, ""},
      {"non-utf8 scope",
       GetReq("/authorize?client_id=webapp&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code"
              "&scope=%FF&connector_id=corp"),
       Expect::kNot5xx, 0, ""},
      {"non-utf8 grant type", Form("/oauth/token", "grant_type=%FF%FE"), Expect::kClient4xx, 0, ""},
      {"non-utf8 raw target", GetReq("/authorize?connector_id=\xff\xfe&client_id=\xc0"), Expect::kClient4xx, 0, ""},
      {"non-utf8 bearer", GetReq("/userinfo", "Authorization: Bearer \xff\xfe\r\n"), Expect::kExact, 401,
       "access token invalid\n"},
      {"non-utf8 origin", GetReq("/healthz", "Origin: \xff\xfe\r\n"), Expect::kExact, 200, "{\"status\":\"ok\"}\n"},
      {"bad content length", "POST /oauth/token HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", Expect::kClient4xx,
       0, ""},
      {"bad request line", "GET\r\n\r\n", Expect::kClient4xx, 0, ""},
  };
}

TEST_F(ServeLoadTest, MalformedRequestsGetAClearAnswer) {
  for (const auto& c : BadCases()) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that one the server closed after a bad request does not
    // spoil the next.
    RawConn conn = RawConn::TCP(port_);
    ASSERT_TRUE(conn.ok());
    // The server may answer before reading everything; a refused upload
    // still must leave an answer to read.
    (void)conn.Send(c.request);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << "no answer";
    switch (c.expect) {
      case Expect::kExact:
        EXPECT_EQ(r->code, c.status) << r->status_line;
        EXPECT_EQ(r->body, c.body);
        break;
      case Expect::kClient4xx:
        EXPECT_GE(r->code, 400) << r->status_line;
        EXPECT_LT(r->code, 500) << r->status_line;
        break;
      case Expect::kStatus:
        EXPECT_EQ(r->code, c.status) << r->status_line;
        break;
      case Expect::kNot5xx:
        // The lower bound rules out an interim 1xx answer being taken for the final one.
        EXPECT_GE(r->code, 200) << r->status_line;
        EXPECT_LT(r->code, 500) << r->status_line << " " << r->body.substr(0, 200);
        break;
    }
  }
  ExpectNoTrouble();
}

TEST_F(ServeLoadTest, RandomBytesOnTheSocketCloseOnlyThatConnection) {
  // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::mt19937 random(20240601);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    std::string junk(4096, '\0');
    for (auto& ch : junk) ch = static_cast<char>(random() & 0xff);
    // Odd rounds start with a valid request line, which takes the server past it and into header
    // parsing. Even rounds are noise from the first byte.
    if (round % 2 == 1) junk = "GET /authorize HTTP/1.1\r\n" + junk;  // garbage inside a header block
    RawConn conn = RawConn::TCP(port_);
    ASSERT_TRUE(conn.ok());
    (void)conn.Send(junk);
    // Tells the server that nothing more will come, so it has no reason to keep waiting for the
    // rest of a request.
    conn.ShutdownWrite();
    EXPECT_TRUE(conn.WaitClosed()) << "the connection stayed open";
  }
  // Half a request, then the client leaves.
  {
    RawConn conn = RawConn::TCP(port_);
    ASSERT_TRUE(conn.Send("GET /authorize?connector_id=corp HTTP/1.1\r\nHost:"));
  }
  ExpectNoTrouble();
}

}  // namespace
}  // namespace serve_e2e
