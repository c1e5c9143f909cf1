#include "sqldb/testing/postgres_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/context.hpp"
#include "sqldb/sqldb.hpp"

namespace sqldb::testing {
namespace {

constexpr const char* kDefaultBinDir = "/usr/lib/postgresql/15/bin";
constexpr int kStartAttempts = 3;

struct Account {
  bool drop = false;  // running as root: run the server's programs as `uid`
  uid_t uid = 0;
  gid_t gid = 0;
};

// Without a drop the programs run as the caller. That is also the answer for root on a machine
// with no postgres user, a case Launch turns into an error before a program is run.
Account ServerAccount() {
  Account a;
  if (::geteuid() != 0) return a;
  if (const passwd* pw = ::getpwnam("postgres"); pw != nullptr) {
    a.drop = true;
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
  }
  return a;
}

std::string ReadTail(const std::string& path, std::size_t max = 2000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Keeps the end of the log, where the cause of a failure usually stands. A file that cannot be
  // opened gives an empty string.
  if (s.size() > max) s = s.substr(s.size() - max);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs `argv` to its end as the server's account, in `cwd`, with standard
// output and error appended to `log`. Only async-signal-safe calls between
// fork and exec: the test process has other threads.
errors::Status RunProgram(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log) {
  // Looked up before the fork, as the argument array is built before it: getpwnam and memory
  // allocation are not async-signal-safe.
  const Account account = ServerAccount();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return errors::Fail(errors::FromErrno(fmt::format("open {}", log), errno));
  if (account.drop) (void)::fchown(out, account.uid, account.gid);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return errors::Fail(errors::FromErrno("fork", errno));
  }
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // The server outlives this call: it must hold none of the test's files
    // or sockets.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (account.drop) {
      // The order matters: once setuid has given up root, the groups can no longer be changed.
      // _exit ends the child without running the exit handlers it inherited, which belong to the
      // test process.
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::FromErrno("waitpid", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return errors::Ok();
  // status is the raw wait status, not the exit code: a failed execv (127) shows as 32512, which
  // is 127 times 256.
  return errors::Fail(errors::Errorf("{} failed (status {}): {}", argv[0], status, ReadTail(log)));
}

// Binds port 0 on loopback, lets the kernel choose and reads the choice back; 0 means failure. The
// socket is closed before the server uses the port, so another process can take it in between, and
// Init therefore makes several attempts.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop carries on from
    // got. 16 bytes give 32 hex digits.
    const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// A value in postgresql.conf's single quotes.
std::string ConfQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote or backslash is doubled: it's becomes 'it''s'.
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string g_unavailable;  // written once, under the once_flag below

constexpr const char* kDirPrefix = "hbg_pg_";

// Stops and removes the clusters of test processes that ended without
// stopping theirs (killed, or aborted by a sanitizer, so no exit handler
// ran). A cluster belongs to the process whose id is in its "owner" file.
void ReapAbandoned(const std::string& bindir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kDirPrefix) || !entry.is_directory(ec)) continue;
    std::ifstream owner_file(entry.path() / "owner");
    long owner = 0;
    // A directory with no readable owner is left alone, since its process may be just between
    // creating it and writing the file. Zero and negative ids are skipped because kill would take
    // them as process groups.
    if (!(owner_file >> owner) || owner <= 0) continue;
    // Signal 0 sends nothing and tests for existence. ESRCH alone proves the owner gone; EPERM
    // means it runs under another user.
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;  // its owner lives
    const std::string data = (entry.path() / "data").string();
    if (std::filesystem::exists(data + "/postmaster.pid", ec)) {
      (void)RunProgram({bindir + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "-t", "30", "stop"},
                       entry.path().string(), entry.path().string() + "/pg_ctl.log");
    }
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// Writes `line` and a newline to a new file `path` (mode 0600, given to the
// server's account when it runs as another user).
errors::Status WritePrivateFile(const std::string& path, const std::string& line, const Account& account) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::FromErrno(fmt::format("create {}", path), errno));
  const std::string text = line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (account.drop) (void)::fchown(fd, account.uid, account.gid);
  ::close(fd);
  if (!written) return errors::Fail(errors::Errorf("write {}", path));
  return errors::Ok();
}

