// An independent relying party signs a user in: tests/e2e/rp/rp.mjs, a
// client application built on openid-client (a maintained OpenID Connect
// client library that validates strictly), against the built `serve` with
// login.complete on and the fake backend. The test plays the browser between
// the script's authorisation URL and the URL our server sends the browser
// back to, and the library does everything an application does with it: the
// code grant with its checks, userinfo, a refresh.
//
// Without Node.js (20 or newer, what the library needs) or the script's npm
// dependencies (scripts/bootstrap installs both) the tests are skipped with
// the reason, except under CI (CI set and not empty), where they fail.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "e2e/serve/login_harness.hpp"

namespace serve_e2e {
namespace {

namespace json = boost::json;

using std::chrono::milliseconds;

// The library's own baseline (its README: "Node.js v20.x as baseline").
constexpr int kNodeMajor = 20;
// Bound to generous deadlines: the server is a sanitizer build on a shared
// machine, and the script starts a JavaScript engine.
constexpr milliseconds kScriptDeadline = std::chrono::seconds(60);

fs::path ClientDir() { return SourceDir() / "tests/e2e/rp"; }

// `name` in a directory of $PATH, as a shell finds it; empty when absent.
fs::path FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The script's environment: nothing of the test's but PATH, so that no
// NODE_OPTIONS or proxy setting of the machine changes what the library does.
e2e::Env ScriptEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path == nullptr ? "/usr/bin:/bin" : path)};
}

// Whether the environment insists on every test running: CI set and not
// empty, as for the PostgreSQL tests.
bool RequiredByCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// Why the script cannot run here, or nullopt when it can.
std::optional<std::string> WhyNoScript(const fs::path& node) {
  if (node.empty()) return "node is not on PATH";
  const e2e::Result version = e2e::Run(node, {"--version"}, ScriptEnv());
  // "v20.20.2"
  const int major = version.status == 0 && version.out.starts_with("v") ? std::atoi(version.out.c_str() + 1) : 0;
  if (major < kNodeMajor) {
    return node.string() + " is " + (version.status == 0 ? version.out.substr(0, version.out.find('\n')) : "broken") +
           "; openid-client needs Node.js " + std::to_string(kNodeMajor) + " or newer";
  }
  if (!fs::exists(ClientDir() / "node_modules/openid-client/package.json")) {
    return (ClientDir() / "node_modules").string() + " is not installed (npm ci --prefix tests/e2e/rp)";
  }
  return std::nullopt;
}

