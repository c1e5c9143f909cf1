/*
 * Runs a real Server on a loopback TCP port or a Unix socket and checks what clients, the log and
 * the run context see. The fixture writes templates and a stylesheet to a temporary directory,
 * builds the server with a fake downstream handler, and runs it on a second thread while the test
 * thread sends raw requests. Log lines are written by other threads, so tests poll for them before
 * reading them. Stopping follows a fixed order: release blocked handlers, shut down, join the
 * thread, destroy the server.
 */
#include "server/server.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/testing.hpp"
#include "http/testing.hpp"
#include "logger/test_fakes.hpp"

namespace server {
namespace {

using helpers::testing::Messages;
using helpers::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An upper limit for waits, not a delay: a passing test goes on as soon as its condition holds.
constexpr auto kDeadline = std::chrono::seconds(10);

// Polls `pred` until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // The predicate runs before the clock is looked at, so a condition that already holds succeeds
  // without sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the entries of /proc/self/fd, or gives -1 if it cannot be opened. The count includes "."
// and ".." and the descriptor opendir itself holds, so only the difference between two calls means
// anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Tries a bind to ::1 rather than only creating a socket, since a kernel may offer the address
// family with no loopback address configured. The port stays 0, so a port in use cannot make the
// probe fail.
bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The downstream handler in place of the OpenID provider: answers 302 to
// /elsewhere, or, for /block, waits until released.
class FakeProvider final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.url.path == "/block") {
      // One condition variable serves both directions: the notify tells WaitBlocked that the count
      // rose, and the wait then gives up the mutex until Release. That is how many requests can be
      // held here at once.
      std::unique_lock lock(mu_);
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --blocked_;
      w.WriteHeader(204);
      return;
    }
    // Returns without touching the writer, so neither a status nor a body comes from the handler.
    if (r.url.path == "/silent") return;
    w.Header().Set("Location", "/elsewhere");
    w.WriteHeader(302);
  }
  // Waits until at least `n` requests are inside /block at the same time; false means the deadline
  // passed first.
  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return blocked_ >= n; });
  }
  // Release is permanent: the flag is not reset, so a later /block request passes straight
  // through. Calling it again does no harm, which lets Stop call it after a test already has.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// Owns the server and the thread that runs it. Tests change cfg_ or main_ctx_ before Start,
// because New reads the configuration and Run receives the context by reference on the other
// thread.
class ServerTest : public logger::testing::CapturingLoggerTest {
 protected:
  void SetUp() override {
    CapturingLoggerTest::SetUp();
    dir_.Write("templates/header.html", "<!doctype html><h1>");
    dir_.Write("templates/footer.html", "</h1>");
    // The two partials enclose the issuer, so the home page's body shows that all three templates
    // were read and the configured issuer was filled in.
    dir_.Write("templates/index.html", "{{> header.html}}{{issuer}}{{> footer.html}}");
    dir_.Write("static/x.css", "p{}");
    cfg_.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // Connect asks the server for the real one.
    cfg_.Port = 0;
    cfg_.StaticDir = dir_.str();
    cfg_.Issuer = "https://sso.example.org";
  }
  void TearDown() override { Stop(); }

  // New has the socket listening before the thread exists, so a client may connect right after
  // Start even if Run has not begun serving yet.
  void Start() {
    auto made = Server::New(cfg_, provider_, logger::L);
    ASSERT_TRUE(made) << made.error().Text();
    srv_ = std::move(*made);
    thread_ = std::thread([this] { srv_->Run(main_ctx_); });
  }
  // Handlers are released first because destroying the server waits for running ones. The join
  // must come before the reset, as Run still uses the server until it returns. Once srv_ is null a
  // further call does nothing, so TearDown may follow a test that stopped the server itself.
  void Stop() {
    if (!srv_) return;
    provider_->Release();
    srv_->Shutdown();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
  }

