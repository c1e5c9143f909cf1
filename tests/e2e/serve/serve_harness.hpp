#pragma once

// Runs the built executable's `serve` against a fake upstream provider, in a
// temporary working directory of its own, with an environment built here
// (nothing inherited but the sanitizer settings), and talks to it over
// loopback TCP or a Unix socket. The child is killed in TearDown whatever
// the test did.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/process.hpp"
#include "fakes/http_server.hpp"
#include "http/testing.hpp"

namespace serve_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using http::testing::RawConn;
using http::testing::RawResponse;

inline constexpr char kCryptoKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr char kClientID[] = "webapp";
inline constexpr char kRedirect[] = "https://app.example/cb";
inline constexpr char kBackend[] = "corp";
inline constexpr char kBackendClientID[] = "cid-corp";
// Bound to generous deadlines: the server is a sanitizer build on a shared machine.
inline constexpr auto kStartDeadline = std::chrono::seconds(30);
inline constexpr auto kExitDeadline = std::chrono::seconds(30);

// status: exit status, or -1 when the process did not exit normally;
// signal: the terminating signal, when it was killed by one.
using Outcome = e2e::Result;
using e2e::ReadFile;
using e2e::SourceDir;

// A TCP port on 127.0.0.1 that was free a moment ago, drawn at random from
// 10000-19999: below the range the kernel hands out for port 0 and for
// outgoing connections (32768 and up on Linux), so that neither a test
// server bound to port 0 nor a client connection of a test running
// alongside can take it between this check and serve's own bind. The port is
// also reserved for this test process until it ends (an flock on a file per
// port in a directory all test processes share): two tests running at once
// never draw the same port, which would let one of them reach the other's
// serve while its own fails to bind.
inline int FreePort() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, 19999);
  const std::string dir = "/tmp/hbg-e2e-ports-" + std::to_string(::geteuid());
  ::mkdir(dir.c_str(), 0700);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int candidate = 0;
    {
      std::lock_guard lock(mu);
      candidate = pick(gen);
    }
    // Held, on purpose, until the process exits.
    const int reservation = ::open((dir + "/" + std::to_string(candidate)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (reservation >= 0 && ::flock(reservation, LOCK_EX | LOCK_NB) != 0) {
      ::close(reservation);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return candidate;
    if (reservation >= 0) ::close(reservation);
  }
  return -1;
}

inline bool Accepting(int port) { return RawConn::TCP(port).ok(); }

// The discovery document `serve` answers with the default settings (the
// completed login off), byte for byte.
inline std::string SpecifiedDiscovery(const std::string& issuer) {
  std::string base = issuer;
  if (base.ends_with('/')) base.pop_back();
  return "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + base + "/authorize\",\"token_endpoint\":\"" +
         base + "/oauth/token\",\"introspection_endpoint\":\"" + base + "/oauth/introspect\",\"userinfo_endpoint\":\"" +
         base + "/userinfo\",\"revocation_endpoint\":\"" + base + "/revoke\",\"end_session_endpoint\":\"" + base +
         "/end_session\",\"device_authorization_endpoint\":\"" + base + "/device_authorization\",\"jwks_uri\":\"" +
         base +
         "/keys\",\"scopes_supported\":[\"openid\",\"profile\",\"email\",\"phone\",\"address\",\"offline_access\"],"
         "\"response_types_supported\":[\"code\",\"id_token\",\"id_token token\"],"
         "\"grant_types_supported\":[\"authorization_code\",\"implicit\",\"urn:ietf:params:oauth:grant-type:jwt-"
         "bearer\"],"
         "\"subject_types_supported\":[\"public\"],"
         "\"token_endpoint_auth_methods_supported\":[\"none\",\"client_secret_basic\"],"
         "\"revocation_endpoint_auth_methods_supported\":[\"none\",\"client_secret_basic\"],"
         "\"revocation_endpoint_auth_signing_alg_values_supported\":[\"RS256\"],"
         "\"introspection_endpoint_auth_methods_supported\":[\"client_secret_basic\"],"
         "\"introspection_endpoint_auth_signing_alg_values_supported\":[\"RS256\"],"
         "\"claims_supported\":[\"sub\",\"aud\",\"exp\",\"iat\",\"iss\",\"auth_time\",\"nonce\",\"acr\",\"amr\","
         "\"c_hash\",\"at_hash\",\"act\",\"scopes\",\"client_id\",\"azp\",\"preferred_username\",\"name\","
         "\"family_name\",\"given_name\",\"locale\",\"email\",\"email_verified\",\"phone_number\","
         "\"phone_number_verified\"],"
         "\"request_uri_parameter_supported\":false}\n";
}

// The discovery document of the fake upstream, naming itself as issuer.
inline std::string UpstreamDiscovery(const fakes::HttpServer& up) {
  return "{\"issuer\":\"" + up.URL() + "\",\"authorization_endpoint\":\"" + up.URL("/auth") +
         "\",\"token_endpoint\":\"" + up.URL("/token") + "\",\"jwks_uri\":\"" + up.URL("/jwks") +
         "\",\"response_types_supported\":[\"code\"],\"subject_types_supported\":[\"public\"],"
         "\"id_token_signing_alg_values_supported\":[\"RS256\"]}";
}

// A minimal SQLite handle on the server's database file.
class Database {
 public:
  explicit Database(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close(db_); }

  // Every row of `sql`, each column as text (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i));
          row.emplace_back(std::string(text == nullptr ? "" : text, sqlite3_column_bytes(stmt, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

  // Runs statements without results; returns SQLite's message on failure.
  std::optional<std::string> Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message == nullptr ? "error" : message;
    sqlite3_free(message);
    return text;
  }

  long Count(const std::string& table) {
    auto rows = Query("SELECT count(*) FROM " + table);
    return rows.empty() || !rows[0][0] ? -1 : std::stol(*rows[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

class ServeTest : public ::testing::Test {
 public:
  void SetUp() override {
    binary_ = e2e::BinaryPath();
    if (binary_.empty()) GTEST_SKIP() << e2e::kNotBuilt;
    temp_ = e2e::TempDir("hbg-serve-e2e-");
    work_ = temp_.path();
    ASSERT_FALSE(work_.empty());
    fs::copy(SourceDir() / "migrations", work_ / "migrations");
    db_file_ = work_ / "hbg.db";
    env_ = {
        {"STORAGE_TYPE", "sqlite"},
        {"STORAGE_PATH", db_file_.string()},
        {"HEARTHBRAIDGATE_STATICDIR", SourceDir().string() + "/"},
        {"HEARTHBRAIDGATE_CRYPTO_KEY", kCryptoKey},
        {"SERVER_HOST", "127.0.0.1"},
    };
    // The sanitizer settings of the test run, and nothing else, carry over.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
    upstream_.Set("/.well-known/openid-configuration", fakes::Answer::Json(UpstreamDiscovery(upstream_)));
  }

  void TearDown() override {
    // Killed and reaped first; their output stays readable until clear().
    for (const auto& child : children_) {
      child->Signal(SIGKILL);
      child->Wait();
    }
    if (HasFailure() && !work_.empty()) {
      std::cerr << "--- serve stdout (tail) ---\n"
                << Tail(ServeOut()) << "--- serve stderr (tail) ---\n"
                << Tail(ServeErr());
    }
    children_.clear();
    latest_.clear();
    // HBG_KEEP_WORKDIR=1 keeps a failed test's directory for a closer look.
    if (HasFailure() && !work_.empty() && std::getenv("HBG_KEEP_WORKDIR") != nullptr) {
      std::cerr << "kept " << work_ << "\n";
      temp_.Keep();
    }
    temp_ = {};
  }

  static std::string Tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  // Starts the executable with `args` and exactly env_, in the working
  // directory, with nothing on standard input; ServeOut()/ServeErr() show
  // the output of the latest process tagged "serve".
  pid_t Spawn(const std::vector<std::string>& args, const std::string& tag) {
    auto child = std::make_unique<e2e::Process>(binary_, args, e2e::EnvFrom(env_), "", work_);
    EXPECT_TRUE(child->Started()) << child->Wait().Describe();
    if (!child->Started()) return -1;
    const pid_t pid = child->pid();
    latest_[tag] = child.get();
    children_.push_back(std::move(child));
    return pid;
  }

  // Waits (bounded) for `pid` to end; kills it when the deadline passes.
  Outcome Wait(pid_t pid, const std::string& tag, std::chrono::seconds deadline = kExitDeadline) {
    e2e::Process* child = Find(pid);
    if (pid <= 0 || child == nullptr) return Outcome{};
    Outcome run = child->Wait(deadline);
    if (run.timed_out) ADD_FAILURE() << "process " << tag << " did not end in time";
    return run;
  }

  Outcome Exec(const std::vector<std::string>& args) { return Wait(Spawn(args, "cmd"), "cmd"); }

  void Migrate() {
    const Outcome run = Exec({"db", "migrate"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  void AddBackend(const std::string& name, const std::string& issuer, const std::string& client_id) {
    const Outcome run = Exec({"backend", "add", "--name", name, "--issuer", issuer, "--client-id", client_id,
                              "--client-secret", "backend-secret"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  void AddApp(const std::string& client_id, const std::string& redirect_uris) {
    const Outcome run = Exec({"app", "add", "--name", "Web app", "--client-id", client_id, "--client-secret",
                              "app-secret", "--redirect-uri", redirect_uris});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // The usual deployment: migrated database, the fake upstream registered as
  // backend "corp", client "webapp" with an https, a custom-scheme, an http
  // and a query-bearing redirect URI.
  void Provision() {
    ASSERT_NO_FATAL_FAILURE(Migrate());
    ASSERT_NO_FATAL_FAILURE(AddBackend(kBackend, upstream_.URL(), kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(
        AddApp(kClientID, std::string(kRedirect) + ",myapp://cb,http://dev.example/cb,https://app.example/q?z=1&a=2"));
  }

  std::string BackendID() {
    Database db(db_file_);
    auto rows = db.Query("SELECT id FROM backend WHERE name = 'corp'");
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "";
  }

  // Starts `serve` on a free TCP port and waits until it accepts.
  void StartServe(const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    env_["SERVER_PORT"] = std::to_string(port_);
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    serve_pid_ = Spawn(args, "serve");
    ASSERT_GT(serve_pid_, 0);
    ASSERT_TRUE(WaitUntil([&] { return Accepting(port_); }, kStartDeadline, /*fail_on_exit=*/true))
        << "serve did not start listening on port " << port_;
  }

  // Polls `cond` until it holds, the deadline passes, or (when asked) serve exits.
  template <class Cond>
  bool WaitUntil(Cond cond, std::chrono::milliseconds deadline, bool fail_on_exit = false) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      if (cond()) return true;
      if (fail_on_exit && !ServeRunning()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  bool ServeRunning() {
    const e2e::Process* serve = Find(serve_pid_);
    return serve != nullptr && serve->Running();
  }

  // Sends `sig` to serve and waits for its end.
  Outcome StopServe(int sig) {
    if (e2e::Process* serve = Find(serve_pid_)) serve->Signal(sig);
    Outcome run = Wait(serve_pid_, "serve");
    serve_pid_ = -1;
    return run;
  }

  std::string ServeOut() const { return Output("serve", &e2e::Process::Out); }
  std::string ServeErr() const { return Output("serve", &e2e::Process::Err); }

  // The latest child with `pid` (an older, reaped one may have had it too).
  e2e::Process* Find(pid_t pid) const {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      if (pid > 0 && (*it)->pid() == pid) return it->get();
    }
    return nullptr;
  }

  std::string Output(const std::string& tag, std::string (e2e::Process::*stream)() const) const {
    const auto it = latest_.find(tag);
    return it == latest_.end() ? "" : (it->second->*stream)();
  }

  // Waits for `needle` to show in serve's standard output.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return WaitUntil([&] { return ServeOut().find(needle) != std::string::npos; }, deadline);
  }

  // One request on a fresh connection; `extra` holds whole header lines.
  std::optional<RawResponse> Send(const std::string& method, const std::string& target,
                                  const std::vector<std::string>& extra = {}, const std::string& body = "") {
    RawConn c = RawConn::TCP(port_);
    if (!c.ok()) return std::nullopt;
    if (!c.Send(Request(method, target, extra, body))) return std::nullopt;
    return c.ReadResponse(method == "HEAD");
  }

  static std::string Request(const std::string& method, const std::string& target,
                             const std::vector<std::string>& extra = {}, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& line : extra) text += line + "\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return text;
  }

  std::optional<RawResponse> Get(const std::string& target, const std::vector<std::string>& extra = {}) {
    return Send("GET", target, extra);
  }

  std::optional<RawResponse> PostForm(const std::string& target, const std::string& body) {
    return Send("POST", target, {"Content-Type: application/x-www-form-urlencoded"}, body);
  }

  // The query of a well-formed /authorize request.
  static std::string AuthorizeQuery(const std::string& state = "xyz", const std::string& connector = kBackend) {
    return std::string("client_id=") + kClientID + "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb" +
           "&response_type=code&scope=openid&state=" + state + "&connector_id=" + connector;
  }

  fakes::HttpServer upstream_;
  fs::path binary_;
  e2e::TempDir temp_;
  fs::path work_;
  fs::path db_file_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<e2e::Process>> children_;  // every child of the test, reaped or not
  std::map<std::string, e2e::Process*> latest_;          // by tag, into children_
  pid_t serve_pid_ = -1;
  int port_ = -1;
};

}  // namespace serve_e2e
