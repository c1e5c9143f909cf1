#pragma once

// What the end-to-end tests share: where the built executable and the source
// tree are, a private temporary directory, and running a program with its
// standard streams captured through pipes and an environment given in full.
//
// Nothing here uses GoogleTest: callers decide what a failure to start, a
// timeout or a death by signal means for their test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

inline constexpr char kNotBuilt[] = "hearthbraidgate is not built in this configuration";

// The built executable ($HBG_BINARY_DIR/hearthbraidgate), or an empty path
// when the variable is unset or the file is not there (partial
// configurations do not build it; tests skip themselves then).
inline fs::path BinaryPath() {
  const char* dir = std::getenv("HBG_BINARY_DIR");
  if (dir == nullptr) return {};
  fs::path binary = fs::path(dir) / "hearthbraidgate";
  std::error_code ec;
  return fs::exists(binary, ec) ? binary : fs::path();
}

// The repository root: $HBG_SOURCE_DIR, else the tree this header sits in.
inline fs::path SourceDir() {
  if (const char* root = std::getenv("HBG_SOURCE_DIR")) return root;
  return fs::path(__FILE__).parent_path() / "../../..";
}

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory under the system's temporary directory, made with
// mkdtemp (mode 0700, a name nobody else holds), removed with everything in
// it on destruction unless Keep() was called. path() is empty when creation
// failed or for a default-constructed or moved-from value.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~TempDir() { Remove(); }

  const fs::path& path() const { return path_; }
  // Leaves the directory in place (for a look after a failed test).
  void Keep() { path_.clear(); }

 private:
  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

  fs::path path_;
};

// "NAME=value" entries, the form Run and Process take.
using Env = std::vector<std::string>;