  http::testing::RawConn Connect() const {
    return cfg_.ServerMode == config::kUnixMode ? http::testing::RawConn::Unix(cfg_.SockPath)
                                                : http::testing::RawConn::TCP(srv_->Port());
  }
  // Sends raw request bytes on a fresh connection and reads one answer.
  std::optional<http::testing::RawResponse> Exchange(std::string_view request) const {
    auto conn = Connect();
    if (!conn.ok() || !conn.Send(request)) return std::nullopt;
    return conn.ReadResponse();
  }
  // "Connection: close" makes the server end the connection after its answer, so a reader can take
  // end of stream as the end of the response.
  static std::string Get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  }
  std::vector<std::string> AccessLines() const {
    std::vector<std::string> out;
    // The " - [" between peer and timestamp tells access lines from other info messages, such as
    // the one announcing the listener.
    for (auto& m : Messages(*out_, "INFO")) {
      if (m.find(" - [") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  config::AppConfig cfg_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  context::Context main_ctx_ = context::Context::Background();
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

TEST_F(ServerTest, RoutesAndLogsOnlyRoutedRequests) {
  Start();
  // Run logs from its own thread, so element 0 may be read only once the message has appeared.
  ASSERT_TRUE(Eventually([&] { return !Messages(*out_, "INFO").empty(); }));
  // The log shows the address as configured, port 0 included, while ListenAddr and Port report
  // what was bound.
  EXPECT_EQ(Messages(*out_, "INFO")[0], "Server listening on host \"127.0.0.1:0\"");
  EXPECT_THAT(srv_->ListenAddr(), StartsWith("127.0.0.1:"));
  EXPECT_NE(srv_->Port(), 0);

  struct Case {
    std::string request;
    int code;
    std::string location;  // or a body part, for 200
    bool logged;
  };
  // Requests the multiplexer answers itself, such as the redirects to a cleaned path and the two
  // "*" targets, leave no access line, because the logger wraps each controller and not the
  // multiplexer. Query strings must survive a redirect: /static?v=1 goes to /static/?v=1.
  const Case cases[] = {
      {Get("/"), 200, "<!doctype html><h1>https://sso.example.org</h1>", true},
      {Get("/static/x.css"), 200, "p{}", true},
      {Get("/authorize?client_id=a"), 302, "/elsewhere", true},
      {Get("/static"), 301, "/static/", false},
      {Get("/static?v=1"), 301, "/static/?v=1", false},
      {Get("/a/../static/x.css"), 301, "/static/x.css", false},
      {Get("//static/x.css"), 301, "/static/x.css", false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "", false},
      {"GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400, "", false},
      {Get("/nothing/here"), 302, "/elsewhere", true},
  };
  std::size_t want_lines = 0;
  for (const Case& c : cases) {
    auto r = Exchange(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->code, c.code) << c.request;
    // The location field holds the whole expected body for a 200 and the Location header for a
    // redirect; for the 400 only the code is compared.
    if (c.code == 200) {
      EXPECT_EQ(r->body, c.location) << c.request;
    } else if (c.code != 400) {
      EXPECT_EQ(r->header.Get("Location"), c.location) << c.request;
    }
    if (c.logged) ++want_lines;
    // A line may be written just after its answer went out, so wait for it;
    // a request answered without a controller would have written its line
    // before the next request started, so the final count catches it.
    ASSERT_TRUE(Eventually([&] { return AccessLines().size() >= want_lines; })) << c.request;
  }
  const auto lines = AccessLines();
  ASSERT_EQ(lines.size(), want_lines);
  // Waiting for each line before the next request keeps the lines in request order, so the first
  // three belong to the first three cases. The 47 is the home page's size: 19 bytes of header, 23
  // of issuer and 5 of footer.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(127\.0\.0\.1 - \[[0-9TZ:-]+\] "GET / HTTP/1\.1" 200 47)"));
  EXPECT_THAT(lines[1], HasSubstr(" \"GET /static/x.css HTTP/1.1\" 200 3"));
  EXPECT_THAT(lines[2], HasSubstr(" \"GET /authorize?client_id=a HTTP/1.1\" 302 0"));
}

TEST_F(ServerTest, NothingWrittenGoesOutAs200AndIsLoggedAsMinusOne) {
  Start();
  auto r = Exchange(Get("/silent"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  ASSERT_TRUE(Eventually([&] { return AccessLines().size() == 1; }));
  EXPECT_THAT(AccessLines()[0], HasSubstr("\"GET /silent HTTP/1.1\" -1 0"));
}

TEST_F(ServerTest, BlockedDownstreamHandlersDoNotStopStaticFiles) {
  Start();
  // Each of these requests keeps a handler waiting, so the test covers many stuck handlers at once
  // and not just one.
  constexpr int kBlocked = 32;
  std::vector<http::testing::RawConn> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(Connect());
    ASSERT_TRUE(blocked.back().Send(Get("/block")));
  }
  // Without this wait the next requests could be answered before the handlers were blocked, and
  // the test would prove nothing.
  ASSERT_TRUE(provider_->WaitBlocked(kBlocked));

  auto css = Exchange(Get("/static/x.css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->code, 200);
  // The home page is not among the paths declared non-blocking, so it shows that ordinary handlers
  // still get to run too, not only static files.
  auto page = Exchange(Get("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->code, 200);

  provider_->Release();
  // The held connections stay usable: after the release each one still receives its own 204.
  for (auto& c : blocked) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 204);
  }
}

TEST_F(ServerTest, CancellingTheCallersContextFiresDoneButKeepsServing) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  main_ctx_ = ctx;
  Start();
  // A copy taken before the cancel must see it as well, as a caller may hold the context for the
  // server's whole life.
  const context::Context done = srv_->Done();
  EXPECT_FALSE(done.Done());
  cancel();
  EXPECT_TRUE(done.WaitFor(kDeadline));
  EXPECT_TRUE(srv_->Done().Done());
  // The request opens a new connection after the context has ended, so it proves that accepting
  // goes on, not merely that old connections survive.
  auto r = Exchange(Get("/static/x.css"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
}

TEST_F(ServerTest, DoneIsInPlaceBeforeRunAndSeesAnEarlierCancel) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  main_ctx_ = ctx;
  auto made = Server::New(cfg_, provider_, logger::L);
  ASSERT_TRUE(made);
  srv_ = std::move(*made);
  const context::Context done = srv_->Done();
  // Run links the contexts with a stop callback, which fires at once when the token is already
  // stopped, so this cancel is not lost.
  cancel();  // before the task even starts
  thread_ = std::thread([this] { srv_->Run(main_ctx_); });
  EXPECT_TRUE(done.WaitFor(kDeadline));
}

TEST_F(ServerTest, EndOfServingIsLoggedAndFiresDone) {
  Start();
  srv_->Shutdown();
  // Run logs the reason and ends the run context before it returns, so after the join both can be
  // checked without polling. Stop later finds the thread no longer joinable and skips its own
  // join.
  thread_.join();
  EXPECT_TRUE(srv_->Done().Done());
  EXPECT_THAT(Messages(*out_, "ERROR"), ElementsAre("failed to serve HTTP server: http: Server closed"));
}

TEST_F(ServerTest, UnixSocketReplacesStaleFileAndLogsPeersAsUnknown) {
  cfg_.ServerMode = config::ListeningMode("unix");
  cfg_.SockPath = dir_.str() + "/hbg.sock";
  {
    // A socket file left behind by an earlier process.
    auto stale = http::ListenUnix(cfg_.SockPath);
    ASSERT_TRUE(stale);
  }
  // Destroying the listener leaves its file on disk, which is the state the server has to clear
  // before it can bind the path again.
  ASSERT_TRUE(std::filesystem::exists(cfg_.SockPath));
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.SockPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file-type bits and keeps the permissions. An exact 0777 shows the mode was
  // set explicitly, since a usual umask such as 022 would have left 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(srv_->ListenAddr(), cfg_.SockPath);

  auto r = Exchange(Get("/static/x.css"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  ASSERT_TRUE(Eventually([&] { return AccessLines().size() == 1; }));
  EXPECT_THAT(AccessLines()[0], StartsWith("unknown - ["));
  // A Unix peer has no host:port address, so the one request logs this error and its access line
  // names the peer "unknown".
  EXPECT_THAT(Messages(*out_, "ERROR"), ElementsAre("Failed to read remote IP: missing port in address"));
  EXPECT_THAT(Messages(*out_, "INFO"), Contains("Server listening on unix socket \"" + cfg_.SockPath + "\""));
}

TEST_F(ServerTest, UnixSocketGetsTheConfiguredMode) {
  // Each mode on a fresh server, on a fresh path and over a stale socket.
  struct Case {
    unsigned mode;
    bool stale;
  };
  const Case cases[] = {{0777, false}, {0660, false}, {0600, true}, {0700, false}, {0, true}, {0640, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:04o}, stale {}", c.mode, c.stale));
    cfg_.ServerMode = config::ListeningMode("unix");
    // The counter gives each case its own path, so a file from an earlier case cannot affect a
    // later one.
    cfg_.SockPath = dir_.str() + "/mode" + std::to_string(n++) + ".sock";
    cfg_.SockMode = c.mode;
    if (c.stale) {
      auto stale = http::ListenUnix(cfg_.SockPath);
      ASSERT_TRUE(stale);
    }
    Start();
    struct stat st {};
    ASSERT_EQ(::stat(cfg_.SockPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // The owner (the test runs as the socket's owner, maybe root) still gets
    // through whenever the mode lets it write.
    if ((c.mode & 0200) != 0) {
      // Connecting to a Unix socket needs write permission on its file. Of the modes listed, only
      // 0 lacks the owner's write bit, so only that case skips the request.
      auto r = Exchange(Get("/static/x.css"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->code, 200);
    }
    // Start assigns a new thread to thread_, and assigning over a joinable std::thread terminates
    // the process, so each round must end with a join.
    Stop();
  }
}

// A missing file must count as nothing to clean up, not as an error.
TEST_F(ServerTest, UnixSocketCreatedWhenNothingIsThere) {
  cfg_.ServerMode = config::ListeningMode("unix");
  cfg_.SockPath = dir_.str() + "/fresh.sock";
  Start();
  auto r = Exchange(Get("/authorize"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 302);
}

TEST_F(ServerTest, StartUpErrors) {
  TempDir dir;
  dir.Write("not-a-socket", "keep me");
  struct Case {
    std::string mode, host, sock;
    std::string want;
  };
  const std::string file = dir.str() + "/not-a-socket";
  // Modes are compared exactly, so "Net" is refused. An unbracketed ::1 is joined with the port as
  // "::1:0", which cannot be split into host and port. The empty path and the missing directory
  // both get past the stale-socket step and fail on bind.
  const Case cases[] = {
      {"tcp", "127.0.0.1", "", "unexpected listening mode tcp"},
      {"Net", "127.0.0.1", "", "unexpected listening mode Net"},
      {"", "127.0.0.1", "", "unexpected listening mode "},
      {"net", "::1", "", "failed to init server in net mode: listen tcp: address ::1:0: too many colons in address"},
      {"unix", "", "",
       "failed to init server in unix mode: failed to create unix socket: listen unix : bind: invalid argument"},
      {"unix", "", file,
       "failed to init server in unix mode: failed to cleanup previously existing socket: remove " + file +
           ": file exists and is not a socket"},
      {"unix", "", dir.str() + "/missing/dir/s.sock",
       "failed to init server in unix mode: failed to create unix socket: listen unix " + dir.str() +
           "/missing/dir/s.sock: bind: no such file or directory"},
  };
  for (const Case& c : cases) {
    config::AppConfig cfg = cfg_;
    cfg.ServerMode = config::ListeningMode(c.mode);
    cfg.Host = c.host;
    cfg.SockPath = c.sock;
    // Comparing the count around New shows that a failed start leaves no socket open.
    const int before = OpenDescriptors();
    auto made = Server::New(cfg, provider_, logger::L);
    ASSERT_FALSE(made) << c.mode;
    EXPECT_EQ(made.error().Text(), c.want);
    EXPECT_EQ(OpenDescriptors(), before) << c.want;
  }
  EXPECT_EQ(std::filesystem::file_size(file), 7u);  // not removed
}

TEST_F(ServerTest, BracketedIPv6LoopbackListens) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  cfg_.Host = "[::1]";
  Start();
  ASSERT_TRUE(Eventually([&] { return !Messages(*out_, "INFO").empty(); }));
  EXPECT_EQ(Messages(*out_, "INFO")[0], "Server listening on host \"[::1]:0\"");
  EXPECT_THAT(srv_->ListenAddr(), StartsWith("[::1]:"));

  // RawConn::TCP takes only a port, so this test dials the IPv6 address itself.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(srv_->Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = Get("/static/x.css");
  // MSG_NOSIGNAL turns a closed connection into a failed assertion instead of a SIGPIPE that would
  // kill the test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // Reads until the server closes the connection, which the request's "Connection: close" asks
  // for.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(Eventually([&] { return AccessLines().size() == 1; }));
  // The access line gives the peer address without the brackets that ListenAddr has.
  EXPECT_THAT(AccessLines()[0], StartsWith("::1 - ["));
}

}  // namespace
}  // namespace server