// A child the test holds a conversation with, one line at a time
// (e2e::Process writes all of its input at the start, which a dialogue
// cannot). Standard error is collected while waiting for standard output, so
// the child never blocks on either pipe. Destruction kills (SIGKILL) a child
// still running and reaps it.
//
// Thread-safety: none; one test thread uses it.
class Dialogue {
 public:
  Dialogue(const fs::path& program, const std::vector<std::string>& args, const e2e::Env& env,
           const fs::path& workdir) {
    Start(program, args, env, workdir);
  }
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;
  ~Dialogue() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
    Reap();
    for (int* fd : {&in_, &out_, &err_}) Close(*fd);
  }

  // Why the program could not be started; empty when it was.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& Err() const { return err_text_; }

  // The next line of standard output without its newline; nullopt at end of
  // file or when `deadline` passes first.
  std::optional<std::string> ReadLine(milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      const std::size_t newline = out_text_.find('\n');
      if (newline != std::string::npos) {
        std::string line = out_text_.substr(0, newline);
        out_text_.erase(0, newline + 1);
        return line;
      }
      if (out_ < 0 || !PumpUntil(end)) return std::nullopt;
    }
  }

  // Writes `line` and a newline to standard input. False when the child has
  // closed it (it ended): the SIGPIPE that comes with that is discarded.
  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    std::size_t written = 0;
    while (in_ >= 0 && written < text.size()) {
      const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EPIPE) {
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
        break;
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return written == text.size();
  }

  // Closes standard input, collects the output to its end and reaps the
  // child, killing it when `deadline` passes first. The exit status, or -1
  // when it did not exit normally.
  int Wait(milliseconds deadline) {
    Close(in_);
    const auto end = Clock::now() + deadline;
    while ((out_ >= 0 || err_ >= 0) && PumpUntil(end)) {
    }
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);
    Reap();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void Start(const fs::path& program, const std::vector<std::string>& args, const e2e::Env& env,
             const fs::path& workdir) {
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // [0] read end, [1] write end; close-on-exec, so that only the copies
    // the child gets as 0, 1 and 2 survive its exec.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    for (int* p : {in, out, err}) {
      if (::pipe2(p, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        for (int* q : {in, out, err}) {
          Close(q[0]);
          Close(q[1]);
        }
        return;
      }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Whatever else the test holds (the servers' sockets) stays out.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    Close(in[0]);
    Close(out[1]);
    Close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      error_ = "start " + argv_text[0] + ": " + std::strerror(rc);
      for (int* fd : {&in_, &out_, &err_}) Close(*fd);
      return;
    }
    pid_ = pid;
  }

  // Waits for output on either pipe until `end`; appends what arrived and
  // closes a pipe at its end of file. False when the deadline passed.
  bool PumpUntil(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_, err_}) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }
    if (count == 0) return true;
    const int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    Drain(out_, out_text_);
    Drain(err_, err_text_);
    return true;
  }

  static void Drain(int& fd, std::string& text) {
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      Close(fd);
    }
  }

  void Reap() {
    if (pid_ <= 0 || reaped_) return;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  std::string error_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

std::optional<json::object> ParseObject(const std::string& line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

bool True(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// `url` with the query parameter `name` set to `value` (the others kept).
std::string WithParam(const std::string& url, const std::string& name, const std::string& value) {
  http::Values query = QueryOf(url);
  query.Set(name, value);
  return url.substr(0, url.find('?')) + "?" + query.Encode();
}

class RPLibraryTest : public LoginTest {
 public:
  void SetUp() override {
    node_ = FindInPath("node");
    if (const auto why = WhyNoScript(node_)) {
      if (RequiredByCI()) FAIL() << "the client library is required (CI is set) but cannot run: " << *why;
      GTEST_SKIP() << "no client library to sign in with: " << *why;
    }
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fakes::OIDCUser alice;
    alice.sub = "alice";
    alice.email = "alice@example.org";
    alice.email_verified = true;
    alice.name = "Alice Liddell";
    alice.preferred_username = "alice";
    backend_->SetUser(alice);
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // The client application, started with our issuer and the client
  // registered by the fixture.
  std::unique_ptr<Dialogue> StartClient() {
    auto rp = std::make_unique<Dialogue>(
        node_, std::vector<std::string>{"rp.mjs", issuer_, kClientID, "app-secret", kRedirect}, ScriptEnv(),
        ClientDir());
    EXPECT_EQ(rp->error(), "");
    return rp;
  }

  // The next JSON line the script prints; an empty object, with a failure
  // naming what it printed to standard error, when there is none.
  static json::object Next(Dialogue& rp) {
    const std::optional<std::string> line = rp.ReadLine(kScriptDeadline);
    EXPECT_TRUE(line) << "the client said nothing; its standard error:\n" << rp.Err();
    if (!line) return {};
    auto object = ParseObject(*line);
    EXPECT_TRUE(object) << "not a JSON object: " << *line << "\n" << rp.Err();
    return object ? *object : json::object{};
  }

  // Plays the browser from the library's authorisation URL: our /authorize,
  // the backend's login, our /callback. The URL our server sends the browser
  // on to, at the application's redirect URI.
  std::optional<std::string> Browse(const std::string& authorize_url) {
    auto authorize = Get(Target(authorize_url), browser_.Header());
    if (!authorize) return std::nullopt;
    browser_.Take(*authorize);
    auto back = AtBackend(*authorize);
    if (!back) return std::nullopt;
    auto done = Callback(*back, browser_.Header());
    if (!done) return std::nullopt;
    EXPECT_EQ(done->code, 302) << done->raw << ServeOut();
    const std::string location = done->header.Get("Location");
    EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
    return location;
  }

  fs::path node_;
};

TEST_F(RPLibraryTest, SignsInReadsUserinfoAndRefreshes) {
  auto rp = StartClient();
  const json::object start = Next(*rp);
  const std::string authorize_url = Str(start, "authorize");
  ASSERT_TRUE(authorize_url.starts_with(issuer_ + "/authorize?")) << json::serialize(start) << rp->Err();
  // What the library asks for: PKCE S256, its own state and nonce, the
  // backend by name.
  const http::Values asked = QueryOf(authorize_url);
  EXPECT_EQ(asked.Get("client_id"), kClientID);
  EXPECT_EQ(asked.Get("redirect_uri"), kRedirect);
  EXPECT_EQ(asked.Get("response_type"), "code");
  EXPECT_EQ(asked.Get("scope"), "openid email profile offline_access");
  EXPECT_EQ(asked.Get("code_challenge_method"), "S256");
  EXPECT_EQ(asked.Get("code_challenge").size(), 43u);
  EXPECT_FALSE(asked.Get("state").empty());
  EXPECT_FALSE(asked.Get("nonce").empty());
  EXPECT_EQ(asked.Get("connector_id"), kBackend);

  const std::optional<std::string> back = Browse(authorize_url);
  ASSERT_TRUE(back);
  EXPECT_EQ(QueryOf(*back).Get("state"), asked.Get("state"));
  ASSERT_TRUE(rp->WriteLine(json::serialize(json::object{{"callback", *back}}))) << rp->Err();

  const json::object result = Next(*rp);
  const int status = rp->Wait(kScriptDeadline);
  ASSERT_TRUE(True(result, "ok")) << json::serialize(result) << "\n" << rp->Err() << ServeOut();
  EXPECT_EQ(status, 0) << rp->Err();

  const json::value* claims_value = result.if_contains("id_token_claims");
  const json::value* userinfo_value = result.if_contains("userinfo");
  ASSERT_TRUE(claims_value != nullptr && claims_value->is_object()) << json::serialize(result);
  ASSERT_TRUE(userinfo_value != nullptr && userinfo_value->is_object()) << json::serialize(result);
  const json::object& claims = claims_value->as_object();
  const json::object& userinfo = userinfo_value->as_object();

  EXPECT_EQ(Str(claims, "iss"), issuer_);
  EXPECT_EQ(Str(claims, "nonce"), asked.Get("nonce"));
  EXPECT_EQ(Str(result, "email"), "alice@example.org");
  const std::string sub = Str(claims, "sub");
  EXPECT_EQ(sub.size(), 43u) << "our opaque subject, not the backend's: " << sub;
  EXPECT_EQ(Str(result, "sub"), sub);
  EXPECT_EQ(Str(userinfo, "sub"), sub);
  EXPECT_EQ(Str(userinfo, "email"), "alice@example.org");
  EXPECT_EQ(Str(userinfo, "name"), "Alice Liddell") << json::serialize(userinfo);
  EXPECT_TRUE(True(result, "refreshed")) << json::serialize(result);
  EXPECT_TRUE(True(result, "rotated")) << json::serialize(result);
  // The signature was checked against our published keys: only the
  // non-repudiation checks make the library fetch them.
  EXPECT_TRUE(WaitForOutput(R"("GET /keys HTTP/1.1" 200)")) << ServeOut();
}

struct RefusalCase {
  const char* name;
  // The URL the browser came back to, as the script is handed it.
  std::string (*tamper)(const std::string& url, const std::string& issuer);
  // The member of the script's answer that says why ("error", the library's
  // message, or "oauth_error", the provider's error code), and a part of it.
  const char* field;
  const char* reason;
};

// For the names CTest and failure messages show.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RPLibraryRefusals : public RPLibraryTest, public ::testing::WithParamInterface<RefusalCase> {};

// The library really checks: an altered authorisation response is refused,
// and no token is issued for it.
TEST_P(RPLibraryRefusals, AnAlteredResponseEndsTheLogin) {
  auto rp = StartClient();
  const std::string authorize_url = Str(Next(*rp), "authorize");
  ASSERT_FALSE(authorize_url.empty()) << rp->Err();
  const std::optional<std::string> back = Browse(authorize_url);
  ASSERT_TRUE(back);
  const std::string sent = GetParam().tamper(*back, issuer_);
  ASSERT_NE(sent, *back);
  ASSERT_TRUE(rp->WriteLine(json::serialize(json::object{{"callback", sent}}))) << rp->Err();

  const json::object result = Next(*rp);
  const int status = rp->Wait(kScriptDeadline);
  EXPECT_NE(status, 0) << json::serialize(result);
  const json::value* ok = result.if_contains("ok");
  ASSERT_TRUE(ok != nullptr && ok->is_bool()) << json::serialize(result) << rp->Err();
  EXPECT_FALSE(ok->as_bool()) << json::serialize(result);
  EXPECT_NE(Str(result, GetParam().field).find(GetParam().reason), std::string::npos) << json::serialize(result);
  EXPECT_EQ(One("SELECT count(*) FROM login_access_token"), "0");
}

const RefusalCase kRefusalCases[] = {
    {"AnotherIssuer",
     [](const std::string& url, const std::string& issuer) { return WithParam(url, "iss", issuer + "/other"); },
     "error", R"(unexpected "iss" (issuer) response parameter value)"},
    {"NoIssuer",
     [](const std::string& url, const std::string&) {
       http::Values query = QueryOf(url);
       query.Del("iss");
       return url.substr(0, url.find('?')) + "?" + query.Encode();
     },
     "error", R"(response parameter "iss" (issuer) missing)"},
    {"AnotherState",
     [](const std::string& url, const std::string&) {
       return WithParam(url, "state", QueryOf(url).Get("state") + "x");
     },
     "error", R"(unexpected "state" response parameter value)"},
    // Past the library's own checks: our token endpoint refuses a code it
    // never issued, and the library reports our OAuth error.
    {"UnknownCode",
     [](const std::string& url, const std::string&) {
       return WithParam(url, "code", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
     },
     "oauth_error", "invalid_grant"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RPLibraryRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace serve_e2e