// Runs initdb for `user` with `password` into `data` (which must not exist
// or be empty), logging to `log`.
errors::Status InitDB(const std::string& bindir, const std::string& data, const std::string& user,
                      const std::string& password, const std::string& cwd, const std::string& log) {
  const std::string pwfile = cwd + "/pwfile";
  ERR_TRY(WritePrivateFile(pwfile, password, ServerAccount()));
  errors::Status made = RunProgram({bindir + "/initdb", "-D", data, "-U", user, "--pwfile=" + pwfile,
                                    "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "-N"},
                                   cwd, log);
  ::unlink(pwfile.c_str());
  return made;
}

// The data directory every cluster of one build starts from, made by initdb
// once and copied afterwards (a copy costs a twentieth of an initdb, which
// every test process would otherwise pay): $HBG_BINARY_DIR/pg-template, one
// per PostgreSQL program directory and superuser. Empty when there is no
// build directory to keep it in (the test run by hand): then each cluster
// runs initdb itself. The first process makes it under an exclusive lock
// (flock) that the others wait on; "ready" appears once it is complete, and
// nothing writes to it afterwards (it is never started). Its superuser
// password is stored beside it, readable by the test's user alone, and every
// cluster copied from it has that password.
struct Template {
  std::string data;
  std::string password;
};

errors::Result<std::optional<Template>> DataTemplate(const std::string& bindir, const std::string& user) {
  const char* build = std::getenv("HBG_BINARY_DIR");
  if (build == nullptr || *build == '\0' || !std::filesystem::is_directory(build)) return std::optional<Template>();
  const std::string dir = fmt::format("{}/pg-template/{:016x}", build, std::hash<std::string>{}(bindir + "\n" + user));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Fail(errors::Errorf("create {}: {}", dir, ec.message()));
  const int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return errors::Fail(errors::FromErrno(fmt::format("open {}/lock", dir), errno));
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int code = errno;
      ::close(lock);
      return errors::Fail(errors::FromErrno("flock", code));
    }
  }
  Template t{.data = dir + "/data", .password = ""};
  errors::Status made = errors::Ok();
  if (!std::filesystem::exists(dir + "/ready", ec)) {
    // Whatever an interrupted attempt left goes first.
    std::filesystem::remove_all(t.data, ec);
    const Account account = ServerAccount();
    // The server's account writes the data directory; this directory is
    // traversed by it too.
    (void)::chmod(dir.c_str(), 0755);
    if (account.drop) (void)::chown(dir.c_str(), account.uid, account.gid);
    const std::string password = RandomHex(16);
    made = InitDB(bindir, t.data, user, password, dir, dir + "/initdb.log");
    if (made) made = WritePrivateFile(dir + "/password", password, Account{});
    if (made) made = WritePrivateFile(dir + "/ready", "", Account{});
  }
  if (made) {
    std::ifstream in(dir + "/password");
    if (!(in >> t.password) || t.password.empty()) made = errors::Fail(errors::Errorf("read {}/password", dir));
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  ERR_TRY(made);
  return std::optional<Template>(std::move(t));
}

}  // namespace

bool PostgresRequired() {
  const char* ci = std::getenv("CI");
  // The value itself does not matter: CI=false counts as set too.
  return ci != nullptr && *ci != '\0';
}

const std::string& PostgresServer::UnavailableReason() { return g_unavailable; }

PostgresServer* PostgresServer::Shared() {
  static std::once_flag once;
  static PostgresServer* server = nullptr;
  // A failed launch also uses up the once_flag, so later calls return null at once instead of
  // trying again.
  std::call_once(once, [] {
    auto launched = Launch();
    if (launched) {
      server = *launched;
      return;
    }
    g_unavailable = launched.error().Text();
    if (!PostgresRequired()) {
      fmt::print(stderr,
                 "\n*** PostgreSQL tests are SKIPPED: {}\n*** (install postgresql-15, or set HBG_PG_BINDIR)\n\n",
                 g_unavailable);
    }
  });
  return server;
}

errors::Result<PostgresServer*> PostgresServer::Launch() {
  const char* env = std::getenv("HBG_PG_BINDIR");
  std::string bindir = env != nullptr && *env != '\0' ? env : kDefaultBinDir;
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    const std::string path = bindir + "/" + program;
    if (::access(path.c_str(), X_OK) != 0) {
      return errors::Fail(errors::Errorf("no PostgreSQL program {}", path));
    }
  }
  if (::geteuid() == 0 && !ServerAccount().drop) {
    return errors::Fail(errors::New("running as root and there is no \"postgres\" user to run the server as"));
  }
  ReapAbandoned(bindir);
  // Never destroyed: the exit handler below needs it after static
  // destruction may have begun.
  auto* server = new PostgresServer;
  server->bindir_ = std::move(bindir);
  if (auto st = server->Init(); !st) {
    // Removes the directory of a half-built cluster, for which no exit handler has been registered
    // yet.
    server->Shutdown();
    return errors::Fail(std::move(st).error());
  }
  static PostgresServer* at_exit = nullptr;
  at_exit = server;
  std::atexit([] { at_exit->Shutdown(); });
  return server;
}