inline Env EnvFrom(const std::map<std::string, std::string>& vars) {
  Env env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// The test process's own environment, for a child meant to inherit it.
inline Env CurrentEnv() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

struct Result {
  int status = -1;         // the exit status; -1 when the process did not exit normally
  int signal = 0;          // the signal that ended it, if one did
  bool timed_out = false;  // it outlived the deadline and was killed
  std::string error;       // why it could not be started; empty when it was
  std::string out;
  std::string err;

  bool Exited() const { return status >= 0; }
  // A one-line account of an abnormal end, for failure messages.
  std::string Describe() const {
    if (!error.empty()) return error;
    if (timed_out) return "killed after the deadline";
    if (signal != 0) return "killed by signal " + std::to_string(signal);
    return "exit status " + std::to_string(status);
  }
};

inline constexpr std::chrono::milliseconds kDefaultDeadline = std::chrono::minutes(2);

// One child process: `program` run with argv = {program, args...}, exactly
// `env` as its environment (nothing inherited), `stdin_text` as its standard
// input (then end of file) and `workdir` (when not empty) as its working
// directory. It starts with default signal dispositions and an empty signal
// mask, and holds no descriptor of the test process besides its three
// standard streams.
//
// A background thread writes the input and drains standard output and
// standard error together (poll on all three pipes), so neither side blocks
// on a full pipe however much it writes. Out()/Err() give what arrived so
// far; Wait() gives the end. Destruction kills (SIGKILL) a child still
// running and reaps it: no zombie, no descriptor left behind.
//
// Thread-safety: every member may be called from any thread; the child is
// reaped under the same lock that Signal() uses, so a signal never reaches a
// recycled pid.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& args, const Env& env, std::string stdin_text = "",
          const fs::path& workdir = {})
      : input_(std::move(stdin_text)) {
    Start(program, args, env, workdir);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    Signal(SIGKILL);
    if (pump_.joinable()) pump_.join();
  }

  // False when the program could not be started; Wait() then says why.
  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool Running() const {
    std::lock_guard lock(mu_);
    return pid_ > 0 && !reaped_;
  }

  // Sends `sig` unless the child is already reaped; false then.
  bool Signal(int sig) {
    std::lock_guard lock(mu_);
    if (pid_ <= 0 || reaped_) return false;
    return ::kill(pid_, sig) == 0;
  }

  std::string Out() const {
    std::lock_guard lock(mu_);
    return result_.out;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return result_.err;
  }

  // Waits for the end, killing the child when `deadline` passes first
  // (timed_out is then set). May be called again; it returns the same.
  Result Wait(std::chrono::milliseconds deadline = kDefaultDeadline) {
    if (pid_ > 0) {
      std::unique_lock lock(mu_);
      if (!done_.wait_for(lock, deadline, [&] { return reaped_; })) {
        result_.timed_out = true;
        ::kill(pid_, SIGKILL);
        done_.wait(lock, [&] { return reaped_; });
      }
    }
    if (pump_.joinable()) pump_.join();
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

  void Start(const fs::path& program, const std::vector<std::string>& args, const Env& env, const fs::path& workdir) {
    // Everything the child needs is built before fork: between fork and exec
    // it may only make async-signal-safe calls (other threads of the test
    // may hold allocator locks).
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = workdir.string();

    // [0] read end, [1] write end; all close-on-exec so that no other child
    // started meanwhile keeps them open.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {in, out, err, report}) {
        CloseFd(p[0]);
        CloseFd(p[1]);
      }
    };
    for (int* p : {in, out, err, report}) {
      if (::pipe2(p, O_CLOEXEC) != 0) {
        result_.error = ErrnoText("pipe", errno);
        close_all();
        return;
      }
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
      result_.error = ErrnoText("fork", errno);
      close_all();
      return;
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      // dup2 leaves the copies without close-on-exec, even where the pipe
      // already had the standard number.
      const int wanted[3] = {in[0], out[1], err[1]};
      for (int target = 0; target < 3; ++target) {
        if (wanted[target] == target) {
          ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(wanted[target], target) < 0) {
          ChildFail(report[1], errno);
        }
      }
      // Whatever else the test process holds is closed by exec.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ChildFail(report[1], errno);
      ::execve(argv[0], argv.data(), envp.data());
      ChildFail(report[1], errno);
    }

    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    CloseFd(report[1]);
    // exec closes the report pipe: end of file means the program runs.
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    CloseFd(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      result_.error = ErrnoText("start " + argv_text[0], child_errno);
      close_all();
      return;
    }
    for (int fd : {in[1], out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    pump_ = std::thread([this, in_fd = in[1], out_fd = out[0], err_fd = err[0]] { Pump(in_fd, out_fd, err_fd); });
  }

  [[noreturn]] static void ChildFail(int report_fd, int err) {
    [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }

  // True once the child has ended (it stays unreaped: WNOWAIT).
  bool ChildEnded() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Reads what `fd` holds now; closes it at end of file or on error.
  void Drain(int& fd, std::string Result::*stream) {
    char buf[65536];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (result_.*stream).append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) CloseFd(fd);
        return;
      }
    }
  }

  void Pump(int in_fd, int out_fd, int err_fd) {
    // A child that exits without reading all its input makes write fail
    // with EPIPE; the signal that comes with it stays blocked (and pending)
    // in this thread, and is discarded when the thread ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::size_t written = 0;
    if (input_.empty()) CloseFd(in_fd);
    while (out_fd >= 0 || err_fd >= 0) {
      pollfd fds[3];
      nfds_t count = 0;
      for (int fd : {out_fd, err_fd}) {
        if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
      }
      if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
      // The timeout covers a descendant that keeps the pipes open after
      // the child itself has ended.
      const int ready = ::poll(fds, count, 100);
      if (ready < 0 && errno != EINTR) break;
      if (in_fd >= 0) {
        const ssize_t n = ::write(in_fd, input_.data() + written, input_.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || written == input_.size()) {
          CloseFd(in_fd);
        }
      }
      Drain(out_fd, &Result::out);
      Drain(err_fd, &Result::err);
      if (ready == 0 && ChildEnded()) break;
    }
    // Whatever is left in the pipes after the end.
    Drain(out_fd, &Result::out);
    Drain(err_fd, &Result::err);
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);

    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result_.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result_.signal = WTERMSIG(wstatus);
    reaped_ = true;
    done_.notify_all();
  }

  const std::string input_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool reaped_ = false;  // guarded by mu_, like result_
  Result result_;
  std::thread pump_;
};

// Runs `program` to its end as Process describes and returns what it did.
inline Result Run(const fs::path& program, const std::vector<std::string>& args, const Env& env,
                  std::string stdin_text = "", const fs::path& workdir = {},
                  std::chrono::milliseconds deadline = kDefaultDeadline) {
  Process process(program, args, env, std::move(stdin_text), workdir);
  return process.Wait(deadline);
}

}  // namespace e2e