errors::Status PostgresServer::Init() {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(kDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail(errors::FromErrno("mkdtemp", errno));
  dir_ = tmpl;
  {
    std::ofstream owner(dir_ + "/owner");
    owner << ::getpid() << "\n";
  }
  data_ = dir_ + "/data";
  const Account account = ServerAccount();
  // Readable by everyone: clients of any user reach the socket in here.
  if (::chmod(dir_.c_str(), 0755) != 0) return errors::Fail(errors::FromErrno("chmod", errno));
  if (account.drop && ::chown(dir_.c_str(), account.uid, account.gid) != 0) {
    return errors::Fail(errors::FromErrno("chown", errno));
  }
  // From the build's template when there is one (copied by the server's
  // account, so that the copy is its own); a template that cannot be made
  // or copied (say, made by another user) only costs the initdb it saves.
  bool copied = false;
  if (const auto from = DataTemplate(bindir_, user_); from && *from) {
    copied = RunProgram({"/bin/cp", "-a", (*from)->data, data_}, dir_, dir_ + "/copy.log").has_value();
    if (copied) password_ = (*from)->password;
  }
  if (!copied) {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
    password_ = RandomHex(16);
    ERR_TRY(InitDB(bindir_, data_, user_, password_, dir_, dir_ + "/initdb.log"));
  }

  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) return errors::Fail(errors::New("no free TCP port on 127.0.0.1"));
    // postgresql.auto.conf is read last: a fresh one on each attempt.
    std::ofstream conf(data_ + "/postgresql.auto.conf", std::ios::trunc);
    conf << "listen_addresses = '127.0.0.1'\n"
         << "port = " << port_ << "\n"
         << "unix_socket_directories = " << ConfQuote(dir_) << "\n"
         << "unix_socket_permissions = 0777\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "max_connections = 300\n";
    conf.close();
    if (!conf) return errors::Fail(errors::New("write postgresql.auto.conf"));
    errors::Status started = Start();
    if (started) return errors::Ok();
    if (attempt + 1 == kStartAttempts) return started;
  }
  return errors::Ok();
}

errors::Status PostgresServer::PgCtl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {bindir_ + "/pg_ctl", "-D", data_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, dir_, dir_ + "/pg_ctl.log");
}

errors::Status PostgresServer::Start() {
  // -w waits until the server accepts connections, for at most 60 seconds. On failure ERR_TRY
  // returns before running_ is set.
  ERR_TRY(PgCtl({"-l", dir_ + "/server.log", "-w", "-t", "60", "start"}));
  running_ = true;
  return errors::Ok();
}

errors::Status PostgresServer::Stop() {
  errors::Status stopped = PgCtl({"-m", "fast", "-w", "-t", "30", "stop"});
  // Immediate mode skips the clean shutdown, so the next start goes through crash recovery.
  // running_ stays true if both modes fail.
  if (!stopped) stopped = PgCtl({"-m", "immediate", "-w", "-t", "30", "stop"});
  if (stopped) running_ = false;
  return stopped;
}

errors::Status PostgresServer::Restart() {
  ERR_TRY(Stop());
  return Start();
}

void PostgresServer::Shutdown() noexcept {
  if (running_) (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

errors::Result<PostgresConfig> PostgresServer::CreateDatabase() {
  // Atomic because callers may be in different threads. With the process id it gives names such as
  // hbg_4242_0, then hbg_4242_1.
  static std::atomic<int> counter{0};
  PostgresConfig admin;
  // A directory as host stands for the Unix socket in it; the port is still needed, being part of
  // the socket's file name.
  admin.host = dir_;
  admin.port = port_;
  admin.dbname = "postgres";
  admin.user = user_;
  admin.password = password_;
  admin.connect_timeout = std::chrono::seconds(30);
  // Sessions go to postgres and not to template1, because CREATE DATABASE is refused while others
  // are connected to its template.
  ERR_ASSIGN_OR_RETURN(auto db, OpenPostgres(admin, Options{.max_idle_conns = 0, .max_open_conns = 1}),
                       "open the maintenance database");
  PostgresConfig config = admin;
  config.dbname = fmt::format("hbg_{}_{}", ::getpid(), counter.fetch_add(1));
  // The name is ours (letters, digits, underscores): quoted all the same.
  ERR_TRY_WRAP(db->ExecBatch(context::Context::Background(), fmt::format("CREATE DATABASE \"{}\"", config.dbname)),
               "create database");
  return config;
}

// Keeps the database name and user of db. The password is set to the cluster's even if db carries
// another.
PostgresConfig PostgresServer::TcpConfig(const PostgresConfig& db) const {
  PostgresConfig config = db;
  config.host = "127.0.0.1";
  config.port = port_;
  config.password = password_;
  return config;
}

}  // namespace sqldb::testing
